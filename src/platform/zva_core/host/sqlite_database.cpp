/* SQLite's process-wide settings: sqlite3_config is only allowed before
 * sqlite3_initialize (or after sqlite3_shutdown), so InitializeSQLite shuts SQLite
 * down first, applies what is set and starts it again. */
#include "zva_core/sqlite_database.h"

#include <stdint.h>

#include <atomic>
#include <mutex>

#include <sqlite3.h>

#include "host_log.h"
#include "zva_core/dom.h"

namespace ZvaCore {

namespace {

// Serializes InitializeSQLite and ShutdownSQLite, so a set-up cannot interleave with a shutdown.
std::mutex g_mu;
// Counts the settings the last InitializeSQLite got accepted; it is atomic so that AppliedSettings
// can read it without g_mu.
std::atomic<int> g_applied{0};

bool Setting(const CDom *settings, const char *key, int64_t &value)
{
    // A key counts only when it exists and its value converts to an integer; a value that does not
    // convert is treated as absent, with no warning.
    return settings != nullptr && settings->GetType(key) != CDom::Type::None && settings->Get(key, value);
}

void Report(int rc, const char *key, int64_t value, int &applied)
{
    // Only accepted settings add to the count; a refusal is logged with SQLite's text for the code
    // and does not stop the set-up.
    if (rc == SQLITE_OK) {
        applied++;
        return;
    }
    HostLog(HostLogLevel::Warning, "SQLite refused %s=%lld (%s)", key, static_cast<long long>(value),
            sqlite3_errstr(rc));
}

} // namespace

bool CSqliteDatabase::InitializeSQLite(const CDom *settings)
{
    std::lock_guard<std::mutex> lock(g_mu);
    int rc = sqlite3_shutdown();
    if (rc != SQLITE_OK)
        HostLog(HostLogLevel::Warning, "SQLite shutdown before set-up failed (%s)", sqlite3_errstr(rc));
    int applied = 0;
    int64_t v = 0;
    if (Setting(settings, "sqlite.config.threading", v)) {
        // The values 1, 2 and 3 pick single-thread, multi-thread and serialized; any other value,
        // such as 9, maps to 0 and is reported as SQLITE_RANGE without calling sqlite3_config.
        int option = v == 1 ? SQLITE_CONFIG_SINGLETHREAD
                     : v == 2 ? SQLITE_CONFIG_MULTITHREAD
                     : v == 3 ? SQLITE_CONFIG_SERIALIZED
                              : 0;
        Report(option != 0 ? sqlite3_config(option) : SQLITE_RANGE, "sqlite.config.threading", v, applied);
    }
    if (Setting(settings, "sqlite.config.memstatus", v)) {
        Report(v == 0 || v == 1 ? sqlite3_config(SQLITE_CONFIG_MEMSTATUS, static_cast<int>(v)) : SQLITE_RANGE,
               "sqlite.config.memstatus", v, applied);
    }
    int64_t size = 0, count = 0;
    bool hasSize = Setting(settings, "sqlite.config.lookaside.size", size);
    bool hasCount = Setting(settings, "sqlite.config.lookaside.count", count);
    // Lookaside needs both keys, each within 0..65536; together they count as one setting, logged
    // under the size key with the size value.
    if (hasSize && hasCount) {
        bool inRange = size >= 0 && size <= 65536 && count >= 0 && count <= 65536;
        Report(inRange ? sqlite3_config(SQLITE_CONFIG_LOOKASIDE, static_cast<int>(size), static_cast<int>(count))
                       : SQLITE_RANGE,
               "sqlite.config.lookaside.size", size, applied);
    } else if (hasSize || hasCount) {
        HostLog(HostLogLevel::Warning, "SQLite lookaside needs both sqlite.config.lookaside.size and .count");
    }
    if (Setting(settings, "sqlite.config.mmap_size", v)) {
        // The same value is given as the default and as the maximum map size; a negative value is
        // refused.
        sqlite3_int64 bytes = static_cast<sqlite3_int64>(v);
        Report(v >= 0 ? sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, bytes, bytes) : SQLITE_RANGE,
               "sqlite.config.mmap_size", v, applied);
    }
    // The count is stored before sqlite3_initialize, so it stands even when the start fails;
    // refused settings never make the function return false.
    g_applied.store(applied);
    rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        HostLog(HostLogLevel::Error, "SQLite cannot start (%s)", sqlite3_errstr(rc));
        return false;
    }
    return true;
}

void CSqliteDatabase::ShutdownSQLite()
{
    std::lock_guard<std::mutex> lock(g_mu);
    int rc = sqlite3_shutdown();
    if (rc != SQLITE_OK)
        HostLog(HostLogLevel::Warning, "SQLite shutdown failed (%s)", sqlite3_errstr(rc));
}

int CSqliteDatabase::AppliedSettings() { return g_applied.load(); }

} // namespace ZvaCore
