/* The command server.
 *
 * am_cmd_handler() owns the listening socket "zvam.sock" in the "ipc" folder (0700;
 * the socket 0600; a stale socket is replaced, anything else at its path refused) and
 * polls it every kPollMs, so that it sees the stop flag and a reload request soon.
 * An accepted client must be of uid 0 or of the daemon's own uid (SO_PEERCRED,
 * getpeerucred on Solaris); any other is logged and closed before a byte is read.
 * Each client is served by a detached thread of its own, which reads one request line
 * at a time and runs the command on itself, entered in activeCmdThreadMap for the
 * command's duration; commands of different clients therefore run at once. A client
 * that subscribed only receives event lines from then on.
 *
 * Bounds, so that no client holds a place without limit, whether it is silent, slow
 * or stalled (ChannelLimits, defaults below):
 * - a connection that sends no whole request within the idle time is closed;
 * - a reply, and each batch of events of a watcher, must be taken whole within the
 *   reply deadline, and the client must take some of it at least every send time-out;
 *   every send waits in poll against both, so a client that reads a little now and
 *   then cannot stretch them. Both count only that waiting, the time the client does
 *   not take: the daemon's own making of a reply's parts, or a busy processor between
 *   two sends, never cuts a client that reads;
 * - a connection may hold at most max_queued_bytes of reply unsent (a larger reply
 *   cuts it), and all connections together at most max_queued_total of replies over
 *   the line bound (beyond it such a reply is refused with an error line: try again);
 * - a listing (journal, quarantine_list, zvam_get_notifications) is built only when
 *   one of max_builds places is free and max_queued_bytes of the total can be held
 *   for its reply; otherwise it is answered "busy: try again" before any work. Its
 *   building stops when its client leaves, and a quarantine list stops at the bound
 *   of a reply; the notifications hand over what one reply can carry. A daemon
 *   command's reply refused after it ran says that it ran and its reply was dropped;
 * - at most max_clients connections are served, of which at most max_watchers are
 *   subscribed. Busy connections (running a command but ping, or sending its reply)
 *   and watchers together leave max_clients / 16 places to the others: a request
 *   over that share is answered "busy: try again", so a ping always finds a place.
 *   A connection turns idle, its place and the bytes held for its reply free, in the
 *   step that sends its answer's last byte (under the lock the room checks take): a
 *   client that has its answer never finds its connection still counted busy.
 *   The administrator's stop (am_stop_process) and global configuration
 *   (am_set_global_config) are never refused so: when the share is full each takes
 *   one of kOwnPlaces places of its own, and when those are taken too it waits for
 *   one (holding nothing but its connection) until its client leaves or the daemon
 *   stops, so that the daemon can always be stopped and a feature turned off.
 *   A client that arrives when all places are taken takes the place of the
 *   connection that has waited on its client the longest: idle (no request) or
 *   holding output its client does not take, never one accepted less than kFreshMs
 *   ago whose first request has not been read yet (a client writes its request only
 *   after its connect returned, which may be after the accept), nor one whose request
 *   has come whole and waits to be read. When there is none it is refused; a refused
 *   client's ping is still answered, when it comes within kPingWaitMs of the accept or
 *   before the loop, held elsewhere, looks at it.
 * Memory, beyond the idle worker: replies over the line bound held for sending
 * (listings being built included, at their bound) stay within max_queued_total (256
 * MB), a smaller reply within the line bound per connection; at most max_builds (2)
 * listings are built at once, each from at most the two journal files (2 x
 * kJournalMaxBytes) and quarantine store lines up to max_queued_bytes, holding some
 * five to ten times its reply while it is built (a journal listing: about 100 MB).
 * A connection cut or refused is told why in an error line wherever the line can
 * still be written (not into a full socket, nor in the middle of a line, where it
 * follows a newline); its sending side is then shut and what the client still sends
 * is read and dropped for a short while (kLingerMs), so that the client can read the
 * line even when it writes its request after the refusal. Refusals, cuts and idle
 * ends are logged, at most one line per kLogEveryMs of each kind with the count of
 * those not logged. A reply over the line bound is sent in parts (zvam_wire.h), made
 * one at a time, and the memory of a large reply is handed back to the system when
 * it has gone. A reload is replayed on a thread of its own, so that it never holds
 * up the accept loop while it waits for a running configuration command. Only the
 * commands that call
 * into the daemon are entered in the map, which the daemon's watchdog reads: the
 * built-in ones (ping, journal, quarantine_list, and a subscription, which lasts as
 * long as its client) never run daemon code.
 *
 * A server that ends on the stop asked for through the channel (am_stop_process) leaves
 * the stop's mark beside its socket before the socket goes (wire::kStoppingName), locked
 * until the process ends and naming it and its monitor, so that a client that finds no
 * socket then is told that the daemon is stopping until the monitor has ended too; the
 * next server's start removes it.
 *
 * The connection threads share the server state through a shared pointer, and each is
 * counted in a stop gate (kesp_stop_gate.h) from its accept to its very end. When the
 * loop ends, the server waits for them within its share of the stop budget
 * (KESP_STOP_SHARE_CHANNEL_MS): a command still running in the daemon (a global
 * configuration writing the store) ends before the process runs its exit handlers, and
 * a configuration command queued on the order lock is refused "the daemon is stopping"
 * as the stop begins. Threads still running after that wait get a share of their own
 * (KESP_STOP_SHARE_CHANNEL_OUT_MS), the clients of those outside the daemon's commands
 * cut first (sending a reply or events, closing: only a client that takes nothing or a
 * busy processor keeps them). A thread still running after that (one inside a daemon
 * call that has not returned, named in the log line with what the others do) is left
 * behind: the process counts it (kesp_stop_gate_left_behind), so that the worker ends
 * without its exit handlers, and the code of the daemon's command functions stays
 * loaded for it; it finds its state intact when it finishes, and the last one out frees
 * the gate. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#ifdef __sun
#include <ucred.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kespcommon/kesp_stop_gate.h"
#include "kespcommon/kesp_time.h"
#include "kespcommon/module_mgr.h"
#include "zvam/zvam_commands.h"
#include "zvam/zvam_testing.h"
#include "zvam_internal.h"
#include "zvam_wire.h"

/* ---- exported data ---------------------------------------------------------------- */

int am_cmd_handler_stop = 0;
/* Held only for a tree insert or erase (the nodes are made and freed outside it);
 * spinning a little before sleeping keeps many clients from queueing on it. */
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
pthread_mutex_t procCmdThreadMutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t procCmdThreadMutex = PTHREAD_MUTEX_INITIALIZER;
#endif
std::map<uint64_t, ZvAmCmdThread> activeCmdThreadMap;

namespace zvam {

namespace {

/* Poll period of the server loop, the pause between two tries to set the socket up. */
constexpr int kPollMs = 20;
constexpr int kSetupRetryMs = 1000;
/* Default bounds of the channel (see the top of the file). */
constexpr size_t kMaxClients = 256;
constexpr size_t kMaxWatchers = 224;
constexpr int kIdleTimeoutMs = 60 * 1000;
constexpr int kSendTimeoutMs = 10 * 1000;
/* A whole reply (a listing of several MB included) is taken by a reading client in
 * well under a second; a client that needs this long holds its place for nothing. */
constexpr int kReplyDeadlineMs = 30 * 1000;
/* The largest listings (a full journal, its rotated file and the quarantine list)
 * stay well under a few tens of MB. */
constexpr size_t kMaxQueuedBytes = 64u << 20;
constexpr size_t kMaxQueuedTotal = 256u << 20;
/* How long, and for how many bytes, what a client sends after its last line is read
 * and dropped before its socket is closed; refused clients lingering so at once. */
constexpr int kLingerMs = 1000;
constexpr size_t kLingerBytes = 1u << 20;
constexpr size_t kMaxLingering = 64;
/* A connection refused for want of a place is answered when its first line, read for
 * at most this long and this many bytes, is a ping: a ping needs no place. As long as
 * a connection just accepted is kept (kFreshMs): a busy machine may hold the client
 * between its connect and its write. */
constexpr int kPingWaitMs = 1000;
constexpr size_t kPingWaitBytes = 256;
/* Most one log line of a kind (refusal, cut, idle end) per this period. */
constexpr int64_t kLogEveryMs = 1000;
/* Listings built at once (each a few times its reply while it is built). */
constexpr size_t kMaxBuilds = 2;
/* How long a connection just accepted, its first request not read yet (on its way,
 * or not even written by its client yet), is kept from being closed to make room. */
constexpr int64_t kFreshMs = 1000;
/* The share of places busy connections and watchers leave to the others. */
constexpr size_t kFreePlacesPart = 16;
/* The administrator's commands, each with this many places of its own beyond the
 * share (kinds: the stop, the global configuration). */
constexpr size_t kOwnPlaces = 2;
constexpr int kOwnKinds = 2;

std::atomic<bool> g_reload{false};
std::mutex g_reload_mutex;
std::condition_variable g_reload_cv;
std::atomic<uint64_t> g_cmd_seq{0};

std::mutex g_limits_mutex;
zvam_testing::ChannelLimits g_limits = {kMaxClients,      kMaxWatchers,    kIdleTimeoutMs,
                                        kSendTimeoutMs,   kReplyDeadlineMs, kMaxQueuedBytes,
                                        kMaxQueuedTotal,  kMaxBuilds};

zvam_testing::ChannelLimits CurrentLimits() {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    return g_limits;
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* The pauses tests set (zvam_testing::SetServerPauses); none in the daemon. */
std::mutex g_pauses_mutex;
std::atomic<bool> g_pauses_set{false};
zvam_testing::ServerPauses g_pauses;

void Pause(std::function<void(int)> zvam_testing::ServerPauses::*pause, int fd) {
    if (!g_pauses_set.load(std::memory_order_acquire))
        return;
    std::function<void(int)> copy;
    {
        std::lock_guard<std::mutex> lock(g_pauses_mutex);
        copy = g_pauses.*pause;
    }
    if (copy)
        copy(fd);
}

/* One line of a kind per kLogEveryMs; the lines in between are counted and the count
 * is given with the next line written. */
class LogLimiter {
public:
    /* Whether to log now; *skipped is what was not logged since the last line. */
    bool Take(uint64_t *skipped) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t now = NowMs();
        if (m_last != 0 && now - m_last < kLogEveryMs) {
            m_skipped++;
            return false;
        }
        m_last = now;
        *skipped = m_skipped;
        m_skipped = 0;
        return true;
    }

private:
    std::mutex m_mutex;
    int64_t m_last = 0;
    uint64_t m_skipped = 0;
};

/* One connection being served. It waits on its client while it is idle (no request)
 * or stalled (its client does not take the output it holds). */
struct ClientSlot {
    pid_t pid = -1;
    bool idle = true;         /* waiting for a request */
    bool stalled = false;     /* a send found no room, and the reply has not all gone */
    int64_t wait_since = 0;   /* NowMs() when it began to wait */
    uint64_t wait_order = 0;  /* orders the waits: the smallest began first */
    bool watching = false;    /* subscribed */
    bool leaving = false;     /* shut down to make room; its thread ends it */
    bool answering = false;   /* answered, its answer's last byte on its way: a room check
                                 that picks it leaves the close to its thread */
    bool busy = false;        /* running a command (but ping) or sending its reply */
    bool in_daemon = false;   /* inside a daemon command (a call that may not return) */
    int own = -1;             /* the kind of the own place it holds instead, or -1 */
    bool fresh = true;        /* accepted; no request read yet */
    int64_t accepted = 0;     /* NowMs() at the accept */
};

/* What the loop and its connection threads share. */
struct ServerState {
    explicit ServerState(const zvam_testing::ChannelLimits &l) : limits(l) {}
    const zvam_testing::ChannelLimits limits;
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int, ClientSlot> clients; /* by descriptor */
    size_t leaving = 0;
    size_t watchers = 0;
    uint64_t next_order = 0;
    size_t queued_total = 0; /* bytes of the replies over a line being sent */
    size_t busy = 0;         /* connections marked busy */
    size_t own[kOwnKinds] = {0, 0}; /* own places of the administrator's commands taken */
    size_t own_waiting = 0;  /* connections waiting for one of them */
    size_t building = 0;     /* listings being built */
    LogLimiter refusal_log, cut_log, idle_log;
    /* Lines of clients of another uid, and of clients that left or were closed to
     * make room: a flood of either leaves the others' lines alone. */
    LogLimiter stranger_log, gone_log, busy_log;
    /* Lines of the administrator's commands that took places of their own. */
    LogLimiter own_log;
};

/* Says why, without waiting for room: after a newline when a line was broken off. */
void SendWhy(int fd, const std::string &why, bool mid_line = false) {
    std::string line = (mid_line ? "\n" : "") + wire::MakeError(why);
    ssize_t ignored = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

/* Shuts the sending side and reads and drops what the client still sends until it
 * closes, for at most kLingerMs and kLingerBytes; the caller closes the socket. */
void Linger(int fd) {
    shutdown(fd, SHUT_WR);
    const int64_t until = NowMs() + kLingerMs;
    size_t dropped = 0;
    char buf[4096];
    while (dropped < kLingerBytes) {
        int64_t left = until - NowMs();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        dropped += static_cast<size_t>(n);
    }
}

/* Ends a connection with a line that says why (see the top of the file). */
void EndWithLine(int fd, const std::string &why, bool mid_line = false) {
    SendWhy(fd, why, mid_line);
    Linger(fd);
}

/* Refused connections the loop lingers on (Linger, without holding the loop up). */
struct Lingering {
    int fd;
    int64_t until;
    size_t dropped;
    std::string why;  /* the refusal not yet sent (a full server waits for the request) */
    std::string head; /* what came of that request */
};

} // namespace

bool StopRequested() { return __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_ACQUIRE) != 0; }

namespace {
std::atomic<int> g_stop_asked{0};
} // namespace

void AddStopAsked(int n) { g_stop_asked += n; }

bool DaemonStopping() { return StopRequested() || ModuleMgr::GetInstance()->Stopping(); }

uint32_t CurrentThreadId() {
#ifdef __sun
    return static_cast<uint32_t>(pthread_self());
#else
    return static_cast<uint32_t>(syscall(SYS_gettid));
#endif
}

CmdThreadEntry::CmdThreadEntry(int32_t code, const char *name) {
    ZvAmCmdThread entry;
    memset(&entry, 0, sizeof entry);
    entry.code = code;
    entry.thread_id = CurrentThreadId();
    entry.created_ns = KESPTimeGetTimeStampNS();
    snprintf(entry.name, sizeof entry.name, "%s", name);
    m_key = ++g_cmd_seq;
    std::map<uint64_t, ZvAmCmdThread> one;
    one.emplace(m_key, entry);
    auto node = one.extract(one.begin());
    pthread_mutex_lock(&procCmdThreadMutex);
    activeCmdThreadMap.insert(std::move(node));
    pthread_mutex_unlock(&procCmdThreadMutex);
}

CmdThreadEntry::~CmdThreadEntry() {
    pthread_mutex_lock(&procCmdThreadMutex);
    auto node = activeCmdThreadMap.extract(m_key);
    pthread_mutex_unlock(&procCmdThreadMutex);
}

std::string CommandsRunning() {
    std::string text;
    const uint64_t now = KESPTimeGetTimeStampNS();
    pthread_mutex_lock(&procCmdThreadMutex);
    for (const auto &entry : activeCmdThreadMap) {
        const ZvAmCmdThread &thread = entry.second;
        char name[ZVAM_CMD_NAME_SIZE + 1];
        memcpy(name, thread.name, ZVAM_CMD_NAME_SIZE);
        name[ZVAM_CMD_NAME_SIZE] = '\0';
        const uint64_t ms = thread.created_ns < now ? (now - thread.created_ns) / 1000000 : 0;
        text += (text.empty() ? "" : ", ") + std::string(name) + " (thread " +
                std::to_string(thread.thread_id) + ", for " + std::to_string(ms) + " ms)";
    }
    pthread_mutex_unlock(&procCmdThreadMutex);
    return text;
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool TakeReloadRequest() { return g_reload.exchange(false); }
void ClearReloadRequest() { g_reload = false; }

bool PeerAllowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == 0 || peer_uid == own_uid; }

bool PeerCredentials(int fd, uid_t *uid, pid_t *pid) {
#ifdef __sun
    ucred_t *cred = nullptr;
    if (getpeerucred(fd, &cred) != 0)
        return false;
    *uid = ucred_geteuid(cred);
    *pid = ucred_getpid(cred);
    ucred_free(cred);
    return *uid != static_cast<uid_t>(-1);
#else
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *uid = cred.uid;
    *pid = cred.pid;
    return true;
#endif
}

namespace {

/* Whether the client has closed its end (one that only shut its sending side still
 * reads, and is not gone). */
bool ClientLeft(int fd) {
    struct pollfd gone = {fd, POLLRDHUP, 0};
    return poll(&gone, 1, 0) > 0 && (gone.revents & (POLLHUP | POLLERR));
}

/* Runs one request; returns the reply line. */
std::string Serve(const wire::Request &req, const CommandSpec &spec, size_t reply_room, int fd) {
    CommandContext ctx;
    ctx.reply_room = reply_room;
    ctx.client_gone = ClientLeft;
    ctx.client_fd = fd;
    memset(ctx.vm, 0, sizeof ctx.vm);
    if (req.has_vm)
        snprintf(ctx.vm, sizeof ctx.vm, "%s", req.vm.c_str());
    else if (spec.needs_vm)
        return wire::MakeError("vm wanted");
    ctx.has_vm = req.has_vm;
    ctx.args = req.args;
    ctx.out = cJSON_CreateObject();
    if (!ctx.out)
        return wire::MakeError("out of memory");
    bool ran = false;
    int rc;
    if (spec.kind == kDaemonCommand) {
        /* What the daemon's watchdog looks at: the commands running in the daemon. */
        CmdThreadEntry entry(spec.code, spec.name);
        rc = RunDaemonCommand(spec, ctx, &ran);
    } else {
        rc = spec.handler(ctx, &ran);
    }
    std::string reply;
    if (!ran || !ctx.error.empty())
        reply = wire::MakeError(ctx.error.empty() ? "refused" : ctx.error);
    else
        reply = wire::MakeReply(rc, ctx.out);
    cJSON_Delete(ctx.out);
    if (reply.empty())
        reply = wire::MakeError("out of memory");
    return reply;
}

/* How sending a reply or a batch of events ended. */
enum class SendEnd {
    kSent,    /* all of it */
    kGone,    /* the client left (or the server ends) */
    kStalled, /* the client took no byte for the send time-out */
    kLate,    /* the client did not take it all within the reply deadline */
    kRoom,    /* the connection was shut to make room for another */
};

/* Marks the connection as holding output its client does not take, or no more. */
void SetStalled(ServerState &state, int fd, bool stalled) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it == state.clients.end())
        return;
    if (stalled && !it->second.stalled) {
        it->second.wait_since = NowMs();
        it->second.wait_order = ++state.next_order;
    }
    it->second.stalled = stalled;
}

bool Leaving(ServerState &state, int fd) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    return it != state.clients.end() && it->second.leaving;
}

/* Frees the busy place, or the own place, the connection holds; true when it held one.
 * Under the state's mutex. */
bool DropBusyLocked(ServerState &state, ClientSlot &slot) {
    bool freed = false;
    if (slot.busy) {
        slot.busy = false;
        state.busy--;
        freed = true;
    }
    if (slot.own >= 0) {
        state.own[slot.own]--;
        slot.own = -1;
        freed = true;
    }
    if (freed && state.own_waiting > 0)
        state.cv.notify_all();
    return freed;
}

/* Marks the connection idle (waiting for a request) or busy. Under the state's mutex. */
void SetIdleLocked(ServerState &state, ClientSlot &slot, bool idle) {
    /* A wait begins when a busy connection turns idle; the first one at the accept. */
    if (idle && !slot.idle) {
        slot.wait_since = NowMs();
        slot.wait_order = ++state.next_order;
    }
    slot.idle = idle;
    if (!idle)
        slot.fresh = false;
}

/* The connection's answer has gone whole (under the state's mutex, in the step that
 * sent its last byte): from now on it waits for its next request, holds no place, and
 * what the total counted for its reply (*queued) is given back. */
void AnsweredLocked(ServerState &state, int fd, size_t *queued) {
    state.queued_total -= *queued;
    *queued = 0;
    auto it = state.clients.find(fd);
    if (it == state.clients.end())
        return;
    DropBusyLocked(state, it->second);
    it->second.stalled = false;
    SetIdleLocked(state, it->second, true);
}

/* What a reply, or a batch of events, may still take of its client's time. The reply
 * deadline counts only the time spent waiting for the client to take output (in poll),
 * never the daemon's own: making the next part of a reply, or a busy processor between
 * two sends, does not cut a client that reads. */
struct ClientTime {
    explicit ClientTime(int ms) : left_ns(static_cast<int64_t>(ms) * 1000000) {}
    int64_t left_ns;
};

/* The answer's last byte has gone (whole) or its send has ended: a room check that
 * picked the connection while the byte was on its way left the close to this thread,
 * which does it now, after the answer, as the room check does for an idle one. */
void FinishAnswer(ServerState &state, int fd, bool whole) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it == state.clients.end() || !it->second.answering)
        return;
    it->second.answering = false;
    if (!it->second.leaving)
        return;
    if (whole)
        SendWhy(fd, "closed to make room for another client");
    shutdown(fd, SHUT_RDWR);
}

/* Sends text within the client's time left (*time), never blocking in a send: a full
 * socket is waited on in poll, for at most the send time-out of waiting since the
 * client last took a byte. The first wait marks the connection stalled (the caller
 * clears it). With answer_queued, text ends an answer: before its last byte goes the
 * connection turns answered (AnsweredLocked, under the state's mutex, which the room
 * checks take) and `answering` until the byte has gone, so that no client that has its
 * whole answer finds its connection still counted busy, and a room check that picks
 * it meanwhile cannot cut the answer's end (FinishAnswer closes it after). No send is
 * made under the mutex: every connection's answer takes it. *mid_line says whether the
 * send ended inside text. */
SendEnd SendBounded(ServerState &state, int fd, const std::string &text, ClientTime *time,
                    bool *mid_line, size_t *answer_queued = nullptr) {
    const int64_t stall_ns = static_cast<int64_t>(state.limits.send_timeout_ms) * 1000000;
    /* What goes without the mutex: all of it, or all but an answer's last byte. */
    const size_t open_end = answer_queued && !text.empty() ? text.size() - 1 : text.size();
    size_t done = 0;
    int64_t waited_ns = 0; /* in poll since the client last took a byte */
    bool marked = false, answering = false;
    SendEnd end = SendEnd::kSent;
    while (done < text.size()) {
        ssize_t n;
        if (done < open_end) {
            n = send(fd, text.data() + done, open_end - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (!answering) {
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    AnsweredLocked(state, fd, answer_queued);
                    auto it = state.clients.find(fd);
                    if (it != state.clients.end())
                        it->second.answering = true;
                }
                answering = true;
                Pause(&zvam_testing::ServerPauses::before_last_byte, fd);
            }
            n = send(fd, text.data() + done, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            waited_ns = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!marked) {
                SetStalled(state, fd, true);
                marked = true;
            }
            const int64_t to_stall = stall_ns - waited_ns;
            if (time->left_ns <= 0 || to_stall <= 0) {
                end = time->left_ns <= 0 ? SendEnd::kLate : SendEnd::kStalled;
                break;
            }
            const int64_t wait_ns = time->left_ns < to_stall ? time->left_ns : to_stall;
            struct pollfd p = {fd, POLLOUT, 0};
            const int64_t before = NowNs();
            const int rc = poll(&p, 1, static_cast<int>((wait_ns + 999999) / 1000000));
            const int err = errno;
            const int64_t waited = NowNs() - before;
            time->left_ns -= waited;
            waited_ns += waited;
            if (rc < 0 && err != EINTR) {
                end = SendEnd::kGone;
                break;
            }
            continue;
        }
        end = Leaving(state, fd) ? SendEnd::kRoom : SendEnd::kGone;
        break;
    }
    if (answering)
        FinishAnswer(state, fd, done == text.size());
    *mid_line = done > 0 && done < text.size();
    return end;
}

/* Streams event lines to a subscribed client until it leaves, does not take a batch
 * in time or the server stops. */
void StreamEvents(ServerState &state, int fd, pid_t pid) {
    const int send_timeout_ms = state.limits.send_timeout_ms;
    std::shared_ptr<Subscription> sub = Journal::Get().Subscribe();
    /* From this line on every event reaches the client (scripts wait for it before they
     * start what they watch). */
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "watcher (pid %d) subscribed", static_cast<int>(pid));
    bool mid_line = false;
    ClientTime first(state.limits.reply_deadline_ms);
    if (SendBounded(state, fd, wire::MakeReply(0, nullptr), &first, &mid_line) != SendEnd::kSent) {
        Journal::Get().Unsubscribe(sub);
        return;
    }
    uint64_t lost_reported = 0;
    for (;;) {
        std::deque<SharedLine> lines;
        uint64_t lost = 0;
        {
            std::unique_lock<std::mutex> lock(sub->mutex);
            sub->cv.wait_for(lock, std::chrono::milliseconds(kPollMs * 5),
                             [&] { return !sub->lines.empty(); });
            lines.swap(sub->lines);
            sub->bytes = 0;
            lost = sub->lost;
        }
        if (StopRequested())
            break;
        ClientTime time(state.limits.reply_deadline_ms);
        SendEnd end = SendEnd::kSent;
        if (lost != lost_reported) {
            std::string note = "{\"lost\":" + std::to_string(lost - lost_reported) + "}\n";
            end = SendBounded(state, fd, note, &time, &mid_line);
            lost_reported = lost;
        }
        for (size_t i = 0; end == SendEnd::kSent && i < lines.size(); i++)
            end = SendBounded(state, fd, *lines[i], &time, &mid_line);
        lines.clear();
        SetStalled(state, fd, false);
        if (end != SendEnd::kSent) {
            uint64_t skipped = 0;
            if (end == SendEnd::kStalled) {
                if (state.cut_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "watcher (pid %d) cut: it took no event for %d ms "
                                          "(%llu more cut or closed since the last line)",
                             static_cast<int>(pid), send_timeout_ms,
                             static_cast<unsigned long long>(skipped));
                SendWhy(fd, "cut: no event taken for " + std::to_string(send_timeout_ms) + " ms",
                        mid_line);
            } else if (end == SendEnd::kLate) {
                if (state.cut_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "watcher (pid %d) cut: it did not take its events "
                                          "within %d ms (%llu more cut or closed since the "
                                          "last line)",
                             static_cast<int>(pid), state.limits.reply_deadline_ms,
                             static_cast<unsigned long long>(skipped));
                SendWhy(fd, "cut: events not taken within " +
                                std::to_string(state.limits.reply_deadline_ms) + " ms",
                        mid_line);
            } else if (end == SendEnd::kRoom) {
                if (state.gone_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_NOTICE,
                             ZVAM_LOG_TAG "watcher (pid %d) closed to make room: it did not "
                                          "take its events (%llu more left or closed since the "
                                          "last line)",
                             static_cast<int>(pid), static_cast<unsigned long long>(skipped));
            }
            break;
        }
        /* A client that closed its end is gone even while no event comes. */
        struct pollfd p = {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            break;
    }
    Journal::Get().Unsubscribe(sub);
}

/* Sends a reply within its client's time (ClientTime), in parts made one at a time
 * when it is over the line bound. Its last byte turns the connection answered
 * (SendBounded), and *queued, what the total counts for the reply, is given back then
 * (left as it is when the reply did not go whole). */
SendEnd WriteReply(ServerState &state, int fd, const std::string &reply, size_t *queued,
                   bool *mid_line) {
    ClientTime time(state.limits.reply_deadline_ms);
    const size_t size = reply.size() - (reply.size() > wire::kMaxLine && reply.back() == '\n');
    size_t at = 0;
    std::string line;
    SendEnd end = SendEnd::kSent;
    while (end == SendEnd::kSent && wire::NextReplyLine(reply, &at, &line)) {
        Pause(&zvam_testing::ServerPauses::reply_part, fd);
        end = SendBounded(state, fd, line, &time, mid_line, at >= size ? queued : nullptr);
    }
    SetStalled(state, fd, false);
    if (end == SendEnd::kSent && at < size) {
        /* No memory for a part: what went already cannot be taken back. */
        if (at == 0)
            return SendBounded(state, fd, wire::MakeError("out of memory"), &time, mid_line,
                               queued);
        return SendEnd::kGone;
    }
    return end;
}

/* Whether a reply of size bytes may be held for sending: it is counted in the total
 * of large replies (to be given back with ReleaseQueued); false when the total would
 * pass its bound. */
bool TakeQueued(ServerState &state, size_t size) {
    if (size <= wire::kMaxLine)
        return true;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.queued_total + size > state.limits.max_queued_total)
        return false;
    state.queued_total += size;
    return true;
}

void ReleaseQueued(ServerState &state, size_t size) {
    if (size <= wire::kMaxLine)
        return;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.queued_total -= size;
}

/* What one request line asks for: the reply to send, or a subscription. */
enum class Answer { kReply, kSubscribe };

/* Whether spec's reply lists stored data, of a size the client does not choose. */
bool IsListing(const CommandSpec &spec) {
    return strcmp(spec.name, "journal") == 0 || strcmp(spec.name, "quarantine_list") == 0 ||
           strcmp(spec.name, "zvam_get_notifications") == 0;
}

/* Whether busy connections and watchers, one more included, leave the others their
 * share of the places. Under the state's mutex. */
bool ShareLeft(const ServerState &state) {
    return state.watchers + state.busy + 1 + state.limits.max_clients / kFreePlacesPart <=
           state.limits.max_clients;
}

/* Marks the connection busy for spec, and for a listing takes a place to build it and
 * max_queued_bytes of the total (*held); false when it must wait (*why says for what). */
bool TakeBusy(ServerState &state, int fd, const CommandSpec &spec, size_t *held, std::string *why) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it == state.clients.end())
        return false;
    if (!ShareLeft(state)) {
        *why = std::to_string(state.busy) + " busy connections and " +
               std::to_string(state.watchers) + " watchers";
        return false;
    }
    if (IsListing(spec)) {
        if (state.building >= state.limits.max_builds ||
            state.queued_total + state.limits.max_queued_bytes > state.limits.max_queued_total) {
            *why = std::to_string(state.building) + " listings being built, " +
                   std::to_string(state.queued_total) + " bytes of replies held";
            return false;
        }
        state.building++;
        state.queued_total += state.limits.max_queued_bytes;
        *held = state.limits.max_queued_bytes;
    }
    it->second.busy = true;
    state.busy++;
    return true;
}

/* The kind of own place (kOwnPlaces) of an administrator's command, or -1. */
int OwnKind(const CommandSpec &spec) {
    if (strcmp(spec.name, "am_stop_process") == 0)
        return 0;
    if (strcmp(spec.name, "am_set_global_config") == 0)
        return 1;
    return -1;
}

/* An administrator's command that found the share full: the share, should it have room
 * again, else one of its kind's own places, waited for while all are taken. False when
 * its client left or the daemon stops meanwhile (*why says which). */
bool TakeOwnPlace(ServerState &state, int fd, int kind, std::string *why) {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        auto it = state.clients.find(fd);
        if (it == state.clients.end() || it->second.leaving) {
            *why = "the connection was closed";
            return false;
        }
        if (StopRequested()) {
            *why = "the daemon is stopping";
            return false;
        }
        if (ShareLeft(state)) {
            it->second.busy = true;
            state.busy++;
            return true;
        }
        if (state.own[kind] < kOwnPlaces) {
            it->second.own = kind;
            state.own[kind]++;
            return true;
        }
        state.own_waiting++;
        state.cv.wait_for(lock, std::chrono::milliseconds(kPollMs));
        state.own_waiting--;
        lock.unlock();
        const bool gone = ClientLeft(fd);
        lock.lock();
        if (gone) {
            *why = "the client left";
            return false;
        }
    }
}

/* The connection is no more busy. */
void DropBusy(ServerState &state, int fd) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it != state.clients.end())
        DropBusyLocked(state, it->second);
}

/* A listing is built: its place is free, and what was held for it becomes its size,
 * counted in the total (true), when it is over the line bound and within the bound of
 * a connection. */
bool SettleListing(ServerState &state, size_t held, size_t size) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.building--;
    state.queued_total -= held;
    if (size <= wire::kMaxLine || size > state.limits.max_queued_bytes)
        return false;
    state.queued_total += size;
    return true;
}

/* Marks the connection's thread inside a daemon command, or out of it. */
void SetInDaemon(ServerState &state, int fd, bool inside) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it != state.clients.end())
        it->second.in_daemon = inside;
}

/* Everything the request allocated is freed before the reply is written, so that the
 * thread blocks in its next read right after the write and the client, woken by it,
 * finds the processor free. *counted says the reply's size is in the total already;
 * *acted that a daemon command ran (its reply can no more be refused as unrun). */
Answer AnswerLine(ServerState &state, int fd, pid_t pid, const std::string &line,
                  std::string *reply, const char **name, bool *counted, bool *acted) {
    wire::Request req;
    std::string error;
    const CommandSpec *spec = nullptr;
    *name = "a refused request";
    *counted = false;
    *acted = false;
    if (!req.Parse(line, &error)) {
        *reply = wire::MakeError(error);
    } else if ((spec = FindCommand(req.cmd)) == nullptr) {
        /* No command name is this long: what is echoed stays short (and valid UTF-8). */
        const size_t kEchoMax = 64;
        *reply = wire::MakeError("unknown command " + req.cmd.substr(0, kEchoMax) +
                                 (req.cmd.size() > kEchoMax ? "..." : ""));
    } else if (strcmp(spec->name, "subscribe") == 0) {
        return Answer::kSubscribe;
    } else if (strcmp(spec->name, "ping") == 0) {
        *name = spec->name;
        *reply = Serve(req, *spec, state.limits.max_queued_bytes, fd);
    } else {
        *name = spec->name;
        size_t held = 0;
        std::string why;
        if (!TakeBusy(state, fd, *spec, &held, &why)) {
            const int own = OwnKind(*spec);
            uint64_t skipped = 0;
            if (own < 0) {
                if (state.busy_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "%s of pid %d refused: %s (%llu more refused since "
                                          "the last line)",
                             *name, static_cast<int>(pid), why.c_str(),
                             static_cast<unsigned long long>(skipped));
                *reply = wire::MakeError("busy: try again");
                return Answer::kReply;
            }
            /* The administrator's command is never refused for room. */
            if (state.own_log.Take(&skipped))
                KESP_LOG(KESP_LOG_NOTICE,
                         ZVAM_LOG_TAG "%s of pid %d takes a place of its own: %s (%llu more "
                                      "since the last line)",
                         *name, static_cast<int>(pid), why.c_str(),
                         static_cast<unsigned long long>(skipped));
            if (!TakeOwnPlace(state, fd, own, &why)) {
                *reply = wire::MakeError(why);
                return Answer::kReply;
            }
        }
        const bool daemon = spec->kind == kDaemonCommand;
        if (daemon)
            SetInDaemon(state, fd, true);
        *reply = Serve(req, *spec, state.limits.max_queued_bytes, fd);
        if (daemon)
            SetInDaemon(state, fd, false);
        *acted = daemon;
        if (IsListing(*spec))
            *counted = SettleListing(state, held, reply->size());
    }
    return Answer::kReply;
}

/* Marks the connection idle (waiting for a request) or busy. */
void SetIdle(ServerState &state, int fd, bool idle) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it != state.clients.end())
        SetIdleLocked(state, it->second, idle);
}


/* Takes a watcher's place for the connection; false when all are taken. */
bool TakeWatcherPlace(ServerState &state, int fd, bool *share) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    *share = state.watchers < state.limits.max_watchers;
    if (it == state.clients.end() || !*share || !ShareLeft(state))
        return false;
    it->second.watching = true;
    state.watchers++;
    return true;
}

/* Shuts the connections still open (SHUT_RD: its thread's read ends; SHUT_RDWR: its
 * sends end too), but those whose thread is inside a daemon command when but_in_daemon:
 * its reply still reaches its client when the call returns. */
void ShutClients(ServerState &state, int how, bool but_in_daemon = false) {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto &client : state.clients)
        if (!(but_in_daemon && client.second.in_daemon))
            shutdown(client.first, how);
}

/* What the left connection threads do, for the stop's log lines: "N inside a daemon
 * command, N waiting for a request, N running a command or sending its reply, N sending
 * a reply its client does not take, N sending events, N closing their connection". */
std::string WhatClientsDo(ServerState &state, int32_t left) {
    size_t in_daemon = 0, reading = 0, answering = 0, stalled = 0, watching = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const auto &client : state.clients) {
            const ClientSlot &slot = client.second;
            if (slot.in_daemon)
                in_daemon++;
            else if (slot.watching)
                watching++;
            else if (slot.idle)
                reading++;
            else if (slot.stalled)
                stalled++;
            else
                answering++;
        }
    }
    const size_t open = in_daemon + reading + answering + stalled + watching;
    const size_t closing = left > 0 && static_cast<size_t>(left) > open
                               ? static_cast<size_t>(left) - open
                               : 0;
    std::string text;
    auto add = [&text](size_t n, const char *what) {
        if (n > 0)
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(in_daemon, "inside a daemon command");
    add(reading, "waiting for a request");
    add(answering, "running a command or sending its reply");
    add(stalled, "sending a reply its client does not take");
    add(watching, "sending events");
    add(closing, "closing their connection");
    return text.empty() ? "none with a connection" : text;
}

void ServeClient(std::shared_ptr<ServerState> state, int fd, pid_t pid) {
    const zvam_testing::ChannelLimits &limits = state->limits;
    wire::LineReader reader(fd);
    std::string line, reply;
    Pause(&zvam_testing::ServerPauses::before_first_read, fd);
    for (;;) {
        SetIdle(*state, fd, true);
        const int timeout_ms = limits.idle_timeout_ms;
        /* The end of the server, and a newer client that takes this place, shut the
         * socket down, which ends the read. */
        wire::LineReader::Status st = reader.ReadLine(&line, timeout_ms);
        SetIdle(*state, fd, false);
        if (st == wire::LineReader::kEof || st == wire::LineReader::kError)
            break;
        if (st == wire::LineReader::kTimeout) {
            uint64_t skipped = 0;
            if (state->idle_log.Take(&skipped))
                KESP_LOG(KESP_LOG_INFO,
                         ZVAM_LOG_TAG "client (pid %d) closed: no request for %d ms (%llu more "
                                      "since the last line)",
                         static_cast<int>(pid), limits.idle_timeout_ms,
                         static_cast<unsigned long long>(skipped));
            if (!Leaving(*state, fd))
                EndWithLine(fd, "closed: no whole request within " +
                                    std::to_string(limits.idle_timeout_ms) + " ms");
            break;
        }
        if (st == wire::LineReader::kTooLong) {
            uint64_t skipped = 0;
            if (state->cut_log.Take(&skipped))
                KESP_LOG(KESP_LOG_WARNING,
                         ZVAM_LOG_TAG "request line over %zu bytes refused (pid %d; %llu more "
                                      "cut since the last line)",
                         wire::kMaxLine, static_cast<int>(pid),
                         static_cast<unsigned long long>(skipped));
            /* the rest of the line cannot be told from the next request */
            EndWithLine(fd, "line too long");
            break;
        }
        if (StopRequested()) {
            EndWithLine(fd, "the daemon is stopping");
            break;
        }
        /* A client that has closed its end takes no reply: what it queued before it
         * left is not run (a listing each, for nobody). One that only shut its sending
         * side still reads. */
        struct pollfd gone = {fd, POLLRDHUP, 0};
        if (poll(&gone, 1, 0) > 0 && (gone.revents & (POLLHUP | POLLERR)))
            break;
        const char *name = nullptr;
        bool counted = false, acted = false;
        if (AnswerLine(*state, fd, pid, line, &reply, &name, &counted, &acted) ==
            Answer::kSubscribe) {
            bool share = false;
            if (!TakeWatcherPlace(*state, fd, &share)) {
                /* Within the watchers' bound, but the busy ones and the watchers
                 * together hold their share of the places. */
                uint64_t skipped = 0;
                if (state->refusal_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "watch of pid %d refused: %s (%llu more refused "
                                          "since the last line)",
                             static_cast<int>(pid),
                             share ? "busy connections and watchers hold their share"
                                   : (std::to_string(limits.max_watchers) + " watchers already")
                                         .c_str(),
                             static_cast<unsigned long long>(skipped));
                reply = wire::MakeError(share ? std::string("busy: try again")
                                              : "the daemon has " +
                                                    std::to_string(limits.max_watchers) +
                                                    " watchers already");
            } else {
                StreamEvents(*state, fd, pid);
                break;
            }
        }
        const size_t size = reply.size();
        bool large = size > wire::kMaxLine;
        uint64_t skipped = 0;
        /* A daemon command that ran may have acted (a scan that quarantined): its
         * client is told so, never to try again. */
        const std::string dropped =
            acted ? "; " + std::string(name) + " ran and its reply was dropped" : std::string();
        if (size > limits.max_queued_bytes) {
            reply = std::string();
            ReturnFreeMemory();
            if (state->cut_log.Take(&skipped))
                KESP_LOG(KESP_LOG_WARNING,
                         ZVAM_LOG_TAG "client (pid %d) cut: the reply to %s is %zu bytes, over "
                                      "the %zu a connection may hold%s (%llu more since the last "
                                      "line)",
                         static_cast<int>(pid), name, size, limits.max_queued_bytes,
                         dropped.c_str(), static_cast<unsigned long long>(skipped));
            EndWithLine(fd, "cut: the reply to " + std::string(name) + " is " +
                                std::to_string(size) + " bytes, over the " +
                                std::to_string(limits.max_queued_bytes) +
                                " a connection may hold" + dropped);
            break;
        }
        if (!counted)
            counted = TakeQueued(*state, size);
        if (!counted) {
            reply = std::string();
            ReturnFreeMemory();
            large = false;
            if (state->refusal_log.Take(&skipped))
                KESP_LOG(KESP_LOG_WARNING,
                         ZVAM_LOG_TAG "reply to %s of pid %d refused: the replies not yet "
                                      "taken are over %zu bytes%s (%llu more since the last line)",
                         name, static_cast<int>(pid), limits.max_queued_total, dropped.c_str(),
                         static_cast<unsigned long long>(skipped));
            reply = wire::MakeError("the daemon holds " + std::to_string(limits.max_queued_total) +
                                    " bytes of replies not yet taken" +
                                    (acted ? ": " + std::string(name) +
                                                 " ran and its reply was dropped"
                                           : std::string(": try again later")));
        }
        /* What the total counts for the reply: given back as its last byte goes. */
        size_t queued = counted && size > wire::kMaxLine ? size : 0;
        bool mid_line = false;
        SendEnd end = WriteReply(*state, fd, reply, &queued, &mid_line);
        Pause(&zvam_testing::ServerPauses::after_reply, fd);
        /* A reply that did not go whole still holds them. */
        DropBusy(*state, fd);
        ReleaseQueued(*state, queued);
        reply = std::string();
        if (large)
            ReturnFreeMemory();
        if (end == SendEnd::kSent)
            continue;
        if (end == SendEnd::kStalled || end == SendEnd::kLate) {
            std::string why = end == SendEnd::kStalled
                                  ? "it took no byte of the reply to " + std::string(name) +
                                        " for " + std::to_string(limits.send_timeout_ms) + " ms"
                                  : "it did not take the reply to " + std::string(name) +
                                        " within " + std::to_string(limits.reply_deadline_ms) +
                                        " ms";
            if (state->cut_log.Take(&skipped))
                KESP_LOG(KESP_LOG_WARNING,
                         ZVAM_LOG_TAG "client (pid %d) cut: %s (%llu more since the last line)",
                         static_cast<int>(pid), why.c_str(),
                         static_cast<unsigned long long>(skipped));
            SendWhy(fd, "cut: " + why, mid_line);
        } else if (end == SendEnd::kRoom) {
            if (state->gone_log.Take(&skipped))
                KESP_LOG(KESP_LOG_INFO,
                         ZVAM_LOG_TAG "client (pid %d) closed to make room: it did not take the "
                                      "reply to %s (%llu more left or closed since the last "
                                      "line)",
                         static_cast<int>(pid), name, static_cast<unsigned long long>(skipped));
        } else if (state->gone_log.Take(&skipped)) {
            KESP_LOG(KESP_LOG_INFO,
                     ZVAM_LOG_TAG "client (pid %d) left before the reply to %s (%llu more left "
                                  "or closed since the last line)",
                     static_cast<int>(pid), name, static_cast<unsigned long long>(skipped));
        }
        break;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->clients.find(fd);
    if (it != state->clients.end()) {
        if (it->second.leaving)
            state->leaving--;
        if (it->second.watching)
            state->watchers--;
        if (it->second.busy)
            state->busy--;
        if (it->second.own >= 0)
            state->own[it->second.own]--;
        state->clients.erase(it);
    }
    close(fd);
    state->cv.notify_all();
}

/* The gate of the connection threads of one run of the server (see the top of the
 * file): freed by the server when none is left behind, else by the last one out. */
struct ThreadGate {
    kesp_stop_gate gate;
};

void FreeThreadGate(void *holder) {
    ThreadGate *gate = static_cast<ThreadGate *>(holder);
    kesp_stop_gate_destroy(&gate->gate);
    delete gate;
}

struct ClientStart {
    std::shared_ptr<ServerState> state;
    int fd;
    pid_t pid;
    ThreadGate *gate; /* entered for this thread by the accept */
};

void *ClientThread(void *arg) {
    ClientStart *start = static_cast<ClientStart *>(arg);
    ThreadGate *gate = start->gate;
    ServeClient(start->state, start->fd, start->pid);
    delete start;
    /* The thread's last access to what the server shares with it. */
    kesp_stop_gate_leave(&gate->gate);
    return nullptr;
}

/* Keeps a refused connection open for its client to read the line (Linger). With why,
 * the line is not sent yet: the request is waited for a little, and a ping is answered
 * (it needs no place), anything else refused with why. */
void AddLingering(std::vector<Lingering> *lingering, int fd, const std::string &why = "") {
    if (why.empty())
        shutdown(fd, SHUT_WR);
    if (lingering->size() >= kMaxLingering) {
        Lingering &first = lingering->front();
        if (!first.why.empty())
            SendWhy(first.fd, first.why);
        close(first.fd);
        lingering->erase(lingering->begin());
    }
    lingering->push_back({fd, NowMs() + (why.empty() ? kLingerMs : kPingWaitMs), 0, why, ""});
}

/* Answers the request a refused connection sent (a ping) or says why it is refused,
 * then lingers. */
void AnswerRefused(Lingering *l) {
    std::string line = l->head.substr(0, l->head.find('\n'));
    wire::Request req;
    std::string error;
    bool ping = l->head.find('\n') != std::string::npos && req.Parse(line, &error) &&
                req.cmd == "ping";
    if (ping) {
        std::string reply = "{\"rc\":0,\"out\":{}}\n";
        ssize_t ignored = send(l->fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
    } else {
        SendWhy(l->fd, l->why);
    }
    shutdown(l->fd, SHUT_WR);
    l->why.clear();
    l->head.clear();
    l->until = NowMs() + kLingerMs;
}

/* Takes what a refused client has sent by now into l->head, without waiting, up to
 * kPingWaitBytes or a newline. */
void TakeSent(Lingering *l) {
    char buf[kPingWaitBytes];
    while (l->head.size() < kPingWaitBytes && l->head.find('\n') == std::string::npos) {
        ssize_t n = recv(l->fd, buf, kPingWaitBytes - l->head.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        l->head.append(buf, static_cast<size_t>(n));
        l->dropped += static_cast<size_t>(n);
    }
}

/* Reads and drops what the refused clients send; closes those done. */
void ServeLingering(std::vector<Lingering> *lingering, const std::vector<struct pollfd> &polled) {
    const int64_t now = NowMs();
    char buf[4096];
    for (size_t i = lingering->size(); i-- > 0;) {
        Lingering &l = (*lingering)[i];
        bool done = now >= l.until;
        if (done && !l.why.empty()) {
            /* The wait counts the client's time only: a request that came while the
             * loop was held elsewhere (a busy machine) is taken, and a ping answered. */
            TakeSent(&l);
            AnswerRefused(&l);
            done = false;
        }
        if (!done && i + 1 < polled.size() && polled[i + 1].fd == l.fd && polled[i + 1].revents) {
            ssize_t n = recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                l.dropped += static_cast<size_t>(n);
            if (n > 0 && !l.why.empty()) {
                l.head.append(buf, static_cast<size_t>(n));
                if (l.head.find('\n') != std::string::npos || l.head.size() >= kPingWaitBytes)
                    AnswerRefused(&l);
                continue;
            }
            if (n == 0 && !l.why.empty())
                AnswerRefused(&l); /* the client shut its side: it may still read */
            done = (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                    l.dropped >= kLingerBytes);
        }
        if (done) {
            close(l.fd);
            lingering->erase(lingering->begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

/* Whether a whole request waits unread in the connection's socket (a newline within
 * its first bytes): its client has done its part, and the daemon has not read it yet (a
 * busy machine). A longer one is not looked for. */
bool RequestWaiting(int fd) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
}

/* Takes a connection: served on a thread of its own, or refused (lingering). Returns
 * its descriptor, or -1 when there was none or it is closed already. */
int Accept(const std::shared_ptr<ServerState> &state, ThreadGate *gate, int listen_fd,
           std::vector<Lingering> *lingering) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "accept failed: %s", strerror(errno));
        return -1;
    }
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;
    uint64_t skipped = 0;
    if (!PeerCredentials(fd, &uid, &pid)) {
        int err = errno;
        if (state->stranger_log.Take(&skipped))
            KESP_LOG(KESP_LOG_WARNING,
                     ZVAM_LOG_TAG "client refused: its credentials cannot be read (%s) (%llu "
                                  "more refused since the last line)",
                     strerror(err), static_cast<unsigned long long>(skipped));
        close(fd);
        return -1;
    }
    if (!PeerAllowed(uid, geteuid())) {
        if (state->stranger_log.Take(&skipped))
            KESP_LOG(KESP_LOG_WARNING,
                     ZVAM_LOG_TAG "client refused: uid %u (pid %d) is neither 0 nor %u (%llu "
                                  "more refused since the last line)",
                     static_cast<unsigned>(uid), static_cast<int>(pid),
                     static_cast<unsigned>(geteuid()), static_cast<unsigned long long>(skipped));
        SendWhy(fd, "clients of uid " + std::to_string(uid) + " are not allowed");
        AddLingering(lingering, fd);
        return fd;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->clients.size() - state->leaving >= state->limits.max_clients) {
            /* Full: the connection that has waited on its client the longest makes room,
             * idle or holding output its client does not take. */
            auto oldest = state->clients.end();
            const int64_t now = NowMs();
            for (auto it = state->clients.begin(); it != state->clients.end(); ++it) {
                const ClientSlot &c = it->second;
                /* One just accepted is not waiting on its client yet: its request
                 * may be on its way. */
                const bool fresh = c.fresh && now - c.accepted < kFreshMs;
                /* Nor one whose request has come but is not read yet: the daemon's
                 * lateness does not count as its client's. */
                if (!c.leaving && ((c.idle && !c.watching && !fresh) || c.stalled) &&
                    (oldest == state->clients.end() ||
                     c.wait_order < oldest->second.wait_order) &&
                    !(c.idle && !c.stalled && RequestWaiting(it->first)))
                    oldest = it;
            }
            if (oldest == state->clients.end()) {
                if (state->refusal_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "client (pid %d) refused: %zu clients already, none "
                                          "idle or stalled (%llu more refused since the last "
                                          "line)",
                             static_cast<int>(pid), state->limits.max_clients,
                             static_cast<unsigned long long>(skipped));
                AddLingering(lingering, fd,
                             "the daemon serves " + std::to_string(state->limits.max_clients) +
                                 " clients already");
                return fd;
            }
            const ClientSlot &victim = oldest->second;
            if (state->refusal_log.Take(&skipped))
                KESP_LOG(KESP_LOG_NOTICE,
                         ZVAM_LOG_TAG "%zu clients already: the one %s longest (pid %d, %lld ms) "
                                      "closed for pid %d (%llu more since the last line)",
                         state->limits.max_clients,
                         victim.stalled ? "holding output it does not take" : "idle",
                         static_cast<int>(victim.pid),
                         static_cast<long long>(NowMs() - victim.wait_since),
                         static_cast<int>(pid), static_cast<unsigned long long>(skipped));
            /* An idle one is told why; a stalled one has no room for the line. One
             * whose answer's last byte is on its way is closed by its thread after
             * it (FinishAnswer). */
            if (!victim.stalled && !victim.answering)
                SendWhy(oldest->first, "closed to make room for another client");
            oldest->second.leaving = true;
            state->leaving++;
            if (!victim.answering)
                shutdown(oldest->first, SHUT_RDWR);
        }
        ClientSlot slot;
        slot.pid = pid;
        slot.accepted = NowMs();
        slot.wait_since = NowMs();
        slot.wait_order = ++state->next_order;
        state->clients[fd] = slot;
    }
    pthread_attr_t attr;
    pthread_t thread;
    ClientStart *start = new ClientStart{state, fd, pid, gate};
    /* Counted before it exists, so that the end of the server never misses it. */
    kesp_stop_gate_enter(&gate->gate);
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, ClientThread, start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no thread for a client: %s", strerror(rc));
        kesp_stop_gate_leave(&gate->gate);
        delete start;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->clients.erase(fd);
        close(fd);
        state->cv.notify_all();
        return -1;
    }
    return fd;
}

/* Removes a socket file left at path; anything else there, or a server still
 * listening on it, is refused. */
bool ClearSocketPath(const std::string &path, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    std::string ignored;
    int probe = wire::Connect(path, &ignored);
    if (probe >= 0) {
        close(probe);
        *error = "another server listens on " + path;
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        *error = "cannot remove the stale socket " + path + ": " + strerror(errno);
        return false;
    }
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "stale socket %s replaced", path.c_str());
    return true;
}

/* The listening socket in folder; -1 with *error set when it cannot be had. It is set
 * up under a name of its own and renamed into place once it listens, so that a client
 * that finds the socket can connect at once. */
int OpenListener(const std::string &folder, std::string *path_out, std::string *error) {
    if (!EnsurePrivateFolder(folder, error))
        return -1;
    std::string path = folder + "/" + wire::kSocketName;
    std::string fresh = path + ".new";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fresh.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + fresh;
        return -1;
    }
    memcpy(addr.sun_path, fresh.c_str(), fresh.size() + 1);
    if (!ClearSocketPath(path, error) || !ClearSocketPath(fresh, error))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot bind " + fresh + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    if (chmod(fresh.c_str(), 0600) != 0 || listen(fd, 128) != 0 ||
        rename(fresh.c_str(), path.c_str()) != 0) {
        *error = "cannot set up " + path + ": " + strerror(errno);
        close(fd);
        unlink(fresh.c_str());
        return -1;
    }
    *path_out = path;
    return fd;
}

/* The stop's mark (wire::kStoppingName) this process holds, or -1. */
int g_stopping_fd = -1;

/* Marks the folder's server as ended on the stop asked for, before its socket goes
 * (AddStopAsked; a worker that ends to be restarted is not marked): the mark is
 * made anew and locked for the rest of the process (its descriptor is never closed
 * but by ClearStopping), so that a client that finds no socket while the daemon stops
 * says so. Without it (no room, say) a client finds the daemon unreachable. */
void MarkStopping(const std::string &folder) {
    const std::string path = folder + "/" + wire::kStoppingName;
    /* Who stops: this worker, and the monitor that outlives it (wire::StopMarkText);
     * told before the mark appears, so that the socket goes right after it. */
    const std::string who = wire::StopMarkText();
    if (g_stopping_fd >= 0)
        close(g_stopping_fd);
    g_stopping_fd = -1;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "no stop mark %s: %s", path.c_str(),
                 strerror(errno));
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
        return;
    }
    ssize_t ignored = write(fd, who.data(), who.size());
    (void)ignored;
    g_stopping_fd = fd;
}

/* A server that starts is not stopping: an older mark goes (this process's or one left
 * by a process that ended). */
void ClearStopping(const std::string &folder) {
    g_stop_asked = 0;
    if (g_stopping_fd >= 0)
        close(g_stopping_fd);
    g_stopping_fd = -1;
    unlink((folder + "/" + wire::kStoppingName).c_str());
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

} // namespace zvam

namespace zvam_testing {

ChannelLimits DefaultChannelLimits() {
    return {zvam::kMaxClients,      zvam::kMaxWatchers,    zvam::kIdleTimeoutMs,
            zvam::kSendTimeoutMs,   zvam::kReplyDeadlineMs, zvam::kMaxQueuedBytes,
            zvam::kMaxQueuedTotal,  zvam::kMaxBuilds};
}

void SetChannelLimits(const ChannelLimits &limits) {
    std::lock_guard<std::mutex> lock(zvam::g_limits_mutex);
    zvam::g_limits = limits;
}

void SetServerPauses(const ServerPauses &pauses) {
    std::lock_guard<std::mutex> lock(zvam::g_pauses_mutex);
    zvam::g_pauses = pauses;
    zvam::g_pauses_set = pauses.after_accept || pauses.before_first_read ||
                         pauses.reply_part || pauses.after_reply || pauses.before_last_byte;
}

} // namespace zvam_testing

void zvam_reload() {
    {
        std::lock_guard<std::mutex> lock(zvam::g_reload_mutex);
        zvam::g_reload = true;
    }
    zvam::g_reload_cv.notify_all();
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "reload of the configurations requested");
}

namespace zvam {
namespace {

/* Replays the configurations when asked, until the server stops. A replay waits for
 * the configuration command that runs (the order lock), which must hold up no one
 * else: it runs here, never on the accept loop. */
void ReplayLoop() {
    while (!StopRequested()) {
        {
            std::unique_lock<std::mutex> lock(g_reload_mutex);
            g_reload_cv.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                 [] { return g_reload.load(); });
        }
        if (!StopRequested() && TakeReloadRequest())
            ReplayConfigurations();
    }
}

} // namespace
} // namespace zvam

void am_cmd_handler() {
    using namespace zvam;
    ThreadGate *gate = new ThreadGate;
    int gate_rc = kesp_stop_gate_init(&gate->gate);
    if (gate_rc != 0) {
        /* Without it no thread could be counted: none is started. */
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "command server not started: no gate for its "
                                            "threads: %s", strerror(gate_rc));
        delete gate;
        return;
    }
    auto state = std::make_shared<ServerState>(CurrentLimits());
    std::thread replay(ReplayLoop);
    std::vector<Lingering> lingering;
    std::vector<struct pollfd> polled;
    std::string folder = IpcFolder();
    std::string path, error;
    int listen_fd = -1;
    bool failure_logged = false;
    int retry_in_ms = 0;
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "command server starts in %s", folder.c_str());

    while (!StopRequested()) {
        if (listen_fd < 0) {
            if (retry_in_ms <= 0) {
                listen_fd = OpenListener(folder, &path, &error);
                if (listen_fd < 0) {
                    if (!failure_logged)
                        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no command socket: %s",
                                 error.c_str());
                    failure_logged = true;
                    retry_in_ms = kSetupRetryMs;
                } else {
                    ClearStopping(folder);
                    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "serving commands on %s",
                             path.c_str());
                    failure_logged = false;
                }
            }
        }
        if (listen_fd < 0) {
            SleepMs(kPollMs);
            retry_in_ms -= kPollMs;
            continue;
        }
        polled.clear();
        polled.push_back({listen_fd, POLLIN, 0});
        for (const Lingering &l : lingering)
            polled.push_back({l.fd, POLLIN, 0});
        int n = poll(polled.data(), polled.size(), kPollMs);
        if (n < 0 && errno != EINTR) {
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "poll failed: %s", strerror(errno));
            SleepMs(kPollMs);
        }
        ServeLingering(&lingering, polled);
        if (n > 0 && (polled[0].revents & POLLIN)) {
            const int taken = Accept(state, gate, listen_fd, &lingering);
            if (taken >= 0)
                Pause(&zvam_testing::ServerPauses::after_accept, taken);
        }
    }

    for (const Lingering &l : lingering)
        close(l.fd);
    if (listen_fd >= 0) {
        /* Marked before the socket goes, so that no client finds neither. */
        if (g_stop_asked > 0)
            MarkStopping(folder);
        close(listen_fd);
        unlink(path.c_str());
    }
    /* Wake the connection threads in their reads and wait for them, within the share
     * of the stop budget. Only the reading side is shut: a command still running
     * (am_stop_process, which set the flag, among them) can still send its reply. */
    ShutClients(*state, SHUT_RD);
    replay.join();
    int32_t left = kesp_stop_gate_wait(&gate->gate, KESP_STOP_SHARE_CHANNEL_MS);
    if (left > 0) {
        /* Each of them is inside a daemon command (a configuration refused as the stop
         * began on its way back, or a scan engine call that does not return), or
         * sending a reply or events, or closing. The others' clients are cut now (both
         * sides shut: one that takes nothing no more holds its thread), and all get a
         * share of their own to end: a busy processor kept most of them, and leaving
         * them behind would end the process without its exit handlers. */
        KESP_LOG(KESP_LOG_NOTICE,
                 ZVAM_LOG_TAG "command server waits once more for %d command threads (%s), the "
                              "clients of those outside the daemon's commands cut",
                 static_cast<int>(left), WhatClientsDo(*state, left).c_str());
        ShutClients(*state, SHUT_RDWR, true);
        left = kesp_stop_gate_wait(&gate->gate, KESP_STOP_SHARE_CHANNEL_OUT_MS);
    }
    const std::string doing = left > 0 ? WhatClientsDo(*state, left) : std::string();
    state.reset();
    /* A thread left behind may still be inside a command function of the daemon, or on
     * its way back through it: that code stays loaded. */
    if (kesp_stop_gate_release(&gate->gate, FreeThreadGate, gate,
                               reinterpret_cast<const void *>(&am_set_global_config)) == 0)
        FreeThreadGate(gate);
    if (left > 0) {
        /* Those inside a daemon command name it: a call that has not returned (a scan
         * engine's); the others are on their way out (a reply being sent). */
        const std::string calls = CommandsRunning();
        KESP_LOG(KESP_LOG_CRIT,
                 ZVAM_LOG_TAG "command server ends with %d command threads still running "
                              "(inside daemon commands that have not returned: %s; %s): they "
                              "are left behind, and the process ends without its exit handlers",
                 static_cast<int>(left), calls.empty() ? "none" : calls.c_str(), doing.c_str());
    } else {
        KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "command server ends");
    }
}
