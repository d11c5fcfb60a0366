/* Container walk: any file is scanned through a writable in-memory io-plugin with
 * member actions; the file never grows, and a second scan of the result ends too. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "brenic_fuzz.h"
#include "brenic_internal.h"
#include "kespcommon/kesp_ioplugin.h"

namespace {

// In-memory file behind the io-plugin: data holds the bytes, and pos is the cursor that Seek, Read
// and Write share.
struct Mem {
    std::string data;
    size_t pos = 0;
};

/* A template, so that it fits the seek slot whether its offset is signed or not. */
template <typename Offset>
int Seek(void *priv, Offset offset, int32_t *position, int whence)
{
    Mem *m = static_cast<Mem *>(priv);
    // Only absolute seeks within the data, with the end included, are accepted; any other seek
    // returns -1 and leaves pos unchanged.
    if (whence != SEEK_SET || (int64_t)offset < 0 || (uint64_t)offset > m->data.size())
        return -1;
    m->pos = (size_t)offset;
    *position = (int32_t)offset;
    return 0;
}

int Read(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Mem *m = static_cast<Mem *>(priv);
    // Copies the smallest of the request, the bytes left after pos, and 4099, so at the end n is
    // 0.
    size_t n = std::min((size_t)length, m->data.size() - m->pos);
    n = std::min(n, (size_t)4099); /* short reads */
    memcpy(buffer, m->data.data() + m->pos, n);
    m->pos += n;
    *count = (uint32_t)n;
    return 0;
}

int Write(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Mem *m = static_cast<Mem *>(priv);
    // A write past the end grows the buffer; the scan loop aborts later if the data ends up longer
    // than the input.
    if (m->pos + length > m->data.size())
        m->data.resize(m->pos + length);
    memcpy(&m->data[m->pos], buffer, length);
    m->pos += length;
    *count = length;
    return 0;
}

int SetSize(void *priv, int32_t size)
{
    // Resizes the data to the given size; a smaller size drops the tail.
    static_cast<Mem *>(priv)->data.resize((size_t)size);
    return 0;
}

// Checks that every name pointer the engine passes in is set, then picks an action per archive
// layer so that the clean, delete and bypass paths all run.
int Callback(KXHANDLE, KXPFCB *pfcb, int time, int32_t *action)
{
    // The virus record's names are walked only when its vi_Size is at least 28.
    if (pfcb->pfcb_VirusRecord != nullptr && pfcb->pfcb_VirusRecord->vi_Size >= 28)
        for (int i = 0; i < pfcb->pfcb_VirusRecord->vi_EntryCount; ++i)
            if (pfcb->pfcb_VirusRecord->vi_Entries[i].de_LongName == nullptr)
                abort();
    for (int i = 0; i < pfcb->pfcb_CompressLayer; ++i)
        if (pfcb->pfcb_NameInArchive[i] == nullptr)
            abort();
    int layer = pfcb->pfcb_CompressLayer;
    if (time == KX_TIME_SCAN && layer > 0 && pfcb->pfcb_Status > 0)
        *action = layer % 3 == 0 ? KX_ACTION_CLEAN : layer % 3 == 1 ? KX_ACTION_DELETE
                                                                    : KX_ACTION_BYPASS;
    // At the ACTION1 call, a member with non-zero status is asked to be deleted, and 1 is returned
    // to the engine.
    if (time == KX_TIME_ACTION1 && pfcb->pfcb_Status != 0) {
        *action = KX_ACTION_DELETE;
        return 1;
    }
    return 0;
}

KXHANDLE Engine()
{
    // Built once per process: writes a small pattern file into a fresh folder, loads it into a new
    // engine with this callback, then deletes the file and the folder.
    static KXHANDLE engine = [] {
        const char *tmp = getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/brenic_fuzz_XXXXXX";
        if (mkdtemp(&folder[0]) == nullptr)
            abort();
        const char *dir = folder.c_str();
        std::string file = std::string(dir) + "/fz.001";
        FILE *f = fopen(file.c_str(), "w");
        if (f == nullptr)
            abort();
        fputs("BRENIC-PATTERN 1\nversion 100\n"
              "sig text:MARK Mark_A 0 Virus 3 2\n"
              "sig text:KEEPMARK Keep_B 1 Trojan 3 4 uncleanable\n"
              "sig hex:00000000 Zero_C 0 Virus 3 2\n"
              "sig text:UNSC Odd_D 0 Other 25 25 unscannable=-92\n"
              "sig text:ERRO Odd_E 0 Other 25 25 error=-5\n"
              "sig text:SHRT Short_F 0 Virus 3 2 short\n",
              f);
        fclose(f);
        KXHANDLE h = nullptr;
        if (KXInit(0, "FUZZ", nullptr, &h) != 0 || KXSetPatternPath(h, dir) != 0 ||
            KXReadVirusPattern(h, nullptr, "fz.", nullptr) != 0 ||
            KXSetProcessFileCallBackFunc(h, Callback) != 0)
            abort();
        unlink(file.c_str());
        rmdir(dir);
        // Multi-detection is turned on after loading, and its return value is not checked.
        KXSetConfig(h, KXCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr);
        return h;
    }();
    return engine;
}

} // namespace

int BrenicFuzzContainer(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    KXHANDLE engine = Engine();
    Mem mem;
    mem.data.assign(reinterpret_cast<const char *>(data), size);
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    io.priv = &mem;
    // Seek is a template, so taking its address with & picks the instance that matches the type of
    // the slot's offset.
    io.cf_Seek = &Seek;
    io.cf_Read = Read;
    io.cf_Write = Write;
    io.cf_SetSize = SetSize;
    // Two rounds over the same Mem: the second round scans whatever bytes the first round's
    // actions left.
    for (int round = 0; round < 2; ++round) {
        RESOURCE *res = nullptr;
        if (KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, 1, 0, 0, &res) != 0)
            abort();
        KXSCANTARGET target = {"/fuzz", "/fuzz", res, KX_RESOURCE_IOPLUGIN};
        KXScanResource(engine, &target, nullptr);
        // The data may shrink or stay the same size, but it must never grow past the input size.
        if (KXCloseResource(res) != 0 || mem.data.size() > size)
            abort();
    }
    return 0;
}
