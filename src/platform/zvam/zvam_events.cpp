/* The daemon's events for the agent side: each event function turns its arguments into
 * one event line, appends it to the journal in the "ipc" folder (rotated at
 * kJournalMaxBytes, one older file kept) and hands it to every subscribed client's
 * queue (bounded in lines and bytes; a client that falls behind loses the oldest
 * lines, counted). The line is made once and shared by the queues, so that many
 * watchers cost one copy of each event. An event function never blocks on a client.
 *
 * With a zvam_testing::Sinks object alive the calls are also recorded and each
 * function returns the code set for it. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_qtn_record.h"
#include "zvam/zvam_testing.h"
#include "zvam_internal.h"
#include "zvam_wire.h"

using zvam_testing::Call;
using zvam_testing::Sink;

namespace {

// The rc array below is sized by this count, so it holds only while ImScanComplete stays the last
// Sink enumerator.
constexpr int kSinkCount = static_cast<int>(Sink::ImScanComplete) + 1;

/* The state behind zvam_testing::Sinks. */
struct TestSinks {
    std::mutex mutex;
    // Number of live zvam_testing::Sinks objects; several may overlap, and recording stays on
    // until the last one is destroyed.
    int active = 0;
    // Code each event function returns while testing, indexed by Sink; every new Sinks object
    // resets all of them to 0.
    int rc[kSinkCount] = {};
    std::vector<Call> calls;
    // True after SetIpcFolder with a non-empty folder; while testing, the journal files are
    // written only then.
    bool folder_set = false;
};

TestSinks &Testing() {
    static TestSinks *sinks = new TestSinks(); /* never freed: late threads may report */
    return *sinks;
}

int64_t NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds, e.g. tv_sec 5 and tv_usec 2500 give 5002; this is the time_ms of
    // each event line.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Copies at most max bytes and stops at the first NUL, so an id that fills its buffer without a
// terminator is still cut; a null pointer gives an empty string.
std::string VmText(const char *vm, size_t max) {
    if (!vm)
        return std::string();
    return std::string(vm, strnlen(vm, max));
}

std::string VmText(ZvAm_VmId &vm) { return VmText(vm, zvam::wire::kMaxVmId); }

/* Records the call when testing; the code to return instead, or 1 when not testing. */
bool RecordCall(Call call, int *rc) {
    // Returns true and sets *rc only while at least one Sinks object is alive; otherwise *rc is
    // left as it was and the call is not stored.
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.active == 0)
        return false;
    *rc = t.rc[static_cast<int>(call.sink)];
    t.calls.push_back(std::move(call));
    return true;
}

bool JournalOnDisk() {
    // Outside tests this is always true; while testing without a folder set, Publish still numbers
    // lines and feeds subscribers but leaves the journal files alone.
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.active == 0 || t.folder_set;
}

/* Publishes fields (taken) and returns the function's result. */
int Emit(Call call, const char *kind, const std::string &vm, cJSON *fields) {
    // The call is recorded before fields is checked, so a test sees the call even when building
    // its fields ran out of memory.
    int test_rc = 0;
    bool testing = RecordCall(std::move(call), &test_rc);
    if (!fields) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no memory for the %s event", kind);
        // With no fields nothing is published, and no subscriber sees a line.
        return testing ? test_rc : -1;
    }
    // Publish runs while testing too, so subscribers get the line; only the return value is
    // replaced by the code set for the sink.
    bool stored = zvam::Journal::Get().Publish(kind, vm.c_str(), fields);
    if (testing)
        return test_rc;
    return stored ? 0 : -1;
}

cJSON *WithRecord(const ZvaCore::XMLObject &record) {
    // The record is turned to JSON with secrets masked; once added, json belongs to fields, and on
    // any failure both are freed so the caller gets either a full object or null.
    cJSON *fields = cJSON_CreateObject();
    cJSON *json = record.ToJson(ZvaCore::SecretMode::Mask);
    if (!fields || !json || !cJSON_AddItemToObject(fields, "record", json)) {
        cJSON_Delete(json);
        cJSON_Delete(fields);
        return nullptr;
    }
    return fields;
}

cJSON *WithText(const char *name, const std::string &text) {
    cJSON *fields = cJSON_CreateObject();
    if (!fields || !cJSON_AddStringToObject(fields, name, text.c_str())) {
        cJSON_Delete(fields);
        return nullptr;
    }
    return fields;
}

cJSON *WithBytes(const void *data, size_t size) {
    // Null data is encoded as zero bytes, so the data_hex field is still present and empty.
    if (!data)
        size = 0;
    return WithText("data_hex", zvam::wire::HexEncode(data, size));
}

std::string Bytes(const void *data, size_t size) {
    // Null data gives an empty string whatever size says.
    return data ? std::string(static_cast<const char *>(data), size) : std::string();
}

} // namespace

/* ---- the journal ------------------------------------------------------------------ */

namespace zvam {

Journal &Journal::Get() {
    static Journal *journal = new Journal(); /* never freed: late threads may publish */
    return *journal;
}

namespace {

/* Sequence number of the last complete line of a journal file, 0 when none. */
uint64_t LastSeq(const std::string &path) {
    // Opened read-only; any failure here just means the sequence restarts from what the other
    // file, or 0, gives.
    std::string error;
    int fd = OpenPrivateFile(path, O_RDONLY, &error);
    if (fd < 0)
        return 0;
    struct stat st;
    uint64_t seq = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        // Only the last 64 KiB are read; a short read or a last line that does not parse leaves 0.
        size_t tail = static_cast<size_t>(st.st_size < 65536 ? st.st_size : 65536);
        std::string buffer(tail, '\0');
        ssize_t n = pread(fd, &buffer[0], tail, st.st_size - static_cast<off_t>(tail));
        if (n == static_cast<ssize_t>(tail)) {
            // The last newline ends the last complete line, so a partly written line after it is
            // ignored. For "a\nb\n" end is 3, the previous newline is at 1, start becomes 2 and
            // the line is "b"; for "a\n" no earlier newline exists and start is 0.
            size_t end = buffer.rfind('\n');
            if (end != std::string::npos) {
                size_t start = buffer.rfind('\n', end == 0 ? 0 : end - 1);
                start = (start == std::string::npos || start == end) ? 0 : start + 1;
                wire::EventLine line;
                if (line.Parse(buffer.substr(start, end - start), &error))
                    seq = line.seq;
            }
        }
    }
    close(fd);
    return seq;
}

} // namespace

// Called with m_mutex held. The sequence is recovered once, from the current file or else from the
// rotated one, so numbering continues across restarts and rotations.
bool Journal::OpenLocked(std::string *error) {
    std::string folder = IpcFolder();
    if (!EnsurePrivateFolder(folder, error))
        return false;
    m_path = folder + "/" + wire::kJournalName;
    if (!m_seq_known) {
        m_seq = LastSeq(m_path);
        if (m_seq == 0)
            m_seq = LastSeq(folder + "/" + wire::kJournalOldName);
        m_seq_known = true;
    }
    m_fd = OpenPrivateFile(m_path, O_WRONLY | O_APPEND | O_CREAT, error);
    if (m_fd < 0)
        return false;
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        *error = std::string("cannot inspect ") + m_path + ": " + strerror(errno);
        close(m_fd);
        m_fd = -1;
        return false;
    }
    // The size the file has on opening, which AppendLocked uses to decide when to rotate.
    m_size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool Journal::AppendLocked(const std::string &line, std::string *error) {
    if (m_fd < 0 && !OpenLocked(error))
        return false;
    // A file is rotated only when it already holds data and this line would push it past
    // kJournalMaxBytes, so a single line larger than the limit is still written to a fresh file.
    if (m_size > 0 && m_size + line.size() > kJournalMaxBytes) {
        close(m_fd);
        m_fd = -1;
        std::string old = m_path.substr(0, m_path.rfind('/') + 1) + wire::kJournalOldName;
        // The rename replaces any earlier rotated file, so exactly one older file is kept;
        // m_seq_known stays true, so the new file continues the numbering.
        if (rename(m_path.c_str(), old.c_str()) != 0) {
            *error = std::string("cannot rotate ") + m_path + ": " + strerror(errno);
            return false;
        }
        if (!OpenLocked(error))
            return false;
    }
    size_t done = 0;
    while (done < line.size()) {
        // Short writes are continued from where they stopped and EINTR is retried; on any other
        // error the descriptor is closed so the next append reopens the file.
        ssize_t n = write(m_fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot write ") + m_path + ": " + strerror(errno);
            close(m_fd);
            m_fd = -1;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    m_size += line.size();
    return true;
}

bool Journal::Publish(const char *kind, const char *vm, cJSON *fields) {
    // m_mutex is held through numbering, the disk write and the fan-out, so lines reach the file
    // and every queue in sequence order.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool disk = JournalOnDisk();
    // The first publish opens the journal to learn the last sequence number; without disk use,
    // numbering starts at 1 without reading any file.
    if (!m_seq_known && disk) {
        std::string error;
        if (m_fd < 0 && !OpenLocked(&error) && !m_failure_logged) {
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "event journal not available: %s", error.c_str());
            m_failure_logged = true;
        }
    }
    // Set even when opening failed, so the sequence is not looked for again until Reset.
    m_seq_known = true;
    uint64_t seq = ++m_seq;

    cJSON *root = cJSON_CreateObject();
    bool ok = root && cJSON_AddNumberToObject(root, "seq", static_cast<double>(seq)) &&
              cJSON_AddNumberToObject(root, "time_ms", static_cast<double>(NowMs())) &&
              cJSON_AddStringToObject(root, "kind", kind) &&
              cJSON_AddStringToObject(root, "vm", vm ? vm : "");
    // Each field is moved from fields into root after the seq, time_ms, kind and vm fields; fields
    // must be non-null here, and it is freed below in every case.
    while (ok && fields->child) {
        cJSON *item = cJSON_DetachItemViaPointer(fields, fields->child);
        ok = cJSON_AddItemToObject(root, item->string, item);
        if (!ok)
            cJSON_Delete(item);
    }
    cJSON_Delete(fields);
    std::string line = ok ? wire::Print(root) : std::string();
    cJSON_Delete(root);
    if (line.empty()) {
        KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "no memory for the %s event", kind);
        return false;
    }
    line += '\n';
    // One immutable copy shared by the file write and all queues.
    SharedLine shared = std::make_shared<const std::string>(std::move(line));

    bool stored = true;
    if (disk) {
        std::string error;
        stored = AppendLocked(*shared, &error);
        // A failure is logged once until an append succeeds again, so a full or missing disk does
        // not flood the log.
        if (!stored && !m_failure_logged) {
            KESP_LOG(KESP_LOG_ERR, ZVAM_LOG_TAG "event not journaled: %s", error.c_str());
            m_failure_logged = true;
        } else if (stored) {
            m_failure_logged = false;
        }
    }
    for (const std::shared_ptr<Subscription> &sub : m_subs) {
        std::lock_guard<std::mutex> sub_lock(sub->mutex);
        // The oldest lines are dropped until the queue has room in both count and bytes; the new
        // line is always queued, even alone over the byte bound. E.g. with a byte bound of 1000,
        // 900 queued bytes and a 200-byte line, old lines go until at most 800 bytes remain.
        while (!sub->lines.empty() && (sub->lines.size() >= kSubscriberBacklog ||
                                       sub->bytes + shared->size() > kSubscriberBacklogBytes)) {
            sub->bytes -= sub->lines.front()->size();
            sub->lines.pop_front();
            sub->lost++;
        }
        sub->lines.push_back(shared);
        sub->bytes += shared->size();
        // Marked once the queue passes a quarter of its byte bound; Unsubscribe then returns freed
        // memory to the system.
        if (sub->bytes > kSubscriberBacklogBytes / 4)
            sub->held_much = true;
        sub->cv.notify_one();
    }
    return stored;
}

std::shared_ptr<Subscription> Journal::Subscribe() {
    // Only lines published after this call are queued; earlier ones are read with ReadLines.
    auto sub = std::make_shared<Subscription>();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subs.push_back(sub);
    return sub;
}

void Journal::Unsubscribe(const std::shared_ptr<Subscription> &sub) {
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_subs.size(); i++) {
            if (m_subs[i] == sub) {
                m_subs.erase(m_subs.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
        // Taken inside m_mutex, the same order Publish uses, so the two cannot deadlock. Clearing
        // drops this queue's share of each line.
        std::lock_guard<std::mutex> sub_lock(sub->mutex);
        trim = sub->held_much || sub->lost != 0;
        sub->lines.clear();
        sub->bytes = 0;
    }
    /* A watcher that held a large backlog leaves its memory to the system, not to
     * the heap's free lists. */
    if (trim)
        ReturnFreeMemory();
}

size_t Journal::Subscribers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subs.size();
}

bool Journal::ReadLines(std::vector<std::string> *lines, std::string *error) {
    /* Only the opening is done under the lock that every Publish takes: the files are
     * then read through their descriptors up to the sizes they had, which a rotation
     * (a rename) or later lines leave as they were. */
    struct Opened {
        const char *name;
        int fd;
        off_t size;
    } files[] = {{wire::kJournalOldName, -1, 0}, {wire::kJournalName, -1, 0}};
    error->clear();
    std::string folder = IpcFolder();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Opened &f : files) {
            std::string path = folder + "/" + f.name;
            struct stat st;
            // A missing file is skipped; any other lstat result goes on to the open, which reports
            // its own error.
            if (lstat(path.c_str(), &st) != 0 && errno == ENOENT)
                continue;
            f.fd = OpenPrivateFile(path, O_RDONLY, error);
            if (f.fd < 0)
                break;
            if (fstat(f.fd, &st) != 0) {
                *error = std::string("cannot inspect ") + path + ": " + strerror(errno);
                break;
            }
            // The size is fixed here, under the lock; lines appended later are not read.
            f.size = st.st_size;
        }
    }
    for (Opened &f : files) {
        // Once an error is set, the remaining files are skipped; lines already taken from an
        // earlier file stay in *lines, which is appended to and never cleared.
        if (f.fd < 0 || !error->empty())
            continue;
        if (static_cast<uint64_t>(f.size) > 2 * kJournalMaxBytes) {
            *error = folder + "/" + f.name + " is larger than " +
                     std::to_string(2 * kJournalMaxBytes) + " bytes";
            continue;
        }
        std::string text(static_cast<size_t>(f.size), '\0');
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = pread(f.fd, &text[done], text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = std::string("cannot read ") + folder + "/" + f.name + ": " +
                         strerror(errno);
                break;
            }
            // A file shorter than its recorded size ends the read with what was read.
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        size_t start = 0;
        while (error->empty() && start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                break; /* a line being written */
            lines->push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    // Every opened descriptor is closed, on success and on error alike.
    for (Opened &f : files)
        if (f.fd >= 0)
            close(f.fd);
    return error->empty();
}

void Journal::Reset() {
    // The next Publish reopens the journal and reads the last sequence number again.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_size = 0;
    m_seq = 0;
    m_seq_known = false;
    m_failure_logged = false;
}

namespace {

std::mutex g_store_mutex;
// Empty means the default store folder, "../guests", relative to the working directory.
std::string g_store_override;

/* A backup of the store as the listing names it. */
struct StoredBackup {
    std::string vm;
    std::string id;
    std::string path;
    std::string detection;
    // Modification time of the .qtn file in nanoseconds; the listing is ordered by it.
    int64_t mtime_ns = 0;
};

/* Only the regular file at the name: a FIFO put in a record's place is skipped (said
 * in the log), never waited on. */
bool ReadSmallFile(int dir_fd, const std::string &name, size_t max, std::string *out) {
    // The content is appended to *out; a file over max, or a read error, gives false with *out
    // holding what was read. Only a refused open is logged; a missing record is skipped silently.
    int fd = kesp_file_openat(dir_fd, name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        if (kesp_file_refused(errno))
            KESP_LOG(KESP_LOG_WARNING, ZVAM_LOG_TAG "quarantine record %s skipped: %s", name.c_str(),
                     kesp_file_strerror(errno));
        return false;
    }
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out->append(buffer, static_cast<size_t>(n));
        if (out->size() > max) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

/* The backups "<vm>/quarantined/<id>.qtn" under root, oldest first. A backup whose
 * record is still pending (being made) is left out; one without a readable record is
 * named without its path. false when root cannot be opened. */
bool StoredBackups(const std::string &root, std::vector<StoredBackup> *out,
                   const CommandContext *stop) {
    DIR *guests = opendir(root.c_str());
    if (!guests)
        return false;
    std::vector<std::string> vms;
    // Entries starting with '.' are skipped, which also drops "." and "..".
    while (struct dirent *de = readdir(guests))
        if (de->d_name[0] != '.')
            vms.push_back(de->d_name);
    closedir(guests);
    for (const std::string &vm : vms) {
        const std::string folder = root + "/" + vm + "/quarantined";
        // O_NOFOLLOW means a symlink in place of the quarantined folder is not entered.
        int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (dir_fd < 0)
            continue;
        // The directory stream owns the duplicate, while dir_fd stays open for fstatat and for
        // opening the records.
        int walk_fd = dup(dir_fd);
        DIR *dir = walk_fd >= 0 ? fdopendir(walk_fd) : nullptr;
        if (!dir) {
            if (walk_fd >= 0)
                close(walk_fd);
            close(dir_fd);
            continue;
        }
        while (struct dirent *de = readdir(dir)) {
            // The client is checked each time the count of listed backups reaches 255 modulo 256;
            // a stop ends only this guest's folder, and the other guests are still walked.
            if (stop && out->size() % 256 == 255 && stop->ClientGone())
                break;
            const size_t len = strlen(de->d_name);
            // Only names of at least five characters ending in ".qtn"; the id is the name without
            // that suffix.
            if (len <= 4 || de->d_name[0] == '.' || strcmp(de->d_name + len - 4, ".qtn") != 0)
                continue;
            struct stat st;
            // Symlinks and non-regular files are not listed.
            if (fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            StoredBackup b;
            b.vm = vm;
            b.id.assign(de->d_name, len - 4);
            b.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            std::string bytes;
            kesp_qtn::Record record;
            if (ReadSmallFile(dir_fd, b.id + ".inf", kesp_qtn::kMaxRecordSize, &bytes)) {
                kesp_qtn::Form form = kesp_qtn::Parse(bytes, &record);
                // A V1 or V2 record whose state is not done belongs to a backup still being made,
                // so it is left out.
                if ((form == kesp_qtn::Form::kV1 || form == kesp_qtn::Form::kV2) &&
                    record.tail.state != kesp_qtn::kDone)
                    continue; /* being made */
                // A bad record, or one that could not be read, still lists the backup, with an
                // empty path and detection.
                if (form != kesp_qtn::Form::kBad) {
                    b.path = record.path;
                    b.detection = record.detection;
                }
            }
            out->push_back(std::move(b));
        }
        closedir(dir);
        close(dir_fd);
    }
    // Ties in time are ordered by id, so the order does not depend on directory order.
    std::stable_sort(out->begin(), out->end(), [](const StoredBackup &a, const StoredBackup &b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.id < b.id;
    });
    return true;
}

const char *QuarantineIdOf(const cJSON *line) {
    const cJSON *record = cJSON_GetObjectItemCaseSensitive(line, "record");
    const cJSON *q = cJSON_GetObjectItemCaseSensitive(record, "QuarantineInfo");
    // Gives an empty string when the record or its QuarantineInfo is missing or not a string;
    // cJSON's lookup returns null for a null object.
    return cJSON_IsString(q) ? q->valuestring : "";
}

const char *VmOf(const cJSON *line) {
    const cJSON *vm = cJSON_GetObjectItemCaseSensitive(line, "vm");
    return cJSON_IsString(vm) ? vm->valuestring : "";
}

/* A listing line for a backup the journal no longer holds. */
cJSON *LineOfBackup(const StoredBackup &b) {
    cJSON *line = cJSON_CreateObject();
    cJSON *record = line ? cJSON_AddObjectToObject(line, "record") : nullptr;
    // The line uses kind "am" and the same record keys as a journal detection, with "source"
    // marking where it came from; it has no seq or time_ms.
    if (!record || !cJSON_AddStringToObject(line, "kind", "am") ||
        !cJSON_AddStringToObject(line, "vm", b.vm.c_str()) ||
        !cJSON_AddStringToObject(line, "source", "quarantine store") ||
        !cJSON_AddStringToObject(record, "QuarantineInfo", b.id.c_str()) ||
        !cJSON_AddStringToObject(record, "FileName", b.path.c_str()) ||
        !cJSON_AddStringToObject(record, "VirusName", b.detection.c_str())) {
        cJSON_Delete(line);
        return nullptr;
    }
    return line;
}

} // namespace

std::string QuarantineStoreFolder() {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // A copy is returned under the lock, so a concurrent SetQuarantineStore cannot change it
    // mid-read.
    return g_store_override.empty() ? std::string("../guests") : g_store_override;
}

bool QuarantineList(cJSON *array, std::string *error) {
    // No byte limit and no client to watch.
    return QuarantineList(array, static_cast<size_t>(-1), nullptr, error);
}

namespace {

/* About the bytes node takes printed: its texts and numbers, and a few per item. */
size_t PrintedSize(const cJSON *node) {
    // An estimate, not an exact printed length: 8 bytes per item plus its key plus its string
    // value, or 16 for any other value, over all siblings and children. For {"vm":"a"} this gives
    // 24 for the object and 11 for the member, 35 in all.
    size_t size = 0;
    for (; node; node = node->next) {
        size += 8 + (node->string ? strlen(node->string) : 0) +
                (cJSON_IsString(node) && node->valuestring ? strlen(node->valuestring) : 16);
        size += PrintedSize(node->child);
    }
    return size;
}

} // namespace

bool QuarantineList(cJSON *array, size_t max_bytes, const CommandContext *stop,
                    std::string *error) {
    std::vector<std::string> lines;
    // A journal read error fails the whole listing before the store is looked at.
    if (!Journal::Get().ReadLines(&lines, error))
        return false;
    // Owned copies; every path below either moves them into the array or frees them.
    std::vector<cJSON *> found; /* detections with a quarantine id, oldest first */
    size_t seen = 0;
    for (const std::string &text : lines) {
        // The client is checked every 256 lines; stopping leaves the replay, and the check at the
        // end reports it.
        if (stop && ++seen % 256 == 0 && stop->ClientGone())
            break;
        wire::EventLine line;
        std::string ignored;
        if (!line.Parse(text, &ignored))
            continue; /* a damaged line is skipped, not fatal */
        if (line.kind == "am" && line.record) {
            const cJSON *q = cJSON_GetObjectItemCaseSensitive(line.record, "QuarantineInfo");
            if (!cJSON_IsString(q) || q->valuestring[0] == '\0')
                continue;
            cJSON *copy = cJSON_Duplicate(line.root, 1);
            // A failed copy stops the replay with the detections found so far.
            if (!copy)
                break;
            found.push_back(copy);
        } else if (line.kind == "restored") {
            const cJSON *id = cJSON_GetObjectItemCaseSensitive(line.root, "id");
            if (!cJSON_IsString(id))
                continue;
            // A restore removes every earlier detection with that id, whatever its guest, since
            // only the id is compared.
            for (size_t i = 0; i < found.size();) {
                if (strcmp(QuarantineIdOf(found[i]), id->valuestring) == 0) {
                    cJSON_Delete(found[i]);
                    found.erase(found.begin() + static_cast<ptrdiff_t>(i));
                } else {
                    i++;
                }
            }
        }
    }
    /* The store, when there is one, is what the listing names: every backup in it,
     * however old its detection's line. */
    lines = std::vector<std::string>();
    std::vector<StoredBackup> backups;
    // When the store cannot be opened, the listing is the journal's unrestored detections as
    // found, oldest first, without the byte limit.
    if (StoredBackups(QuarantineStoreFolder(), &backups, stop)) {
        std::map<std::pair<std::string, std::string>, cJSON *> by_id; /* the latest line */
        for (cJSON *line : found) {
            // For the same guest and id, the later line replaces the earlier, which is freed; a
            // new slot starts null, which cJSON_Delete ignores.
            cJSON *&slot = by_id[{VmOf(line), QuarantineIdOf(line)}];
            cJSON_Delete(slot);
            slot = line;
        }
        found.clear();
        size_t size = 0;
        for (const StoredBackup &b : backups) {
            if (stop && found.size() % 256 == 255 && stop->ClientGone()) {
                *error = "the client has left";
                break;
            }
            auto it = by_id.find({b.vm, b.id});
            cJSON *line = nullptr;
            // A journal line is used at most once; nulling the slot keeps the cleanup below from
            // freeing a line already in the listing.
            if (it != by_id.end() && it->second) {
                line = it->second;
                it->second = nullptr;
            } else {
                line = LineOfBackup(b);
            }
            /* A listing over what a reply may take is cut anyway: building stops. */
            if (line && max_bytes != static_cast<size_t>(-1) &&
                (size += PrintedSize(line)) > max_bytes) {
                cJSON_Delete(line);
                *error = "the quarantine list is over the " + std::to_string(max_bytes) +
                         " bytes a reply may take";
                break;
            }
            if (!line) {
                *error = "out of memory";
                break;
            }
            found.push_back(line);
        }
        // Lines left here have no backup in the store and are not listed.
        for (auto &entry : by_id)
            cJSON_Delete(entry.second); /* detections whose backup is gone */
        if (!error->empty()) {
            for (cJSON *item : found)
                cJSON_Delete(item);
            return false;
        }
    }
    // A client that left during the walk still gets false, and every built line is freed below.
    bool ok = !(stop && stop->ClientGone());
    if (!ok)
        *error = "the client has left";
    for (cJSON *item : found) {
        // After the first failure each remaining item is freed instead of added.
        if (!ok || !cJSON_AddItemToArray(array, item)) {
            cJSON_Delete(item);
            if (ok)
                *error = "out of memory";
            ok = false;
        }
    }
    return ok;
}

} // namespace zvam

/* ---- the event functions ---------------------------------------------------------- */

int zvam_amEvent(ZvAm_VmId &vm, ZvaPluginAm::CSqlAmEvent &event) {
    // The test record keeps a clone of the event, while the journal gets it as JSON with secrets
    // masked.
    Call call{Sink::AmEvent, VmText(vm), "", "", "", 0, false,
              std::shared_ptr<ZvaCore::XMLObject>(event.Clone())};
    return Emit(std::move(call), "am", VmText(vm), WithRecord(event));
}

int zvam_bmEvent(ZvAm_VmId &vm, ZvaPluginAm::CSqlDrenskEvent &event) {
    Call call{Sink::BmEvent, VmText(vm), "", "", "", 0, false,
              std::shared_ptr<ZvaCore::XMLObject>(event.Clone())};
    return Emit(std::move(call), "bm", VmText(vm), WithRecord(event));
}

int zvam_agentEvent(ZvAm_VmId &vm, const std::string &text, const char *source) {
    // A null source is recorded and journaled as an empty string.
    std::string src = source ? source : "";
    Call call{Sink::AgentEvent, VmText(vm), text, src, "", 0, true, nullptr};
    cJSON *fields = WithText("text", text);
    if (fields && !cJSON_AddStringToObject(fields, "source", src.c_str())) {
        cJSON_Delete(fields);
        fields = nullptr;
    }
    return Emit(std::move(call), "agent", VmText(vm), fields);
}

int zvam_agentSysEvent(const std::string &text) {
    Call call{Sink::AgentSysEvent, "", text, "", "", 0, true, nullptr};
    // System events belong to no guest, so the vm field is empty.
    return Emit(std::move(call), "sys", "", WithText("text", text));
}

int zvam_acEvent(const char *vm, const void *data, size_t size) {
    // A null vm gives an empty id; the payload is journaled as hex.
    std::string id = VmText(vm, zvam::wire::kMaxVmId);
    Call call{Sink::AcEvent, id, "", "", Bytes(data, size), 0, false, nullptr};
    return Emit(std::move(call), "ac", id, WithBytes(data, size));
}

int zvam_rtimEvent(const char *vm, const void *data, size_t size) {
    std::string id = VmText(vm, zvam::wire::kMaxVmId);
    Call call{Sink::RtimEvent, id, "", "", Bytes(data, size), 0, false, nullptr};
    return Emit(std::move(call), "rtim", id, WithBytes(data, size));
}

int zvam_imEvent2(const char *vm, ZvAmEvtHdr::EvtType type, const void *data, size_t size) {
    std::string id = VmText(vm, zvam::wire::kMaxVmId);
    Call call{Sink::ImEvent2, id, "", "", Bytes(data, size), static_cast<uint32_t>(type), false,
              nullptr};
    cJSON *fields = WithBytes(data, size);
    // The event type is journaled as a number next to the hex payload.
    if (fields && !cJSON_AddNumberToObject(fields, "type", static_cast<uint32_t>(type))) {
        cJSON_Delete(fields);
        fields = nullptr;
    }
    return Emit(std::move(call), "im", id, fields);
}

int zvam_ac_inv_report(const char *vm, ZvAmEvtHdr::EvtType code, const char *text,
                       size_t length) {
    std::string id = VmText(vm, zvam::wire::kMaxVmId);
    // The text stops at length bytes or at its first NUL; a null text leaves no "text" field, and
    // the recorded call keeps whether text was given.
    std::string body = text ? std::string(text, strnlen(text, length)) : std::string();
    Call call{Sink::AcInvReport, id, body, "", "", static_cast<uint32_t>(code), text != nullptr,
              nullptr};
    cJSON *fields = cJSON_CreateObject();
    if (fields && (!cJSON_AddNumberToObject(fields, "code", static_cast<uint32_t>(code)) ||
                   (text && !cJSON_AddStringToObject(fields, "text", body.c_str())))) {
        cJSON_Delete(fields);
        fields = nullptr;
    }
    return Emit(std::move(call), "ac_inv", id, fields);
}

int zvam_im_scan_complete(ZvAm_VmId &vm) {
    Call call{Sink::ImScanComplete, VmText(vm), "", "", "", 0, false, nullptr};
    // The line carries only the header fields; a failed allocation is logged by Emit.
    return Emit(std::move(call), "im_scan_complete", VmText(vm), cJSON_CreateObject());
}

/* ---- zvam_testing --------------------------------------------------------------------- */

namespace zvam_testing {

Sinks::Sinks() {
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Each new object resets all codes and the recorded calls, even while another Sinks object is
    // alive.
    t.active++;
    for (int &rc : t.rc)
        rc = 0;
    t.calls.clear();
}

Sinks::~Sinks() {
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Only the count changes; the recorded calls and codes stay until the next Sinks object or
    // Clear.
    t.active--;
}

void Sinks::SetResult(Sink sink, int rc) {
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.rc[static_cast<int>(sink)] = rc;
}

std::vector<Call> Sinks::Calls() const {
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.calls;
}

std::vector<Call> Sinks::Calls(Sink sink) const {
    std::vector<Call> out;
    // Filters a copy taken under the lock, so the lock is not held while building the result.
    for (Call &c : Calls())
        if (c.sink == sink)
            out.push_back(std::move(c));
    return out;
}

void Sinks::Clear() {
    TestSinks &t = Testing();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.calls.clear();
}

void SetIpcFolder(const std::string &folder) {
    {
        TestSinks &t = Testing();
        std::lock_guard<std::mutex> lock(t.mutex);
        // An empty folder turns disk use off again while testing.
        t.folder_set = !folder.empty();
    }
    zvam::SetIpcFolderOverride(folder);
    // The journal then reopens in the new folder and reads its sequence number from there.
    ResetState();
}

void SetQuarantineStore(const std::string &folder) {
    std::lock_guard<std::mutex> lock(zvam::g_store_mutex);
    // An empty folder brings back the default store.
    zvam::g_store_override = folder;
}

void ResetState() {
    // Closes the journal and clears its sequence, so the next event starts from the files on disk.
    zvam::Journal::Get().Reset();
    zvam::ConfigStore::Get().Reset();
    zvam::ClearReloadRequest();
}

} // namespace zvam_testing
