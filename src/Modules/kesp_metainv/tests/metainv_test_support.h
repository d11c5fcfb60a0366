/* Helpers of the metadata inventory module's tests: log capture, scratch files, an
 * in-memory io-plugin, reference digests, and modules loaded through the module
 * manager. The test program exports kesp_running_platform the way the daemon program
 * does, so the module finds it at run time. */
#ifndef METAINV_TEST_SUPPORT_H
#define METAINV_TEST_SUPPORT_H

#include <glib.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kesp_export.h"
#include "kesp_ioplugin.h"
#include "module_mgr.h"

extern "C" KESP_API int kesp_running_platform;

/* Keeps every GLib message for its lifetime. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    size_t Count(const std::string &needle);
    bool Contains(const std::string &needle) { return Count(needle) > 0; }
    std::vector<std::string> Lines();
    void Clear();

private:
    static void Handler(const char *domain, GLogLevelFlags level, const char *text, void *self);
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    GLogFunc m_previous;
};

/* Sets an int for its lifetime (log mask, flags of the framework, the platform). */
struct ScopedInt {
    ScopedInt(int &target, int value) : m_target(target), m_saved(target) { target = value; }
    ~ScopedInt() { m_target = m_saved; }
    int &m_target;
    int m_saved;
};

/* A folder under TMPDIR (or /tmp) that removes itself with its content. */
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string &path, const std::string &content);
/* Sets the file's modification (and access) time to seconds since the epoch. */
void SetMtime(const std::string &path, int64_t seconds);
uint64_t FileSize(const std::string &path);

/* Upper-case hexadecimal digest of data with OpenSSL: "md5", "sha1" or "sha256". */
std::string DigestHex(const char *algorithm, const std::string &data);
std::string Hex(const uint8_t *data, size_t length);

/* Content in memory behind an io-plugin. A read that starts at or after fail_at fails;
 * seek_fails_after makes every seek after that many fail. */
struct MemFile {
    std::string data;
    size_t pos = 0;
    size_t chunk = SIZE_MAX;      /* most bytes one read hands out */
    size_t fail_at = SIZE_MAX;
    int seek_fails_after = -1;
    int seeks = 0;
    size_t bytes_read = 0;

    KXIOPlugIn Plugin();
};

/* Polls cond every millisecond for up to timeout_ms. */
bool WaitFor(const std::function<bool()> &cond, int timeout_ms = 5000);

/* A module loaded and started through the process's module manager, and unloaded
 * (notify_stop, stop, destroy, close) when this object goes. */
class ManagedModule {
public:
    ManagedModule(uint32_t id, const std::string &path, const std::string &args = "");
    ~ManagedModule();
    bool Loaded() const { return m_loaded; }
    bool Started() const { return m_started; }
    _kesp_module *Record() { return m_record; }

private:
    _kesp_module *m_record;
    bool m_loaded;
    bool m_started;
};

#endif
