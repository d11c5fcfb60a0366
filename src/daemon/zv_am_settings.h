/* Settings of the daemon program: the exported data that modules read, the process
 * globals of the monitor and the worker, the command line, the option list and the
 * ini file's "main" lines. */
#ifndef ZV_AM_SETTINGS_H
#define ZV_AM_SETTINGS_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "kespcommon/kesp_export.h"

/* Exported data of the program; plain names, read by modules loaded at run time. */
KESP_API extern int kesp_running_platform;
KESP_API extern unsigned char kesp_rthook_support;
KESP_API extern int kesp_is_daemon;
/* C linkage keeps the name plain (a std::string would otherwise carry an ABI tag). */
extern "C" KESP_API std::string kesp_ini_file;
KESP_API extern int kesp_rtscan_hook_fd;
KESP_API extern int kesp_bm_hook_fd;
KESP_API extern int kesp_fanotify_hook_fd;

/* Daemon version shown at start-up. */
#define ZV_AM_VERSION "1.1.0.1553"

/* Defaults and limits owned by the program. */
const int kZvDefaultDebugLevel = 5;
const int kZvDefaultExitTimeout = 5;   /* seconds */
const int kZvApplianceExitTimeout = 20; /* seconds, with -V */
const int kZvDebugLevelAll = 8;         /* this level and above: every severity */
const int kZvLogMaskAll = 0xFF;
const int kZvLogFileCountMin = 2;
const int kZvLogFileCountMax = 1000;
const int kZvLogFileMBMin = 1;
const int kZvLogFileMBMax = 100;
const int kZvLogQueueDefault = 10000;
const size_t kZvOptionListMax = 511;   /* characters of an option list looked at */
const size_t kZvIniLineBuffer = 1024;  /* one fgets of the ini file */

/* The getopt table. "-f" takes the ini file's path. */
#define ZV_AM_OPTSTRING "v:d:P:L:nhf:VRFs:o:g:M:c:q:"

/* Process globals of the program (not exported). Signal handlers and several threads
 * touch them, so each is one lock-free atomic word. */
extern std::atomic<int> g_zv_debug_level;
extern std::atomic<int> g_zv_exit_timeout;
extern std::atomic<int> g_zv_running;
extern std::atomic<int> g_zv_monitor_pid;
extern std::atomic<int> g_zv_sigterm_count;
extern std::atomic<int> g_zv_crash_guard;

/* Start-up options record. */
struct ZvOptions {
    std::string work_dir;
    int daemon = 0;
    int fips = 0;
};

/* What the command line asks for after parsing. */
enum ZvParseOutcome {
    ZV_PARSE_RUN = 0,   /* go on with the start-up */
    ZV_PARSE_USAGE = 1, /* usage text printed: exit status 0 */
    ZV_PARSE_STATS = 2, /* -s printed the states: exit status 0 */
    ZV_PARSE_FAIL = 3   /* -d or -g no folder that can be written, or -s found no states
                           to print (message printed): exit status 1 */
};

/* Debug level to log mask: 0 or below -> 0, 1..7 -> (1 << n) - 1, 8 or more -> 0xFF. */
int zv_debug_level_to_mask(int level);
/* Stores the level and recomputes kesp_log_mask and the system log mask. */
void zv_set_debug_level(int level);

/* Clamp kesp_log_file_count / kesp_log_file_MB into their ranges, with the warning. */
void zv_clamp_log_file_count(void);
void zv_clamp_log_file_MB(void);

/* Applies an option list "key=value,key=value"; returns the number of pairs applied.
 * Stops at the first piece without key or value. A value of a known key that is not a
 * number is still applied as strtoul reads it, with a warning that names the key and
 * the value. */
int zv_apply_option_list(const char *list);

/* Reads the ini file's "main" lines and applies each as an option list; returns the
 * number of "main" lines found, -1 when the file cannot be opened (the message goes
 * to standard error). */
int zv_read_ini_main(const char *path);

/* Warnings about settings said before the log pipeline ran (they reached only standard
 * error) are logged again; called once the log pipeline runs. Later ones are logged
 * only once. */
void zv_log_held_setting_warnings(void);

/* The usage text. */
void zv_print_usage(FILE *out);

/* Parses the command line in order, applying each option at once. argv is permuted by
 * getopt; optind is reset first. */
ZvParseOutcome zv_parse_command_line(int argc, char **argv, ZvOptions &options);

/* Whether the working folder is a folder the daemon can write into and enter; when
 * not, "fail to write directory %s, exit." is printed to standard output. The
 * default folder is not made (only -d makes one): the daemon would otherwise run in
 * the current folder and write its files there. One that a user other than root can
 * change (zv_work_dir_open_to_others) is refused too, with a line on standard error
 * that says why. */
bool zv_work_dir_usable(const std::string &work_dir);

/* Why a user other than root (or the user the program runs as) can change the working
 * folder at work_dir, so that the daemon's files and socket there are no longer its
 * own: the folder is another user's, or group or others may write it without the sticky
 * bit, or a folder on the way from "/" can be renamed by such a user (as the quarantine's
 * restore judges the folders on its way: kesp_file_way_renamable), or a name on the way
 * is a symbolic link. A missing folder is judged by the folder it would be made in.
 * Empty when none can, and when the folder is not there to judge (no folder, a path
 * under a file, a missing folder above it): the start's other checks say that. */
std::string zv_work_dir_open_to_others(const std::string &work_dir);

/* "fail to write directory SHOWN, exit." on standard output; when err (the failed
 * call's errno) is a refused permission and the program does not run as root, a second
 * line says that the daemon's folders and channel are root's. */
void zv_say_unwritable(const char *shown, int err);

/* Statistics option: prints the shared-memory states of the daemon of the working
 * folder. It reads only a state file that is there (it makes none); when there is none,
 * or it cannot be read, it says so and why on standard error and returns false. */
bool zv_print_states(const std::string &work_dir);

/* Restores every setting of this file and the framework settings it writes to their
 * initial values (used by the tests). */
void zv_reset_settings(void);

#endif
