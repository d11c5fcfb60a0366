#include "metainv_test_support.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>

#include "kespcommon/kesp_hash_text.h"
#include "kespcommon/lock_mutex.h"

/* The daemon program's running platform, as the module looks it up. */
int kesp_running_platform = 0;

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void SetMtime(const std::string &path, int64_t seconds)
{
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed on " + path);
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat failed on " + path);
    return static_cast<uint64_t>(st.st_size);
}

std::string Hex(const uint8_t *data, size_t length)
{
    std::string text(2 * length + 1, '\0');
    hash_binary_to_string(data, &text[0], static_cast<int>(length), 0);
    text.resize(2 * length);
    return text;
}

std::string DigestHex(const char *algorithm, const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD *md = strcmp(algorithm, "md5") == 0    ? EVP_md5()
                       : strcmp(algorithm, "sha1") == 0 ? EVP_sha1()
                                                        : EVP_sha256();
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return Hex(digest, length);
}

ManagedModule::ManagedModule(uint32_t id, const std::string &path, const std::string &args)
    : m_record(new _kesp_module()), m_loaded(false), m_started(false)
{
    m_record->module_id = id;
    m_record->path = path;
    m_record->args = args;
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->Modules()[id] = m_record;
    m_loaded = manager->LoadModule(m_record);
    if (m_loaded)
        m_started = manager->StartModule(m_record);
}

ManagedModule::~ManagedModule()
{
    ModuleMgr *manager = ModuleMgr::GetInstance();
    ScopeLock guard(manager->Lock());
    manager->UnloadModule(m_record);
    manager->Modules().erase(m_record->module_id);
    delete m_record;
}
