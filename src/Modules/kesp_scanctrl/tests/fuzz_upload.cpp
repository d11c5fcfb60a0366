/* Fuzz body of the upload checks: the data-type check by content, the whole text scan
 * (markup reading with its alternative readings) and the PDF, GIF and JAR scanners over
 * random input, with a data type and an extension drawn from the first
 * byte, in a read unit drawn from it too. Properties: the check returns 0 and leaves a
 * pair of its table (or the one it was given), a scanner's finding is 1 and does not
 * depend on the read unit, the whole text scan finds whatever its markup reading finds
 * alone, and nothing reads outside a buffer or loops. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_targets.h"
#include "sapscan_html.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

struct Input {
    const std::string *data;
    size_t pos;
    size_t chunk;
};

int GetSize(void *priv, int32_t *size)
{
    *size = static_cast<int32_t>(static_cast<Input *>(priv)->data->size());
    return 0;
}

int Seek(void *priv, int64_t offset, int32_t *position, int whence)
{
    Input *in = static_cast<Input *>(priv);
    if (whence != 0 || offset < 0 || static_cast<uint64_t>(offset) > in->data->size())
        return -1;
    in->pos = static_cast<size_t>(offset);
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

int Read(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Input *in = static_cast<Input *>(priv);
    size_t left = in->data->size() - in->pos;
    size_t n = length < left ? length : left;
    if (n > in->chunk)
        n = in->chunk;
    memcpy(buffer, in->data->data() + in->pos, n);
    in->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

/* The markup reading alone: with every fork mark set it never asks for another reading. */
int MainReading(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                const unsigned char **pos, int encoding)
{
    ctx->mask |= SAP_FORKED_ALL;
    return scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

const int32_t kMajors[] = {-2, -1, 5, 18, 28, 117, 4003, 4002};
const char *const kExts[] = {nullptr, "js", "es", "com", "xap", "alf", "txt", "sapc"};

}  // namespace

int FuzzUpload(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    Input in = {&text, 0, static_cast<size_t>(data[0] % 7 + 1)};
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &in;
    io.cf_GetSize = GetSize;
    io.cf_Seek = Seek;
    io.cf_Read = Read;
    int32_t major = kMajors[data[0] & 7];
    int32_t minor = data[0] & 0x40 ? 1 : -1;
    const int32_t given_major = major, given_minor = minor;
    Check(sapscan_check_dtype(&io, kExts[(data[0] >> 3) & 7], &major, &minor) == 0);
    Check((major == given_major && minor == given_minor) || major == -1 || major == 28 ||
          (major == 4003 && minor == 3));
    int saved = sctrl_debug_read_unit;
    int found[3][2];
    int text_scan[2];
    for (int pass = 0; pass < 2; pass++) {
        sctrl_debug_read_unit = pass == 0 ? SCTRL_DEFAULT_DEBUG_READ_UNIT : data[0] % 13 + 1;
        in.chunk = SIZE_MAX;
        found[0][pass] = scan_file(&io, "fuzz.pdf", 0, 0, scan_pdf_buf_for_active_content);
        found[1][pass] = scan_file(&io, "fuzz.gif", 0, 0, scan_gifar_buf_for_active_content);
        found[2][pass] = scan_file(&io, "fuzz.jar", 6, 0, scan_gifar_jar);
        text_scan[pass] = scan_file(&io, "fuzz.html", 0, data[0] % 3,
                                    scan_bin_buf_for_active_content);
        /* The alternative readings only add: whatever the markup reading finds alone,
         * the whole text scan finds too (a full tree of readings blinds nothing). */
        if (scan_file(&io, "fuzz.html", 0, data[0] % 3, MainReading) > 0)
            Check(text_scan[pass] > 0);
    }
    for (int t : text_scan)
        Check(t >= -10 && t <= 49);
    sctrl_debug_read_unit = saved;
    for (auto &f : found) {
        Check(f[0] <= 1 && f[1] <= 1);
        Check((f[0] > 0) == (f[1] > 0));
    }
    return 0;
}
