/* ZvaCore::CSqliteDatabase: the process-wide set-up of SQLite.
 *
 * InitializeSQLite applies the settings below (64-bit integers in the settings tree)
 * with sqlite3_config and then starts SQLite; unset keys keep SQLite's defaults, a
 * value SQLite refuses is logged and skipped:
 *   "sqlite.config.threading"      1 single-thread, 2 multi-thread, 3 serialized
 *   "sqlite.config.memstatus"      0 or 1
 *   "sqlite.config.lookaside.size" and "sqlite.config.lookaside.count" (both)
 *   "sqlite.config.mmap_size"      default and largest memory-map size in bytes
 * ShutdownSQLite ends SQLite; both may be called more than once. */
#ifndef ZVA_CORE_SQLITE_DATABASE_H
#define ZVA_CORE_SQLITE_DATABASE_H

#include "zva_core/host_export.h"

namespace ZvaCore {

class CDom;

class ZVA_HOST_API CSqliteDatabase {
public:
    /* False when SQLite cannot start (settings it refuses do not count). */
    static bool InitializeSQLite(const CDom *settings);
    static void ShutdownSQLite();
    /* How many settings the last InitializeSQLite applied. */
    static int AppliedSettings();
};

} // namespace ZvaCore

#endif
