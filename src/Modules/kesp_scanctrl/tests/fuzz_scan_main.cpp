/* libFuzzer entry for the streaming scan context (body in fuzz_scan.cpp), with what the
 * context unit needs of its neighbours when it is built alone: the read-unit option, the
 * XSLT hook and a markup scanner that takes everything. */
#include "fuzz_targets.h"
#include "sapscan_scan.h"

extern "C" {
int sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;

int xslt_init(void) { return 0; }
void xslt_fini(void) {}

int scan_html_buf_for_active_content(scan_ctx *, const unsigned char *, const unsigned char *text,
                                     long length, const unsigned char **pos, int)
{
    *pos = text + length;
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzScanFile(data, size);
}
}
