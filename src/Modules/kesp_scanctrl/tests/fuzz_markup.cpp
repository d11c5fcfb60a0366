/* Fuzz body of the markup scanners: random or mutated markup read by scan_file with the
 * markup scanner as the main reading (every fork mark set) in a read unit drawn from the
 * input, beside one read of the whole file. Properties: a finding is a token id, the
 * result does not depend on the read unit, and nothing reads outside a buffer or loops
 * (the sanitizers and the time limit see). */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_string_io.h"
#include "fuzz_targets.h"
#include "sapscan_html.h"

namespace {

int MainReading(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                const unsigned char **pos, int encoding)
{
    ctx->mask |= SAP_FORKED_ALL;
    return scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

}  // namespace

int FuzzMarkup(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int encoding = data[0] % 3;
    int unit = data[0] / 3 % 64 + 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    Input in = {&text, 0};
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &in;
    io.cf_Seek = Seek;
    io.cf_Read = Read;
    int saved = sctrl_debug_read_unit;
    sctrl_debug_read_unit = SCTRL_DEFAULT_DEBUG_READ_UNIT;
    int whole = scan_file(&io, "fuzz.html", 0, encoding, MainReading);
    sctrl_debug_read_unit = unit;
    int pieces = scan_file(&io, "fuzz.html", 0, encoding, MainReading);
    sctrl_debug_read_unit = saved;
    Check(whole >= -10 && whole <= 49);
    Check(pieces >= -10 && pieces <= 49);
    Check((whole > 0) == (pieces > 0));
    return 0;
}
