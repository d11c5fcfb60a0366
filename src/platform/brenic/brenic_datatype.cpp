/* Data type of a resource, decided from its leading bytes.
 *
 * The first KX_DATATYPE_PROBE_SIZE bytes are read through the caller's io-plugin
 * (seek to 0, reads until the probe is full or the plug-in reports the end) and
 * matched against a table of signatures in order; the first match wins. Content
 * that matches no signature is text when it holds no NUL and no control bytes other
 * than TAB, LF, VT, FF, CR and ESC (bytes from 0x80 up count as text, for UTF-8),
 * else unknown binary. The answer depends only on the content, so the same file
 * always gets the same type. */
#include "brenic/brenic.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "brenic_internal.h"
#include "kespcommon/kesp_ioplugin.h"

namespace {

struct Signature {
    size_t offset;
    const char *bytes;
    size_t length;
    int16_t major;
    int16_t minor;
};

#define SIG(off, text, major, minor) {(off), (text), sizeof(text) - 1, (major), (minor)}

/* Binary signatures, checked in this order. */
const Signature kSignatures[] = {
    SIG(0, "BRNCPACK", KX_DT_BRENIC_PACK, KX_DST_DEFAULT),
    SIG(0, "BRNCEMBD", KX_DT_BRENIC_EMBED, KX_DST_DEFAULT),
    SIG(0, "\x7f" "ELF", KX_DT_EXE_ELF, KX_DST_DEFAULT),
    SIG(0, "MZ", KX_DT_EXE_MZ, KX_DST_DEFAULT),
    SIG(0, "\xca\xfe\xba\xbe", KX_DT_JAVA_CLASS, KX_DST_DEFAULT),
    SIG(0, "PK\x03\x04", KX_DT_ZIP, KX_DST_ZIP),
    SIG(0, "PK\x05\x06", KX_DT_ZIP, KX_DST_ZIP),
    SIG(0, "\x1f\x8b", KX_DT_GZIP, KX_DST_DEFAULT),
    SIG(0, "BZh", KX_DT_BZIP2, KX_DST_DEFAULT),
    SIG(0, "Rar!\x1a\x07", KX_DT_RAR, KX_DST_DEFAULT),
    SIG(257, "ustar", KX_DT_TAR, KX_DST_DEFAULT),
    SIG(0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", KX_DT_MSOFFICE_OLE, KX_DST_DEFAULT),
    SIG(0, "%PDF-", KX_DT_PDF, KX_DST_DEFAULT),
    SIG(0, "{\\rtf", KX_DT_RTF, KX_DST_DEFAULT),
    SIG(0, "\x89PNG\r\n\x1a\n", KX_DT_PNG, KX_DST_DEFAULT),
    SIG(0, "GIF87a", KX_DT_GIF, KX_DST_DEFAULT),
    SIG(0, "GIF89a", KX_DT_GIF, KX_DST_DEFAULT),
    SIG(0, "\xff\xd8\xff", KX_DT_JPEG, KX_DST_DEFAULT),
};

/* Text signatures (after an optional UTF-8 byte-order mark and leading blanks),
 * compared without regard to case; only for content that is text. */
const Signature kTextSignatures[] = {
    SIG(0, "#!", KX_DT_TEXT_SCRIPT, KX_DST_SCRIPT_SHEBANG),
    SIG(0, "<?xml", KX_DT_NONE, KX_DST_XML),
    SIG(0, "<!doctype html", KX_DT_TEXT, KX_DST_HTML),
    SIG(0, "<html", KX_DT_TEXT, KX_DST_HTML),
};

#undef SIG

bool IsTextByte(unsigned char c)
{
    if (c >= 0x20 && c != 0x7f)
        return true;
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x1b;
}

bool IsText(const unsigned char *data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (!IsTextByte(data[i]))
            return false;
    return true;
}

/* Moves the plug-in to offset 0; a plug-in that fails or reports another position
 * gives KXERR_SEEK. */
int Rewind(KXIOPlugIn *io)
{
    int32_t position = -1;
    const int64_t start = 0;
    if (io->cf_Seek(io->priv, start, &position, SEEK_SET) != 0 || position != 0)
        return KXERR_SEEK;
    return 0;
}

/* Reads up to capacity bytes from offset 0; the count read, or a KXERR_* code. */
int ReadProbe(KXIOPlugIn *io, unsigned char *buffer, uint32_t capacity)
{
    if (Rewind(io) != 0)
        return KXERR_SEEK;
    uint32_t have = 0;
    while (have < capacity) {
        uint32_t count = 0;
        if (io->cf_Read(io->priv, reinterpret_cast<char *>(buffer + have), capacity - have,
                        &count) < 0)
            return KXERR_READ;
        if (count == 0)
            break;
        if (count > capacity - have)
            return KXERR_READ; /* the plug-in claims more than it was given room for */
        have += count;
    }
    return static_cast<int>(have);
}

KXDATATYPE Classify(const unsigned char *data, size_t length)
{
    KXDATATYPE type;
    if (length == 0) {
        type.dt_Type = KX_DT_UNKNOWN;
        type.dt_SubType = KX_DST_EMPTY;
        return type;
    }
    for (const Signature &sig : kSignatures) {
        if (sig.offset + sig.length <= length &&
            memcmp(data + sig.offset, sig.bytes, sig.length) == 0) {
            type.dt_Type = sig.major;
            type.dt_SubType = sig.minor;
            return type;
        }
    }
    if (!IsText(data, length)) {
        type.dt_Type = KX_DT_UNKNOWN;
        type.dt_SubType = KX_DST_BINARY;
        return type;
    }
    size_t start = 0;
    if (length >= 3 && memcmp(data, "\xef\xbb\xbf", 3) == 0)
        start = 3;
    size_t lead = start;
    while (lead < length && (data[lead] == ' ' || data[lead] == '\t' || data[lead] == '\r' ||
                             data[lead] == '\n'))
        ++lead;
    for (const Signature &sig : kTextSignatures) {
        /* The interpreter line counts only at the very start of the file. */
        size_t at = sig.major == KX_DT_TEXT_SCRIPT ? start : lead;
        if (at + sig.length <= length &&
            strncasecmp(reinterpret_cast<const char *>(data + at), sig.bytes, sig.length) == 0) {
            type.dt_Type = sig.major;
            type.dt_SubType = sig.minor;
            return type;
        }
    }
    type.dt_Type = KX_DT_TEXT;
    type.dt_SubType = KX_DST_PLAIN;
    return type;
}

}  // namespace

KXDATATYPE brenic::ClassifyBytes(const unsigned char *data, size_t length)
{
    return Classify(data, length);
}

/* The engine handle is not looked up: any non-null handle will do (the type depends on
 * the content alone). */
static int ResourceDataType(KXHANDLE engine, KXIOPlugIn *io, KXDATATYPE *type)
{
    if (io == nullptr || type == nullptr)
        return KXERR_INVALID_PARAMETER;
    if (engine == nullptr)
        return KXERR_INVALID_HANDLE;
    /* The record must reach past its read slot, and both slots must be there. */
    if (io->size < offsetof(KXIOPlugIn, cf_Read) + sizeof(io->cf_Read) || io->cf_Seek == nullptr ||
        io->cf_Read == nullptr)
        return KXERR_INVALID_IOPLUGIN;

    unsigned char probe[KX_DATATYPE_PROBE_SIZE];
    int got = ReadProbe(io, probe, sizeof(probe));
    if (got < 0)
        return got;
    if (Rewind(io) != 0)
        return KXERR_SEEK;
    *type = Classify(probe, static_cast<size_t>(got));
    return 0;
}

extern "C" BRENIC_API int KXResourceDataType(KXHANDLE engine, KXIOPlugIn *io, int32_t option,
                                             int32_t reserved1, int32_t reserved2,
                                             KXDATATYPE *type)
{
    (void)reserved1;
    (void)reserved2;
    return brenic::Api("KXResourceDataType", engine, 0, option,
                       [&] { return ResourceDataType(engine, io, type); });
}
