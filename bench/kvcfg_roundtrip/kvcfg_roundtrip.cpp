/* Loads each file named on standard input (one path a line) with libkvcfg's loader
 * and writes what its printer makes of it to OUTDIR/<n>.xml. One line per file on
 * standard output:
 *   ok <TAB> path <TAB> printed file
 *   refused <TAB> path <TAB> ixml code <TAB> the library's log line
 * roundtrip_classes.py compares each original with its printed form. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <string>

#include "kvcfg/kvcfg.h"
#include "kvcfg/kvcfg_ixml.h"

namespace {
std::string g_last_log;
}

/* The library logs to syslog: its last line is kept here instead. */
extern "C" __attribute__((visibility("default"))) void syslog(int, const char *format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_last_log = line;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTDIR < paths\n", argv[0]);
        return 2;
    }
    const std::string outdir = argv[1];
    std::string path;
    unsigned long n = 0;
    while (std::getline(std::cin, path)) {
        if (path.empty())
            continue;
        n++;
        g_last_log.clear();
        IXML_Document *doc = nullptr;
        int rc = ixmlLoadDocumentEx_KV(path.c_str(), &doc);
        if (rc != IXML_SUCCESS || doc == nullptr) {
            printf("refused\t%s\t%d\t%s\n", path.c_str(), rc, g_last_log.c_str());
            continue;
        }
        DOMString text = ixmlPrintNode_KV(&doc->n);
        ixmlDocument_free_KV(doc);
        if (text == nullptr) {
            printf("refused\t%s\t%d\tnot printed\n", path.c_str(), -1);
            continue;
        }
        const std::string out = outdir + "/" + std::to_string(n) + ".xml";
        FILE *f = fopen(out.c_str(), "wb");
        if (f == nullptr || fwrite(text, 1, strlen(text), f) != strlen(text) || fclose(f) != 0) {
            perror(out.c_str());
            ixmlFreeDOMString(text);
            return 1;
        }
        ixmlFreeDOMString(text);
        printf("ok\t%s\t%s\n", path.c_str(), out.c_str());
    }
    return 0;
}
