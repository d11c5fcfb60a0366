/* Fuzz check of the XML text loader (see kvcfg_fuzz.h). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kvcfg/kvcfg.h"
#include "kvcfg_fuzz.h"

namespace {

/* Inputs larger than this are left alone: they teach the fuzzer nothing new. */
constexpr size_t kMaxInput = 1 << 16;

std::string print(kvcfg_t *cfg)
{
    DOMString s = kvcfg_print(cfg);
    if (s == nullptr)
        abort();
    std::string out = s;
    ixmlFreeDOMString(s);
    return out;
}

/* The binary form of the handle's document; aborts when it cannot be written. */
std::string form(kvcfg_t *cfg)
{
    void *buf = nullptr;
    uint32_t len = 0;
    if (kvcfg_xml_to_buf(cfg, &buf, &len) != 0)
        abort();
    std::string out(static_cast<const char *>(buf), len);
    free(buf);
    return out;
}

/* True when the document's first child, instructions aside, is an element: the
 * binary form starts there (a comment before the root cannot be written). */
bool root_first(kvcfg_t *cfg)
{
    IXML_Node *n = cfg->doc->n.firstChild;
    while (n != nullptr && n->nodeType == ePROCESSING_INSTRUCTION_NODE)
        n = n->nextSibling;
    return n != nullptr && n->nodeType == eELEMENT_NODE;
}

kvcfg_t *loaded(const std::string &text)
{
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    if (cfg == nullptr)
        abort();
    if (kvcfg_load(cfg, text.c_str()) != 0) {
        kvcfg_close(cfg);
        return nullptr;
    }
    return cfg;
}

}  // namespace

int kvcfg_fuzz_text(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    kvcfg_t *cfg = loaded(std::string(reinterpret_cast<const char *>(data), size));
    if (cfg == nullptr)
        return 0;
    const std::string printed = print(cfg);
    kvcfg_t *again = loaded(printed);
    if (again == nullptr || print(again) != printed)
        abort();
    if (root_first(cfg)) {
        const std::string bytes = form(cfg);
        kvcfg_t *back = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        if (back == nullptr ||
            kvcfg_buf_to_xml(back, bytes.data(), static_cast<int>(bytes.size())) != 0 ||
            form(back) != bytes)
            abort();
        /* ... and the tree read back prints to text that carries it whole. */
        kvcfg_t *reread = loaded(print(back));
        if (reread == nullptr || form(reread) != bytes)
            abort();
        kvcfg_close(reread);
        kvcfg_close(back);
    }
    kvcfg_close(again);
    kvcfg_close(cfg);
    return 0;
}
