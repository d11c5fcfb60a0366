/* Stand-in cloud-scan handler library: one state record under one mutex. Each call
 * takes the lock, looks its answer up in the script and answers; callbacks are called
 * without the lock held. Nothing is downloaded, run or sent anywhere.
 *
 * The record of calls (names, answers, copies of the server records and SSL options
 * given) is kept only while a test asked for it (quilm_standin_set_recording): the same
 * library runs in the installed daemon, whose check thread calls it for every server
 * of its list again and again, and there a record would grow with every check. */
#include "quilmhdler/quilm_handler.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Scripted answer of status checks of one URL: rc is what the check returns and detail is written
// to its detail output.
struct StatusAnswer {
    int rc = 0;
    uint32_t detail = 0;
};

// Every field is reached through Live() with g_mutex held. Reset assigns a fresh State, so every
// field returns to the default written here: recording off, no script, no callbacks, no copies.
struct State {
    // Set before the environment is even read, so an unset variable or a file that cannot be
    // opened is tried once per load or reset, not on every call.
    bool script_read = false;
    bool recording = false; /* off at load and after reset: nothing grows per call */
    std::deque<std::string> calls; /* a deque: names keep their place */
    // Runs beside calls: results[i] is what calls[i] answered, rewritten by Call::Answer when the
    // call answers other than its scripted rc.
    std::vector<int> results;
    // A name missing from the map answers 0, which is why a script line or set_result with rc 0
    // erases the entry.
    std::map<std::string, int> answers;
    // Keyed by the server path as Narrow makes it from the configuration given to the check.
    std::map<std::string, StatusAnswer> status;
    std::map<std::string, std::deque<StatusAnswer>> status_queue; /* per call, before status */
    double check_seconds = 0.0;
    unsigned check_delay_ms = 0;
    bool have_ptn = false;
    // Read only while have_ptn is set; otherwise the pattern query falls back to bloom.
    QUILM_PTN_INFO ptn{};
    // Reported by QuilmHandlerGetVersionInfo until a "version" line replaces all four parts.
    uint32_t version[4] = {1, 0, 0, 1000};
    uint32_t bloom = 0;
    uint32_t timeout_ms = QUILM_STANDIN_QUERY_TIMEOUT_MS;
    bool errorstr_fail = false;
    // When nonzero it takes precedence over the scripted rc of QuilmQuery.
    int32_t query_rc = 0;
    bool have_global = false;
    QUILM_GLOBAL_CONFIG_EX global{};
    // Appended only while recording, by QuilmSetServerConfigEx, QuilmSetSSLOptionsEx and each
    // status check.
    std::vector<QUILM_SERVER_CONFIG_EX> servers;
    std::vector<QUILM_SSL_OPTION> ssl;
    // Changed only by a successful QuilmSetSSLOptionsEx; QuilmGetSSLOptionsEx hands it back.
    QUILM_SSL_OPTION ssl_in_use{};
    std::string user_agent;
    uint32_t scan_mode = QUILM_CLOUD_SCAN;
    int initialized = 0;
    // freed_bucket is carried over by each QuilmQuery, so it still shows the last QuilmFreeBucket
    // argument.
    quilm_standin_query last_query{};
    QUILM_EVENT_CALLBACK event_cb = nullptr;
    void *event_user = nullptr;
    // No user pointer is kept for this callback: its register call drops it and
    // quilm_standin_progress calls it with two arguments.
    QUILM_UPDATE_PROGRESS_CALLBACK progress_cb = nullptr;
    QUILM_ASK_UPDATE_CALLBACK ask_cb = nullptr;
    void *ask_user = nullptr;
};

// Guards the whole state; callbacks, the fire thread and the check delay run with it released, so
// they can call back into the library.
std::mutex g_mutex;
/* The state lives as long as the library is loaded: made at load and freed at unload
 * (a scan-control reload loads and unloads the library each time). */
State *g_state = new State;
// Runs when the library's static objects are destroyed; taking the lock makes a call in progress
// finish before the state goes.
struct StateOwner {
    ~StateOwner()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        delete g_state;
        g_state = nullptr;
    }
} g_state_owner;

/* The state, called with the lock held. A call that still comes after the unload's
 * free (a thread of the process that runs on through its end) gets a new state. */
State &Live()
{
    // Recreates the state after the destructor above has freed it, so a late call sees defaults
    // instead of a null pointer.
    if (g_state == nullptr)
        g_state = new State;
    return *g_state;
}
// Static buffer handed out by QuilmQuery as both result and bucket; QuilmFreeBucket only records
// the pointer it gets.
uint8_t g_query_result[20] = {0};

// Base 0 accepts "0x10" (16) and "010" (8). The whole text must be consumed, so "5x" fails. Empty
// text is rejected first because strtoll would stop at its end and read it as 0.
bool ParseInt(const std::string &text, long long &out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    out = strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

/* One script line; false when it does not parse. Called with the lock held. */
bool ApplyLine(State &s, const std::string &raw)
{
    // Cuts at the first '#', including one inside a URL.
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::string word;
    // A blank or comment-only line is accepted and changes nothing.
    if (!(in >> word))
        return true;
    long long value = 0;
    if (word == "status") {
        std::string url, rc, detail;
        // Needs all three words; anything after them on the line is not checked.
        if (!(in >> url >> rc >> detail))
            return false;
        long long r = 0, d = 0;
        if (!ParseInt(rc, r) || !ParseInt(detail, d))
            return false;
        // The casts wrap: detail -1 becomes 0xFFFFFFFF.
        s.status[url] = StatusAnswer{static_cast<int>(r), static_cast<uint32_t>(d)};
        return true;
    }
    if (word == "version") {
        std::string text;
        if (!(in >> text))
            return false;
        unsigned a, b, c, d;
        char tail;
        if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4)
            return false;
        s.version[0] = a, s.version[1] = b, s.version[2] = c, s.version[3] = d;
        return true;
    }
    if (word == "bloom" || word == "timeout") {
        std::string text;
        // The value must fit uint32_t, so "timeout -1" and "bloom 4294967296" are bad lines.
        if (!(in >> text) || !ParseInt(text, value) || value < 0 || value > UINT32_MAX)
            return false;
        (word == "bloom" ? s.bloom : s.timeout_ms) = static_cast<uint32_t>(value);
        return true;
    }
    if (word == "errorstr") {
        std::string text;
        if (!(in >> text) || text != "fail")
            return false;
        s.errorstr_fail = true;
        return true;
    }
    // Any other word must be Name=rc with a non-empty name: "QuilmSetScanMode=5" stores 5 under
    // QuilmSetScanMode, while "=5" and "Name=x" fail.
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || !ParseInt(word.substr(eq + 1), value))
        return false;
    if (value == 0)
        s.answers.erase(word.substr(0, eq));
    else
        s.answers[word.substr(0, eq)] = static_cast<int>(value);
    return true;
}

// Lines are counted from 1 and applied in order; lines before the first bad one stay applied.
int ApplyScript(State &s, const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!ApplyLine(s, line))
            return number;
    }
    return 0;
}

void ReadScriptFile(State &s)
{
    s.script_read = true;
    const char *path = getenv(QUILM_STANDIN_SCRIPT_ENV);
    // Without the variable, or with it empty, the state keeps its defaults.
    if (path == nullptr || *path == '\0')
        return;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "libQUILMHdler stand-in: cannot open script %s\n", path);
        return;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Reads the whole file before parsing, so a bad line is reported with its number in the whole
    // text.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    int bad = ApplyScript(s, text);
    if (bad != 0)
        fprintf(stderr, "libQUILMHdler stand-in: bad line %d in script %s\n", bad, path);
}

/* Locks, records the call and gives the scripted answer (0 without a line). */
class Call {
public:
    // Holds g_mutex from construction until Unlock or destruction, so one call sees and changes
    // the state as a whole. The script file is read here at the first call after load; reset reads
    // it itself. The scripted rc is looked up once, and the call is appended only if recording is
    // on at this moment, so a call stays unrecorded even if recording is turned on while it runs.
    explicit Call(const char *name) : m_lock(g_mutex), m_index(0)
    {
        if (!Live().script_read)
            ReadScriptFile(Live());
        auto it = Live().answers.find(name);
        m_rc = it == Live().answers.end() ? 0 : it->second;
        m_recorded = Live().recording;
        if (m_recorded) {
            // Kept so Answer can rewrite this call's result later.
            m_index = Live().calls.size();
            Live().calls.emplace_back(name);
            Live().results.push_back(m_rc);
        }
    }
    // Valid only while the lock is held, i.e. before Unlock.
    State &S() { return Live(); }
    int Rc() const { return m_rc; }
    /* Whether this call is recorded (copies of what it was given are kept then only). */
    bool Recorded() const { return m_recorded; }
    /* Changes the recorded answer (status checks answer per URL). */
    int Answer(int rc)
    {
        // An unrecorded call has no slot to rewrite; the answer is just returned.
        if (m_recorded)
            Live().results[m_index] = rc;
        return rc;
    }
    // After this S() must not be used; callers copy what they still need first.
    void Unlock() { m_lock.unlock(); }

private:
    std::unique_lock<std::mutex> m_lock;
    size_t m_index;
    int m_rc;
    bool m_recorded = false;
};

// Stops at the first zero unit or after units units; units below 0x80 are kept and any other
// becomes '?', so "é" gives "?".
std::string Narrow(const QUILM_WCHAR *text, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units && text[i] != 0; ++i)
        out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out;
}

/* UTF-8 of wide text; units that are no code point become U+FFFD. */
std::string Utf8(const QUILM_WCHAR *text)
{
    // Each unit is taken as one code point. For example U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then
    // 0x80|(0xE9&0x3F)=0xA9.
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string ErrorText(int32_t code) { return "stand-in error " + std::to_string(code); }
std::string DetailText(int32_t detail) { return "stand-in detail " + std::to_string(detail); }

// Lives on the stack of quilm_standin_fire_event; the join there keeps it valid while the thread
// reads it.
struct FireArgs {
    QUILM_EVENT_CALLBACK cb;
    void *user;
    QUILM_EVENT event;
};

void *FireThread(void *arg)
{
    auto *a = static_cast<FireArgs *>(arg);
    a->cb(&a->event, a->user);
    return nullptr;
}

} // namespace

extern "C" {

int QuilmHandlerGetVersionInfo(uint32_t version[4])
{
    Call c("QuilmHandlerGetVersionInfo");
    if (c.Rc() == 0 && version != nullptr)
        memcpy(version, c.S().version, sizeof(c.S().version));
    return c.Rc();
}

// A scripted failure answers before any argument check. A wrong version or nonzero flags answer
// -1, which is also recorded.
int QuilmLoadDefaultGlobalConfigEx(uint32_t version, uint32_t flags, QUILM_GLOBAL_CONFIG_EX *config)
{
    Call c("QuilmLoadDefaultGlobalConfigEx");
    if (c.Rc() != 0)
        return c.Rc();
    if (config == nullptr || version != QUILM_GLOBAL_CONFIG_VERSION || flags != 0)
        return c.Answer(-1);
    memset(config, 0, sizeof(*config));
    config->base.dwStructSize = QUILM_STANDIN_STRUCT_SIZE;
    config->base.dwStructVer = QUILM_STANDIN_STRUCT_VER;
    config->base.qwCacheEntries = 4096;
    config->bEnableScheduledThread = 1;
    return 0;
}

int QuilmHandlerInitializeEx(const QUILM_GLOBAL_CONFIG_EX *config)
{
    Call c("QuilmHandlerInitializeEx");
    // Copied before the scripted rc is checked, so a test can inspect the configuration even of an
    // initialisation it made fail.
    if (config != nullptr) {
        c.S().global = *config;
        c.S().have_global = true;
    }
    if (c.Rc() != 0)
        return c.Rc();
    if (config == nullptr)
        return c.Answer(-1);
    c.S().initialized = 1;
    return 0;
}

int QuilmHandlerDeinitialize(void)
{
    Call c("QuilmHandlerDeinitialize");
    // Cleared whatever the scripted rc, so quilm_standin_fire_event answers -1 after this.
    c.S().initialized = 0;
    c.S().event_cb = nullptr;
    c.S().progress_cb = nullptr;
    c.S().ask_cb = nullptr;
    return c.Rc();
}

int QuilmSetUserAgent(const QUILM_WCHAR *agent)
{
    Call c("QuilmSetUserAgent");
    if (c.Rc() != 0)
        return c.Rc();
    if (agent == nullptr)
        return c.Answer(-1);
    // Replaces the previous agent only on success; a null agent leaves it unchanged.
    c.S().user_agent = Utf8(agent);
    return 0;
}

int QuilmSetScanMode(uint32_t mode)
{
    Call c("QuilmSetScanMode");
    if (c.Rc() == 0)
        c.S().scan_mode = mode;
    return c.Rc();
}

int QuilmGetScanMode(uint32_t *mode)
{
    Call c("QuilmGetScanMode");
    if (c.Rc() == 0 && mode != nullptr)
        *mode = c.S().scan_mode;
    return c.Rc();
}

int RegisterQuilmHandlerEventCallback(QUILM_EVENT_CALLBACK callback, void *user)
{
    Call c("RegisterQuilmHandlerEventCallback");
    if (c.Rc() == 0) {
        c.S().event_cb = callback;
        c.S().event_user = user;
    }
    return c.Rc();
}

// The user pointer is dropped: the stored callback is later called with two arguments only.
int RegisterQuilmHandlerUpdateProgressCallback(QUILM_UPDATE_PROGRESS_CALLBACK callback, void *)
{
    Call c("RegisterQuilmHandlerUpdateProgressCallback");
    if (c.Rc() == 0)
        c.S().progress_cb = callback;
    return c.Rc();
}

int RegisterQuilmHandlerAskUpdateCallback(QUILM_ASK_UPDATE_CALLBACK callback, void *user)
{
    Call c("RegisterQuilmHandlerAskUpdateCallback");
    if (c.Rc() == 0) {
        c.S().ask_cb = callback;
        c.S().ask_user = user;
    }
    return c.Rc();
}

int QuilmSetServerConfigEx(const QUILM_SERVER_CONFIG_EX *config)
{
    Call c("QuilmSetServerConfigEx");
    if (config != nullptr && c.Recorded())
        c.S().servers.push_back(*config);
    // A null configuration answers -1 even when the script says otherwise.
    return config == nullptr ? c.Answer(-1) : c.Rc();
}

int QuilmCachePurge(void)
{
    Call c("QuilmCachePurge");
    return c.Rc();
}

int QuilmLoadDefaultSSLOptionEx(uint32_t version, QUILM_SSL_OPTION *options)
{
    Call c("QuilmLoadDefaultSSLOptionEx");
    if (c.Rc() != 0)
        return c.Rc();
    // Filled only for QUILM_SSL_OPTION_VERSION, which is also written to qwHeader.
    if (options == nullptr || version != QUILM_SSL_OPTION_VERSION)
        return c.Answer(-1);
    memset(options, 0, sizeof(*options));
    options->qwHeader = QUILM_SSL_OPTION_VERSION;
    options->dwVerifyPeer = 1;
    options->dwVerifyHost = 1;
    return 0;
}

int QuilmSetSSLOptionsEx(const QUILM_SSL_OPTION *options)
{
    Call c("QuilmSetSSLOptionsEx");
    // Kept before the rc check, so options given to a call that fails are also copied.
    if (options != nullptr && c.Recorded())
        c.S().ssl.push_back(*options);
    if (c.Rc() != 0)
        return c.Rc();
    if (options == nullptr)
        return c.Answer(-1);
    c.S().ssl_in_use = *options;
    return 0;
}

int QuilmGetSSLOptionsEx(QUILM_SSL_OPTION *options)
{
    Call c("QuilmGetSSLOptionsEx");
    if (c.Rc() == 0 && options != nullptr)
        *options = c.S().ssl_in_use;
    return c.Rc();
}

int QuilmGetQueryTimeout(uint32_t *timeout_ms)
{
    Call c("QuilmGetQueryTimeout");
    if (c.Rc() == 0 && timeout_ms != nullptr)
        *timeout_ms = c.S().timeout_ms;
    return c.Rc();
}

int QuilmSetQueryTimeout(uint32_t timeout_ms)
{
    Call c("QuilmSetQueryTimeout");
    if (c.Rc() == 0)
        c.S().timeout_ms = timeout_ms;
    return c.Rc();
}

int QuilmSetForceQueryPeriod(uint32_t)
{
    Call c("QuilmSetForceQueryPeriod");
    return c.Rc();
}

int QuilmChkServerStatusEx(const QUILM_SERVER_CONFIG_EX *server, const QUILM_SSL_OPTION *options,
                           uint32_t *timeout_ms, uint32_t *detail, double *total_seconds)
{
    Call c("QuilmChkServerStatusEx");
    // Null arguments answer -1 before anything is copied or written.
    if (server == nullptr || options == nullptr || timeout_ms == nullptr || detail == nullptr ||
        total_seconds == nullptr)
        return c.Answer(-1);
    if (c.Recorded()) {
        c.S().servers.push_back(*server);
        c.S().ssl.push_back(*options);
    }
    *total_seconds = c.S().check_seconds;
    *detail = 0;
    // The per-URL answers apply only when QuilmChkServerStatusEx has no nonzero scripted rc. A
    // queued answer comes first, then the set_status answer, else 0. After push_status(u,7,1) and
    // set_status(u,0,0), the first check of u answers 7 with detail 1 and later ones answer 0 with
    // detail 0.
    int rc = c.Rc();
    if (rc == 0) {
        const std::string url = Narrow(server->base.wszServerPath, QUILM_PATH_UNITS);
        auto queued = c.S().status_queue.find(url);
        auto it = c.S().status.find(url);
        if (queued != c.S().status_queue.end() && !queued->second.empty()) {
            StatusAnswer next = queued->second.front();
            queued->second.pop_front();
            *detail = next.detail;
            rc = c.Answer(next.rc);
        } else if (it != c.S().status.end()) {
            *detail = it->second.detail;
            rc = c.Answer(it->second.rc);
        }
    }
    // Read while S() may still be used; after Unlock it may not.
    const unsigned delay_ms = c.S().check_delay_ms;
    c.Unlock();
    /* A check that takes its time, in real time, outside the lock. */
    if (delay_ms != 0)
        usleep(delay_ms * 1000u);
    return rc;
}

int QuilmErrorStr(int32_t code, int32_t detail, char *error_text, uint64_t *error_len,
                  char *detail_text, uint64_t *detail_len)
{
    Call c("QuilmErrorStr");
    // A scripted failure answers before the length pointers are checked.
    if (c.Rc() != 0)
        return c.Rc();
    if (error_len == nullptr || detail_len == nullptr)
        return c.Answer(-1);
    std::string e = ErrorText(code), d = DetailText(detail);
    // Null text buffers make this a size query: each length reports the text plus its terminator.
    if (error_text == nullptr || detail_text == nullptr) {
        *error_len = e.size() + 1;
        *detail_len = d.size() + 1;
        return c.Answer(QUILM_ERR_BUFFER_TOO_SMALL);
    }
    // Scripted failure that applies only after the size query has succeeded.
    if (c.S().errorstr_fail)
        return c.Answer(-2);
    // Either buffer too short fails both; nothing is copied.
    if (*error_len < e.size() + 1 || *detail_len < d.size() + 1)
        return c.Answer(QUILM_ERR_BUFFER_TOO_SMALL);
    memcpy(error_text, e.c_str(), e.size() + 1);
    memcpy(detail_text, d.c_str(), d.size() + 1);
    return 0;
}

int QuilmGetBloomFilterPatternVersion(uint32_t *version)
{
    Call c("QuilmGetBloomFilterPatternVersion");
    if (c.Rc() == 0 && version != nullptr)
        *version = c.S().bloom;
    return c.Rc();
}

int QuilmQueryRemoteServerPtnInfoEx(const QUILM_SERVER_CONFIG_EX *server,
                                    const QUILM_SSL_OPTION *options, uint32_t *timeout_ms,
                                    QUILM_PTN_INFO *info)
{
    Call c("QuilmQueryRemoteServerPtnInfoEx");
    if (server == nullptr || options == nullptr || timeout_ms == nullptr || info == nullptr)
        return c.Answer(-1);
    // info is zeroed before anything else is written. With have_ptn set it receives the set values
    // even when the scripted rc is nonzero; without it, the bloom version is written only on
    // success.
    memset(info, 0, sizeof(*info));
    if (c.S().have_ptn)
        *info = c.S().ptn;
    else if (c.Rc() == 0)
        info->dwVersion = c.S().bloom; /* the server offers nothing newer */
    return c.Rc();
}

int QuilmTryUpdateNopralComponentsEx(uint32_t, const QUILM_SERVER_CONFIG_EX *server,
                                     const QUILM_SSL_OPTION *options, uint32_t,
                                     QUILM_DOWNLOAD_PROGRESS_CALLBACK progress, void *user,
                                     uint32_t *out)
{
    Call c("QuilmTryUpdateNopralComponentsEx");
    if (server == nullptr || options == nullptr)
        return c.Answer(-1);
    if (out != nullptr)
        *out = 0;
    int rc = c.Rc();
    // The progress callback runs without the lock. A nonzero answer from it returns
    // QUILM_ERR_UPDATE_CANCELLED, while the recorded result stays the scripted rc, because Answer
    // would need the lock.
    c.Unlock();
    if (progress != nullptr && progress(1.0, 0.0, user) != 0)
        return QUILM_ERR_UPDATE_CANCELLED;
    return rc;
}

int32_t QuilmQuery(void *handle, uint32_t kind, const uint8_t *data, uint32_t length,
                   uint8_t **result, uint32_t *result_length, uint32_t timeout_ms, void **bucket)
{
    Call c("QuilmQuery");
    // The arguments are kept before the answer is chosen, so a failing query is recorded too.
    c.S().last_query = quilm_standin_query{handle, kind,   data,       length,
                                           result, result_length, timeout_ms, bucket,
                                           c.S().last_query.freed_bucket};
    // query_rc from set_query wins over the scripted rc; only on 0 do the outputs point at the
    // static buffer.
    int32_t rc = c.S().query_rc != 0 ? c.S().query_rc : c.Rc();
    if (rc == 0) {
        if (result != nullptr)
            *result = g_query_result;
        if (result_length != nullptr)
            *result_length = sizeof(g_query_result);
        if (bucket != nullptr)
            *bucket = g_query_result;
    }
    return c.Answer(rc);
}

int32_t QuilmFreeBucket(void *, void *bucket)
{
    Call c("QuilmFreeBucket");
    c.S().last_query.freed_bucket = bucket;
    return c.Rc();
}

/* ---- test hooks ---- */

void quilm_standin_reset(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Drops everything, recording, copies, script lines and callbacks included, then reads the
    // script file again under the same lock.
    Live() = State();
    ReadScriptFile(Live());
}

int quilm_standin_script(const char *text)
{
    // A null text counts as a bad first line.
    if (text == nullptr)
        return 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    return ApplyScript(Live(), text);
}

void quilm_standin_set_result(const char *call, int rc)
{
    if (call == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Same rule as a Name=rc script line: 0 removes the entry.
    if (rc == 0)
        Live().answers.erase(call);
    else
        Live().answers[call] = rc;
}

void quilm_standin_set_status(const char *url, int rc, uint32_t detail)
{
    if (url == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().status[url] = StatusAnswer{rc, detail};
}

void quilm_standin_push_status(const char *url, int rc, uint32_t detail)
{
    if (url == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Queue entries for a URL are used up one per status check, oldest first.
    Live().status_queue[url].push_back(StatusAnswer{rc, detail});
}

void quilm_standin_set_check_seconds(double seconds)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().check_seconds = seconds;
}

void quilm_standin_set_check_delay_ms(unsigned ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().check_delay_ms = ms;
}

void quilm_standin_set_ptn_info(uint32_t version, double size, int32_t detail)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // From now on the pattern query copies these values instead of using bloom.
    Live().have_ptn = true;
    Live().ptn = QUILM_PTN_INFO{};
    Live().ptn.dwVersion = version;
    Live().ptn.dSize = size;
    Live().ptn.iDetail = detail;
}

void quilm_standin_set_recording(int on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Calls already recorded are kept when recording is turned off.
    Live().recording = on != 0;
}

void quilm_standin_set_query(int32_t rc)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().query_rc = rc;
}

size_t quilm_standin_call_count(const char *call)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null name counts all recorded calls; otherwise names are compared as whole strings.
    if (call == nullptr)
        return Live().calls.size();
    size_t n = 0;
    for (const auto &name : Live().calls)
        n += name == call;
    return n;
}

const char *quilm_standin_call_name(size_t index)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The deque keeps existing elements in place on emplace_back, so this pointer survives later
    // calls until reset.
    return index < Live().calls.size() ? Live().calls[index].c_str() : nullptr;
}

int quilm_standin_call_result(size_t index)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Past the end this answers 0, like a call with no script line.
    return index < Live().results.size() ? Live().results[index] : 0;
}

int quilm_standin_last_global_config(QUILM_GLOBAL_CONFIG_EX *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // -1 both before any initialisation and for a null output.
    if (!Live().have_global || out == nullptr)
        return -1;
    *out = Live().global;
    return 0;
}

size_t quilm_standin_server_config_count(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live().servers.size();
}

int quilm_standin_server_config_at(size_t index, QUILM_SERVER_CONFIG_EX *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (out == nullptr || index >= Live().servers.size())
        return -1;
    *out = Live().servers[index];
    return 0;
}

size_t quilm_standin_ssl_options_count(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live().ssl.size();
}

int quilm_standin_ssl_options_at(size_t index, QUILM_SSL_OPTION *out)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (out == nullptr || index >= Live().ssl.size())
        return -1;
    *out = Live().ssl[index];
    return 0;
}

const char *quilm_standin_user_agent(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns the stored string's buffer after the lock is released; the next QuilmSetUserAgent or
    // reset replaces it.
    return Live().user_agent.c_str();
}

uint32_t quilm_standin_scan_mode(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live().scan_mode;
}

int quilm_standin_initialized(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Live().initialized;
}

void quilm_standin_last_query(quilm_standin_query *out)
{
    if (out == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    *out = Live().last_query;
}

int quilm_standin_fire_event(int32_t type, uint32_t param, int32_t version)
{
    // Only the callback and user pointer are copied under the lock. The callback runs on its own
    // thread with the lock released, and the join makes the event arrive before this returns; a
    // failed create or join answers -1.
    FireArgs args{};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (Live().event_cb == nullptr)
            return -1;
        args.cb = Live().event_cb;
        args.user = Live().event_user;
    }
    args.event.evtType = type;
    args.event.dwParam = param;
    args.event.iVersion = version;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, FireThread, &args) != 0)
        return -1;
    return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

int quilm_standin_ask_update(int current, int offered)
{
    QUILM_ASK_UPDATE_CALLBACK cb;
    void *user;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        cb = Live().ask_cb;
        user = Live().ask_user;
    }
    // The callback is called on the calling thread, outside the lock, with the pointer copied at
    // registration.
    return cb == nullptr ? -1 : cb(current, offered, user);
}

int quilm_standin_progress(double total, double downloaded)
{
    QUILM_UPDATE_PROGRESS_CALLBACK cb;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        cb = Live().progress_cb;
    }
    // Only total and downloaded are passed; -1 when no callback is registered.
    return cb == nullptr ? -1 : cb(total, downloaded);
}

} // extern "C"
