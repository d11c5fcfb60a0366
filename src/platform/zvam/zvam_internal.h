/* Parts of libzvam: private files in the "ipc" folder, the event journal with its
 * subscribers, the configuration store, the command table and the command-thread map. */
#ifndef ZVAM_INTERNAL_H
#define ZVAM_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zva_core/am_records.h"
#include "zvam/zvam.h"

struct cJSON;

#define ZVAM_LOG_TAG "[ZVAM] "

namespace zvam {

/* ---- private files ---------------------------------------------------------------- */

/* The folder of the socket, journal and store: set by the tests, else "ipc" in the
 * working folder at the time of the first call. */
std::string IpcFolder();
void SetIpcFolderOverride(const std::string &folder);

/* Makes sure path is a folder of ours with mode 0700 (made when missing). A link, a
 * file or a folder of another owner in its place is refused with *error set. */
bool EnsurePrivateFolder(const std::string &path, std::string *error);
/* Opens a file of ours with mode 0600 without following a link; flags as open(2).
 * -1 with *error set when the path is not a regular file of ours. */
int OpenPrivateFile(const std::string &path, int flags, std::string *error);
/* Writes text as the whole file through a temporary file and a rename. */
bool WritePrivateFile(const std::string &path, const std::string &text, std::string *error);
/* Reads a whole private file; false when it is missing (*error empty) or refused. */
bool ReadPrivateFile(const std::string &path, size_t max, std::string *text, std::string *error);

/* ---- the event journal -------------------------------------------------------------- */

/* One event line, shared by every subscriber that has still to send it. */
typedef std::shared_ptr<const std::string> SharedLine;

/* What a subscribed client has not yet been sent: at most kSubscriberBacklog lines
 * and kSubscriberBacklogBytes bytes (counted as if the lines were its own); the
 * oldest are dropped first and counted in lost. */
struct Subscription {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<SharedLine> lines;
    size_t bytes = 0;
    uint64_t lost = 0;
    bool held_much = false; /* the backlog went over a quarter of its bound */
};

/* Largest journal file before it is rotated, and lines and bytes a subscriber may
 * fall behind. */
constexpr uint64_t kJournalMaxBytes = 4u << 20;
constexpr size_t kSubscriberBacklog = 1024;
constexpr size_t kSubscriberBacklogBytes = 4u << 20;

class Journal {
public:
    static Journal &Get();
    /* Adds seq, time_ms, kind and vm to fields (taken) and appends the line to the
     * journal file and to every subscription. False when the file could not be written
     * (the subscribers still get the line). */
    bool Publish(const char *kind, const char *vm, cJSON *fields);
    std::shared_ptr<Subscription> Subscribe();
    void Unsubscribe(const std::shared_ptr<Subscription> &sub);
    size_t Subscribers();
    /* The lines of the rotated file, then of the current one. */
    bool ReadLines(std::vector<std::string> *lines, std::string *error);
    /* Forgets the open file and the sequence (tests, folder changes). */
    void Reset();

private:
    bool OpenLocked(std::string *error);
    bool AppendLocked(const std::string &line, std::string *error);

    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    uint64_t m_size = 0;
    uint64_t m_seq = 0;
    bool m_seq_known = false;
    bool m_failure_logged = false;
    std::vector<std::shared_ptr<Subscription>> m_subs;
};

/* ---- the configuration store ------------------------------------------------------------ */

struct StoredVm {
    std::string vm;
    int conf_from_agent = 1;
    std::shared_ptr<ZvaPluginAm::CAmVmConfig> config;
};

struct StoreSnapshot {
    bool has_global = false;
    int global_conf_from_agent = 1;
    std::shared_ptr<ZvaPluginAm::CZaVoziriZazuva> global;
    std::vector<StoredVm> vms;
};

/* What the store held for one slot before a change, so that a configuration the daemon
 * refused can be taken back. */
struct StoredGlobal {
    bool has = false;
    int conf_from_agent = 1;
    std::shared_ptr<ZvaPluginAm::CZaVoziriZazuva> config;
};
struct StoredVmSlot {
    bool has = false;
    StoredVm entry;
};

/* The last configurations taken by the daemon, in memory (with their passwords) and in
 * the store file (without them). A command stores its configuration before the daemon
 * applies it (a worker that ends meanwhile, as on a thread-pool mode change, leaves it
 * to its successor) and puts the former one back when the daemon refuses it. A change
 * that cannot be written to the store file is not made (the memory keeps what the file
 * holds): the command is refused with the reason, so that no later worker brings back
 * an older configuration than the one the agent was told was taken. */
class ConfigStore {
public:
    static ConfigStore &Get();
    /* Each puts what the slot held before into *previous; false with *error set when the
     * store file cannot be written (nothing changed then). */
    bool SetGlobal(const ZvaPluginAm::CZaVoziriZazuva &config, int conf_from_agent,
                   StoredGlobal *previous, std::string *error);
    bool SetVm(const std::string &vm, const ZvaPluginAm::CAmVmConfig &config, int conf_from_agent,
               StoredVmSlot *previous, std::string *error);
    /* Put back what a refused configuration replaced (logged when the file cannot say so). */
    void RestoreGlobal(const StoredGlobal &previous);
    void RestoreVm(const std::string &vm, const StoredVmSlot &previous);
    /* A copy of the stored configuration of vm; has is false when there is none. */
    StoredVmSlot GetVm(const std::string &vm);
    /* The stored global configuration (shared, never changed); has is false when none. */
    StoredGlobal GetGlobal();
    /* Forgets vm's configuration; false with *error set when the store file cannot be
     * written (nothing changed then); previous as for SetVm. */
    bool DropVm(const std::string &vm, StoredVmSlot *previous, std::string *error);
    /* Copies for a replay; loads the store file first when nothing is held yet. */
    StoreSnapshot Snapshot();
    void Reset();
    /* The store file's text and the reading of one (tests and fuzzing reach them). */
    static std::string Serialise(const StoreSnapshot &snapshot);
    static bool Parse(const std::string &text, StoreSnapshot *snapshot, std::string *error);

private:
    /* Writes m_data to the store file; false with *error set when it cannot. */
    bool SaveLocked(std::string *error);
    /* SaveLocked, and m_data back to before when it fails. */
    bool CommitLocked(const StoreSnapshot &before, std::string *error);
    void LoadLocked();
    void PutVmLocked(const std::string &vm, const StoredVmSlot &slot);

    std::mutex m_mutex;
    bool m_loaded = false;
    StoreSnapshot m_data;
};

/* ---- commands ----------------------------------------------------------------------- */

/* One command of the table. */
struct CommandContext {
    ZvAm_VmId vm;
    bool has_vm = false;
    const cJSON *args = nullptr;
    cJSON *out = nullptr;  /* object the handler fills */
    std::string error;     /* set by a handler that refuses its arguments */
    /* Bytes the reply may take (a listing stops, or hands over less, beyond them). */
    size_t reply_room = static_cast<size_t>(-1);
    /* Whether the client has left (a listing being built stops); null: never. */
    bool (*client_gone)(int fd) = nullptr;
    int client_fd = -1;
    bool ClientGone() const { return client_gone && client_gone(client_fd); }
};
typedef int (*CommandHandler)(CommandContext &ctx, bool *ran);

enum CommandKind { kDaemonCommand, kBuiltin };
struct CommandSpec {
    const char *name;
    int32_t code;
    bool needs_vm;
    CommandKind kind;
    CommandHandler handler;
};

const CommandSpec *FindCommand(const std::string &name);
const std::vector<CommandSpec> &CommandTable();
/* Runs a daemon command's handler: a failure the daemon said why while it ran
 * (zvam_command_refused: its command gate while it stops, among others) is answered
 * with those words, whichever the command; a handler that set its own error keeps it. */
int RunDaemonCommand(const CommandSpec &spec, CommandContext &ctx, bool *ran);

/* Enters the calling thread in activeCmdThreadMap for its life. */
class CmdThreadEntry {
public:
    CmdThreadEntry(int32_t code, const char *name);
    ~CmdThreadEntry();
    CmdThreadEntry(const CmdThreadEntry &) = delete;
    CmdThreadEntry &operator=(const CmdThreadEntry &) = delete;

private:
    uint64_t m_key;
};

uint32_t CurrentThreadId();
/* The daemon commands running now, each with its thread and how long it has run
 * ("name (thread T, for N ms)", joined with ", "); empty when none. */
std::string CommandsRunning();

/* ---- order of the configurations ------------------------------------------------------ */

/* Configurations are applied in the order they were accepted: a command that stores and
 * applies a configuration holds this lock from its store to the daemon's answer, and a
 * replay holds it from reading the store until it has sent everything again, so a
 * replay never sends an older configuration over a newer one. */
class ConfigOrderLock {
public:
    ConfigOrderLock() = default;
    ~ConfigOrderLock() { Release(); }
    ConfigOrderLock(ConfigOrderLock &&other) noexcept : m_held(other.m_held) { other.m_held = false; }
    ConfigOrderLock &operator=(ConfigOrderLock &&other) noexcept;
    ConfigOrderLock(const ConfigOrderLock &) = delete;
    ConfigOrderLock &operator=(const ConfigOrderLock &) = delete;
    /* Lets the next one in (at once, or at the end of this object's life). */
    void Release();

private:
    friend ConfigOrderLock LockConfigOrder();
    friend bool LockConfigOrderUnlessStopping(ConfigOrderLock *lock);
    friend bool LockConfigOrderForReplay(ConfigOrderLock *lock);
    bool m_held = false;
};
/* Waits as long as it takes (tests: a command that is applying). */
ConfigOrderLock LockConfigOrder();
/* A configuration command's wait: it gives up (false, nothing held) once the daemon's
 * stop has begun (DaemonStopping), also while it waits. The holder may be a command
 * inside a call that does not return, or the stop itself may be waiting for the command
 * threads: a command queued then is refused and writes nothing, and its thread ends. */
bool LockConfigOrderUnlessStopping(ConfigOrderLock *lock);
/* The same for the replay, which gives up (false) once the server is asked to stop. */
bool LockConfigOrderForReplay(ConfigOrderLock *lock);
/* Replays waiting for the lock, and configuration commands waiting for it (tests). */
int ConfigOrderWaiters();
int ConfigCommandsQueued();

/* Whether the daemon, since the last ExpectConfigInForce on this thread, said through
 * zvam_config_in_force that it runs the configuration it is answering with a failure. */
void ExpectConfigInForce();
bool ConfigSaidInForce();
/* The words the daemon said through zvam_command_refused on this thread since the
 * last ExpectCommandRefusal (empty when none); taking them clears them. */
void ExpectCommandRefusal();
std::string TakeCommandRefusal();

/* Replays the stored configurations through the command functions. */
void ReplayConfigurations();

/* ---- the thread-pool mode file ------------------------------------------------------- */

/* The file a new worker reads its thread-pool mode from at start: "zozedeze.xml" in the
 * working folder, the folder that holds the "ipc" folder. */
std::string ThreadPoolModeFile();
/* What the mode file held before a change: had is false when there was none; known is
 * false when it could not be read (it is then not put back). */
struct ModeFileState {
    bool known = false;
    bool had = false;
    std::string text;
};
/* Makes the mode file name the mode the configuration asks for, when it asks for 1 or 2
 * and the file names another (any other value leaves the file alone). */
bool RecordThreadPoolMode(const ZvaPluginAm::CZaVoziriZazuva &config, ModeFileState *before,
                          std::string *error);
void RestoreThreadPoolMode(const ModeFileState &before);

/* ---- the manual scan of a path ------------------------------------------------------- */

/* Name of the AM configuration and of the folder list that the manual scan of a path
 * puts into a VM configuration. */
constexpr const char *kPathScanName = "zvamctl manual scan";
/* Merges the manual scan of path into config: a copy of the AM configuration that the
 * manual-scan assignment names (its exclusions, actions, file selection and limits as
 * they are; without one the defaults: all files, quarantine; the daemon takes no second
 * action after a quarantine, so the delete set as second action is not used) that
 * scans path alone, with its folder list, added under ids of their own or put in place
 * of those of an earlier scan of a path, and the manual-scan assignment, which then
 * names it. Real-time and scheduled assignments, and everything else, are kept. */
void MergePathScan(ZvaPluginAm::CAmVmConfig *config, const std::string &path);
/* The names of the features a global configuration turns on (state 1), in its order. */
std::vector<std::string> ActiveFeatures(const ZvaPluginAm::CZaVoziriZazuva &config);
/* A pending reload request, taken (cleared) by the call. */
bool TakeReloadRequest();
void ClearReloadRequest();

/* Whether a client of peer_uid may talk to a daemon running as own_uid. */
bool PeerAllowed(uid_t peer_uid, uid_t own_uid);
/* The uid and pid of a connected client; false when the system cannot say. */
bool PeerCredentials(int fd, uid_t *uid, pid_t *pid);

/* Whether the stop flag is set. */
bool StopRequested();
/* Whether the daemon's stop has begun: the stop flag, or the module manager's stop,
 * which comes first when the stop is a signal. */
bool DaemonStopping();
/* Counts the stops asked for through the channel (am_stop_process): +1 before the
 * call, -1 when it failed. A server that ends while one is counted leaves the stop's
 * mark (wire::kStoppingName); a worker that ends to be restarted leaves none. */
void AddStopAsked(int n);

/* Hands freed heap memory back to the system (after a large reply or backlog). */
void ReturnFreeMemory();

/* Every backup of the quarantine store, oldest first (fills an array of event lines):
 * the journal's detection line of its id where the journal still holds one, else a
 * line made from the backup's record (its former path and detection). Without a
 * store folder, the journal's detections that were not restored through the channel. */
bool QuarantineList(cJSON *array, std::string *error);
/* The same for a reply of at most max_bytes (over it: false, *error says so), that
 * stops (false) once stop says the client has left. */
bool QuarantineList(cJSON *array, size_t max_bytes, const CommandContext *stop,
                    std::string *error);
/* The quarantine store's root ("../guests" of the working folder unless set). */
std::string QuarantineStoreFolder();

} // namespace zvam

#endif
