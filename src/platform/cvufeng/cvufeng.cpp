/* The libcvufeng stand-in. One process-wide state under one mutex: the answers (a
 * queue of rating results, per-call results, the reply text, the version), the
 * recordings (every option with a copy of its bytes, call counts, handle counts, the
 * last rating's GUID, hash kinds and items) and the rating barrier. A rating copies
 * what it records under the mutex, then sleeps or waits at the barrier outside it,
 * so ratings on distinct handles run side by side as the real client allows. */
#include "cvufeng/cvufeng.h"
#include "cvufeng/cvufeng_standin.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The context handle taken by the rating and handle-option calls. magic marks a live handle: it is
// set at creation and zeroed before delete. guid holds the bytes last set through the GUID handle
// option; CV_UF_cleanHandle clears it, and each rating copies it into the recordings.
struct _tagCV_UF_CTX_HANDLE_INTERNAL {
    uint32_t magic;
    std::string guid;
};

namespace {

const uint32_t kHandleMagic = 0x43565546u; /* "CVUF" */
const uint32_t kHashMagic = 0x43564852u;   /* "CVHR" */

// Collects the hashes set on it in call order, each with its kind. A rating copies the whole list
// and refuses a handle whose list is empty.
struct HashHandle {
    uint32_t magic;
    std::vector<std::pair<int, std::string>> hashes; /* kind, upper-case hex */
};

// One recorded CV_VR_setOption call. bytes stays empty when the value is null or the size is zero.
struct Option {
    int id;
    std::vector<unsigned char> bytes;
};

// Every field is read and written only with mutex held. cond is signalled when a rating starts
// holding, when hold changes and on reset.
struct State {
    std::mutex mutex;
    std::condition_variable cond;
    // Set before the script is even opened, so a missing or unreadable script is tried only once.
    bool scriptRead = false;

    /* answers */
    std::deque<int> rateResults;
    // Used by each rating once rateResults, consumed front first, is empty.
    int defaultRate = 1;
    std::string reply = "{}";
    // Keyed by call name, or by "CV_VR_setOption:<id>" for a single option. std::less<> lets a
    // const char* name be looked up without building a std::string.
    std::map<std::string, int, std::less<>> results;
    int major = 1, minor = 0, build = 0;
    uint32_t rateDelayUs = 0;
    // While hold is true, each rating waits inside its critical section; held counts the ratings
    // waiting.
    bool hold = false;
    int held = 0;

    /* recordings */
    bool recordOptions = false; /* off at load and after reset: asked for by tests only */
    std::vector<Option> options;
    std::map<std::string, int, std::less<>> calls;
    // A reset leaves liveHandles and liveHashHandles alone and restarts peakHandles at the live
    // count.
    int liveHandles = 0, createdHandles = 0, peakHandles = 0, liveHashHandles = 0;
    // Stays false until the first accepted rating since load or reset; until then the last_*
    // queries return -1 (last_hash through its empty list).
    bool rated = false;
    std::string lastGuid, lastKinds, lastItems;
    std::vector<std::pair<int, std::string>> lastHashes;

    /* log callbacks */
    CV_VR_WRITE_LOG_CB vrWrite = nullptr;
    CV_VR_CHECK_LOG_CB vrCheck = nullptr;
    CV_UF_WRITE_LOG_CB ufWrite = nullptr;
    CV_UF_CHECK_LOG_CB ufCheck = nullptr;
    // Shared by both initLog calls, so the latest one switches logging for both families.
    bool logOn = true;
};

State &S()
{
    // A function-local static is initialised once, even when the first calls race.
    static State *state = new State(); /* never destroyed: callers may outlive statics */
    return *state;
}

int ApplyLocked(State &s, const std::string &line);

/* Reads the script once, at the first call of the library. */
void ReadScriptLocked(State &s)
{
    // Runs under the mutex on every Enter, so only the first call of the library reads the file. A
    // bad line is only reported and the rest still applies.
    if (s.scriptRead)
        return;
    s.scriptRead = true;
    const char *path = getenv(CVUFENG_SCRIPT_ENV);
    if (path == nullptr || *path == '\0')
        return;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "cvufeng stand-in: cannot open script %s\n", path);
        return;
    }
    // A line longer than 4199 characters arrives as several fgets pieces, and each piece is
    // applied as a line of its own.
    char buf[4200];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (ApplyLocked(s, line) != 0)
            fprintf(stderr, "cvufeng stand-in: script line not understood: %s\n", line.c_str());
    }
    fclose(f);
}

/* The rating's delay: a timed wait on a condition nobody signals. Like the real
 * client's network wait it is a cancellation point (a stopped monitor's probe ends
 * there); a cancelled wait releases the delay mutex on its way out. A condition wait
 * rather than a sleep, because ThreadSanitizer follows a cancellation out of a
 * condition wait but loses the locks of the unwinding after a cancelled sleep. */
pthread_mutex_t g_delayMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_delayCond = PTHREAD_COND_INITIALIZER;

void UnlockDelay(void *mutex)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

// Builds an absolute CLOCK_REALTIME deadline with a carry. For example, 1,500,000 us adds 1 s and
// 500,000,000 ns; if tv_nsec was 700,000,000 it becomes 1,200,000,000, so one second carries over
// and tv_nsec becomes 200,000,000.
void RatingDelay(uint32_t microseconds)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(microseconds / 1000000);
    until.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g_delayMutex);
    pthread_cleanup_push(UnlockDelay, &g_delayMutex);
    // A wakeup before the deadline waits again. The timed wait releases g_delayMutex, so delays of
    // concurrent ratings overlap instead of queueing.
    while (pthread_cond_timedwait(&g_delayCond, &g_delayMutex, &until) != ETIMEDOUT)
        ;
    // pop(1) runs UnlockDelay on the normal path too, so the mutex is released after a timeout
    // just as after a cancellation.
    pthread_cleanup_pop(1);
}

/* Takes the state's mutex after reading the script. */
std::unique_lock<std::mutex> Enter(const char *call)
{
    State &s = S();
    std::unique_lock<std::mutex> lock(s.mutex);
    ReadScriptLocked(s);
    if (call != nullptr) {
        auto it = s.calls.find(call); /* no allocation once the name is known */
        if (it != s.calls.end())
            ++it->second;
        else
            s.calls.emplace(call, 1);
    }
    return lock;
}

/* The scripted result of a call, or its default. */
int ResultLocked(State &s, const char *call, int fallback)
{
    // A call with no scripted result gets fallback.
    if (s.results.empty())
        return fallback;
    auto it = s.results.find(call);
    return it == s.results.end() ? fallback : it->second;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal. Empty text or any trailing character
// fails: "-727" parses, "12 " does not.
bool ParseInt(const std::string &text, long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0')
        return false;
    *out = v;
    return true;
}

/* One script line: "rate=1,-727,1", "default_rate=N", "reply=TEXT",
 * "version=A.B.C", "delay_us=N", "result.<call>=N"; blank lines and lines starting
 * with '#' are skipped. */
int ApplyLocked(State &s, const std::string &line)
{
    // Returns 0 for an applied or skipped line, -1 otherwise. A line without '=' fails.
    if (line.empty() || line[0] == '#')
        return 0;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return -1;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    long v = 0;
    // "1,-727,1" becomes the queue {1, -727, 1}. An empty item, as in "" or "1,,2" or "1,", fails
    // the whole line. The queue replaces rateResults only when every item parses, so a bad line
    // keeps the previous queue.
    if (key == "rate") {
        std::deque<int> queue;
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma == std::string::npos ? std::string::npos
                                                                              : comma - start);
            if (!ParseInt(item, &v))
                return -1;
            queue.push_back(static_cast<int>(v));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        s.rateResults = queue;
        return 0;
    }
    if (key == "reply") {
        // Truncated to CV_VR_REPLY_SIZE - 1 characters, the same limit cvufeng_standin_set_reply
        // uses.
        s.reply = value.substr(0, CV_VR_REPLY_SIZE - 1);
        return 0;
    }
    if (key == "version") {
        int a, b, c;
        // sscanf only needs three leading numbers, so "2.3.4-x" is accepted as 2.3.4.
        if (sscanf(value.c_str(), "%d.%d.%d", &a, &b, &c) != 3)
            return -1;
        s.major = a, s.minor = b, s.build = c;
        return 0;
    }
    // Every key below needs an integer value, so a non-numeric value fails here before the key is
    // even matched.
    if (!ParseInt(value, &v))
        return -1;
    if (key == "default_rate") {
        s.defaultRate = static_cast<int>(v);
        return 0;
    }
    // A negative delay falls through to -1.
    if (key == "delay_us" && v >= 0) {
        s.rateDelayUs = static_cast<uint32_t>(v);
        return 0;
    }
    // "result.CV_UF_initHandle=0" sets results["CV_UF_initHandle"] to 0.
    // "result.CV_VR_setOption:5=-1" affects option 5 only.
    if (key.compare(0, 7, "result.") == 0 && key.size() > 7) {
        s.results[key.substr(7)] = static_cast<int>(v);
        return 0;
    }
    return -1;
}

// Two upper-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF".
std::string Hex(const unsigned char *data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// snprintf truncates to capacity - 1 characters and terminates. A truncated copy still returns 0.
int CopyOut(const std::string &text, char *buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
        return -1;
    snprintf(buffer, capacity, "%s", text.c_str());
    return 0;
}

/* Writes one line through a registered pair of callbacks, outside the mutex. */
void LogThrough(CV_VR_WRITE_LOG_CB write, CV_VR_CHECK_LOG_CB check, bool on, int level,
                const char *function, const char *text)
{
    // The check callback, when present, is asked for every line. File name and line number are
    // fixed values.
    if (!on || write == nullptr)
        return;
    CV_VR_LOG_LEVEL l = static_cast<CV_VR_LOG_LEVEL>(level);
    if (check != nullptr && !check(l))
        return;
    write(l, function, "cvufeng.cpp", 0, "cvufeng", 0, text, strlen(text));
}

// Copies the callbacks and switch under the mutex and calls them outside it. A callback may
// therefore call into the library without deadlocking, and a concurrent reset does not affect the
// copy in use.
void VrLog(int level, const char *function, const char *text)
{
    CV_VR_WRITE_LOG_CB w;
    CV_VR_CHECK_LOG_CB c;
    bool on;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        w = S().vrWrite, c = S().vrCheck, on = S().logOn;
    }
    LogThrough(w, c, on, level, function, text);
}

void UfLog(int level, const char *function, const char *text)
{
    CV_UF_WRITE_LOG_CB w;
    CV_UF_CHECK_LOG_CB c;
    bool on;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        w = S().ufWrite, c = S().ufCheck, on = S().logOn;
    }
    LogThrough(w, c, on, level, function, text);
}

}  // namespace

extern "C" {

int CV_VR_initLog(bool on, CV_VR_WRITE_LOG_CB write_cb, CV_VR_CHECK_LOG_CB check_cb)
{
    auto lock = Enter("CV_VR_initLog");
    S().logOn = on;
    S().vrWrite = write_cb;
    S().vrCheck = check_cb;
    return 1;
}

int CV_UF_initLog(bool on, CV_UF_WRITE_LOG_CB write_cb, CV_UF_CHECK_LOG_CB check_cb)
{
    auto lock = Enter("CV_UF_initLog");
    S().logOn = on;
    S().ufWrite = write_cb;
    S().ufCheck = check_cb;
    return 1;
}

int CV_VR_enableLog(bool on)
{
    auto lock = Enter("CV_VR_enableLog");
    S().logOn = on;
    return 1;
}

// A null service or product forces -1 even when a result is scripted. Logging waits until the
// inner scope has released the lock.
int CV_VR_initEng(const char *service, const char *product, int)
{
    int rc;
    {
        auto lock = Enter("CV_VR_initEng");
        rc = ResultLocked(S(), "CV_VR_initEng", 1);
        if (service == nullptr || product == nullptr)
            rc = -1;
    }
    VrLog(CV_VR_LOG_INFO, __func__, rc == 1 ? "rating engine ready" : "rating engine refused");
    return rc;
}

int CV_VR_uninitEng(void)
{
    int rc;
    {
        auto lock = Enter("CV_VR_uninitEng");
        rc = ResultLocked(S(), "CV_VR_uninitEng", 1);
    }
    VrLog(CV_VR_LOG_INFO, __func__, "rating engine ended");
    return rc;
}

// The call is recorded before the arguments are checked, so a rejected call is recorded too.
int CV_VR_setOption(int option, const void *value, size_t size)
{
    auto lock = Enter("CV_VR_setOption");
    State &s = S();
    /* Copies only for a test that asked: in the daemon each configuration sets the
     * options again, and the token and proxy password would stay in memory besides. */
    if (s.recordOptions) {
        Option o;
        o.id = option;
        if (value != nullptr && size > 0) {
            const unsigned char *p = static_cast<const unsigned char *>(value);
            o.bytes.assign(p, p + size);
        }
        s.options.push_back(o);
    }
    // A null value with a nonzero size fails whatever is scripted.
    if (value == nullptr && size > 0)
        return -1;
    int fallback = ResultLocked(s, "CV_VR_setOption", 1);
    // A per-option result beats the general one, which beats 1. With CV_VR_setOption=0 and
    // CV_VR_setOption:7=-1, option 7 returns -1 and option 3 returns 0.
    return ResultLocked(s, ("CV_VR_setOption:" + std::to_string(option)).c_str(), fallback);
}

int CV_VR_purgeCache(void)
{
    auto lock = Enter("CV_VR_purgeCache");
    return ResultLocked(S(), "CV_VR_purgeCache", 1);
}

int CV_UF_initEng(const char *service, const char *product, int)
{
    auto lock = Enter("CV_UF_initEng");
    if (service == nullptr || product == nullptr)
        return -1;
    // The arguments are checked before the scripted result, so null arguments return -1
    // regardless.
    return ResultLocked(S(), "CV_UF_initEng", 1);
}

int CV_UF_getEngineVersion(int *major, int *minor, int *build, int)
{
    auto lock = Enter("CV_UF_getEngineVersion");
    // The result is looked up first, but null outputs still return -1. The outputs are written
    // only when the result is 1.
    int rc = ResultLocked(S(), "CV_UF_getEngineVersion", 1);
    if (major == nullptr || minor == nullptr || build == nullptr)
        return -1;
    if (rc == 1) {
        *major = S().major;
        *minor = S().minor;
        *build = S().build;
    }
    return rc;
}

int CV_UF_uninitEng(void)
{
    auto lock = Enter("CV_UF_uninitEng");
    // Always succeeds and is not scriptable; it only counts the call.
    return 1;
}

int CV_UF_initHandle(_tagCV_UF_CTX_HANDLE_INTERNAL **handle)
{
    // Checked before Enter, so a null out-pointer is not counted in the call counts. *handle is
    // nulled first so any failure leaves it null.
    if (handle == nullptr)
        return -1;
    *handle = nullptr;
    {
        auto lock = Enter("CV_UF_initHandle");
        State &s = S();
        int rc = ResultLocked(s, "CV_UF_initHandle", 1);
        if (rc != 1)
            return rc;
        _tagCV_UF_CTX_HANDLE_INTERNAL *h = new _tagCV_UF_CTX_HANDLE_INTERNAL();
        h->magic = kHandleMagic;
        *handle = h;
        ++s.createdHandles;
        if (++s.liveHandles > s.peakHandles)
            s.peakHandles = s.liveHandles;
    }
    UfLog(CV_VR_LOG_DEBUG, __func__, "handle created");
    return 1;
}

int CV_UF_uninitHandle(_tagCV_UF_CTX_HANDLE_INTERNAL **handle)
{
    auto lock = Enter("CV_UF_uninitHandle");
    // Only a live handle is accepted. Zeroing magic before delete lets the checks elsewhere reject
    // it.
    if (handle == nullptr || *handle == nullptr || (*handle)->magic != kHandleMagic)
        return -1;
    (*handle)->magic = 0;
    delete *handle;
    *handle = nullptr;
    --S().liveHandles;
    return 1;
}

int CV_UF_cleanHandle(_tagCV_UF_CTX_HANDLE_INTERNAL *handle)
{
    auto lock = Enter("CV_UF_cleanHandle");
    if (handle == nullptr || handle->magic != kHandleMagic)
        return -1;
    // Only the GUID is cleared; the handle stays live.
    handle->guid.clear();
    return 1;
}

int CV_UF_setHandleOption(_tagCV_UF_CTX_HANDLE_INTERNAL *handle, int option, const void *value,
                          size_t length)
{
    auto lock = Enter("CV_UF_setHandleOption");
    if (handle == nullptr || handle->magic != kHandleMagic || value == nullptr)
        return -1;
    int rc = ResultLocked(S(), "CV_UF_setHandleOption", 1);
    // The GUID is taken as exactly length bytes, not up to a terminator. A scripted failure leaves
    // the old GUID in place.
    if (rc == 1 && option == CV_UF_HANDLE_OPTION_GUID)
        handle->guid.assign(static_cast<const char *>(value), length);
    return rc;
}

int CV_VR_initHashHandle(void **hashHandle)
{
    auto lock = Enter("CV_VR_initHashHandle");
    if (hashHandle == nullptr)
        return -1;
    int rc = ResultLocked(S(), "CV_VR_initHashHandle", 1);
    // On failure *hashHandle is left as the caller passed it.
    if (rc != 1)
        return rc;
    HashHandle *h = new HashHandle();
    h->magic = kHashMagic;
    *hashHandle = h;
    ++S().liveHashHandles;
    return 1;
}

int CV_VR_setHashToHandle(void *hashHandle, int kind, const unsigned char *hash)
{
    auto lock = Enter("CV_VR_setHashToHandle");
    HashHandle *h = static_cast<HashHandle *>(hashHandle);
    if (h == nullptr || h->magic != kHashMagic || hash == nullptr ||
        (kind != CV_VR_HASH_MD5 && kind != CV_VR_HASH_SHA1))
        return -1;
    int rc = ResultLocked(S(), "CV_VR_setHashToHandle", 1);
    if (rc == 1)
        h->hashes.emplace_back(kind, Hex(hash, kind == CV_VR_HASH_SHA1 ? 20 : 16));
    return rc;
}

int CV_VR_uninitHashHandle(void **hashHandle)
{
    auto lock = Enter("CV_VR_uninitHashHandle");
    if (hashHandle == nullptr || *hashHandle == nullptr)
        return -1;
    HashHandle *h = static_cast<HashHandle *>(*hashHandle);
    if (h->magic != kHashMagic)
        return -1;
    h->magic = 0;
    delete h;
    *hashHandle = nullptr;
    --S().liveHashHandles;
    return 1;
}

int CV_VR_rateFileCtx(int, int, tagCV_VR_RATE_DATA *data, int, int, const tagCV_VR_KV_ITEM *items,
                      int count, _tagCV_UF_CTX_HANDLE_INTERNAL *handle)
{
    State &s = S();
    int rc;
    std::string reply;
    uint32_t delay;
    {
        auto lock = Enter("CV_VR_rateFileCtx");
        // An invalid call returns before anything is recorded and consumes no queued result.
        if (data == nullptr || handle == nullptr || handle->magic != kHandleMagic ||
            count < 0 || (count > 0 && items == nullptr))
            return -1;
        HashHandle *h = static_cast<HashHandle *>(data->hashHandle);
        if (h == nullptr || h->magic != kHashMagic || h->hashes.empty())
            return -1;
        // Each accepted rating overwrites the previous rating's recordings.
        s.rated = true;
        s.lastGuid = handle->guid;
        s.lastKinds.clear();
        s.lastHashes = h->hashes;
        for (const auto &hash : h->hashes)
            s.lastKinds += (s.lastKinds.empty() ? "" : ",") + std::to_string(hash.first);
        s.lastItems.clear();
        for (int i = 0; i < count; ++i) {
            if (!s.lastItems.empty())
                s.lastItems += ";";
            // Items are joined as "k1=v1;k2=v2", with a null key or value written as "(null)".
            s.lastItems += std::string(items[i].key ? items[i].key : "(null)") + "=" +
                           (items[i].value ? items[i].value : "(null)");
        }
        if (!s.rateResults.empty()) {
            rc = s.rateResults.front();
            s.rateResults.pop_front();
        } else {
            rc = s.defaultRate;
        }
        // The reply and delay are copied while still locked, so changes made while this rating
        // holds or sleeps do not affect it. The result is chosen before holding, so released
        // ratings keep the results of their arrival order.
        reply = s.reply;
        delay = s.rateDelayUs;
        if (s.hold) {
            // The notify lets anyone waiting on cond see the new held count. The wait releases the
            // mutex, so other calls proceed while this rating is held.
            ++s.held;
            s.cond.notify_all();
            s.cond.wait(lock, [&s] { return !s.hold; });
            --s.held;
        }
    }
    // The delay runs outside the state mutex, so ratings on other handles are not blocked by it.
    if (delay > 0)
        RatingDelay(delay);
    // status is 0 only for result 1. The reply buffer is zeroed and filled only on success, and
    // replyLength excludes the terminator.
    data->status = rc == 1 ? 0 : 1;
    if (rc == 1) {
        memset(data->reply, 0, sizeof(data->reply));
        memcpy(data->reply, reply.data(), reply.size());
        data->replyLength = static_cast<uint32_t>(reply.size());
    }
    return rc;
}

void cvufeng_standin_reset(void)
{
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scriptRead = true; /* a reset wins over the script */
    s.rateResults.clear();
    s.defaultRate = 1;
    s.reply = "{}";
    s.results.clear();
    s.major = 1, s.minor = 0, s.build = 0;
    s.rateDelayUs = 0;
    s.hold = false;
    // Wakes any held ratings now that hold is false.
    s.cond.notify_all();
    s.recordOptions = false;
    s.options.clear();
    s.calls.clear();
    // Live counts are kept so handles created before the reset can still be freed and counted
    // down.
    s.createdHandles = 0;
    s.peakHandles = s.liveHandles;
    s.rated = false;
    s.lastGuid.clear(), s.lastKinds.clear(), s.lastItems.clear(), s.lastHashes.clear();
    s.vrWrite = nullptr, s.vrCheck = nullptr, s.ufWrite = nullptr, s.ufCheck = nullptr;
    s.logOn = true;
}

// Stops at the first bad line and returns -1, keeping the lines before it applied. It does not set
// scriptRead, so the environment script can still be read at the next library call and overwrite
// these answers.
int cvufeng_standin_load_script(const char *path)
{
    if (path == nullptr)
        return -1;
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    int rc = 0;
    char buf[4200];
    std::lock_guard<std::mutex> lock(S().mutex);
    while (rc == 0 && fgets(buf, sizeof(buf), f) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        rc = ApplyLocked(S(), line);
    }
    fclose(f);
    return rc;
}

int cvufeng_standin_apply(const char *line)
{
    if (line == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(S().mutex);
    return ApplyLocked(S(), line);
}

void cvufeng_standin_set_rate_results(const int *results, int count)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rateResults.clear();
    // A null array or a count of zero or less leaves the queue empty.
    for (int i = 0; results != nullptr && i < count; ++i)
        S().rateResults.push_back(results[i]);
}

void cvufeng_standin_set_default_rate_result(int result)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().defaultRate = result;
}

void cvufeng_standin_set_reply(const char *text)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Null is taken as an empty reply.
    S().reply = std::string(text != nullptr ? text : "").substr(0, CV_VR_REPLY_SIZE - 1);
}

int cvufeng_standin_set_result(const char *call, int result)
{
    if (call == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(S().mutex);
    // The call may also be "CV_VR_setOption:<id>" to script a single option.
    S().results[call] = result;
    return 0;
}

void cvufeng_standin_set_version(int major, int minor, int build)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().major = major, S().minor = minor, S().build = build;
}

void cvufeng_standin_set_rate_delay_us(uint32_t microseconds)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().rateDelayUs = microseconds;
}

void cvufeng_standin_hold_ratings(int hold)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hold = hold != 0;
    // The notify matters when hold goes false: it releases every waiting rating.
    S().cond.notify_all();
}

int cvufeng_standin_held_ratings(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Lets a test poll until the expected number of ratings are held.
    return S().held;
}

int cvufeng_standin_option_count(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<int>(S().options.size());
}

// Copies at most capacity bytes without a terminator. *size gets the full length, so a caller can
// detect truncation.
int cvufeng_standin_option(int n, int *id, void *buffer, size_t capacity, size_t *size)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    if (n < 0 || static_cast<size_t>(n) >= S().options.size())
        return -1;
    const Option &o = S().options[n];
    if (id != nullptr)
        *id = o.id;
    if (size != nullptr)
        *size = o.bytes.size();
    if (buffer != nullptr && !o.bytes.empty())
        memcpy(buffer, o.bytes.data(), o.bytes.size() < capacity ? o.bytes.size() : capacity);
    return 0;
}

void cvufeng_standin_set_recording(int on)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Affects only later CV_VR_setOption calls; existing recordings stay.
    S().recordOptions = on != 0;
}

void cvufeng_standin_clear_options(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    S().options.clear();
}

int cvufeng_standin_calls(const char *call)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // A null name is looked up as "", and a name never entered counts 0.
    auto it = S().calls.find(call != nullptr ? call : "");
    return it == S().calls.end() ? 0 : it->second;
}

int cvufeng_standin_live_handles(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().liveHandles;
}

int cvufeng_standin_created_handles(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().createdHandles;
}

int cvufeng_standin_peak_handles(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().peakHandles;
}

int cvufeng_standin_live_hash_handles(void)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().liveHashHandles;
}

int cvufeng_standin_last_guid(char *buffer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // CopyOut uses %s, so the copy stops at the first zero byte in the GUID.
    return S().rated ? CopyOut(S().lastGuid, buffer, capacity) : -1;
}

int cvufeng_standin_last_hash_kinds(char *buffer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().rated ? CopyOut(S().lastKinds, buffer, capacity) : -1;
}

int cvufeng_standin_last_items(char *buffer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().rated ? CopyOut(S().lastItems, buffer, capacity) : -1;
}

int cvufeng_standin_last_hash(int kind, char *buffer, size_t capacity)
{
    std::lock_guard<std::mutex> lock(S().mutex);
    // Returns the first hash of that kind. After a reset the list is empty, so the result is -1.
    for (const auto &h : S().lastHashes)
        if (h.first == kind)
            return CopyOut(h.second, buffer, capacity);
    return -1;
}

void cvufeng_standin_log(int vr, int level, const char *text)
{
    // A nonzero vr writes through the CV_VR callbacks; zero writes through the CV_UF pair.
    if (vr)
        VrLog(level, __func__, text != nullptr ? text : "");
    else
        UfLog(level, __func__, text != nullptr ? text : "");
}

}  // extern "C"
