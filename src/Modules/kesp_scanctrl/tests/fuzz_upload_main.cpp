/* libFuzzer entry for the upload checks (body in fuzz_upload.cpp), with what they need
 * of their neighbours when built alone: the read-unit option and the XSLT hook (which
 * transforms nothing). */
#include "fuzz_targets.h"
#include "sapscan_html.h"

extern "C" {
int sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;

int xslt_init(void) { return 0; }
void xslt_fini(void) {}
int xslt_transform(const char *, const char *, void *, xslt_result_func, xslt_final_func)
{
    return 0;
}

int LLVMFuzzerInitialize(int *, char ***)
{
    sapscan_scan_init();
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzUpload(data, size);
}
}
