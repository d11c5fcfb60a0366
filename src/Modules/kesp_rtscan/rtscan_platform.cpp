/* Platform calls of the on-demand scan module (see rtscan_platform.h). */
#include "rtscan_platform.h"

#include "kespcommon/kesp_module.h"
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/statfs.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

std::mutex g_table_lock;
/* Empty: the platform's. A fixed buffer, so the text handed out stays valid (it changes
 * only when a test sets another table) and no thread-local storage lives in the module:
 * the leak checker's thread scan trips over the thread-local blocks of an unloaded
 * library. */
char g_table_path[PATH_MAX];
char g_table_separator = ' ';
std::atomic<zva_fs_base_type_func> g_base_type_fn{nullptr};

#if defined(__sun)
const char kMountTable[] = "/etc/mnttab";
const char kMountSeparator = '\t';
const int kLastLineWins = 0;
#else
const char kMountTable[] = "/proc/self/mounts";
const char kMountSeparator = ' ';
const int kLastLineWins = 1;
#endif

struct Magic {
    unsigned long magic;
    const char *name;
};
/* File systems a scan treats by name. */
const Magic kMagic[] = {
    {0x6969ul, "nfs"},       {0x517Bul, "smbfs"},    {0xFE534D42ul, "smb"},
    {0xFF534D42ul, "cifs"},  {0x9fa2ul, "usbdevfs"},
};

int PlatformBaseType(int fd, const char *path, const char **type)
{
    struct statfs fs;
    int rc = fd >= 0 ? fstatfs(fd, &fs) : (path != nullptr ? statfs(path, &fs) : -1);
    if (rc != 0) {
        if (fd < 0 && path == nullptr)
            errno = EINVAL;
        return -1;
    }
    *type = "";
    for (const Magic &m : kMagic)
        if (static_cast<unsigned long>(fs.f_type) == m.magic)
            *type = m.name;
    return 0;
}

}  // namespace

extern "C" {

const char *zva_platform_mount_table(char *separator)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_table_path[0] == '\0') {
        *separator = kMountSeparator;
        return kMountTable;
    }
    *separator = g_table_separator;
    return g_table_path;
}

void zva_platform_set_mount_table(const char *path, char separator)
{
    std::lock_guard<std::mutex> guard(g_table_lock);
    snprintf(g_table_path, sizeof(g_table_path), "%s", path != nullptr ? path : "");
    g_table_separator = separator;
}

int zva_platform_mount_last_line_wins(void) { return kLastLineWins; }

int zva_platform_fs_base_type(int fd, const char *path, const char **type)
{
    zva_fs_base_type_func fn = g_base_type_fn.load();
    return fn != nullptr ? fn(fd, path, type) : PlatformBaseType(fd, path, type);
}

void zva_platform_set_fs_base_type(zva_fs_base_type_func fn) { g_base_type_fn.store(fn); }

int zva_platform_pin_module(const void *address)
{
    return kesp_module_pin(address);
}

}  // extern "C"
