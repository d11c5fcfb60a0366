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
 * Bounds, so that silent or stalled clients cannot lock commands out (ChannelLimits,
 * defaults below): a connection that sends no whole request within the idle time is
 * closed; every socket has a send time-out, so a client that takes nothing (a reply
 * or its events) is cut; at most max_clients connections are served, of which at
 * most max_watchers are subscribed. A client that arrives when all places are taken
 * takes the place of the connection idle the longest; when none is idle it is
 * refused with an error line. Refusals, cuts and idle ends are logged, at most one
 * line per kLogEveryMs of each kind with the count of those not logged. A reply over
 * the line bound is sent in parts (zvam_wire.h). Only the commands that call
 * into the daemon are entered in the map, which the daemon's watchdog reads: the
 * built-in ones (ping, journal, quarantine_list, and a subscription, which lasts as
 * long as its client) never run daemon code.
 *
 * The connection threads share the server state through a shared pointer, so a thread
 * whose command is still running in the daemon when the loop returns (after a bounded
 * wait of kStopWaitMs) finds its state intact when it finishes. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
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

#include <atomic>
#include <chrono>
#include <map>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_time.h"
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

/* Poll period of the server loop, the bounded wait for connection threads at the end,
 * the pause between two tries to set the socket up. */
constexpr int kPollMs = 20;
constexpr int kStopWaitMs = 120;
constexpr int kSetupRetryMs = 1000;
/* Default bounds of the channel (see the top of the file). */
constexpr size_t kMaxClients = 256;
constexpr size_t kMaxWatchers = 224;
constexpr int kIdleTimeoutMs = 60 * 1000;
constexpr int kSendTimeoutMs = 10 * 1000;
/* Most one log line of a kind (refusal, cut, idle end) per this period. */
constexpr int64_t kLogEveryMs = 1000;

std::atomic<bool> g_reload{false};
std::atomic<uint64_t> g_cmd_seq{0};

std::mutex g_limits_mutex;
zvam_testing::ChannelLimits g_limits = {kMaxClients, kMaxWatchers, kIdleTimeoutMs,
                                        kSendTimeoutMs};

zvam_testing::ChannelLimits CurrentLimits() {
    std::lock_guard<std::mutex> lock(g_limits_mutex);
    return g_limits;
}

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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

/* One connection being served. */
struct ClientSlot {
    pid_t pid = -1;
    bool idle = true;         /* waiting for a request */
    int64_t idle_since = 0;   /* NowMs() when it began to wait */
    uint64_t idle_order = 0;  /* orders the waits: the smallest began first */
    bool watching = false;    /* subscribed */
    bool leaving = false;     /* shut down to make room; its thread ends it */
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
    LogLimiter refusal_log, cut_log, idle_log;
};

/* Tells a client that it is refused, without waiting on it; the socket is closed
 * after by the caller. */
void SendRefusal(int fd, const std::string &why) {
    std::string line = wire::MakeError(why);
    ssize_t ignored = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

} // namespace

bool StopRequested() { return __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_ACQUIRE) != 0; }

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

/* Runs one request; returns the reply line. */
std::string Serve(const wire::Request &req, const CommandSpec &spec) {
    CommandContext ctx;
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
        rc = spec.handler(ctx, &ran);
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

/* Streams event lines to a subscribed client until it leaves, stalls past the send
 * time-out or the server stops. */
void StreamEvents(ServerState &state, int fd, pid_t pid) {
    const int send_timeout_ms = state.limits.send_timeout_ms;
    std::shared_ptr<Subscription> sub = Journal::Get().Subscribe();
    /* From this line on every event reaches the client (scripts wait for it before they
     * start what they watch). */
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "watcher (pid %d) subscribed", static_cast<int>(pid));
    if (!wire::WriteAll(fd, wire::MakeReply(0, nullptr))) {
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
        bool ok = true;
        if (lost != lost_reported) {
            std::string note = "{\"lost\":" + std::to_string(lost - lost_reported) + "}\n";
            ok = wire::WriteAll(fd, note);
            lost_reported = lost;
        }
        for (size_t i = 0; ok && i < lines.size(); i++)
            ok = wire::WriteAll(fd, *lines[i]);
        if (!ok) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                uint64_t skipped = 0;
                if (state.cut_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "watcher (pid %d) cut: it took no event for %d ms "
                                          "(%llu more cut or closed since the last line)",
                             static_cast<int>(pid), send_timeout_ms,
                             static_cast<unsigned long long>(skipped));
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

/* Writes a reply, in parts when it is over the line bound. */
bool WriteReply(int fd, const std::string &reply) {
    std::vector<std::string> lines = wire::ReplyLines(reply);
    if (lines.empty())
        return wire::WriteAll(fd, wire::MakeError("out of memory"));
    for (const std::string &line : lines)
        if (!wire::WriteAll(fd, line))
            return false;
    return true;
}

/* What one request line asks for: the reply to send, or a subscription. */
enum class Answer { kReply, kSubscribe };

/* Everything the request allocated is freed before the reply is written, so that the
 * thread blocks in its next read right after the write and the client, woken by it,
 * finds the processor free. */
Answer AnswerLine(const std::string &line, std::string *reply, const char **name) {
    wire::Request req;
    std::string error;
    const CommandSpec *spec = nullptr;
    *name = "a refused request";
    if (!req.Parse(line, &error)) {
        *reply = wire::MakeError(error);
    } else if ((spec = FindCommand(req.cmd)) == nullptr) {
        *reply = wire::MakeError("unknown command " + req.cmd);
    } else if (strcmp(spec->name, "subscribe") == 0) {
        return Answer::kSubscribe;
    } else {
        *name = spec->name;
        *reply = Serve(req, *spec);
    }
    return Answer::kReply;
}

/* Marks the connection idle (waiting for a request) or busy. */
void SetIdle(ServerState &state, int fd, bool idle) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it == state.clients.end())
        return;
    /* A wait begins when a busy connection turns idle; the first one at the accept. */
    if (idle && !it->second.idle) {
        it->second.idle_since = NowMs();
        it->second.idle_order = ++state.next_order;
    }
    it->second.idle = idle;
}

/* Takes a watcher's place for the connection; false when all are taken. */
bool TakeWatcherPlace(ServerState &state, int fd) {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.clients.find(fd);
    if (it == state.clients.end() || state.watchers >= state.limits.max_watchers)
        return false;
    it->second.watching = true;
    state.watchers++;
    return true;
}

void ServeClient(std::shared_ptr<ServerState> state, int fd, pid_t pid) {
    wire::LineReader reader(fd);
    std::string line, reply;
    for (;;) {
        SetIdle(*state, fd, true);
        /* The end of the server, and a newer client that takes this place, shut the
         * socket down, which ends the read. */
        wire::LineReader::Status st = reader.ReadLine(&line, state->limits.idle_timeout_ms);
        SetIdle(*state, fd, false);
        if (st == wire::LineReader::kEof || st == wire::LineReader::kError)
            break;
        if (st == wire::LineReader::kTimeout) {
            uint64_t skipped = 0;
            if (state->idle_log.Take(&skipped))
                KESP_LOG(KESP_LOG_INFO,
                         ZVAM_LOG_TAG "client (pid %d) closed: no request for %d ms (%llu more "
                                      "since the last line)",
                         static_cast<int>(pid), state->limits.idle_timeout_ms,
                         static_cast<unsigned long long>(skipped));
            break;
        }
        if (st == wire::LineReader::kTooLong) {
            KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "request line over %zu bytes refused",
                     wire::kMaxLine);
            wire::WriteAll(fd, wire::MakeError("line too long"));
            break; /* the rest of the line cannot be told from the next request */
        }
        if (StopRequested()) {
            wire::WriteAll(fd, wire::MakeError("the daemon is stopping"));
            break;
        }
        const char *name = nullptr;
        if (AnswerLine(line, &reply, &name) == Answer::kSubscribe) {
            if (!TakeWatcherPlace(*state, fd)) {
                KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "watch of pid %d refused: %zu watchers "
                                                        "already",
                         static_cast<int>(pid), state->limits.max_watchers);
                reply = wire::MakeError("the daemon has " +
                                        std::to_string(state->limits.max_watchers) +
                                        " watchers already");
            } else {
                StreamEvents(*state, fd, pid);
                break;
            }
        }
        bool large = reply.size() > wire::kMaxLine;
        bool sent = WriteReply(fd, reply);
        int send_errno = errno;
        reply.clear();
        reply.shrink_to_fit();
        if (large)
            ReturnFreeMemory();
        if (!sent) {
            if (send_errno == EAGAIN || send_errno == EWOULDBLOCK) {
                uint64_t skipped = 0;
                if (state->cut_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "client (pid %d) cut: it took no byte of the reply "
                                          "to %s for %d ms (%llu more since the last line)",
                             static_cast<int>(pid), name, state->limits.send_timeout_ms,
                             static_cast<unsigned long long>(skipped));
            } else {
                KESP_LOG(KESP_LOG_INFO, ZVAM_LOG_TAG "client left before the reply to %s", name);
            }
            break;
        }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->clients.find(fd);
    if (it != state->clients.end()) {
        if (it->second.leaving)
            state->leaving--;
        if (it->second.watching)
            state->watchers--;
        state->clients.erase(it);
    }
    close(fd);
    state->cv.notify_all();
}

struct ClientStart {
    std::shared_ptr<ServerState> state;
    int fd;
    pid_t pid;
};

void *ClientThread(void *arg) {
    ClientStart *start = static_cast<ClientStart *>(arg);
    ServeClient(start->state, start->fd, start->pid);
    delete start;
    return nullptr;
}

void Accept(const std::shared_ptr<ServerState> &state, int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "accept failed: %s", strerror(errno));
        return;
    }
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = -1;
    if (!PeerCredentials(fd, &uid, &pid)) {
        KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "client refused: its credentials cannot be read (%s)",
                 strerror(errno));
        close(fd);
        return;
    }
    if (!PeerAllowed(uid, geteuid())) {
        KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "client refused: uid %u (pid %d) is neither 0 nor %u",
                 static_cast<unsigned>(uid), static_cast<int>(pid),
                 static_cast<unsigned>(geteuid()));
        SendRefusal(fd, "clients of uid " + std::to_string(uid) + " are not allowed");
        close(fd);
        return;
    }
    /* A client that takes nothing for the send time-out is cut by its thread. */
    int send_ms = state->limits.send_timeout_ms;
    struct timeval tv = {send_ms / 1000, (send_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "client (pid %d) refused: no send time-out: %s",
                 static_cast<int>(pid), strerror(errno));
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->clients.size() - state->leaving >= state->limits.max_clients) {
            /* Full: the connection idle the longest makes room. */
            auto oldest = state->clients.end();
            for (auto it = state->clients.begin(); it != state->clients.end(); ++it) {
                const ClientSlot &c = it->second;
                if (c.idle && !c.leaving && !c.watching &&
                    (oldest == state->clients.end() || c.idle_order < oldest->second.idle_order))
                    oldest = it;
            }
            uint64_t skipped = 0;
            if (oldest == state->clients.end()) {
                if (state->refusal_log.Take(&skipped))
                    KESP_LOG(KESP_LOG_WARNING,
                             ZVAM_LOG_TAG "client (pid %d) refused: %zu clients already, none "
                                          "idle (%llu more refused since the last line)",
                             static_cast<int>(pid), state->limits.max_clients,
                             static_cast<unsigned long long>(skipped));
                SendRefusal(fd, "the daemon serves " + std::to_string(state->limits.max_clients) +
                                    " clients already");
                close(fd);
                return;
            }
            if (state->refusal_log.Take(&skipped))
                KESP_LOG(KESP_LOG_NOTICE,
                         ZVAM_LOG_TAG "%zu clients already: the one idle longest (pid %d, %lld ms) "
                                      "closed for pid %d (%llu more since the last line)",
                         state->limits.max_clients, static_cast<int>(oldest->second.pid),
                         static_cast<long long>(NowMs() - oldest->second.idle_since),
                         static_cast<int>(pid), static_cast<unsigned long long>(skipped));
            oldest->second.leaving = true;
            state->leaving++;
            shutdown(oldest->first, SHUT_RDWR);
        }
        ClientSlot slot;
        slot.pid = pid;
        slot.idle_since = NowMs();
        slot.idle_order = ++state->next_order;
        state->clients[fd] = slot;
    }
    pthread_attr_t attr;
    pthread_t thread;
    ClientStart *start = new ClientStart{state, fd, pid};
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&thread, &attr, ClientThread, start);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no thread for a client: %s", strerror(rc));
        delete start;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->clients.erase(fd);
        close(fd);
        state->cv.notify_all();
    }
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

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

} // namespace zvam

namespace zvam_testing {

ChannelLimits DefaultChannelLimits() {
    return {zvam::kMaxClients, zvam::kMaxWatchers, zvam::kIdleTimeoutMs, zvam::kSendTimeoutMs};
}

void SetChannelLimits(const ChannelLimits &limits) {
    std::lock_guard<std::mutex> lock(zvam::g_limits_mutex);
    zvam::g_limits = limits;
}

} // namespace zvam_testing

void zvam_reload() {
    zvam::g_reload = true;
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "reload of the configurations requested");
}

void am_cmd_handler() {
    using namespace zvam;
    auto state = std::make_shared<ServerState>(CurrentLimits());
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
                    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "serving commands on %s",
                             path.c_str());
                    failure_logged = false;
                }
            }
        }
        /* A reload is replayed here, never in the caller of zvam_reload. */
        if (TakeReloadRequest())
            ReplayConfigurations();
        if (listen_fd < 0) {
            SleepMs(kPollMs);
            retry_in_ms -= kPollMs;
            continue;
        }
        struct pollfd p = {listen_fd, POLLIN, 0};
        int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) {
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "poll failed: %s", strerror(errno));
            SleepMs(kPollMs);
        }
        if (n > 0)
            Accept(state, listen_fd);
    }

    if (listen_fd >= 0) {
        close(listen_fd);
        unlink(path.c_str());
    }
    /* Wake the connection threads in their reads and wait a little for them. Only the
     * reading side is shut: a command still running (am_stop_process, which set the
     * flag, among them) can still send its reply. */
    std::unique_lock<std::mutex> lock(state->mutex);
    for (const auto &client : state->clients)
        shutdown(client.first, SHUT_RD);
    state->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                       [&] { return state->clients.empty(); });
    size_t left = state->clients.size();
    lock.unlock();
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "command server ends%s", left ? " (commands still running)" : "");
}
