/* Export markers shared by every library of the daemon. Libraries are built with
 * hidden visibility; what other components link against carries KESP_API. */
#ifndef KESP_EXPORT_H
#define KESP_EXPORT_H

#define KESP_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define KESP_C_BEGIN extern "C" {
#define KESP_C_END }
#else
#define KESP_C_BEGIN
#define KESP_C_END
#endif

#endif
