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
 * that subscribed only receives event lines from then on. Only the commands that call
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

#include <atomic>
#include <chrono>
#include <set>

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
 * the pause between two tries to set the socket up, and the most clients at once. */
constexpr int kPollMs = 20;
constexpr int kStopWaitMs = 120;
constexpr int kSetupRetryMs = 1000;
constexpr size_t kMaxClients = 256;

std::atomic<bool> g_reload{false};
std::atomic<uint64_t> g_cmd_seq{0};

/* What the loop and its connection threads share. */
struct ServerState {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<int> clients; /* descriptors of the connections being served */
};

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

/* Streams event lines to a subscribed client until it leaves or the server stops. */
void StreamEvents(int fd) {
    std::shared_ptr<Subscription> sub = Journal::Get().Subscribe();
    if (!wire::WriteAll(fd, wire::MakeReply(0, nullptr))) {
        Journal::Get().Unsubscribe(sub);
        return;
    }
    uint64_t lost_reported = 0;
    for (;;) {
        std::deque<std::string> lines;
        uint64_t lost = 0;
        {
            std::unique_lock<std::mutex> lock(sub->mutex);
            sub->cv.wait_for(lock, std::chrono::milliseconds(kPollMs * 5),
                             [&] { return !sub->lines.empty(); });
            lines.swap(sub->lines);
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
            ok = wire::WriteAll(fd, lines[i]);
        if (!ok)
            break;
        /* A client that closed its end is gone even while no event comes. */
        struct pollfd p = {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            break;
    }
    Journal::Get().Unsubscribe(sub);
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

void ServeClient(std::shared_ptr<ServerState> state, int fd) {
    wire::LineReader reader(fd);
    std::string line, reply;
    for (;;) {
        /* Blocking: the end of the server shuts the socket down, which ends the read. */
        wire::LineReader::Status st = reader.ReadLine(&line);
        if (st == wire::LineReader::kEof || st == wire::LineReader::kError)
            break;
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
            StreamEvents(fd);
            break;
        }
        if (!wire::WriteAll(fd, reply)) {
            KESP_LOG(KESP_LOG_INFO, ZVAM_LOG_TAG "client left before the reply to %s", name);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->clients.erase(fd);
    close(fd);
    state->cv.notify_all();
}

struct ClientStart {
    std::shared_ptr<ServerState> state;
    int fd;
};

void *ClientThread(void *arg) {
    ClientStart *start = static_cast<ClientStart *>(arg);
    ServeClient(start->state, start->fd);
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
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->clients.size() >= kMaxClients) {
            KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "client refused: %zu clients already",
                     kMaxClients);
            close(fd);
            return;
        }
        state->clients.insert(fd);
    }
    pthread_attr_t attr;
    pthread_t thread;
    ClientStart *start = new ClientStart{state, fd};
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

void zvam_reload() {
    zvam::g_reload = true;
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "reload of the configurations requested");
}

void am_cmd_handler() {
    using namespace zvam;
    auto state = std::make_shared<ServerState>();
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
    for (int fd : state->clients)
        shutdown(fd, SHUT_RD);
    state->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                       [&] { return state->clients.empty(); });
    size_t left = state->clients.size();
    lock.unlock();
    KESP_LOG(KESP_LOG_NOTICE, ZVAM_LOG_TAG "command server ends%s", left ? " (commands still running)" : "");
}
