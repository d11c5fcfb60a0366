#include "metainv_test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

#include "kesp_hash_text.h"
#include "lock_mutex.h"

/* The daemon program's running platform, as the module looks it up. */
int kesp_running_platform = 0;

LogCapture::LogCapture() { m_previous = g_log_set_default_handler(&LogCapture::Handler, this); }

LogCapture::~LogCapture() { g_log_set_default_handler(m_previous, nullptr); }

void LogCapture::Handler(const char *, GLogLevelFlags, const char *text, void *self)
{
    LogCapture *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> guard(capture->m_mutex);
    capture->m_lines.emplace_back(text != nullptr ? text : "");
}

size_t LogCapture::Count(const std::string &needle)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string &l) {
        return l.find(needle) != std::string::npos;
    }));
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

ScratchDir::ScratchDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/metainv_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

ScratchDir::~ScratchDir() { nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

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

static int MemSeek(void *priv, uint64_t offset, int32_t *position, int whence)
{
    MemFile *f = static_cast<MemFile *>(priv);
    ++f->seeks;
    if (f->seek_fails_after >= 0 && f->seeks > f->seek_fails_after)
        return -1;
    if (whence != SEEK_SET || offset > f->data.size())
        return -1;
    f->pos = offset;
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

static int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    MemFile *f = static_cast<MemFile *>(priv);
    if (f->pos >= f->fail_at)
        return -1;
    size_t n = std::min({static_cast<size_t>(length), f->chunk, f->data.size() - f->pos});
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    f->bytes_read += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

KXIOPlugIn MemFile::Plugin()
{
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    io.priv = this;
    io.cf_Seek = MemSeek;
    io.cf_Read = MemRead;
    return io;
}

bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    for (int i = 0; i < timeout_ms; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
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
