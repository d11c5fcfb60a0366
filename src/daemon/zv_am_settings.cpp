/* Command line, option list and ini "main" lines of the daemon program. Options are
 * applied in the order given; the ini file is read later by the worker, so its "main"
 * lines override the command line. */
#include "zv_am_settings.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_states.h"

int kesp_running_platform = 0;
unsigned char kesp_rthook_support = 0;
int kesp_is_daemon = 0;
std::string kesp_ini_file = KESPPrefix::GetInstance()->GetConfigIni();
int kesp_rtscan_hook_fd = -1;
int kesp_bm_hook_fd = -1;
int kesp_fanotify_hook_fd = -1;

std::atomic<int> g_zv_debug_level{kZvDefaultDebugLevel};
std::atomic<int> g_zv_exit_timeout{kZvDefaultExitTimeout};
std::atomic<int> g_zv_running{0};
std::atomic<int> g_zv_monitor_pid{0};
std::atomic<int> g_zv_sigterm_count{0};
std::atomic<int> g_zv_crash_guard{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free words");

namespace {

const mode_t kWorkDirMode = 0755;

/* The framework's settings as the library starts them, taken when the program is
 * loaded, so that zv_reset_settings restores them without a second copy. */
struct FrameworkDefaults {
    int mem_limit = kesp_mem_limit;
    int max_event = kesp_max_event;
    int tp_mode_ini = kesp_thread_pool_mode_ini;
    int sync_process_tp_cnt = kesp_sync_process_tp_cnt;
    int sync_file_tp_cnt = kesp_sync_file_tp_cnt;
    int async_common_tp_cnt = kesp_async_common_tp_cnt;
    int running_on_zvva = kesp_running_on_zvva;
    int fips_mode_on = kesp_fips_mode_on;
    int log_mask = kesp_log_mask;
    int log_file_MB = kesp_log_file_MB;
    int log_file_count = kesp_log_file_count;
    int log_queue_size = kesp_log_queue_size;
};
const FrameworkDefaults kFrameworkDefaults;

/* A number as the options take it: strtoul with the given base, kept as 32 bits. */
int ToInt32(const char *text, int base)
{
    return static_cast<int>(static_cast<uint32_t>(strtoul(text, nullptr, base)));
}

/* Whether the whole text is one number for strtoul (blanks and the ini line's own line
 * end around it are allowed). */
bool IsWholeNumber(const char *text, int base)
{
    char *end = nullptr;
    (void)strtoul(text, &end, base);
    if (end == text)
        return false;
    for (; *end != '\0'; ++end) {
        if (!isspace(static_cast<unsigned char>(*end)))
            return false;
    }
    return true;
}

/* Warnings about settings come before the log pipeline runs (the command line, the
 * ini file's "main" lines): each is logged at once, which reaches standard error then,
 * and kept until zv_log_held_setting_warnings() logs it again into the log files. */
bool g_zv_log_pipeline_started = false;
std::vector<std::string> g_zv_held_warnings;

#define ZV_SETTING_WARNING(fmt, ...)                                             \
    do {                                                                         \
        KESP_LOG(KESP_LOG_WARNING, fmt, ##__VA_ARGS__);                          \
        if (!g_zv_log_pipeline_started) {                                        \
            char *held_ = g_strdup_printf(fmt, ##__VA_ARGS__);                   \
            g_zv_held_warnings.push_back(held_ != nullptr ? held_ : "");         \
            g_free(held_);                                                       \
        }                                                                        \
    } while (0)

void SetThreadPoolModeIni(int value)
{
    kesp_thread_pool_mode_ini = kesp_thread_pool_mode_valid(value) ? value : 0;
}

/* One key of the option list. */
struct OptionKey {
    const char *key;
    void (*apply)(int value);
};

const OptionKey kOptionKeys[] = {
    {"debug_level", [](int v) { zv_set_debug_level(v); }},
    {"kesp_mem_limit", [](int v) { kesp_mem_limit = v; }},
    {"kesp_max_event", [](int v) { kesp_max_event = v; }},
    {"kesp_log_file_count",
     [](int v) {
         kesp_log_file_count = v;
         zv_clamp_log_file_count();
     }},
    {"kesp_log_file_MB",
     [](int v) {
         kesp_log_file_MB = v;
         zv_clamp_log_file_MB();
     }},
    {"kesp_thread_pool_mode", SetThreadPoolModeIni},
    {"kesp_sync_process_tp_cnt", [](int v) { kesp_sync_process_tp_cnt = v; }},
    {"kesp_sync_file_tp_cnt", [](int v) { kesp_sync_file_tp_cnt = v; }},
    {"kesp_async_common_tp_cnt", [](int v) { kesp_async_common_tp_cnt = v; }},
    {"kesp_exit_timeout", [](int v) { g_zv_exit_timeout = v; }},
};

/* A folder the daemon writes into (-d, -g): made when it cannot be examined, then it
 * must be a folder that can be written and entered. A regular file of that name, or a
 * path under one, is refused like a folder that cannot be written: the daemon would
 * otherwise go on in the current folder and write its files there. */
bool PrepareFolder(const char *shown, const std::string &path)
{
    struct stat st;
    int err = 0;
    if (stat(path.c_str(), &st) != 0) {
        /* A failed creation shows in the test below. */
        if (mkdir(path.c_str(), kWorkDirMode) != 0)
            err = errno;
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(path.c_str(), W_OK | X_OK) != 0) {
        zv_say_unwritable(shown, err != 0 ? err : errno);
        return false;
    }
    return true;
}

/* dir as a full path from "/" without "." or empty names: a relative one taken in the
 * current folder, a ".." name taken off with the name before it. Empty when the current
 * folder cannot be told. */
std::string FullPath(const std::string &dir)
{
    std::string path = dir;
    if (path.empty() || path[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr)
            return "";
        path = std::string(cwd) + "/" + path;
        free(cwd);
    }
    std::string full;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string name = path.substr(start, slash - start);
        if (name == "..")
            full.erase(full.rfind('/') == std::string::npos ? 0 : full.rfind('/'));
        else if (!name.empty() && name != ".")
            full += "/" + name;
        start = slash + 1;
    }
    return full.empty() ? "/" : full;
}

/* The folder a path names as given (links followed), for a missing last name the
 * folder it would be made in; false when it cannot be looked at. */
bool GivenFolder(const std::string &path, bool missing, struct stat *st)
{
    std::string folder = path;
    if (missing) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    return stat(folder.c_str(), st) == 0;
}

/* Why a user other than root or the program's own can change the last folder of way
 * (way runs from "/"): empty when none can. */
std::string FolderOpenToOthers(const std::vector<kesp_file_way_folder> &way)
{
    const uid_t self = geteuid();
    const kesp_file_way_folder &folder = way.back();
    auto owner_and_mode = [](const struct stat &st) {
        char text[64];
        snprintf(text, sizeof text, " (uid %lu, mode %04o)", static_cast<unsigned long>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
        return std::string(text);
    };
    if (folder.st.st_uid != 0 && folder.st.st_uid != self)
        return folder.path + " belongs to uid " + std::to_string(folder.st.st_uid);
    if ((folder.st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st.st_mode & S_ISVTX) == 0)
        return folder.path + " may be written by group or others without the sticky bit" +
               owner_and_mode(folder.st);
    const size_t at = kesp_file_way_renamable(way, self);
    if (at != 0)
        return "folder " + way[at].path + " can be renamed by another user in " +
               way[at - 1].path + owner_and_mode(way[at - 1].st);
    return "";
}

/* A working folder a user other than root can change is refused: said on standard
 * error, true. */
bool RefusedAsOpenToOthers(const char *shown, const std::string &path)
{
    const std::string why = zv_work_dir_open_to_others(path);
    if (why.empty())
        return false;
    fprintf(stderr,
            "zv_am: not started: the working folder %s can be changed by a user other than "
            "root: %s\n",
            shown, why.c_str());
    fflush(stderr);
    return true;
}

/* -g: the log's folder, prepared as -d's is. A relative one is taken in the working
 * folder, where the worker and the monitor open their logs; so it is looked at once
 * every option is read. */
bool PrepareLogDir(const char *dir, const std::string &work_dir)
{
    std::string path = dir;
    if (dir[0] != '/')
        path = work_dir + (!work_dir.empty() && work_dir.back() == '/' ? "" : "/") + dir;
    return PrepareFolder(dir, path);
}

}  // namespace

void zv_say_unwritable(const char *shown, int err)
{
    printf("fail to write directory %s, exit.\n", shown);
    if ((err == EACCES || err == EPERM) && geteuid() != 0)
        printf("the daemon's folders and channel are root's: run zv_am as root\n");
    fflush(stdout);
}

bool zv_work_dir_usable(const std::string &work_dir)
{
    struct stat st;
    if (stat(work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(work_dir.c_str(), W_OK | X_OK) != 0) {
        zv_say_unwritable(work_dir.c_str(), errno);
        return false;
    }
    return !RefusedAsOpenToOthers(work_dir.c_str(), work_dir);
}

std::string zv_work_dir_open_to_others(const std::string &work_dir)
{
    const std::string full = FullPath(work_dir);
    if (full.empty())
        return "";
    std::vector<kesp_file_way_folder> way;
    if (full == "/") {
        kesp_file_way_folder root;
        root.path = "/";
        if (stat("/", &root.st) != 0)
            return "";
        way.push_back(root);
        return FolderOpenToOthers(way);
    }
    /* The folders from "/", none reached through a symbolic link. */
    int dir_fd = -1;
    std::string name;
    kesp_file_way_stop stop;
    int rc = kesp_file_open_way(full, &dir_fd, &name, &way, &stop);
    if (rc == KESP_FILE_LINK_ON_WAY)
        return (way.back().path == "/" ? "" : way.back().path) + "/" + stop.name +
               " on its way is a symbolic link";
    if (rc != 0)
        return "";
    kesp_file_way_folder folder;
    folder.path = full;
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    struct stat entry;
    const bool link = fd < 0 &&
                      fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(entry.st_mode);
    close(dir_fd);
    if (link)
        return full + " is a symbolic link";
    const bool missing = fd < 0 && err == ENOENT;
    if (fd < 0 && !missing)
        return ""; /* no folder: said as a folder it cannot write to */
    if (!missing) {
        const bool looked = fstat(fd, &folder.st) == 0;
        close(fd);
        if (!looked)
            return "";
    }
    /* The path as given must reach the folder walked: a ".." name after a symbolic link
     * leads elsewhere. */
    struct stat given;
    const struct stat &walked = missing ? way.back().st : folder.st;
    if (GivenFolder(work_dir, missing, &given) &&
        (given.st_dev != walked.st_dev || given.st_ino != walked.st_ino))
        return work_dir + " leads through a symbolic link to another folder than " + full;
    if (!missing)
        way.push_back(folder);
    return FolderOpenToOthers(way); /* a missing one: the folder it would be made in */
}

int zv_debug_level_to_mask(int level)
{
    if (level <= 0)
        return 0;
    if (level >= kZvDebugLevelAll)
        return kZvLogMaskAll;
    return (1 << level) - 1;
}

void zv_set_debug_level(int level)
{
    g_zv_debug_level = level;
    int mask = zv_debug_level_to_mask(level);
    KESP_LOG_MASK_SET(mask);
    setlogmask(mask);
}

void zv_clamp_log_file_count(void)
{
    if (kesp_log_file_count <= 1) {
        kesp_log_file_count = kZvLogFileCountMin;
        ZV_SETTING_WARNING(
                 "kesp_log_file_count set too low or out of bounds, has been reset to the "
                 "minimum log file count");
    } else if (kesp_log_file_count > kZvLogFileCountMax) {
        kesp_log_file_count = kZvLogFileCountMax;
        ZV_SETTING_WARNING(
                 "kesp_log_file_count set too high, has been reset to the maximum log file "
                 "count");
    }
}

void zv_clamp_log_file_MB(void)
{
    if (kesp_log_file_MB <= 0) {
        kesp_log_file_MB = kZvLogFileMBMin;
        ZV_SETTING_WARNING(
                 "kesp_log_file_MB set too low or out of bounds, has been reset to the "
                 "minimum log file MB");
    } else if (kesp_log_file_MB > kZvLogFileMBMax) {
        kesp_log_file_MB = kZvLogFileMBMax;
        ZV_SETTING_WARNING(
                 "kesp_log_file_MB set too high, has been reset to the maximum log file MB");
    }
}

int zv_apply_option_list(const char *list)
{
    if (list == nullptr)
        return 0;
    char buffer[kZvOptionListMax + 1];
    strncpy(buffer, list, kZvOptionListMax);
    buffer[kZvOptionListMax] = '\0';

    int applied = 0;
    char *save = nullptr;
    for (char *piece = strtok_r(buffer, ",", &save); piece != nullptr;
         piece = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(piece, '=');
        if (eq == nullptr || eq == piece || eq[1] == '\0')
            break; /* no key or no value: the rest of the list is not applied */
        *eq = '\0';
        char *value = eq + 1;
        char *next_eq = strchr(value, '=');
        if (next_eq != nullptr)
            *next_eq = '\0';
        if (value[0] == '\0')
            break;
        for (const OptionKey &k : kOptionKeys) {
            if (strcmp(k.key, piece) == 0) {
                if (!IsWholeNumber(value, 0)) {
                    /* Shown without the ini line's own line end. */
                    std::string shown(value);
                    while (!shown.empty() && isspace(static_cast<unsigned char>(shown.back())))
                        shown.pop_back();
                    ZV_SETTING_WARNING("Option %s=%s is not a number: taken as %d", piece,
                                       shown.c_str(), ToInt32(value, 0));
                }
                k.apply(ToInt32(value, 0));
                ++applied;
                break;
            }
        }
    }
    return applied;
}

int zv_read_ini_main(const char *path)
{
    FILE *file = kesp_file_fopen(path, "r");
    if (file == nullptr) {
        int err = errno;
        fprintf(stderr, "fopen(%s) failed\n", path);
        if (err != ENOENT)
            fprintf(stderr, "%s: %s\n", path, kesp_file_strerror(err));
        return -1;
    }
    static const char kMainKey[] = "main";
    int found = 0;
    char line[kZvIniLineBuffer];
    while (fgets(line, sizeof line, file) != nullptr) {
        char *eq = strchr(line, '=');
        if (eq == nullptr)
            continue;
        if (static_cast<size_t>(eq - line) != sizeof kMainKey - 1 ||
            strncmp(line, kMainKey, sizeof kMainKey - 1) != 0)
            continue;
        if (eq[1] == '\0' || eq[1] == '\n' || eq[1] == '\r')
            continue; /* nothing after the "=" */
        ++found;
        zv_apply_option_list(eq + 1);
    }
    fclose(file);
    return found;
}

void zv_print_usage(FILE *out)
{
    /* The default folder, whatever -d said before -h. */
    std::string work_dir = KESPPrefix::GetInstance()->GetBaseDir() + "am/";
    fprintf(out,
            "Usage : kesp [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file "
            "count] [-M log file size]  [-m module_name] [-m module_name] ...\n");
    fprintf(out, "Options(default)\n");
    fprintf(out, "  -h              print help\n");
    fprintf(out, "  -n              no daemon\n");
    fprintf(out, "  -s              print stats\n");
    fprintf(out, "  -v              debug level 0(off) ~ 8(verbose)\n");
    fprintf(out, "  -d workdir      working directory(%s)\n", work_dir.c_str());
    fprintf(out, "  -g logdir\t\t  log directory\n");
    fprintf(out, "  -c              log file count (%d)\n", KESP_LOG_DEFAULT_FILE_COUNT);
    fprintf(out, "  -M              log file size\t(%d) MB\n", KESP_LOG_DEFAULT_FILE_MB);
    fprintf(out, "  -q              log queue size (%d)\n", KESP_LOG_DEFAULT_QUEUE_SIZE);
    fprintf(out, "  -F              enable FIPS mode.\n");
    fflush(out);
}

ZvParseOutcome zv_parse_command_line(int argc, char **argv, ZvOptions &options)
{
    KESPPrefix *prefix = KESPPrefix::GetInstance();
    options.work_dir = prefix->GetWorkDir();
    options.daemon = 1;
    bool ini_given = false;

    optind = 0; /* glibc: 0 restarts the scan afresh, also inside a cluster of options */
    opterr = 0; /* a bad option is answered with the usage text only */
    int opt;
    while ((opt = getopt(argc, argv, ZV_AM_OPTSTRING)) != -1) {
        switch (opt) {
        case 'v':
            zv_set_debug_level(atoi(optarg));
            break;
        case 'd':
            /* Judged before it is made: a folder made where another user can change it
             * is refused as well. */
            if (RefusedAsOpenToOthers(optarg, optarg) || !PrepareFolder(optarg, optarg))
                return ZV_PARSE_FAIL;
            /* Every file of the working folder follows it, from here on (a -s after
             * this reads its states); the ini file too, unless -f named one. */
            prefix->SetWorkDir(optarg);
            options.work_dir = prefix->GetWorkDir();
            if (!ini_given)
                kesp_ini_file = prefix->GetConfigIni();
            break;
        case 'P':
            kesp_running_platform = ToInt32(optarg, 0);
            break;
        case 'L':
            kesp_mem_limit = ToInt32(optarg, 0);
            break;
        case 'n':
            options.daemon = 0;
            break;
        case 'f':
            kesp_ini_file = optarg;
            ini_given = true;
            break;
        case 'V':
            kesp_running_on_zvva = 1;
            g_zv_exit_timeout = kZvApplianceExitTimeout;
            break;
        case 'R':
            kesp_rthook_support = 1;
            break;
        case 'F':
            options.fips = 1;
            break;
        case 's':
            return zv_print_states(options.work_dir) ? ZV_PARSE_STATS : ZV_PARSE_FAIL;
        case 'o':
            zv_apply_option_list(optarg);
            break;
        case 'g':
            g_free(kesp_log_path);
            kesp_log_path = g_strdup(optarg);
            break;
        case 'M':
            kesp_log_file_MB = ToInt32(optarg, 0);
            zv_clamp_log_file_MB();
            break;
        case 'c':
            kesp_log_file_count = ToInt32(optarg, 0);
            zv_clamp_log_file_count();
            break;
        case 'q':
            kesp_log_queue_size = ToInt32(optarg, 10);
            if (kesp_log_queue_size < 1)
                kesp_log_queue_size = kZvLogQueueDefault;
            break;
        case 'h':
        default: /* not in the table, or its argument is missing */
            zv_print_usage(stdout);
            return ZV_PARSE_USAGE;
        }
    }
    if (kesp_log_path != nullptr && !PrepareLogDir(kesp_log_path, options.work_dir))
        return ZV_PARSE_FAIL;
    return ZV_PARSE_RUN;
}

void zv_log_held_setting_warnings(void)
{
    g_zv_log_pipeline_started = true;
    for (const std::string &text : g_zv_held_warnings)
        KESP_LOG(KESP_LOG_WARNING, "%s", text.c_str());
    g_zv_held_warnings.clear();
}

void zv_reset_settings(void)
{
    g_zv_log_pipeline_started = false;
    g_zv_held_warnings.clear();
    kesp_running_platform = 0;
    kesp_rthook_support = 0;
    kesp_is_daemon = 0;
    KESPPrefix::GetInstance()->SetWorkDir("");
    kesp_ini_file = KESPPrefix::GetInstance()->GetConfigIni();
    g_zv_exit_timeout = kZvDefaultExitTimeout;
    g_zv_running = 0;
    g_zv_monitor_pid = 0;
    g_zv_sigterm_count = 0;
    g_zv_crash_guard = 0;
    g_zv_debug_level = kZvDefaultDebugLevel;
    const FrameworkDefaults &d = kFrameworkDefaults;
    KESP_LOG_MASK_SET(d.log_mask);
    kesp_log_file_MB = d.log_file_MB;
    kesp_log_file_count = d.log_file_count;
    kesp_log_queue_size = d.log_queue_size;
    g_free(kesp_log_path);
    kesp_log_path = nullptr;
    kesp_mem_limit = d.mem_limit;
    kesp_max_event = d.max_event;
    kesp_thread_pool_mode_ini = d.tp_mode_ini;
    kesp_sync_process_tp_cnt = d.sync_process_tp_cnt;
    kesp_sync_file_tp_cnt = d.sync_file_tp_cnt;
    kesp_async_common_tp_cnt = d.async_common_tp_cnt;
    kesp_running_on_zvva = d.running_on_zvva;
    kesp_fips_mode_on = d.fips_mode_on;
}

bool zv_print_states(const std::string &work_dir)
{
    KESPStates *states = KESPStates::GetInstance();
    states->SetProcessType(KESPStates::PROCESS_TYPE_TOOL);
    states->SetWorkingFolder(work_dir.c_str());
    if (states->InitSharedMem()) {
        states->PrintStates();
        states->DeinitSharedMem();
        return true;
    }
    /* The state file's own line (its path and why it could not be read) went to
     * standard error before this one. */
    int err = errno;
    if (err == ENOENT)
        fprintf(stderr,
                "zv_am: no states to print: no zv_am daemon has run on the working folder %s "
                "(it holds no state file)\n",
                work_dir.c_str());
    else
        fprintf(stderr, "zv_am: no states to print: the state file of the working folder %s "
                        "cannot be read\n",
                work_dir.c_str());
    if ((err == EACCES || err == EPERM) && geteuid() != 0)
        fprintf(stderr, "the daemon's folders and channel are root's: run zv_am as root\n");
    fflush(stderr);
    return false;
}
