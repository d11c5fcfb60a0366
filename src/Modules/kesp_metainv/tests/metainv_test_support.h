/* Helpers of the metadata inventory module's tests: reference digests. Log capture,
 * scratch folders and files, the in-memory io-plugin, modules loaded through the
 * module manager and waiting come from the shared test support.
 * The test program exports kesp_running_platform the way the daemon program does, so
 * the module finds it at run time. */
#ifndef METAINV_TEST_SUPPORT_H
#define METAINV_TEST_SUPPORT_H

#include <stdint.h>

#include <string>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kesp_test_support.h"

extern "C" KESP_API int kesp_running_platform;

/* Upper-case hexadecimal digest of data with OpenSSL: "md5", "sha1" or "sha256". */
std::string DigestHex(const char *algorithm, const std::string &data);
std::string Hex(const uint8_t *data, size_t length);

#endif
