/* Helpers of the cipher, feature-manager and module-manager tests: the tests' key file,
 * a feature manager over a scratch folder and an encrypted mapping. Scratch folders
 * and file helpers come from the shared test-support library. */
#ifndef KESP_TEST_MGR_TEST_UTIL_H
#define KESP_TEST_MGR_TEST_UTIL_H

#include <string>

#include "kespcommon/content_mgr.h"
#include "kespcommon/feature_mgr.h"
#include "kespcommon/kesp_log.h"
#include "kesp_test_support.h"

/* Key and IV of the tests, as a key file holds them: 64 + 24 hexadecimal digits. */
#define TEST_KEY_HEX "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
#define TEST_IV_HEX "a0a1a2a3a4a5a6a7a8a9aaab"

/* Writes a key file of mode 0600 holding the tests' key and IV. */
inline std::string MakeKeyFile(const ScratchDir &dir, const std::string &name = "zv_am.key")
{
    std::string path = dir / name;
    WriteFile(path, TEST_KEY_HEX "\n" TEST_IV_HEX "\n", 0600);
    return path;
}

/* Lets every severity through for its lifetime. */
struct FullLogMask : LogMask {
    FullLogMask() : LogMask(0xff) {}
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
