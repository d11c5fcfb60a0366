/* zvamctl's commands. Each builds one request of the channel's wire format (see
 * zvam_wire.h), sends it over the daemon's socket and prints the outcome; watch reads
 * the event stream until it is stopped (or until the scan has stopped). Input files
 * are read into the agent records first, so a bad document is refused here with the
 * record's own message (in the words a user knows) before anything is sent.
 *
 * scan of files goes through the daemon's synchronous scan and exits as scanner clients
 * do (0 clean, 1 detected, 2 error); scan of a folder queues the manual scan through
 * the channel's scan_path, which keeps the VM's manual-scan settings.
 *
 * Texts that come from the daemon's events and records (file names above all) are
 * printed escaped: a control byte, a backslash or a byte that is not UTF-8 never
 * reaches the terminal raw, so a file name cannot fake a line of the listing. */
#include "zvamctl_core.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __sun
#include <ucred.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_ioplugin.h"
#include "kespcommon/kesp_qtn_restore.h"
#include "kespcommon/kesp_qtn_write.h"
#include "zva_core/am_records.h"
#include "zvam_wire.h"

namespace zvamctl {

namespace {

/* The longest wait for a reply (the help's 15 minutes): longer than any answer the
 * daemon gives in order, so that only a daemon held by a call that does not return
 * (a hung scan engine) runs into it. */
constexpr int kReplyWaitMs = 15 * 60 * 1000;
int g_reply_wait_ms = kReplyWaitMs;
/* Runs between a connection's connect and its request's write (tests). */
std::function<void()> g_before_request;
/* The daemon's words when it refuses what comes while it stops. */
const char kStoppingWords[] = "the daemon is stopping";

using zvam::wire::EventLine;
using zvam::wire::Reply;

/* Largest input document read. */
constexpr size_t kMaxDocument = 16u << 20;
/* Longest path the synchronous scan takes. */
constexpr size_t kMaxSyncPath = 1023;

int IntOf(const cJSON *object, const char *name, int fallback) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(v) ? v->valueint : fallback;
}

std::string StringOf(const cJSON *object, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(v) ? v->valuestring : std::string();
}

/* zvamctl's own commands: synopsis, one line for the command list, the whole help. */
struct CtlCommand {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *help;
};

const CtlCommand kCommands[] = {
    {"config-global", "config-global FILE",
     "send the global configuration",
     "Sends the global configuration in FILE (a JSON document) to the daemon. The reply\n"
     "names the features that now run, and says so plainly when feature AM is off: then\n"
     "no anti-malware module runs, and no real-time, manual or scheduled scan happens.\n"
     "A module of a feature turned on that does not run is named with why, and the exit\n"
     "status is 1 (a module whose previous load a hung scan still holds starts by itself\n"
     "once that scan returns); so is a feature the daemon's feature mapping does not name\n"
     "(names are matched as written: AM, not am), named as unknown. Cloud scan turned on\n"
     "without its pattern is answered with a failure and why (exit 1): no engine starts,\n"
     "or one that runs stays and scans with the local pattern; the rest is taken.\n"
     "The quarantine takes files only as far as MaxQuarantinedSpaceMB (all files\n"
     "together) and MaxQuarantinedFileSizeB (one file) allow: a document without them\n"
     "(or with either 0) gives it no room at all, and the reply says so: every\n"
     "quarantine then fails (result -77) and the file stays where it is.\n"
     "A new ThreadPoolMode restarts the daemon's worker to take it: the reply says so,\n"
     "and the daemon is unreachable until the new worker is up (a few seconds; a\n"
     "daemon started with -n ends instead).\n"},
    {"config-vm", "config-vm VM FILE",
     "send the configuration of one VM",
     "Sends the configuration of VM in FILE (a JSON document) to the daemon. The host is\n"
     "VM 0000-0000-0000. It replaces what the VM was given before, and the daemon is\n"
     "given it again after each restart. While feature AM is on and no scan engine\n"
     "runs it is refused with why (exit 1) but kept: the daemon is given it again once\n"
     "an engine starts. While feature AM is off it is taken (exit 0): nothing scans\n"
     "with it until AM is turned on, and the engine that then starts is given it. One the\n"
     "daemon cannot take (an assignment that names an AM configuration or a schedule the\n"
     "document lacks) is refused with why (exit 1) and changes nothing.\n"},
    {"scan", "scan [--] FILE... | scan [--] DIR",
     "scan files now, or queue a folder's scan",
     "Scans on the host (or on the VM of -v), with the VM's stored manual-scan\n"
     "configuration: its exclusions, actions, file selection and limits.\n"
     "  FILE...  the files are scanned at once by the daemon's synchronous scan; one line\n"
     "           per file: clean; or the detection with the action taken, its result\n"
     "           and the quarantine id; or why the file was not scanned. Symbolic links\n"
     "           are resolved here (the line then names the path scanned too: \"FILE\n"
     "           (scanned as PATH): ...\"); the daemon follows no link a user can change.\n"
     "           A name given twice is scanned once and said once; a name that leads\n"
     "           to the path of one already given (a symbolic link to it, or the same\n"
     "           path spelled otherwise) says \"FILE: the same file as FIRST, scanned\n"
     "           once (see its line)\". A second hard link is a name of its own: it is\n"
     "           scanned, and the action taken (quarantine, delete, clean), on its own.\n"
     "           Exit status: 0 every file clean, 1 something detected (whatever else\n"
     "           happened), 2 a file not scanned or the scan could not run, 3 no daemon.\n"
     "           Files need a stored manual-scan configuration (config-vm, or the one a\n"
     "           first folder scan stores).\n"
     "  DIR      queues the manual scan of one folder: the stored manual-scan\n"
     "           configuration is kept, only its folder list becomes DIR (which stays\n"
     "           the manual scan's folder for a later am_scan_enqueue_manual); where none\n"
     "           is stored, the defaults apply: all files, and a detected file is\n"
     "           quarantined; nothing follows a failed quarantine: a file the quarantine\n"
     "           cannot take (no room: see config-global) stays where it is, named with\n"
     "           the quarantine's failure. `zvamctl watch --until-stopped`\n"
     "           follows the scan. A scan that is refused (one of the VM already queued\n"
     "           or running) changes nothing.\n"
     "           Exit status: 0 queued, 2 refused or failed, 3 no daemon.\n"
     "  --       ends the options (to scan a file named --help).\n"
     "Scanning needs feature AM on (config-global) and a running scan engine; without\n"
     "either, scan exits 2 and says why (for the engine: its pattern not found, or cloud\n"
     "scan on without its pattern).\n"},
    {"status", "status", "scan states of the VM",
     "Prints the state of the VM's anti-malware, integrity and recommendation scans.\n"},
    {"cancel", "cancel", "cancel the VM's anti-malware scan",
     "Cancels the anti-malware scan of the VM (-v, default the host), else its integrity\n"
     "scan; with neither queued or running it says so (exit 1).\n"},
    {"watch", "watch [--until-stopped]", "print scan states, detections, events",
     "Prints the daemon's events as they come: scan states, detections, quarantine and\n"
     "health events. With --until-stopped it ends when a scan has stopped (exit 0).\n"
     "A watch the daemon ends (it stops, or the connection breaks) says so, exit 1;\n"
     "one it cut because its events were not taken in time (a reader of the output\n"
     "that pauses) says \"the daemon cut the watch\": the events it held are lost.\n"
     "A cut is said when the daemon's line says so, or when the process that served the\n"
     "watch still serves the channel; a watch whose worker ended while a new one came\n"
     "up (a restart) says so.\n"},
    {"quarantine", "quarantine list | restore ID",
     "list the quarantine, or restore from it",
     "  list        the quarantined detections not restored: id, VM, file, detection\n"
     "  restore ID  puts the file of quarantine id ID back where it was; only the host's\n"
     "              (VM 0000-0000-0000) files are restored: a guest VM's are refused\n"
     "              (named with the VM they belong to)\n"},
    {"metrics", "metrics", "print the daemon's metrics",
     "Prints the daemon's metrics record (JSON).\n"},
    {"stop", "stop", "stop the daemon",
     "Asks the daemon to stop (its worker and monitor end). A daemon already stopping\n"
     "(another stop came first) says \"the daemon is already stopping\", exit 0: its\n"
     "channel is closed from then on until it has ended. One that has ended since is\n"
     "unreachable, exit 3 (\"it has stopped\").\n"},
    {"call", "call NAME [JSON]", "run a daemon command (below) by name",
     "Runs the daemon command NAME (listed below) with JSON as its arguments object, for\n"
     "the VM of -v; prints rc= and the command's out-values. Exit status 0 when rc is 0,\n"
     "else 1.\n"},
    {"help", "help [COMMAND]", "this text, or one command's usage",
     "Prints the usage of zvamctl, of one of its commands, or of one daemon command.\n"},
};

/* Every command of the daemon's channel that `call NAME` reaches, with its arguments
 * object ("-" for none); [VM] marks those that act on the VM of -v. */
const DaemonCommand kDaemonCommands[] = {
    {"am_set_global_config", "{\"config\":GLOBAL, \"conf_from_agent\":N, \"want_changed\":0|1}"},
    {"am_set_vm_config", "[VM] {\"config\":VM-CONFIG, \"conf_from_agent\":N}"},
    {"am_scan_enqueue_manual", "[VM] -"},
    {"am_scan_enqueue_scheduled", "[VM] -"},
    {"im_scan_enqueue_baseline", "[VM] -"},
    {"im_scan_enqueue_incremental", "[VM] -"},
    {"am_scan_cancel", "[VM] -"},
    {"am_scan_get_status", "[VM] -"},
    {"am_scan_sync_manual", "[VM] {\"request\":{\"batchID\":T, \"traceID\":T, \"action\":N, "
                            "\"fileLists\":[PATH,...]}}"},
    {"am_get_metrics", "-"},
    {"am_get_rts_topn_dir_path", "{\"path\":TEXT}"},
    {"am_get_rts_topn_busy_process", "{\"path\":TEXT}"},
    {"am_get_rts_topn_scanned_files", "{\"path\":FULL-PATH} (sent as given; see its help)"},
    {"am_quarantine_file_restore", "[VM] {\"id\":QUARANTINE-ID}"},
    {"am_vmotion_save", "[VM] -"},
    {"am_vmotion_restore", "[VM] -"},
    {"am_stop_vm", "[VM] -"},
    {"am_delete_vm", "[VM] -"},
    {"am_update_pattern", "-"},
    {"am_update_engine", "-"},
    {"am_set_self_protection", "{\"value\":N}"},
    {"am_set_sapscan_ability", "{\"value\":N}"},
    {"am_stop_process", "-"},
    {"am_get_zvva_status", "-"},
    {"am_notify", "[VM] {\"text\":TEXT}"},
    {"zvam_get_notifications", "[VM] -"},
    {"ac_get_status", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_check_running_process_status", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_set_config", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_set_rulesets", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_build_inventory", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_get_inventory", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"ac_get_metrics", "[VM] -"},
    {"im_get_status", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"im_get_baseline", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"im_scan_for_changes", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"im_build_baseline", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"im_set_ruleset", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"im_migrate_baseline", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"rtim_set_config", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"sap_get_status", "-"},
    {"sensor_set_xdr_config", "[VM] {\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"am_get_sensor_activity", "{\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"am_get_sensor_indicator", "{\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"sensor_handle_command", "{\"data\":TEXT} or {\"data_hex\":HEX}"},
    {"am_ipc_hang_test", "-"},
    {"am_rts_schedule_check", "-"},
    {"am_set_agent_activation", "[VM] {\"state\":N}"},
    {"am_recommendation_scan", "[VM] {\"timeout\":N, \"request\":TEXT}"},
    {"ping", "-"},
    {"subscribe", "- (then event lines: use watch)"},
    {"journal", "{\"max\":N} (1 to 1000000, default 1000)"},
    {"quarantine_list", "-"},
    {"scan_path", "[VM] {\"path\":ABSOLUTE-FOLDER} (what scan DIR sends)"},
};

/* More words on a daemon command, shown by `help NAME` after its arguments. */
const struct {
    const char *name;
    const char *text;
} kDaemonCommandNotes[] = {
    {"am_get_rts_topn_scanned_files",
     "The daemon (as root) writes its ten most scanned files to PATH: a new file, or\n"
     "the regular file of one name there (truncated). zvamctl sends PATH as given; it\n"
     "is not made absolute against zvamctl's own folder. The daemon reaches PATH's\n"
     "folders from \"/\" one name at a time and refuses, with the reason, a relative\n"
     "path or one with a \".\" or \"..\" name, a symbolic link at any folder on the\n"
     "way or at PATH itself, a FIFO, device or folder at PATH, a file with a second\n"
     "hard link, and a file it may not open (an immutable one): \"the top-N listing\n"
     "was not written to PATH: REASON; nothing there was opened or changed\" (exit 1).\n"},
};

const char kExitStatuses[] =
    "Exit status:\n"
    "  0  done (scan of files: every file clean)\n"
    "  1  the daemon refused the request or the command failed\n"
    "     (scan of files: something was detected)\n"
    "  2  bad command line or input file (scan: a file not scanned, the scan refused,\n"
    "     could not run or failed)\n"
    "  3  the daemon is unreachable, or gave no reply within 15 minutes (longer than\n"
    "     any answer it gives in order, a scan of files included)\n";

std::string UsageText() {
    std::string text =
        "usage: zvamctl [-s SOCKET] [-v VM] COMMAND [ARGS]\n"
        "       zvamctl COMMAND --help | zvamctl help [COMMAND]\n"
        "Options:\n"
        "  -s SOCKET  the daemon's socket (default $" + std::string(kSocketEnv) + ", else\n"
        "             " + zvam::wire::kDefaultSocketPath + ")\n"
        "  -v VM      the VM that scan, status, cancel, quarantine restore and call act\n"
        "             on (default 0000-0000-0000, the host)\n"
        "  -h, --help this text\n"
        "Commands:\n";
    char line[256];
    for (const CtlCommand &c : kCommands) {
        snprintf(line, sizeof line, "  %-33s %s\n", c.synopsis, c.summary);
        text += line;
    }
    text += "Daemon commands that `call NAME [JSON]` reaches ([VM]: acts on the VM of -v;\n"
            "- : no arguments):\n";
    for (const DaemonCommand &d : kDaemonCommands) {
        snprintf(line, sizeof line, "  %-32s %s\n", d.name, d.args);
        text += line;
    }
    return text + kExitStatuses;
}

const CtlCommand *FindCtlCommand(const std::string &name) {
    for (const CtlCommand &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

const DaemonCommand *FindDaemonCommand(const std::string &name) {
    for (const DaemonCommand &d : kDaemonCommands)
        if (name == d.name)
            return &d;
    return nullptr;
}

struct Context {
    std::string socket;
    std::string vm = kHostVm;
    FILE *out;
    FILE *err;
};

/* The process that serves a connection: the one that listens on the daemon's socket
 * (the kernel's record of the peer), with its start time where the system tells it, so
 * that a new process that got the same pid is not taken for it. */
using ServerProcess = zvam::wire::ProcessStamp;

ServerProcess ServerOf(int fd) {
    ServerProcess who;
#ifdef __sun
    ucred_t *cred = nullptr;
    if (getpeerucred(fd, &cred) != 0)
        return who;
    who.pid = static_cast<long>(ucred_getpid(cred));
    ucred_free(cred);
#else
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.pid <= 0)
        return who;
    who.pid = static_cast<long>(cred.pid);
#endif
    who.start = zvam::wire::StampOf(who.pid).start;
    return who;
}

/* Whether the daemon of ctx's socket is stopping as asked (am_stop_process): its stop's
 * mark beside the socket, locked by its worker until that ends and naming the worker and
 * its monitor, which ends after it (zvam_wire.h): the lock held, or a process it names
 * still running. With server, the process that served a request of ours (refused it
 * because the daemon stops, or closed it without a reply): a mark that names it says
 * that this very daemon was stopping as asked when it answered, even when all of it has
 * ended since. A mark of its own owner in a folder that only its owner may change; a
 * mark that no process holds and whose processes have all ended is left by a daemon
 * that has ended (kStopped), until the next start of its channel removes it. */
enum class StopMark { kNone, kStopping, kStopped };
StopMark StopMarkOf(const Context &ctx, const ServerProcess *server = nullptr) {
    const size_t slash = ctx.socket.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : ctx.socket.substr(0, slash);
    const std::string path = folder + "/" + zvam::wire::kStoppingName;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return StopMark::kNone;
    struct stat mark, dir;
    bool ours = false, stopping = false;
    if (fstat(fd, &mark) == 0 && S_ISREG(mark.st_mode) && stat(folder.c_str(), &dir) == 0 &&
        mark.st_uid == dir.st_uid && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        ours = true;
        int rc;
        do {
            rc = flock(fd, LOCK_SH | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        stopping = rc != 0 && errno == EWOULDBLOCK;
        /* The worker has ended (or the lock could not be looked at): its monitor may
         * still be stopping. */
        char text[1024];
        const ssize_t got = stopping ? 0 : pread(fd, text, sizeof text, 0);
        if (got > 0)
            for (const ServerProcess &named :
                 zvam::wire::StopMarkNames(std::string(text, static_cast<size_t>(got))))
                stopping = stopping || zvam::wire::StillRuns(named) ||
                           (server && named == *server);
    }
    close(fd); /* a lock taken goes with it */
    return !ours ? StopMark::kNone : stopping ? StopMark::kStopping : StopMark::kStopped;
}

bool StopMarked(const Context &ctx, const ServerProcess *server = nullptr) {
    return StopMarkOf(ctx, server) == StopMark::kStopping;
}

/* One connection to the server. */
class Connection {
public:
    explicit Connection(const Context &ctx) : m_ctx(ctx) {}
    ~Connection() {
        if (m_fd >= 0)
            close(m_fd);
    }
    /* Connects; says why not unless quiet (SayUnreachable says it later). */
    bool Open(bool quiet = false) {
        errno = 0;
        m_fd = zvam::wire::Connect(m_ctx.socket, &m_open_error);
        if (m_fd < 0) {
            m_open_errno = errno;
            if (!quiet)
                SayUnreachable();
            return false;
        }
        m_reader.reset(new zvam::wire::LineReader(m_fd));
        return true;
    }
    /* Open found no daemon listening: no socket, or one that no process listens on. */
    bool NoListener() const { return m_open_errno == ENOENT || m_open_errno == ECONNREFUSED; }
    void SayUnreachable() const {
        /* A daemon stopping as asked has closed its channel: that is the answer; so
         * is one that has ended since (a client that came too late for it). */
        const StopMark stop = NoListener() ? StopMarkOf(m_ctx) : StopMark::kNone;
        if (stop == StopMark::kStopping) {
            fprintf(m_ctx.err, "zvamctl: the daemon is unreachable: it is stopping (a stop was "
                               "asked for; its channel stays closed until it has ended)\n");
            return;
        }
        if (stop == StopMark::kStopped) {
            fprintf(m_ctx.err, "zvamctl: the daemon is unreachable: it has stopped (a stop was "
                               "asked for, and it has ended)\n");
            return;
        }
        /* A user other than root is kept off by the modes of the daemon's folders
         * and socket: that is the answer, not a fault of the daemon. */
        const bool notRoot = (m_open_errno == EACCES || m_open_errno == EPERM) && geteuid() != 0;
        fprintf(m_ctx.err, "zvamctl: the daemon is unreachable: %s%s\n",
                Printable(m_open_error).c_str(),
                notRoot ? " (the daemon's channel and folders are root's: run zvamctl as root)" : "");
    }
    /* Sends a request and reads its reply; kExitOk when a reply came. With closed, a
     * connection the daemon closed without a reply (a request it could not be written
     * to, or a reset, included) sets it and is left unsaid, and so is the daemon's
     * refusal of the connection because it stops (a reply, refused with its words):
     * the caller decides what they mean. */
    int Request(const std::string &cmd, const std::string &vm, const cJSON *args, Reply *reply,
                bool *closed = nullptr) {
        std::string line = zvam::wire::MakeRequest(cmd, vm, args);
        if (line.empty()) {
            fprintf(m_ctx.err, "zvamctl: out of memory\n");
            return kExitFailed;
        }
        if (g_before_request)
            g_before_request();
        if (!zvam::wire::WriteAll(m_fd, line)) {
            int write_errno = errno;
            /* A daemon that refuses a client (another uid, no slot free) says why in
             * one line before it closes: that line is the answer, not the write's
             * error. */
            std::string text, error;
            if (zvam::wire::ReadReply(*m_reader, &text, kRefusalWaitMs, &error) ==
                    zvam::wire::ReplyStatus::kReply &&
                reply->Parse(text, &error)) {
                if (reply->refused && !(closed && reply->error == kStoppingWords)) {
                    fprintf(m_ctx.err, "zvamctl: the daemon refused the connection: %s\n",
                            Printable(reply->error).c_str());
                    return kExitFailed;
                }
                return kExitOk;
            }
            if (closed) {
                *closed = true;
                return kExitUnreachable;
            }
            fprintf(m_ctx.err, "zvamctl: the daemon closed the connection: %s\n",
                    strerror(write_errno));
            return kExitUnreachable;
        }
        std::string text, error;
        switch (zvam::wire::ReadReply(*m_reader, &text, g_reply_wait_ms, &error)) {
        case zvam::wire::ReplyStatus::kReply:
            break;
        case zvam::wire::ReplyStatus::kTimeout:
            fprintf(m_ctx.err, "zvamctl: no reply to %s within %d s: the daemon may be held by a "
                               "call that does not return (its log says more)\n", cmd.c_str(),
                    g_reply_wait_ms / 1000);
            return kExitUnreachable;
        case zvam::wire::ReplyStatus::kClosed:
            if (closed) {
                *closed = true;
                return kExitUnreachable;
            }
            fprintf(m_ctx.err, "zvamctl: the daemon closed the connection without a reply to %s "
                               "(it may be stopping; its log says more)\n", cmd.c_str());
            return kExitUnreachable;
        case zvam::wire::ReplyStatus::kError:
            /* A daemon that closes a connection whose request it has not read resets
             * it: closed without a reply too. */
            if (closed && (error == strerror(ECONNRESET) || error == strerror(EPIPE))) {
                *closed = true;
                return kExitUnreachable;
            }
            fprintf(m_ctx.err, "zvamctl: reading the reply to %s failed: %s\n", cmd.c_str(),
                    Printable(error).c_str());
            return kExitUnreachable;
        case zvam::wire::ReplyStatus::kCut:
            return Cut(cmd);
        case zvam::wire::ReplyStatus::kTooLong:
        case zvam::wire::ReplyStatus::kBad:
        default:
            fprintf(m_ctx.err, "zvamctl: unreadable reply to %s: %s\n", cmd.c_str(),
                    error.empty() ? "no whole reply" : Printable(error).c_str());
            return kExitFailed;
        }
        if (!reply->Parse(text, &error)) {
            /* A line of one reply broken off by the daemon's cut, its line that says why
             * behind it: a cut, not a reply of another kind. */
            std::string why;
            if (zvam::wire::CutLineFollows(*m_reader, &why))
                return Cut(cmd);
            fprintf(m_ctx.err, "zvamctl: unreadable reply: %s\n", Printable(error).c_str());
            return kExitFailed;
        }
        return kExitOk;
    }
    bool ReadLine(std::string *line, int timeout_ms) {
        return m_reader->ReadLine(line, timeout_ms) == zvam::wire::LineReader::kLine;
    }
    int Fd() const { return m_fd; }

private:
    /* The daemon cut its reply to cmd: its client did not take it in time (the line
     * that says why rarely fits into the full socket). */
    int Cut(const std::string &cmd) {
        fprintf(m_ctx.err, "zvamctl: the daemon cut its reply to %s: it was not taken in time "
                           "(the daemon ends a reply its client does not take within the "
                           "channel's bounds; its log says more)\n", cmd.c_str());
        if (cmd == "zvam_get_notifications")
            fprintf(m_ctx.err, "zvamctl: the notifications that reply carried are lost: a "
                               "fetch hands them over once\n");
        return kExitFailed;
    }
    /* How long a refusal line is waited for after a failed write (it was sent before
     * the daemon closed, so it is there at once when there is one). */
    static constexpr int kRefusalWaitMs = 5000;
    const Context &m_ctx;
    int m_fd = -1;
    int m_open_errno = 0;
    std::string m_open_error;
    std::unique_ptr<zvam::wire::LineReader> m_reader;
};

/* Runs a request; prints a refusal or a failed command. */
int Run(const Context &ctx, const std::string &cmd, const std::string &vm, const cJSON *args,
        Reply *reply) {
    Connection conn(ctx);
    if (!conn.Open())
        return kExitUnreachable;
    int rc = conn.Request(cmd, vm, args, reply);
    if (rc != kExitOk)
        return rc;
    if (reply->refused) {
        fprintf(ctx.err, "zvamctl: %s refused: %s\n", cmd.c_str(),
                Printable(reply->error).c_str());
        return kExitFailed;
    }
    if (reply->rc != 0) {
        fprintf(ctx.err, "zvamctl: %s failed: rc=%d\n", cmd.c_str(), reply->rc);
        return kExitFailed;
    }
    return kExitOk;
}

bool ReadDocument(const Context &ctx, const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(ctx.err, "zvamctl: cannot read %s: %s\n", Printable(path).c_str(),
                strerror(errno));
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    if (text->size() > kMaxDocument) {
        fprintf(ctx.err, "zvamctl: %s is larger than %zu bytes\n", Printable(path).c_str(),
                kMaxDocument);
        return false;
    }
    return true;
}

/* args {"config": record} from a JSON document read as record T, which the user knows
 * as what. */
template <typename T>
cJSON *ConfigArgs(const Context &ctx, const std::string &path, const char *what) {
    std::string text, error;
    if (!ReadDocument(ctx, path, &text))
        return nullptr;
    T record;
    if (!record.FromJsonString(text, &error)) {
        fprintf(ctx.err, "zvamctl: %s is not a %s document: %s\n", Printable(path).c_str(), what,
                Printable(UserWords(error)).c_str());
        return nullptr;
    }
    cJSON *args = cJSON_CreateObject();
    cJSON *json = record.ToJson();
    if (!args || !json || !cJSON_AddItemToObject(args, "config", json)) {
        cJSON_Delete(json);
        cJSON_Delete(args);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return nullptr;
    }
    return args;
}

/* The names of the features a global configuration turns on, from the daemon's answer
 * ("features"), else from the document sent. */
std::vector<std::string> RunningFeatures(const Reply &reply, const cJSON *args) {
    std::vector<std::string> names;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(reply.out, "features");
    const cJSON *item = nullptr;
    if (cJSON_IsArray(list)) {
        cJSON_ArrayForEach(item, list)
            if (cJSON_IsString(item))
                names.push_back(item->valuestring);
        return names;
    }
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(args, "config");
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(config, "Features")) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "Name");
        const cJSON *state = cJSON_GetObjectItemCaseSensitive(item, "State");
        if (cJSON_IsString(name) && cJSON_IsNumber(state) && state->valuedouble == 1)
            names.push_back(name->valuestring);
    }
    return names;
}

/* Whether the global configuration sent gives the quarantine room: both of its limits
 * set and above 0 (a limit left out is 0). */
bool QuarantineHasRoom(const cJSON *args) {
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(args, "config");
    for (const char *name : {"MaxQuarantinedSpaceMB", "MaxQuarantinedFileSizeB"}) {
        const cJSON *limit = cJSON_GetObjectItemCaseSensitive(config, name);
        if (!cJSON_IsNumber(limit) || limit->valuedouble <= 0)
            return false;
    }
    return true;
}

int ConfigGlobal(const Context &ctx, const std::string &path) {
    cJSON *args =
        ConfigArgs<ZvaPluginAm::CZaVoziriZazuva>(ctx, path, "global configuration");
    if (!args)
        return kExitUsage;
    Reply reply;
    int rc = Run(ctx, "am_set_global_config", "", args, &reply);
    if (rc == kExitOk) {
        const cJSON *changed = cJSON_GetObjectItemCaseSensitive(reply.out, "changed");
        fprintf(ctx.out, "global configuration taken%s\n",
                cJSON_IsNumber(changed) && changed->valueint ? " (changed)" : "");
        std::vector<std::string> features = RunningFeatures(reply, args);
        std::string list;
        bool am = false;
        for (const std::string &f : features) {
            list += (list.empty() ? "" : " ") + Printable(f);
            am = am || f == "AM";
        }
        fprintf(ctx.out, "features running: %s\n", list.empty() ? "none" : list.c_str());
        if (am && !QuarantineHasRoom(args))
            fprintf(ctx.out, "the quarantine has no room (MaxQuarantinedSpaceMB or "
                             "MaxQuarantinedFileSizeB missing or 0): every quarantine fails "
                             "(result -77) and the file stays where it is\n");
        const cJSON *mode = cJSON_GetObjectItemCaseSensitive(reply.out, "restart_for_thread_pool_mode");
        if (cJSON_IsNumber(mode) && mode->valueint > 0)
            fprintf(ctx.out, "the worker restarts to take thread-pool mode %d: the daemon is "
                             "unreachable until the new worker is up (a few seconds)\n",
                    mode->valueint);
        /* Modules of a feature turned on that do not run: each with why. */
        const cJSON *idle = cJSON_GetObjectItemCaseSensitive(reply.out, "not_running");
        if (!am && cJSON_GetArraySize(idle) == 0)
            fprintf(ctx.out, "feature AM is off: no anti-malware module runs, so there is no "
                             "real-time, manual or scheduled scan\n");
        const cJSON *line = nullptr;
        fflush(ctx.out); /* after the lines above, where both streams go to one place */
        cJSON_ArrayForEach(line, idle) {
            if (!cJSON_IsString(line))
                continue;
            fprintf(ctx.err, "zvamctl: module not running: %s\n", Printable(line->valuestring).c_str());
            rc = kExitFailed;
        }
        /* Features turned on that the daemon's feature mapping does not name: nothing
         * runs for them (a name is matched as written: AM, not am). */
        cJSON_ArrayForEach(line, cJSON_GetObjectItemCaseSensitive(reply.out, "unknown_features")) {
            if (!cJSON_IsString(line))
                continue;
            fprintf(ctx.err, "zvamctl: feature %s is unknown: the daemon's feature mapping has no "
                             "feature of that name (names are matched as written), so nothing "
                             "runs for it\n",
                    Printable(line->valuestring).c_str());
            rc = kExitFailed;
        }
    }
    cJSON_Delete(args);
    return rc;
}

int ConfigVm(const Context &ctx, const std::string &vm, const std::string &path) {
    cJSON *args = ConfigArgs<ZvaPluginAm::CAmVmConfig>(ctx, path, "VM configuration");
    if (!args)
        return kExitUsage;
    Reply reply;
    int rc = Run(ctx, "am_set_vm_config", vm, args, &reply);
    cJSON_Delete(args);
    if (rc == kExitOk)
        fprintf(ctx.out, "configuration of VM %s taken\n", Printable(vm).c_str());
    return rc;
}

/* A failure of the scan command: scanner clients give 2 for every error but a
 * missing daemon. */
int ScanError(int rc) { return rc == kExitOk || rc == kExitUnreachable ? rc : kExitScanError; }

int ScanFolder(const Context &ctx, const std::string &resolved) {
    if (strchr(resolved.c_str(), ',') != nullptr) {
        /* The daemon reads its folder lists as comma-separated items. */
        fprintf(ctx.err, "zvamctl: cannot scan %s: a comma in the path\n",
                Printable(resolved).c_str());
        return kExitScanError;
    }
    /* Only the path travels: the daemon's side merges the scan into the stored
     * configuration, so nothing else the VM was given is replaced. */
    cJSON *args = cJSON_CreateObject();
    if (!args || !cJSON_AddStringToObject(args, "path", resolved.c_str())) {
        cJSON_Delete(args);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return kExitScanError;
    }
    Connection conn(ctx);
    if (!conn.Open()) {
        cJSON_Delete(args);
        return kExitUnreachable;
    }
    Reply reply;
    int rc = conn.Request("scan_path", ctx.vm, args, &reply);
    cJSON_Delete(args);
    if (rc != kExitOk)
        return ScanError(rc);
    if (reply.refused) {
        fprintf(ctx.err, "zvamctl: scan refused: %s\n", Printable(reply.error).c_str());
        return kExitScanError;
    }
    if (reply.rc != 0) {
        const cJSON *step = cJSON_GetObjectItemCaseSensitive(reply.out, "failed");
        fprintf(ctx.err, "zvamctl: %s failed: rc=%d\n",
                Printable(cJSON_IsString(step) ? step->valuestring : "scan_path").c_str(),
                reply.rc);
        return kExitScanError;
    }
    fprintf(ctx.out, "manual scan of %s queued\n", Printable(resolved).c_str());
    return kExitOk;
}

/* Why the daemon did not scan a file, from the code its synchronous scan gives. */
std::string NotScannedWhy(int code) {
    if (code == -ECANCELED)
        return "the scan was stopped (feature AM turned off, or the daemon stopping) before the "
               "engine answered for it";
    if (code < 0)
        return code == -ELOOP ? std::string("a symbolic link (not followed)") : strerror(-code);
    switch (code) {
    case 3: return "the scan failed (or the VM has no manual-scan configuration)";
    case 4: return "the engine cannot scan it";
    case 5: return "excluded by its extension";
    case 6: return "in an excluded folder";
    case 7: return "an excluded file";
    case 8: return "skipped by the configuration's limits";
    case 9: return "its extension is blocked";
    case 10: return "excluded by its file type";
    case 11: return "blocked by its file type";
    case 13: return "its extension is not scanned";
    case 15: return "excluded by its process";
    default: return "status " + std::to_string(code);
    }
}

/* What the synchronous scan's reply code says when the scan did not run. */
std::string ScanRefusedWhy(int code, const std::string &vm) {
    switch (code) {
    case 247: return "the daemon is shutting down";
    case 251:
        return "feature AM is off: the anti-malware modules do not run (send a global "
               "configuration that turns feature AM on)";
    case 253:
        return "VM " + vm + " has no manual-scan configuration to scan with (send one with "
               "config-vm, or scan a folder once, which stores the defaults)";
    case 254: return "the daemon could not read the request";
    default: return "the daemon's scan failed (code " + std::to_string(code) + ")";
    }
}

const char *ActionName(int action);
std::string ActionFailed(int action, int result);

/* The given path made full by words alone ("." and ".." taken, no link looked at): a
 * resolved path other than this one was reached through a link. */
std::string Spelled(const std::string &given) {
    std::string full = given;
    if (given.empty() || given[0] != '/') {
        char cwd[PATH_MAX];
        full = std::string(getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "") + "/" + given;
    }
    std::vector<std::string> parts;
    std::stringstream words(full);
    std::string part;
    while (std::getline(words, part, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

int ScanFiles(const Context &ctx, const std::vector<std::string> &given,
              const std::vector<std::string> &resolved) {
    int rc = kExitOk;
    bool detected = false, failed = false;
    cJSON *request = cJSON_CreateObject();
    cJSON *files = request ? cJSON_AddArrayToObject(request, "fileLists") : nullptr;
    if (!files || !cJSON_AddStringToObject(request, "batchID", "zvamctl") ||
        !cJSON_AddStringToObject(request, "traceID", "zvamctl") ||
        /* no action of its own: the configuration's actions stand */
        !cJSON_AddNumberToObject(request, "action", 0)) {
        cJSON_Delete(request);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return kExitScanError;
    }
    /* A file reached by more than one name is sent once: its entries answer only for
     * the first of its names. */
    std::vector<size_t> first(given.size());
    std::unordered_map<std::string, size_t> named;
    for (size_t i = 0; i < given.size(); i++)
        first[i] = resolved[i].empty() ? i : named.emplace(resolved[i], i).first->second;
    size_t sent = 0;
    for (size_t i = 0; i < given.size(); i++) {
        if (resolved[i].empty() || first[i] != i)
            continue; /* already said why, or already in the request */
        /* a file left out of the request would be printed as clean */
        cJSON *path = cJSON_CreateString(resolved[i].c_str());
        if (!path || !cJSON_AddItemToArray(files, path)) {
            cJSON_Delete(path);
            cJSON_Delete(request);
            fprintf(ctx.err, "zvamctl: out of memory\n");
            return kExitScanError;
        }
        sent++;
    }
    cJSON *args = cJSON_CreateObject();
    if (!args || !cJSON_AddItemToObject(args, "request", request)) {
        cJSON_Delete(args);
        cJSON_Delete(request);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return kExitScanError;
    }
    cJSON *answer = nullptr;
    int code = 0;
    if (sent > 0) {
        Reply reply;
        rc = Run(ctx, "am_scan_sync_manual", ctx.vm, args, &reply);
        const cJSON *text = cJSON_GetObjectItemCaseSensitive(reply.out, "reply");
        if (rc == kExitOk) {
            answer = cJSON_IsString(text) ? cJSON_Parse(text->valuestring) : nullptr;
            const cJSON *c = cJSON_GetObjectItemCaseSensitive(answer, "errorCode");
            if (!cJSON_IsNumber(c)) {
                fprintf(ctx.err, "zvamctl: unreadable answer of the scan: %s\n",
                        Printable(cJSON_IsString(text) ? text->valuestring : "").c_str());
                rc = kExitScanError;
            } else {
                code = c->valueint;
            }
        }
    }
    cJSON_Delete(args);
    if (rc != kExitOk) {
        cJSON_Delete(answer);
        return ScanError(rc);
    }
    /* 253 answers the files it could scan and lists the others; the other codes mean
     * that nothing was scanned. */
    if (code != 0 && code != 253) {
        fprintf(ctx.err, "zvamctl: scan refused: %s\n", ScanRefusedWhy(code, ctx.vm).c_str());
        cJSON_Delete(answer);
        return kExitScanError;
    }
    const cJSON *listed = cJSON_GetObjectItemCaseSensitive(answer, "infectedFiles");
    bool no_config = code == 253;
    for (size_t i = 0; i < given.size(); i++) {
        if (resolved[i].empty()) {
            failed = true;
            continue;
        }
        if (first[i] != i) {
            /* Another name of a file already said points at the line of its result. */
            fprintf(ctx.out, "%s: the same file as %s, scanned once (see its line)\n",
                    Printable(given[i]).c_str(), Printable(given[first[i]]).c_str());
            continue;
        }
        /* A file reached through a link: its line names the path scanned too. */
        std::string name = Printable(given[i]);
        if (Spelled(given[i]) != resolved[i])
            name += " (scanned as " + Printable(resolved[i]) + ")";
        bool any = false;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, listed) {
            const cJSON *e = cJSON_GetObjectItemCaseSensitive(item, "event");
            const cJSON *path = cJSON_GetObjectItemCaseSensitive(e, "path");
            if (!cJSON_IsString(path) || resolved[i] != path->valuestring)
                continue;
            any = true;
            std::string virus = StringOf(e, "virusName");
            int action = IntOf(e, "action", 0);
            int error = IntOf(e, "errorCode", 0);
            std::string qtn = StringOf(e, "quarantineID");
            /* The reply names the backup file; the listing and restore know its id. */
            static const std::string kBackupSuffix = ".qtn";
            if (qtn.size() > kBackupSuffix.size() &&
                qtn.compare(qtn.size() - kBackupSuffix.size(), kBackupSuffix.size(), kBackupSuffix) == 0)
                qtn.resize(qtn.size() - kBackupSuffix.size());
            if (virus.empty()) {
                failed = true;
                std::string why = no_config && error == 3
                                      ? "no manual-scan configuration to scan with"
                                      : NotScannedWhy(error);
                fprintf(ctx.out, "%s: not scanned: %s\n", name.c_str(), why.c_str());
                continue;
            }
            detected = true;
            std::string line = name + ": detected " + Printable(virus) + ", action " +
                               ActionName(action);
            line += error == 0 ? std::string(" done") : ActionFailed(action, error);
            if (!qtn.empty())
                line += ", quarantine id " + Printable(qtn);
            fprintf(ctx.out, "%s\n", line.c_str());
        }
        if (!any)
            fprintf(ctx.out, "%s: clean\n", name.c_str());
    }
    if (no_config) {
        fflush(ctx.out); /* after the file lines, where both streams go to one place */
        fprintf(ctx.err, "zvamctl: %s\n", ScanRefusedWhy(code, ctx.vm).c_str());
    }
    cJSON_Delete(answer);
    return detected ? kExitDetected : failed ? kExitScanError : kExitOk;
}

/* scan FILE... or scan DIR. */
int Scan(const Context &ctx, const std::vector<std::string> &named) {
    /* The same name given again is scanned once and said once. */
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    for (const std::string &path : named)
        if (seen.insert(path).second)
            paths.push_back(path);
    std::vector<std::string> resolved(paths.size());
    size_t folders = 0;
    bool local_error = false;
    for (size_t i = 0; i < paths.size(); i++) {
        char buf[PATH_MAX];
        struct stat st;
        if (realpath(paths[i].c_str(), buf) == nullptr || stat(buf, &st) != 0) {
            fprintf(ctx.out, "%s: not scanned: %s\n", Printable(paths[i]).c_str(),
                    strerror(errno));
            local_error = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            folders++;
        } else if (strlen(buf) > kMaxSyncPath) {
            fprintf(ctx.out, "%s: not scanned: a path of more than %zu bytes\n",
                    Printable(paths[i]).c_str(), kMaxSyncPath);
            local_error = true;
            continue;
        }
        resolved[i] = buf;
    }
    if (folders > 0) {
        if (paths.size() != 1) {
            fprintf(ctx.err, "zvamctl: scan takes one folder, or one or more files\n");
            return kExitUsage;
        }
        return ScanFolder(ctx, resolved[0]);
    }
    if (local_error && std::all_of(resolved.begin(), resolved.end(),
                                   [](const std::string &r) { return r.empty(); }))
        return kExitScanError;
    return ScanFiles(ctx, paths, resolved);
}

const char *StateName(int state) {
    static const char *names[] = {"queued", "running", "paused", "stopping", "none", "unknown"};
    return (state >= 0 && state <= 5) ? names[state] : "unknown";
}

int Status(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "am_scan_get_status", ctx.vm, nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(reply.out, "status");
    int kind = IntOf(s, "AmScanKind", 0);
    fprintf(ctx.out, "VM %s\n", Printable(ctx.vm).c_str());
    fprintf(ctx.out, "  anti-malware scan: %s%s\n", StateName(IntOf(s, "AmScanState", 4)),
            kind == 1 ? " (manual)" : kind == 2 ? " (scheduled)" : "");
    fprintf(ctx.out, "  integrity scan: %s%s\n", StateName(IntOf(s, "ImScanState", 4)),
            IntOf(s, "ImScanForChanges", 0) == 1 ? " (for changes)" : "");
    fprintf(ctx.out, "  recommendation scan: %s\n",
            StateName(IntOf(s, "RecommendationScanState", 4)));
    return kExitOk;
}

int Simple(const Context &ctx, const char *cmd, const std::string &vm, const char *done) {
    Reply reply;
    int rc = Run(ctx, cmd, vm, nullptr, &reply);
    if (rc == kExitOk)
        fprintf(ctx.out, "%s\n", done);
    return rc;
}

/* stop. Of two stops at once the second finds the daemon stopping: its channel or its
 * command gate refuses it ("the daemon is stopping"), or the connection ends without a
 * reply (its request not even written, or reset), or the channel is gone. That is
 * decided from the daemon's stop mark once the channel has closed (StopMarked): no
 * failure. */
int Stop(const Context &ctx) {
    static constexpr int kClosingWaitMs = 10000, kClosingStepMs = 50;
    auto already = [&] {
        fprintf(ctx.out, "the daemon is already stopping\n");
        return kExitOk;
    };
    Connection conn(ctx);
    if (!conn.Open(true)) {
        if (conn.NoListener() && StopMarked(ctx))
            return already();
        conn.SayUnreachable();
        return kExitUnreachable;
    }
    /* Who serves this stop: when it refuses it as stopping, or closes on it, a mark that
     * names it says that it was stopping as asked. */
    const ServerProcess server = ServerOf(conn.Fd());
    Reply reply;
    bool closed = false;
    const int rc = conn.Request("am_stop_process", "", nullptr, &reply, &closed);
    if (rc == kExitOk && !reply.refused && reply.rc == 0) {
        fprintf(ctx.out, "the daemon is stopping\n");
        return kExitOk;
    }
    const bool stopping_said = rc == kExitOk && reply.refused && reply.error == kStoppingWords;
    if (closed || stopping_said || (rc == kExitOk && !reply.refused)) {
        /* The channel of a daemon that stops closes within moments: its mark says
         * whether the stop was asked for (a worker that ends to be restarted leaves
         * none). */
        for (int waited = 0; waited < kClosingWaitMs; waited += kClosingStepMs) {
            std::string error;
            int probe = zvam::wire::Connect(ctx.socket, &error);
            if (probe < 0)
                break;
            close(probe);
            usleep(kClosingStepMs * 1000);
        }
        if (StopMarked(ctx, &server))
            return already();
    }
    if (closed) {
        fprintf(ctx.err, "zvamctl: the daemon closed the connection without a reply to "
                         "am_stop_process (it may be stopping; its log says more)\n");
        return kExitUnreachable;
    }
    if (rc != kExitOk)
        return rc;
    if (reply.refused)
        fprintf(ctx.err, "zvamctl: am_stop_process refused: %s\n", Printable(reply.error).c_str());
    else
        fprintf(ctx.err, "zvamctl: am_stop_process failed: rc=%d\n", reply.rc);
    return kExitFailed;
}

/* True when the daemon answers a ping within a few seconds (*who: the process that
 * answered); says nothing. */
bool DaemonAnswers(const Context &ctx, ServerProcess *who = nullptr) {
    static constexpr int kProbeWaitMs = 10000;
    std::string error, text;
    int fd = zvam::wire::Connect(ctx.socket, &error);
    if (fd < 0)
        return false;
    zvam::wire::LineReader reader(fd);
    Reply reply;
    bool answered = zvam::wire::WriteAll(fd, zvam::wire::MakeRequest("ping", "", nullptr)) &&
                    zvam::wire::ReadReply(reader, &text, kProbeWaitMs, &error) ==
                        zvam::wire::ReplyStatus::kReply &&
                    reply.Parse(text, &error) && !reply.refused && reply.rc == 0;
    if (answered && who)
        *who = ServerOf(fd);
    close(fd);
    return answered;
}

int Watch(const Context &ctx, bool until_stopped) {
    Connection conn(ctx);
    if (!conn.Open())
        return kExitUnreachable;
    Reply reply;
    int rc = conn.Request("subscribe", "", nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    if (reply.refused || reply.rc != 0) {
        fprintf(ctx.err, "zvamctl: watch refused: %s\n", Printable(reply.error).c_str());
        return kExitFailed;
    }
    /* Who serves the watch: the daemon that cut it still serves the channel. */
    const ServerProcess server = ServerOf(conn.Fd());
    std::string line, why;
    while (conn.ReadLine(&line, -1)) {
        EventLine event;
        std::string error;
        if (!event.Parse(line, &error)) {
            cJSON *note = cJSON_Parse(line.c_str());
            const cJSON *lost = cJSON_GetObjectItemCaseSensitive(note, "lost");
            const cJSON *said = cJSON_GetObjectItemCaseSensitive(note, "error");
            if (cJSON_IsNumber(lost))
                fprintf(ctx.out, "(%d events lost: watch fell behind)\n", lost->valueint);
            else if (cJSON_IsString(said))
                why = said->valuestring;
            cJSON_Delete(note);
            continue;
        }
        fprintf(ctx.out, "%s\n", DescribeEvent(event).c_str());
        fflush(ctx.out);
        if (until_stopped && IsScanStopped(event))
            return kExitOk;
    }
    /* only the daemon ends a plain watch: that is no success either. It cut the watch
     * when its line says so ("cut: ..."), or, as that line rarely fits into the full
     * socket, when the very process that served the watch still serves the channel
     * (one that stops refuses the ping). A new process there is a new worker: the one
     * that served the watch ended with its connections. */
    const char *before = until_stopped ? " before the scan stopped" : "";
    static const char kCutWhy[] = "cut:";
    ServerProcess answering;
    const bool said_cut = why.compare(0, sizeof kCutWhy - 1, kCutWhy) == 0;
    const bool answers = !said_cut && why.empty() && DaemonAnswers(ctx, &answering);
    if (said_cut || (answers && server.Known() && answering == server)) {
        fprintf(ctx.err, "zvamctl: the daemon cut the watch%s: its events were not taken in "
                         "time%s; the events it held for this watch are lost (watch again to "
                         "go on)\n",
                before, said_cut ? (" (" + Printable(why) + ")").c_str() : "");
    } else if (answers && server.Known() && answering.Known()) {
        fprintf(ctx.err, "zvamctl: the daemon ended the watch%s: the worker that served it ended "
                         "and a new one serves the daemon's channel now (watch again to go on)\n",
                before);
    } else {
        fprintf(ctx.err, "zvamctl: the daemon ended the watch%s%s\n", before,
                why.empty() ? "" : (" (" + Printable(why) + ")").c_str());
    }
    return kExitFailed;
}

int QuarantineList(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "quarantine_list", "", nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(reply.out, "detections");
    const cJSON *item = nullptr;
    int n = 0;
    cJSON_ArrayForEach(item, list) {
        const cJSON *r = cJSON_GetObjectItemCaseSensitive(item, "record");
        const cJSON *vm = cJSON_GetObjectItemCaseSensitive(item, "vm");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(r, "QuarantineInfo");
        const cJSON *file = cJSON_GetObjectItemCaseSensitive(r, "FileName");
        const cJSON *virus = cJSON_GetObjectItemCaseSensitive(r, "VirusName");
        fprintf(ctx.out, "%s  vm=%s  %s  %s\n",
                Printable(cJSON_IsString(id) ? id->valuestring : "?").c_str(),
                Printable(cJSON_IsString(vm) ? vm->valuestring : "?").c_str(),
                Printable(cJSON_IsString(file) ? file->valuestring : "?").c_str(),
                Printable(cJSON_IsString(virus) ? virus->valuestring : "?").c_str());
        n++;
    }
    if (n == 0)
        fprintf(ctx.out, "no quarantined detection\n");
    return kExitOk;
}

/* The VM whose quarantine listing holds id; empty when none does (or the listing
 * cannot be had). */
std::string QuarantinedVm(const Context &ctx, const std::string &id) {
    Connection conn(ctx);
    Reply reply;
    if (!conn.Open() || conn.Request("quarantine_list", "", nullptr, &reply) != kExitOk ||
        reply.refused || reply.rc != 0)
        return std::string();
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(reply.out, "detections")) {
        const cJSON *r = cJSON_GetObjectItemCaseSensitive(item, "record");
        const cJSON *vm = cJSON_GetObjectItemCaseSensitive(item, "vm");
        if (StringOf(r, "QuarantineInfo") == id && cJSON_IsString(vm))
            return vm->valuestring;
    }
    return std::string();
}

/* Words for a restore's answer: a refusal, or a write a file system refused (which one
 * and why); empty for another code. */
std::string RestoreFailedWhy(int rc) {
    if (const char *text = kesp_qtn_restore_text(rc))
        return text;
    int target = 0;
    const int err = kesp_qtn_restore_write_errno(rc, &target);
    if (err == 0)
        return std::string();
    const std::string reason = std::string(" (") + strerror(err) + ")";
    const std::string kept = "; nothing was written and the copy stays in quarantine";
    if (target) {
        if (err == ENOSPC)
            return "the file system of the former path is full" + reason + kept;
        if (err == EDQUOT)
            return "the disk quota on the former path's file system is used up" + reason + kept;
        return "the file could not be written at the former path" + reason + kept;
    }
    if (err == ENOSPC)
        return "the quarantine store's file system is full: the copy is decoded there before "
               "it is put back" + reason + kept;
    if (err == EDQUOT)
        return "the disk quota on the quarantine store's file system is used up: the copy is "
               "decoded there before it is put back" + reason + kept;
    return "the copy could not be decoded inside the quarantine store" + reason + kept;
}

int QuarantineRestore(const Context &ctx, const std::string &id) {
    cJSON *args = cJSON_CreateObject();
    if (!args || !cJSON_AddStringToObject(args, "id", id.c_str())) {
        cJSON_Delete(args);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return kExitFailed;
    }
    Reply reply;
    int rc = Run(ctx, "am_quarantine_file_restore", ctx.vm, args, &reply);
    cJSON_Delete(args);
    if (rc == kExitOk) {
        fprintf(ctx.out, "%s restored\n", Printable(id).c_str());
    } else if (!reply.refused && reply.rc == KESP_QTN_RESTORE_NOT_FOUND) {
        /* The VM's store has no such id; the listing may show it under another VM. */
        std::string owner = QuarantinedVm(ctx, id);
        if (!owner.empty() && owner != ctx.vm)
            fprintf(ctx.err, "zvamctl: %s not restored: it belongs to VM %s; only the host's (VM "
                             "%s) quarantined files are restored; nothing was restored\n",
                    Printable(id).c_str(), Printable(owner).c_str(), kHostVm);
        else
            fprintf(ctx.err, "zvamctl: %s not restored: %s\n", Printable(id).c_str(),
                    kesp_qtn_restore_text(reply.rc));
    } else if (!reply.refused && reply.rc != 0 && !RestoreFailedWhy(reply.rc).empty()) {
        fprintf(ctx.err, "zvamctl: %s not restored: %s\n", Printable(id).c_str(),
                RestoreFailedWhy(reply.rc).c_str());
    }
    return rc;
}

int PrintOut(const Context &ctx, const Reply &reply, const char *member) {
    const cJSON *node = member ? cJSON_GetObjectItemCaseSensitive(reply.out, member) : reply.out;
    char *text = node ? cJSON_Print(node) : nullptr;
    fprintf(ctx.out, "%s\n", text ? text : "{}");
    cJSON_free(text);
    return kExitOk;
}

int Metrics(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "am_get_metrics", "", nullptr, &reply);
    return rc == kExitOk ? PrintOut(ctx, reply, "metrics") : rc;
}

int Call(const Context &ctx, const std::string &name, const char *json) {
    cJSON *args = nullptr;
    if (json) {
        /* An escaped NUL would cut its string here: what is sent is what was given. */
        if (const char *fault = ZvaCore::JsonTextStringFault(json, strlen(json))) {
            fprintf(ctx.err, "zvamctl: the arguments are refused: %s\n", fault);
            return kExitUsage;
        }
        args = cJSON_Parse(json);
        if (!cJSON_IsObject(args)) {
            cJSON_Delete(args);
            fprintf(ctx.err, "zvamctl: the arguments are not a JSON object: %s\n",
                    Printable(json).c_str());
            return kExitUsage;
        }
    }
    Reply reply;
    Connection conn(ctx);
    if (!conn.Open()) {
        cJSON_Delete(args);
        return kExitUnreachable;
    }
    int rc = conn.Request(name, ctx.vm, args, &reply);
    cJSON_Delete(args);
    if (rc != kExitOk)
        return rc;
    if (reply.refused) {
        fprintf(ctx.err, "zvamctl: %s refused: %s\n", Printable(name).c_str(),
                Printable(reply.error).c_str());
        return kExitFailed;
    }
    fprintf(ctx.out, "rc=%d\n", reply.rc);
    if (reply.out && reply.out->child)
        PrintOut(ctx, reply, nullptr);
    return reply.rc == 0 ? kExitOk : kExitFailed;
}

int Usage(const Context &ctx, const char *why) {
    /* the reason and where help is, not the whole help (which -h prints) */
    fprintf(ctx.err, "zvamctl: %s\nTry 'zvamctl --help'\n", why ? why : "no command given");
    return kExitUsage;
}

/* The usage of one of zvamctl's commands or of one daemon command; kExitUsage for a
 * name that is neither. */
int CommandHelp(const Context &ctx, const std::string &name, FILE *to) {
    if (const CtlCommand *c = FindCtlCommand(name)) {
        fprintf(to, "usage: zvamctl [-s SOCKET] [-v VM] %s\n%s", c->synopsis, c->help);
        if (name == "call" || name == "help") {
            fputs("Daemon commands ([VM]: acts on the VM of -v; - : no arguments):\n", to);
            for (const DaemonCommand &d : kDaemonCommands)
                fprintf(to, "  %-32s %s\n", d.name, d.args);
        }
        return kExitOk;
    }
    if (const DaemonCommand *d = FindDaemonCommand(name)) {
        fprintf(to, "usage: zvamctl [-s SOCKET] [-v VM] call %s [JSON]\n  arguments: %s\n",
                d->name, d->args);
        for (const auto &note : kDaemonCommandNotes)
            if (name == note.name)
                fputs(note.text, to);
        return kExitOk;
    }
    return Usage(ctx, ("no command " + Printable(name)).c_str());
}

bool IsHelpWord(const char *word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0; }

/* ---- event texts ----------------------------------------------------------------- */

std::string Field(const std::vector<std::string> &f, size_t i) {
    return i < f.size() ? f[i] : std::string("?");
}

std::vector<std::string> Split(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

const char *KindName(const std::string &kind) {
    return kind == "1" ? "manual" : kind == "2" ? "scheduled" : kind == "0" ? "real-time" : "?";
}

std::string ScanText(const std::string &text, bool integrity) {
    std::vector<std::string> f = Split(text);
    int code = atoi(Field(f, 0).c_str()) - (integrity ? 9200 : 9000);
    std::string what = std::string(integrity ? "integrity scan" : "scan") + " (" +
                       (integrity ? (Field(f, 1) == "1" ? "for changes" : "baseline")
                                  : KindName(Field(f, 1))) + ") ";
    switch (code) {
    case 1: return what + "started";
    case 2:
        return what + "stopped: completed, " + Field(f, 5) + " files, " + Field(f, 6) +
               " detections, " + Field(f, 3) + " s running";
    case 3: return what + "stopped: " + Field(f, 6);
    case 4: return what + "paused";
    case 5: return what + "resumed";
    case 6: return what + "stopped: cancelled after " + Field(f, 5) + " files";
    case 7: return what + Field(f, 2);
    case 8: return what + "stopped: " + Field(f, 3);
    case 9: return what + "stalled";
    case 19: return what + "skipped a folder too deep: " + Field(f, 2);
    default: return "agent event " + text;
    }
}

int CodeOf(const std::string &text) { return atoi(Split(text)[0].c_str()); }



const char *ActionName(int action) {
    static const char *actions[] = {"none", "pass", "delete", "quarantine", "clean", "deny access",
                                    "other"};
    return action >= 0 && action <= 6 ? actions[action] : "?";
}

/* " failed (result N)" of an action, with words for the results a person can act on. */
std::string ActionFailed(int action, int result) {
    static const int kQuarantine = 3, kClean = 4;
    const char *why = nullptr;
    switch (result) {
    case -77:
        why = action == kQuarantine
                  ? "the file is larger than the quarantine takes, or the quarantine is full; a "
                    "global configuration without MaxQuarantinedSpaceMB or "
                    "MaxQuarantinedFileSizeB (or with either 0) gives the quarantine no room at all"
                  : nullptr;
        break;
    case -95:
        why = action == kQuarantine ? "the VM's quarantine folder could not be made or used "
                                      "(its folder guests/VM/ must exist; see the daemon's log)"
              : action == kClean    ? "no temporary file could be made for the cleaned copy"
                                    : "the file could not be opened for the action";
        break;
    case -96:
        why = action == kQuarantine ? "the file could not be read; it is kept as it was and "
                                      "nothing was stored"
                                    : "the file could not be read";
        break;
    case -97:
        /* A clean refuses before it copies when its folder lacks room, with this code. */
        why = action == kClean        ? "no room for its copy in ./telvex/tmp, or a write failed (see "
                                        "the daemon's log)"
              : action == kQuarantine ? kesp_qtn_store_write_text(result)
                                      : "a write failed";
        break;
    case KESP_QTN_STORE_FULL:
    case KESP_QTN_STORE_QUOTA:
    case KESP_QTN_STORE_IO:
        why = action == kQuarantine ? kesp_qtn_store_write_text(result) : nullptr;
        break;
    case -72:
        why = action == kQuarantine ? "the engine could not encode the backup" : nullptr;
        break;
    case -81: why = action == kClean ? "the engine could not clean the file" : nullptr; break;
    case -116: /* KX_IOPLUGIN_ERR_MOVED */
        why = "the file was changed or moved while it was scanned, or lies behind a link a user "
              "can change, and was left as it is";
        break;
    case KX_IOPLUGIN_ERR_CHANGED: why = "the file was written meanwhile, it is kept"; break;
    case KX_IOPLUGIN_ERR_NOENT:
        why = "the file was deleted or renamed away while it was scanned";
        break;
    case -98:
        why = action == kClean ? "the clean folder ./telvex/tmp is not the daemon's own (see the "
                                 "daemon's log)"
                               : nullptr;
        break;
    default: break;
    }
    return " failed (result " + std::to_string(result) + (why ? std::string(": ") + why : "") + ")";
}

/* The actions taken on a detection: the first, and the second when the first failed;
 * a failed action says so with its result. */
std::string ActionText(const cJSON *record) {
    int first = IntOf(record, "FirstAction", 0);
    int first_result = IntOf(record, "FirstActionResult", 0);
    std::string text = std::string(", action ") + ActionName(first);
    if (first_result == 0)
        return text;
    text += ActionFailed(first, first_result);
    int second = IntOf(record, "SecondAction", 0);
    if (second == 0)
        return text;
    int second_result = IntOf(record, "SecondActionResult", 0);
    text += std::string(", then ") + ActionName(second);
    text += second_result == 0 ? std::string(" done") : ActionFailed(second, second_result);
    return text;
}

std::string DescribeRaw(const EventLine &event) {
    std::string vm = event.vm.empty() ? "" : " [vm " + event.vm + "]";
    if (event.kind == "am" && event.record) {
        std::string q = StringOf(event.record, "QuarantineInfo");
        std::string line = "detection: " + StringOf(event.record, "VirusName") + " in " +
                           StringOf(event.record, "FileName");
        line += ActionText(event.record);
        if (!q.empty())
            line += ", quarantine id " + q;
        return line + vm;
    }
    if (event.kind == "agent") {
        std::string text = StringOf(event.root, "text");
        int code = CodeOf(text);
        if (code == 9010 || code == 9011) {
            std::vector<std::string> f = Split(text);
            return std::string(code == 9011 ? "appliance" : "VM") + " quarantine full: " +
                   Field(f, 1) + " KB used, limit " + Field(f, 2) + ", file of " + Field(f, 3) +
                   " bytes not quarantined" + vm;
        }
        if ((code > 9000 && code < 9020) || (code > 9200 && code < 9220))
            return ScanText(text, code > 9200) + vm;
        return "agent event: " + text + vm;
    }
    if (event.kind == "sys") {
        std::string text = StringOf(event.root, "text");
        std::vector<std::string> f = Split(text);
        switch (CodeOf(text)) {
        case 9013: return "cloud-scan server " + Field(f, 1) + " connected";
        case 9012: return "cloud-scan server " + Field(f, 1) + " disconnected: " + Field(f, 2);
        case 9303: return "health: " + Field(f, 1) + " (up)";
        case 9302: return "health: " + Field(f, 1) + " (down)";
        default: return "system event: " + text;
        }
    }
    if (event.kind == "restored")
        return "restored from quarantine: " + StringOf(event.root, "id") + vm;
    if (event.kind == "im_scan_complete")
        return "integrity scan completed" + vm;
    if (event.kind == "bm")
        return "behaviour-monitoring report" + vm;
    return event.kind + " report" + vm;
}

} // namespace

std::string Printable(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = len > 0 && i + len <= text.size();
        for (size_t k = 1; whole && k < len; k++)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && len == 2) {
            /* Overlong forms and the C1 controls (U+0080..U+009F) are not passed on. */
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            whole = c >= 0xC2 && !(c == 0xC2 && c1 < 0xA0);
        }
        if (whole && len == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (whole && len > 1) {
            out.append(text, i, len);
            i += len;
            continue;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        i++;
    }
    return out;
}

std::string DescribeEvent(const EventLine &event) { return Printable(DescribeRaw(event)); }

bool IsScanStopped(const EventLine &event) {
    if (event.kind == "im_scan_complete")
        return true;
    if (event.kind != "agent")
        return false;
    int code = CodeOf(StringOf(event.root, "text"));
    int n = code >= 9200 ? code - 9200 : code - 9000;
    return (code > 9000 && code < 9020 && (n == 2 || n == 3 || n == 6 || n == 8)) ||
           (code > 9200 && code < 9220 && (n == 3 || n == 6 || n == 8));
}

std::string UserWords(const std::string &error) {
    /* The records' messages name their classes; a user knows them by what they hold. */
    static const struct {
        const char *cls, *words;
    } names[] = {
        {"CZaVoziriZazuva", "the global configuration"},
        {"CAmVmConfig", "the VM configuration"},
        {"CAmConfig", "an AM configuration (AmConfigs)"},
        {"CAmAssignment", "an assignment (Assignments)"},
        {"CAmItemList", "a list (FileLists, ExtLists, DirLists)"},
        {"CAmSchedule", "a schedule (Schedules)"},
        {"CScanCachePolicy", "a scan-cache policy (ScanCachePolicies)"},
        {"CAmFeature", "a feature (Features)"},
        {"CAmProxy", "a proxy (Proxies)"},
        {"CSuspiciousObject", "a suspicious-object rule"},
    };
    std::string text = error;
    for (const auto &n : names) {
        size_t at = 0;
        const size_t len = strlen(n.cls);
        while ((at = text.find(n.cls, at)) != std::string::npos) {
            bool word_end = at + len == text.size() || !isalnum(static_cast<unsigned char>(text[at + len]));
            bool word_start = at == 0 || !isalnum(static_cast<unsigned char>(text[at - 1]));
            if (!word_start || !word_end) {
                at += len;
                continue;
            }
            text.replace(at, len, n.words);
            at += strlen(n.words);
        }
    }
    return text;
}

const DaemonCommand *DaemonCommands(size_t *count) {
    *count = sizeof kDaemonCommands / sizeof kDaemonCommands[0];
    return kDaemonCommands;
}

int Main(int argc, char **argv, FILE *out, FILE *err) {
    Context ctx;
    ctx.out = out;
    ctx.err = err;
    const char *env = getenv(kSocketEnv);
    ctx.socket = (env && *env) ? env : zvam::wire::kDefaultSocketPath;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if (opt == "-s" || opt == "-v") {
            if (i + 1 >= argc)
                return Usage(ctx, ("option " + opt + " needs its argument (" +
                                   (opt == "-s" ? "a socket" : "a VM id") + ")").c_str());
            (opt == "-s" ? ctx.socket : ctx.vm) = argv[++i];
        } else if (IsHelpWord(argv[i])) {
            fputs(UsageText().c_str(), out);
            return kExitOk;
        } else {
            return Usage(ctx, ("unknown option " + Printable(opt)).c_str());
        }
    }
    if (ctx.vm.empty() || ctx.vm.size() > zvam::wire::kMaxVmId)
        return Usage(ctx, "a VM id has 1 to 47 characters");
    if (i >= argc)
        return Usage(ctx, nullptr);
    std::string cmd = argv[i++];
    std::vector<std::string> rest(argv + i, argv + argc);
    const size_t left = rest.size();
    if (cmd == "help") {
        if (left == 0) {
            fputs(UsageText().c_str(), out);
            return kExitOk;
        }
        if (left == 1)
            return CommandHelp(ctx, rest[0], out);
        return Usage(ctx, "help takes one command name");
    }
    /* CMD --help (before any "--") asks for the command's usage, never runs it. */
    for (const std::string &word : rest) {
        if (word == "--")
            break;
        if (IsHelpWord(word.c_str()) && FindCtlCommand(cmd)) {
            /* call NAME --help: the usage of the daemon command NAME */
            if (cmd == "call" && !rest.empty() && FindDaemonCommand(rest[0]))
                return CommandHelp(ctx, rest[0], out);
            return CommandHelp(ctx, cmd, out);
        }
    }
    if (cmd == "scan") {
        std::vector<std::string> paths;
        bool options_end = false;
        for (const std::string &word : rest) {
            if (!options_end && word == "--") {
                options_end = true;
                continue;
            }
            if (!options_end && word.size() > 1 && word[0] == '-')
                return Usage(ctx, ("unknown option of scan " + Printable(word) +
                                   " (-- ends the options)").c_str());
            paths.push_back(word);
        }
        if (paths.empty())
            return Usage(ctx, "scan wants a folder, or one or more files");
        return Scan(ctx, paths);
    }
    if (cmd == "config-global" && left == 1)
        return ConfigGlobal(ctx, rest[0]);
    if (cmd == "config-vm" && left == 2) {
        if (rest[0].empty() || rest[0].size() > zvam::wire::kMaxVmId)
            return Usage(ctx, "a VM id has 1 to 47 characters");
        return ConfigVm(ctx, rest[0], rest[1]);
    }
    if (cmd == "status" && left == 0)
        return Status(ctx);
    if (cmd == "cancel" && left == 0)
        return Simple(ctx, "am_scan_cancel", ctx.vm, "scan cancelled");
    if (cmd == "watch" && (left == 0 || (left == 1 && rest[0] == "--until-stopped")))
        return Watch(ctx, left == 1);
    if (cmd == "quarantine" && left == 1 && rest[0] == "list")
        return QuarantineList(ctx);
    if (cmd == "quarantine" && left == 2 && rest[0] == "restore")
        return QuarantineRestore(ctx, rest[1]);
    if (cmd == "metrics" && left == 0)
        return Metrics(ctx);
    if (cmd == "stop" && left == 0)
        return Stop(ctx);
    if (cmd == "call" && (left == 1 || left == 2))
        return Call(ctx, rest[0], left == 2 ? rest[1].c_str() : nullptr);
    if (const CtlCommand *c = FindCtlCommand(cmd)) {
        fprintf(err, "zvamctl: bad command line for %s\nusage: zvamctl [-s SOCKET] [-v VM] %s\n"
                     "(zvamctl %s --help says more)\n",
                c->name, c->synopsis, c->name);
        return kExitUsage;
    }
    return Usage(ctx, ("unknown command " + Printable(cmd)).c_str());
}

namespace testing {

void SetReplyWaitMs(int ms) { g_reply_wait_ms = ms > 0 ? ms : kReplyWaitMs; }

void SetBeforeRequest(std::function<void()> hook) { g_before_request = std::move(hook); }

} // namespace testing

} // namespace zvamctl
