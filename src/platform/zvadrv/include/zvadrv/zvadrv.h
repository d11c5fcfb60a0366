/* The kernel packet-filter driver as its loader sees it: the device, its two requests
 * and the request argument.
 *
 * The loader reaches the driver only through zva_device_open and zva_device_request.
 * The real ones (in the loader) open "/dev/zva" and issue ioctls; the stand-in library
 * libzvadrv answers them in user space for tests (see zvadrv_standin.cpp). */
#ifndef ZVADRV_ZVADRV_H
#define ZVADRV_ZVADRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVADRV_API __attribute__((visibility("default")))

#define ZVA_DEVICE_PATH "/dev/zva"

/* Clear the filter configuration; the argument is all zero. */
#define ZVA_IOCTL_CLR_FILTER_CONFIG 0x0A000000UL
/* Set the filter configuration from a compiled filter file in the caller's memory. */
#define ZVA_IOCTL_SET_FILTER_CONFIG 0x0100F800UL

/* Result of a clear when the driver had no configuration. */
#define ZVA_NO_CONFIG (-10017)

/* Request argument, 24 bytes in the machine's own layout. */
struct zva_filter_config_arg {
    uint64_t config; /* address of the configuration */
    uint64_t reserved;
    uint32_t length; /* low 32 bits of its size in bytes */
    uint32_t reserved2;
};

#ifdef __cplusplus
static_assert(sizeof(zva_filter_config_arg) == 24, "request argument is 24 bytes");
static_assert(offsetof(zva_filter_config_arg, length) == 16, "length at 16");
#endif

/* Opens the device for reading and writing: a descriptor to close(), or -1 with errno. */
ZVADRV_API int zva_device_open(void);
/* Issues one request: the driver's result, or -1 with errno. */
ZVADRV_API int zva_device_request(int fd, unsigned long request, void *arg);

#ifdef __cplusplus
}
#endif

#endif
