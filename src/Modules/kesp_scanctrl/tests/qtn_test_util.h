/* Helpers of the quarantine and action tests: a scratch daemon tree (working folder
 * "am" beside "guests/<vm>/quarantined" and "am/telvex/tmp") entered as the working
 * folder for a test's lifetime, scan results with the hashes already set, and a
 * look at what a folder holds. */
#ifndef QTN_TEST_UTIL_H
#define QTN_TEST_UTIL_H

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kesp_test_support.h"
#include "kespcommon/kesp_scan_payload.h"
#include "scanctrl_internal.h"
#include "zv_test_support.h"

namespace qtn_test {

constexpr const char *kHost = SCTRL_QTN_HOST_VM;
constexpr const char *kGuest = "vm-1";

/* Names in a folder, "." and ".." left out; empty for a missing folder. */
inline std::set<std::string> Names(const std::string &folder)
{
    std::set<std::string> out;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    while (struct dirent *de = readdir(dir))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            out.insert(de->d_name);
    closedir(dir);
    return out;
}

inline bool EndsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* Names that are neither backups, former-path files nor the de-duplication index:
 * temporary copies left behind. */
inline std::set<std::string> Leftovers(const std::string &folder)
{
    std::set<std::string> out;
    for (const std::string &n : Names(folder))
        if (!EndsWith(n, ".qtn") && !EndsWith(n, ".inf") && n != "pardex.idx" && n != "qtn_flag")
            out.insert(n);
    return out;
}

inline std::set<std::string> WithSuffix(const std::string &folder, const std::string &suffix)
{
    std::set<std::string> out;
    for (const std::string &n : Names(folder))
        if (EndsWith(n, suffix))
            out.insert(n);
    return out;
}

/* A scratch daemon tree, the working folder while it lives; the store's state reset. */
class Tree {
public:
    Tree()
    {
        char *cwd = getcwd(nullptr, 0);
        m_old = cwd != nullptr ? cwd : "/";
        free(cwd);
        Mkdir(m_root / "am");
        Mkdir(m_root / "am/telvex");
        Mkdir(m_root / "am/telvex/tmp");
        Mkdir(m_root / "guests");
        for (const char *vm : {kHost, kGuest}) {
            Mkdir(m_root / (std::string("guests/") + vm));
            Mkdir(m_root / (std::string("guests/") + vm + "/quarantined"));
        }
        Mkdir(m_root / "data");
        EXPECT_EQ(chdir((m_root / "am").c_str()), 0);
        quarantine_reset_state();
    }
    ~Tree()
    {
        quarantine_reset_state();
        if (chdir(m_old.c_str()) != 0)
            ADD_FAILURE() << "chdir back";
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    std::string Root() const { return m_root.Path(); }
    std::string Folder(const std::string &vm) const
    {
        return m_root / ("guests/" + vm + "/quarantined");
    }
    std::string CleanTmp() const { return m_root / "am/telvex/tmp"; }
    std::string Data(const std::string &name) const { return m_root / ("data/" + name); }

    static void Mkdir(const std::string &path)
    {
        if (mkdir(path.c_str(), 0755) != 0)
            ADD_FAILURE() << "mkdir " << path;
    }

private:
    ScratchDir m_root;
    std::string m_old;
};

/* A scan result of vm for target with both SHA-1 values set (as a scan leaves them),
 * and a detection named virus when one is given. */
class Result {
public:
    Result(const char *vm, const std::string &target, const char *virus = "Virus_One",
           bool hashes = true)
        : r(kesp_event_new_scan_result())
    {
        kesp_vm_id_copy(r->vm_id, vm);
        r->target = strdup(target.c_str());
        r->scan_id = 0x42;
        if (hashes) {
            r->file_sha1 = static_cast<unsigned char *>(malloc(20));
            r->path_sha1 = static_cast<unsigned char *>(malloc(20));
            memset(r->file_sha1, 0xa1, 20);
            memset(r->path_sha1, 0xb2, 20);
            /* Each target its own object for the de-duplication. */
            for (size_t i = 0; i < target.size(); i++)
                r->path_sha1[i % 20] ^= (unsigned char)target[i];
        }
        if (virus != nullptr) {
            auto *info = static_cast<kesp_scan_virus_info *>(calloc(1, sizeof(kesp_scan_virus_info)));
            snprintf(info->virus_name, sizeof(info->virus_name), "%s", virus);
            r->virus_first = r->virus_last = info;
            r->virus_count = 1;
        }
    }
    ~Result() { kesp_event_free_scan_result(r); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    kesp_scan_result *r;
};

inline kesp_global_config Limits(int32_t file_b, int32_t space_mb)
{
    kesp_global_config config;
    memset(&config, 0, sizeof(config));
    config.max_quarantined_file_size_b = file_b;
    config.max_quarantined_space_mb = space_mb;
    config.max_guest_quarantined_space_mb = space_mb;
    return config;
}

/* A quarantine (or a clean's copy, by mode) of a test file: its answer, id and size. */
struct Outcome {
    int rc;
    std::string id;
    int64_t size;
};

inline Outcome Quarantine(MemFile &file, kesp_scan_result *r, int mode = SCTRL_QTN_MODE_QUARANTINE)
{
    KXIOPlugIn io = file.Plugin();
    char id[SCTRL_QTN_ID_SIZE] = {0};
    int64_t size = 0;
    int rc = quarantine_file(&io, r, id, &size, mode);
    return {rc, id, size};
}

/* The store's whole usage, and one VM's. */
inline int64_t Total()
{
    int64_t total = -1;
    quarantine_get_state(nullptr, nullptr, &total, nullptr);
    return total;
}

inline int64_t VmUsage(const char *vm)
{
    int64_t usage = -2;
    quarantine_get_state(vm, &usage, nullptr, nullptr);
    return usage;
}

}  // namespace qtn_test

#endif
