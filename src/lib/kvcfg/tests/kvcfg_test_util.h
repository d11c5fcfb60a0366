/* Small helpers shared by the libkvcfg tests; scratch folders and file helpers come
 * from the shared test support. */
#ifndef KVCFG_TEST_UTIL_H
#define KVCFG_TEST_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "kvcfg/kvcfg.h"
#include "zv_test_support.h"

/* The handle's document printed, as a std::string ("" for none). */
inline std::string printed(kvcfg_t *cfg)
{
    DOMString s = kvcfg_print(cfg);
    std::string out = s ? s : "";
    ixmlFreeDOMString(s);
    return out;
}

/* A text parsed and printed again ("" when the parse fails). */
inline std::string reprint(const std::string &xml, int *rc_out = nullptr)
{
    IXML_Document *doc = nullptr;
    int rc = ixmlParseBufferEx_KV(xml.c_str(), &doc);
    if (rc_out)
        *rc_out = rc;
    if (rc != IXML_SUCCESS)
        return "";
    DOMString s = ixmlPrintNode_KV(&doc->n);
    std::string out = s ? s : "";
    ixmlFreeDOMString(s);
    ixmlDocument_free(doc);
    return out;
}

#endif
