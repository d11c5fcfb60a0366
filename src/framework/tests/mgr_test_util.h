/* Helpers of the cipher, feature-manager and module-manager tests: a scratch folder
 * that removes itself, small file helpers, a protected key file. */
#ifndef KESP_TEST_MGR_TEST_UTIL_H
#define KESP_TEST_MGR_TEST_UTIL_H

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "content_mgr.h"
#include "feature_mgr.h"
#include "kesp_log.h"

/* Key and IV of the tests, as a key file holds them: 64 + 24 hexadecimal digits. */
#define TEST_KEY_HEX "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
#define TEST_IV_HEX "a0a1a2a3a4a5a6a7a8a9aaab"

class ScratchDir {
public:
    ScratchDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kesp_mm_XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~ScratchDir() { nftw(m_path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS); }
    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    static int Remove(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }
    std::string m_path;
};

inline void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* Writes a key file of mode 0600 holding the tests' key and IV. */
inline std::string MakeKeyFile(const ScratchDir &dir, const std::string &name = "zv_am.key")
{
    std::string path = dir / name;
    WriteFile(path, TEST_KEY_HEX "\n" TEST_IV_HEX "\n", 0600);
    return path;
}

/* Lets every severity through for its lifetime. */
struct FullLogMask {
    int saved;
    FullLogMask() : saved(kesp_log_mask) { kesp_log_mask = 0xff; }
    ~FullLogMask() { kesp_log_mask = saved; }
};

/* A feature manager over a scratch library folder, mapping file and cipher. */
class TestFeatureMgr : public FeatureMgr {
public:
    TestFeatureMgr(const std::string &lib_dir, const std::string &mapping_file, ContentMgr *cipher)
        : FeatureMgr(lib_dir, mapping_file, cipher)
    {
    }
};

/* Encrypts a mapping document into path with cipher. */
inline bool WriteMapping(ContentMgr &cipher, const std::string &path, const std::string &xml)
{
    std::string plain = path + ".plain";
    WriteFile(plain, xml);
    bool ok = cipher.EncryptFile(plain.c_str(), path.c_str());
    ::remove(plain.c_str());
    return ok;
}

#endif
