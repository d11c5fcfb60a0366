/* The de-duplication stand-in: one index file per quarantine folder.
 *
 * Index lines: "<file sha1 hex> <path sha1 hex> <stamp> <copy name> <level>\n". A line
 * that does not read as such is dropped at the next rewrite (the index only saves
 * copies: losing an entry stores an object once more, never loses one). Every query
 * holds an exclusive flock on the index while it reads and rewrites it in place. */
#include "pardexcache/pardexcache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Answers query_copy_file from one index file per folder. Query opens and locks the index, parses
// its lines into Entry records and looks up the pair of hex digests. It then decides hit, expired
// or miss, and rewrites the whole index when something changed. query_copy_file counts each call
// and, under g_hooks, first applies a failure status set once from the environment or by the hook
// calls; only then does it check arguments. The clock is g_now when that is non-zero, else time(),
// and new copy names are 20 random bytes written as 40 lower-case hex digits.
constexpr size_t kShaLen = 20;
constexpr size_t kHexLen = 2 * kShaLen;
/* An index larger than this is treated as damaged and started again. */
constexpr off_t kIndexMax = 16 << 20;

// One parsed index line: once ParseLine accepts it, file_hex, path_hex and name are each 40
// lower-case hex digits, and stamp is the last report time in seconds.
struct Entry {
    std::string file_hex;
    std::string path_hex;
    long long stamp = 0;
    std::string name;
    long level = 0;
};

// Guards g_fail_status, g_fail_from and g_env_read; g_now and g_calls are atomics read without it.
std::mutex g_hooks;
uint32_t g_fail_status = 0;
long g_fail_from = 0; /* the call number from which the failure applies; 0 none */
// Set once the environment was parsed or a hook call ran, so a hook call overrides the variable
// for good.
bool g_env_read = false;
// Fixed clock in seconds; 0 means time() is used.
std::atomic<time_t> g_now{0};
// Counts every query_copy_file call, rejected or failed ones included; failure numbering is
// measured against it.
std::atomic<unsigned long> g_calls{0};

// Runs at most once, under g_hooks. It parses "status[@n]" with base auto-detection. A parse
// error, trailing text, n below 1 or a status over 32 bits leaves no failure set.
void ReadEnvironmentLocked()
{
    if (g_env_read)
        return;
    g_env_read = true;
    const char *text = getenv("PARDEXCACHE_STANDIN_FAIL");
    if (text == nullptr || *text == '\0')
        return;
    char *end = nullptr;
    errno = 0;
    unsigned long status = strtoul(text, &end, 0);
    if (errno != 0 || end == text || status > 0xFFFFFFFFul)
        return;
    long n = 1;
    if (*end == '@') {
        char *end2 = nullptr;
        n = strtol(end + 1, &end2, 10);
        if (end2 == end + 1 || *end2 != '\0' || n < 1)
            return;
    } else if (*end != '\0') {
        return;
    }
    g_fail_status = (uint32_t)status;
    // g_calls already includes the current call, so n = 1 first hits the next call: on the
    // process's first call g_fail_from becomes 2.
    g_fail_from = (long)g_calls.load() + n;
}

// Two lower-case digits per byte, high nibble first; 20 bytes give the 40 characters that IsHex
// expects.
std::string Hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

// Only lower-case digits pass, so an upper-case digest in the index makes its line unparsable and
// it is dropped.
bool IsHex(const std::string &s, size_t len)
{
    if (s.size() != len)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

/* One line without its newline; false when it is not an entry. */
bool ParseLine(const std::string &line, Entry *e)
{
    // %41s writes at most 41 characters plus NUL into these 42-byte buffers; a 41-character token
    // fits but then fails IsHex.
    char f[kHexLen + 2], p[kHexLen + 2], n[kHexLen + 2];
    long long stamp = 0;
    long level = 0;
    int used = 0;
    // Lines over 160 characters are refused before sscanf; a line written here with a 10-digit
    // stamp and a one-digit level is about 135.
    if (line.size() > 4 * kHexLen)
        return false;
    // %n and the size check reject any trailing text, even one space; %n is not counted in the 5.
    if (sscanf(line.c_str(), "%41s %41s %lld %41s %ld%n", f, p, &stamp, n, &level, &used) != 5 ||
        (size_t)used != line.size())
        return false;
    e->file_hex = f;
    e->path_hex = p;
    e->name = n;
    e->stamp = stamp;
    e->level = level;
    // A negative stamp rejects the line; level is not checked.
    return IsHex(e->file_hex, kHexLen) && IsHex(e->path_hex, kHexLen) &&
           IsHex(e->name, kHexLen) && stamp >= 0;
}

// An index over kIndexMax returns true with empty text, so it counts as having no entries and the
// rewrite replaces it. pread from offset 0 ignores the file position and stops early if the file
// shrinks.
bool ReadAll(int fd, std::string *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (st.st_size > kIndexMax)
        return true; /* damaged: start again */
    out->resize((size_t)st.st_size);
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = pread(fd, &(*out)[done], out->size() - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    out->resize(done);
    return true;
}

// Writes from offset 0 and then truncates to the new length, so a shorter index keeps no tail of
// old lines; fsync runs before the lock is dropped. A write of 0 bytes is taken as failure, not
// retried.
bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return ftruncate(fd, (off_t)text.size()) == 0 && fsync(fd) == 0;
}

// Fills 20 bytes from getrandom, retrying short reads and EINTR, and hex-encodes them; false on
// any other error.
bool NewName(std::string *name)
{
    unsigned char bytes[kShaLen];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    *name = Hex(bytes, sizeof(bytes));
    return true;
}

// An entry counts as stored only while "<folder><name>.qtn" exists and is a regular file; stat
// follows a symlink to one.
bool CopyStored(const std::string &folder, const std::string &name)
{
    struct stat st;
    std::string qtn = folder + name + ".qtn";
    return stat(qtn.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs only after query_copy_file checked the arguments. Names are appended to the folder
// directly, hence the required trailing "/".
uint32_t Query(const char *folder, const unsigned char *file_sha1, const unsigned char *path_sha1,
               int32_t level, uint64_t ttl, uint32_t *name_size, char *name)
{
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/')
        return PARDEX_STATUS_BAD_PARAMETER;
    std::string index = dir + PARDEX_INDEX_NAME;
    /* Only a regular file: a FIFO at the name would hold every query for ever. */
    int fd = open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // A missing folder, a symlink at the index name (O_NOFOLLOW) or a permission error all give
    // PARDEX_STATUS_IO.
    if (fd < 0)
        return PARDEX_STATUS_IO;
    struct stat ist;
    // Once the file is known to be regular, O_NONBLOCK is cleared so later I/O runs in blocking
    // mode.
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &ist) != 0 || !S_ISREG(ist.st_mode) || fl < 0 ||
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return PARDEX_STATUS_IO;
    }
    // Starts as IO, so a failed read returns that.
    uint32_t status = PARDEX_STATUS_IO;
    std::string text;
    // Waits for the exclusive lock and retries when a signal interrupts; every path past here
    // unlocks and closes at the end.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return PARDEX_STATUS_IO;
        }
    }
    if (ReadAll(fd, &text)) {
        std::vector<Entry> entries;
        size_t start = 0;
        // Each complete line is parsed and failures are skipped, so only valid entries survive a
        // rewrite.
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                break; /* an unfinished last line is dropped */
            Entry e;
            if (ParseLine(text.substr(start, nl - start), &e))
                entries.push_back(e);
            start = nl + 1;
        }
        const std::string fh = Hex(file_sha1, kShaLen);
        const std::string ph = Hex(path_sha1, kShaLen);
        time_t fixed = g_now.load();
        long long now = (long long)(fixed != 0 ? fixed : time(nullptr));
        Entry *found = nullptr;
        // With duplicate keys the last match wins; earlier duplicates are written back unchanged.
        for (Entry &e : entries)
            if (e.file_hex == fh && e.path_hex == ph)
                found = &e;
        bool rewrite = true;
        // A hit needs both the entry and its .qtn copy; an entry without its copy takes the miss
        // branch.
        if (found != nullptr && CopyStored(dir, found->name)) {
            // With ttl 100 and stamp 1000000: now 1000099 gives age 99, a hit; now 1000100 is
            // expired and restamped. A stamp later than now also counts as expired.
            if ((uint64_t)(now - found->stamp) < ttl && now >= found->stamp) {
                status = PARDEX_STATUS_HIT;
                rewrite = false;
            } else {
                status = PARDEX_STATUS_EXPIRED;
                found->stamp = now;
            }
        } else {
            // The pointer into entries stays valid because nothing is pushed after it.
            if (found == nullptr) {
                entries.push_back(Entry());
                found = &entries.back();
                found->file_hex = fh;
                found->path_hex = ph;
            }
            /* A known object whose copy is gone keeps its name: it is stored there. */
            if (found->name.empty() && !NewName(&found->name))
                found->name.clear();
            // A miss restamps the entry and records the level, even when the key was already
            // known.
            found->stamp = now;
            found->level = level;
            // Only a NewName failure leaves the name empty; the status is then IO and the rewrite
            // is skipped, so the new entry is not written.
            status = found->name.empty() ? PARDEX_STATUS_IO : PARDEX_STATUS_MISS;
        }
        // Expired and miss fill the name and size; a hit leaves the caller's buffer untouched. The
        // 41 bytes copied were checked against name_size.
        if (status != PARDEX_STATUS_IO && status != PARDEX_STATUS_HIT) {
            memcpy(name, found->name.c_str(), PARDEX_COPY_NAME_LEN + 1);
            *name_size = PARDEX_COPY_NAME_LEN;
        }
        // A hit skips the rewrite, keeping its old stamp; expired and miss write back every
        // surviving entry in order.
        if (rewrite && status != PARDEX_STATUS_IO) {
            std::string out;
            // Three 40-digit fields, a long long, a long, four spaces and a newline stay well
            // under 256 characters.
            char line[256];
            for (const Entry &e : entries) {
                snprintf(line, sizeof(line), "%s %s %lld %s %ld\n", e.file_hex.c_str(),
                         e.path_hex.c_str(), e.stamp, e.name.c_str(), e.level);
                out += line;
            }
            // On failure the status becomes IO and the name is cut to an empty string; *name_size
            // keeps 40.
            if (!WriteAll(fd, out)) {
                status = PARDEX_STATUS_IO;
                name[0] = '\0';
            }
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return status;
}

}  // namespace

extern "C" {

// The counter is incremented first, so rejected and failing calls count too. An injected failure
// is returned before the arguments are checked, even for null pointers. virus_name only has to be
// non-null.
PARDEX_API uint32_t query_copy_file(const char *folder, const unsigned char *file_sha1,
                                    const unsigned char *path_sha1, int32_t level,
                                    const char *virus_name, uint64_t ttl, uint32_t *name_size,
                                    char *name)
{
    unsigned long call = ++g_calls;
    {
        std::lock_guard<std::mutex> hold(g_hooks);
        ReadEnvironmentLocked();
        // Calls count from 1: with g_fail_from 3, calls 1 and 2 proceed and every call from 3 on
        // returns g_fail_status until cleared.
        if (g_fail_from != 0 && (long)call >= g_fail_from)
            return g_fail_status;
    }
    if (folder == nullptr || file_sha1 == nullptr || path_sha1 == nullptr ||
        virus_name == nullptr || name_size == nullptr || name == nullptr ||
        *name_size < PARDEX_COPY_NAME_LEN + 1)
        return PARDEX_STATUS_BAD_PARAMETER;
    return Query(folder, file_sha1, path_sha1, level, ttl, name_size, name);
}

// Marks the environment as read so a later first query does not replace this setting; n below 1
// becomes 1, the next call.
PARDEX_API void pardexcache_standin_set_failure(uint32_t status, int n)
{
    std::lock_guard<std::mutex> hold(g_hooks);
    g_env_read = true;
    g_fail_status = status;
    g_fail_from = (long)g_calls.load() + (n < 1 ? 1 : n);
}

// Also marks the environment as read, so clearing before any query keeps the variable from ever
// applying.
PARDEX_API void pardexcache_standin_clear_failures(void)
{
    std::lock_guard<std::mutex> hold(g_hooks);
    g_env_read = true;
    g_fail_from = 0;
    g_fail_status = 0;
}

PARDEX_API void pardexcache_standin_set_time(time_t now) { g_now.store(now); }

PARDEX_API unsigned long pardexcache_standin_calls(void) { return g_calls.load(); }

}  // extern "C"
