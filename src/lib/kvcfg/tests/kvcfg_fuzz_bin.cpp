/* Fuzz target for the binary reader: any input either is refused or reads into
 * a tree that writes back, reads again to the same tree, and prints to XML text
 * that loads again to the same text (so a flushed document is never lost). */
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kvcfg/kvcfg.h"
#include "kvcfg_fuzz.h"

int kvcfg_fuzz_bin(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    if (cfg == nullptr)
        return 0;
    if (kvcfg_buf_to_xml(cfg, data, static_cast<int>(size)) == 0) {
        void *form = nullptr;
        uint32_t len = 0;
        if (kvcfg_xml_to_buf(cfg, &form, &len) != 0)
            abort();
        kvcfg_t *again = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        void *form2 = nullptr;
        uint32_t len2 = 0;
        if (again == nullptr || kvcfg_buf_to_xml(again, form, static_cast<int>(len)) != 0 ||
            kvcfg_xml_to_buf(again, &form2, &len2) != 0 || len2 != len ||
            memcmp(form, form2, len) != 0)
            abort();
        DOMString text = kvcfg_print(cfg);
        if (text == nullptr)
            abort();
        kvcfg_t *reread = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
        if (reread == nullptr || kvcfg_load(reread, text) != 0)
            abort();
        DOMString text2 = kvcfg_print(reread);
        if (text2 == nullptr || strcmp(text, text2) != 0)
            abort();
        ixmlFreeDOMString(text2);
        kvcfg_close(reread);
        ixmlFreeDOMString(text);
        free(form);
        free(form2);
        kvcfg_close(again);
    }
    kvcfg_close(cfg);
    return 0;
}
