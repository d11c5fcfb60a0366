/* Process-wide settings of zvc and the host helpers the shared filter code expects. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "zvc.h"

extern "C" {

int zvc_use_bio = 1;
int zvc_is_guest = 0;
FILE *zvc_statsfp = nullptr;
const char *zvc_input_name = nullptr;
/* trlower and trupper live with the matchers in the filter library. */

void zvc_fill_case_tables(void)
{
    for (int c = 0; c < 256; c++) {
        trlower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        trupper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
}

void qk_panic(void)
{
    fputs("internal error...exiting", stderr);
    exit(1);
}

void qk_warn(const char *format, ...)
{
    if (format == nullptr)
        return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

void QK_Fingerprint_Debug(const char *format, ...)
{
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vfprintf(stderr, format, ap);
        va_end(ap);
    }
    fputc('\n', stderr);
}

void produce_output(void *, const void *data, size_t length, const int *flag)
{
    if (flag == nullptr || *flag == 0)
        return;
    if (length > 0 && fwrite(data, 1, length, stdout) != length) {
        /* standard output is gone: nothing else to tell it */
    }
    fflush(stdout);
}

} // extern "C"
