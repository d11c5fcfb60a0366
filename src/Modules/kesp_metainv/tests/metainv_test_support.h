/* Helpers of the metadata inventory module's tests: scratch files, reference digests,
 * and modules loaded through the module manager. Log capture, scratch folders, the
 * in-memory io-plugin and waiting come from the shared kesp_test_support library.
 * The test program exports kesp_running_platform the way the daemon program does, so
 * the module finds it at run time. */
#ifndef METAINV_TEST_SUPPORT_H
#define METAINV_TEST_SUPPORT_H

#include <stdint.h>

#include <string>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kesp_test_support.h"
#include "kespcommon/module_mgr.h"

extern "C" KESP_API int kesp_running_platform;

/* Sets an int for its lifetime (log mask, flags of the framework, the platform). */
struct ScopedInt {
    ScopedInt(int &target, int value) : m_target(target), m_saved(target) { target = value; }
    ~ScopedInt() { m_target = m_saved; }
    int &m_target;
    int m_saved;
};

void WriteFile(const std::string &path, const std::string &content);
/* Sets the file's modification (and access) time to seconds since the epoch. */
void SetMtime(const std::string &path, int64_t seconds);
uint64_t FileSize(const std::string &path);

/* Upper-case hexadecimal digest of data with OpenSSL: "md5", "sha1" or "sha256". */
std::string DigestHex(const char *algorithm, const std::string &data);
std::string Hex(const uint8_t *data, size_t length);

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
