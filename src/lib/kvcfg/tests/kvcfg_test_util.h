/* Small helpers shared by the libkvcfg tests. */
#ifndef KVCFG_TEST_UTIL_H
#define KVCFG_TEST_UTIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvcfg/kvcfg.h"

/* A fresh temporary folder, removed with its content at the end. */
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvcfg-test-XXXXXX";
        char *p = mkdtemp(&tmpl[0]);
        if (p != nullptr)
            path_ = p;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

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
