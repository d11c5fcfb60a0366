/* The stand-in daemon module's behaviour, shared by the loadable library and the
 * stand-ins that the test programs enter in their module map directly. Each context
 * keeps what it received under its own mutex; the probe (when given) records the
 * calls the framework makes, in the order across modules. */
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"

namespace {

// Upper bound on the shared journal: once a push takes it past 4096 records, the oldest record is
// dropped, so Deliveries() holds at most the latest 4096 deliveries.
const size_t kJournalSize = 4096;

struct Journal {
    std::mutex mutex;
    std::deque<StandinRecord> records;
};

Journal &TheJournal()
{
    static Journal journal;
    return journal;
}

/* Destroyed with the library: a loadable copy is unloaded after its calls drained. */
StandinConfig &ImageConfig()
{
    // Filled by SetStandinImageConfig and read by OpInit as the base that each init's argument
    // text is applied on top of.
    static StandinConfig config;
    return config;
}

// Set by every OpInit, to null when its arguments name no probe. OpReceive turns to it when a
// context's own configuration can no longer be trusted.
std::atomic<LifeProbe *> g_last_probe{nullptr};

// Strips leading and trailing blanks, e.g. "  ab \n" gives begin 2 and last non-blank 3, so the
// substring has length 3+1-2 = 2: "ab". All-blank or empty text gives "".
std::string Trim(const std::string &text)
{
    const char *blank = " \t\r\n";
    size_t begin = text.find_first_not_of(blank);
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(blank) + 1 - begin);
}

// Base 0 lets strtoll take "0x10" as 16 and "010" as 8. Empty text, trailing characters, overflow
// (errno) or a value outside [low, high] all fail and leave *out untouched.
bool ParseNumber(const std::string &text, long long low, long long high, long long *out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long value = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    *out = value;
    return true;
}

// A bare key with no '=' reaches here with an empty value, so "filter" alone sets the flag just as
// "filter=1" does. Anything but "", "1" or "0" fails.
bool ParseFlag(const std::string &text, bool *out)
{
    if (text.empty() || text == "1") {
        *out = true;
        return true;
    }
    if (text == "0") {
        *out = false;
        return true;
    }
    return false;
}

// A missing file, an unreadable one or one without a leading integer counts as 0, so the first
// start with a fresh state path becomes start 1.
int ReadCount(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    int n = 0;
    if (fscanf(f, "%d", &n) != 1)
        n = 0;
    fclose(f);
    return n;
}

// Failures are only logged, so the caller goes on with its start number even when it could not be
// saved for the next start.
void WriteCount(const std::string &path, int n)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "[STANDIN] cannot write %s: %s", path.c_str(), strerror(errno));
        return;
    }
    fprintf(f, "%d\n", n);
    if (fclose(f) != 0)
        KESP_LOG(KESP_LOG_ERR, "[STANDIN] cannot write %s: %s", path.c_str(), strerror(errno));
}

} // namespace

// Parses comma-separated key=value words into this configuration, field by field. The first
// unknown word or bad value sets *error and returns false at once. Words before it stay applied,
// so OpInit applies onto a copy and drops it on failure.
bool StandinConfig::Apply(const char *text, bool load_time, std::string *error)
{
    std::string all = text != nullptr ? text : "";
    size_t at = 0;
    // The test is <= so that the text after the last comma is still parsed. Setting at to size+1
    // then ends the loop, and an empty text runs once with an empty word.
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string word =
            Trim(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        // Empty words from ",," or a trailing comma are skipped.
        if (word.empty())
            continue;
        size_t eq = word.find('=');
        std::string key = Trim(word.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : Trim(word.substr(eq + 1));
        long long n = 0;
        bool ok = true;
        if (key == "id") {
            // The ID must fit in 32 bits. OpInit later rejects any ID that differs from the
            // load-time one.
            ok = ParseNumber(value, 0, UINT32_MAX, &n);
            id = static_cast<uint32_t>(n);
        } else if (key == "reply") {
            if (value == "low_byte")
                reply = kReplyLowByte;
            else if (value == "scan")
                reply = kReplyScan;
            else
                ok = false;
        } else if (key == "action") {
            ok = ParseNumber(value, 0, UINT32_MAX, &n);
            action = static_cast<uint32_t>(n);
        } else if (key == "rc") {
            // A valid rc word also turns return_rc on, so Answer will hand back this value as the
            // result.
            ok = ParseNumber(value, INT32_MIN, INT32_MAX, &n);
            rc = static_cast<int32_t>(n);
            return_rc = ok;
        } else if (key == "typed") {
            // Only the scan and query-VM result types are accepted, even though the range check
            // allows every type up to the maximum.
            ok = ParseNumber(value, 0, KESP_DISPATCH_RESULT_TYPE_MAX, &n) &&
                 (n == KESP_DISPATCH_RESULT_TYPE_SCAN || n == KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
            typed = static_cast<uint32_t>(n);
        } else if (key == "scan_rc" || key == "cpu_limit" || key == "scanned") {
            ok = ParseNumber(value, INT32_MIN, INT32_MAX, &n);
            (key == "scan_rc" ? scan_rc : key == "cpu_limit" ? cpu_limit : scanned) =
                static_cast<int32_t>(n);
        } else if (key == "buffer" || key == "text") {
            // Sizes run from 0 to 64 MiB (64<<20 = 67108864 bytes). One branch fills either
            // buffer_size or text_size.
            ok = ParseNumber(value, 0, 64 << 20, &n);
            (key == "buffer" ? buffer_size : text_size) = static_cast<long>(n);
        } else if (key == "filter") {
            ok = ParseFlag(value, &filter);
        } else if (key == "ioplugin") {
            if (value == "read")
                ioplugin = kPluginRead;
            else if (value == "delete")
                ioplugin = kPluginDelete;
            else
                ok = false;
        } else if (key == "probe") {
            errno = 0;
            char *end = nullptr;
            // Base 16 parsing also takes the "0x" prefix that a pointer printed with %p
            // (LifeProbe::Args) commonly carries. The address is used as a LifeProbe pointer as
            // given.
            unsigned long long address = strtoull(value.c_str(), &end, 16);
            ok = !value.empty() && errno == 0 && *end == '\0';
            probe = reinterpret_cast<LifeProbe *>(static_cast<uintptr_t>(address));
        } else if (key == "record_events") {
            ok = ParseFlag(value, &record_events);
        } else if (key == "init_null") {
            ok = ParseFlag(value, &init_null);
        } else if (key == "fail_start") {
            ok = ParseFlag(value, &fail_start);
        } else if (key == "ask_in_stop") {
            ok = ParseFlag(value, &ask_in_stop);
        } else if (key == "slow_receive") {
            ok = ParseNumber(value, 0, 1000000000, &n);
            slow_receive = static_cast<long>(n);
        } else if (key == "log") {
            ok = ParseFlag(value, &log);
        } else if (key == "register") {
            register_types.clear();
            size_t from = 0;
            // '+' separates the types, e.g. "register=5+0x20" gives {5, 32}. An empty piece, as in
            // "5++6" or a trailing '+', fails the whole word. The list is cleared first, so only
            // the last register word counts.
            while (ok && from <= value.size()) {
                size_t plus = value.find('+', from);
                std::string one = value.substr(from, plus == std::string::npos ? std::string::npos
                                                                                : plus - from);
                ok = ParseNumber(one, INT32_MIN, UINT32_MAX, &n);
                register_types.push_back(static_cast<int32_t>(n));
                from = plus == std::string::npos ? value.size() + 1 : plus + 1;
            }
        } else if (key == "release") {
            release_types.clear();
            size_t from = 0;
            while (ok && from <= value.size()) {
                size_t plus = value.find('+', from);
                std::string one = value.substr(from, plus == std::string::npos ? std::string::npos
                                                                                : plus - from);
                // Same '+' list as register, but each type must lie in 0..UINT32_MAX.
                ok = ParseNumber(one, 0, UINT32_MAX, &n);
                release_types.push_back(static_cast<uint32_t>(n));
                from = plus == std::string::npos ? value.size() + 1 : plus + 1;
            }
        } else if (key == "state") {
            // An empty path is refused, because an empty state_path means "no start counting" in
            // OpStart.
            state_path = value;
            ok = !value.empty();
        } else if (key == "crash_starts") {
            ok = ParseNumber(value, 0, INT32_MAX, &n);
            crash_starts = static_cast<int>(n);
        } else if (key == "tpmode_starts") {
            ok = ParseNumber(value, 0, INT32_MAX, &n);
            tpmode_starts = static_cast<int>(n);
        } else if (key == "action_ms") {
            ok = ParseNumber(value, 0, 3600000, &n);
            action_ms = static_cast<int>(n);
        } else if (key == "block_stop") {
            ok = ParseFlag(value, &block_stop);
        } else if (key == "destroy_mark") {
            destroy_mark = value;
            ok = !value.empty();
        } else if (key == "scan_events") {
            scan_events_path = value;
            ok = !value.empty();
        } else if (key == "scan_requests") {
            scan_requests_path = value;
            ok = !value.empty();
        } else if (key == "no_notify_stop" || key == "null_id_slot") {
            // These two flags are taken only from the load-time text. OpInit passes load_time
            // false, so they cannot appear in per-init arguments.
            if (!load_time) {
                *error = "'" + key + "' is read only when the library is loaded";
                return false;
            }
            ok = ParseFlag(value, key == "no_notify_stop" ? &no_notify_stop : &null_id_slot);
        } else {
            *error = "unknown word '" + word + "'";
            return false;
        }
        if (!ok) {
            *error = "bad value in '" + word + "'";
            return false;
        }
    }
    return true;
}

// The verdict, whether rc is returned and the rc value are copied into members that Answer reads
// with load(), so a test can change them while events arrive.
Standin::Standin(const StandinConfig &config) : m_magic(kLiveMagic), m_config(config)
{
    action = config.action;
    return_rc = config.return_rc;
    rc = config.rc;
}

// The action thread is joined before its mutex and condition variable are destroyed, because a
// thread still waiting on them would otherwise touch destroyed objects.
Standin::~Standin()
{
    EndActionThread();
    pthread_mutex_destroy(&m_action_mutex);
    pthread_cond_destroy(&m_action_cond);
}

// Returns a copy taken under the context's mutex, so the caller holds no reference into state that
// OpReceive keeps changing.
StandinRecord Standin::Last()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_last;
}

std::vector<StandinRecord> Standin::Events()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::vector<StandinRecord>(m_events.begin(), m_events.end());
}

std::vector<EventDispatchNotifyItem> Standin::LastNotify()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_notify;
}

// Builds one record from the event and stores it in the shared journal (when m_journal is set) and
// in this context's bounded history. It also runs the io-plugin reads that the configuration asks
// for, so their outcome is part of the record.
StandinRecord Standin::Record(const struct _kesp_event *event)
{
    StandinRecord rec;
    rec.module = Id();
    rec.target = event->target_module_id;
    rec.source = event->source_module_id;
    rec.type = event->event_type;
    rec.sync = event->sync;
    rec.seq = event->seq;
    rec.flags_at_entry = event->dispatch_flags;
    rec.payload_size = event->payload_size;
    rec.payload_present = event->payload != nullptr;
    rec.payload_free_set = event->payload_free != nullptr;
    const bool request = event->event_type == KESP_EVENT_DISPATCHER_REGISTER_EX ||
                         event->event_type == KESP_EVENT_DISPATCHER_UNREGISTER_EX;
    // A register or unregister request is decoded only when the payload has exactly the request's
    // size. The item stride differs by type: a full item for register, a bare int32 type for
    // unregister.
    if (request && event->payload != nullptr &&
        event->payload_size == sizeof(KESPDispatchEventRequest)) {
        const KESPDispatchEventRequest *req =
            static_cast<const KESPDispatchEventRequest *>(event->payload);
        rec.request_module_id = req->module_id;
        rec.request_count = req->count;
        rec.request_items_present = req->items != nullptr;
        const size_t stride = event->event_type == KESP_EVENT_DISPATCHER_REGISTER_EX
                                  ? sizeof(KESPDispatchEventItem)
                                  : sizeof(int32_t);
        // The item count is capped at STANDIN_MAX_ITEMS so the copy never goes past rec.items,
        // whatever count the request claims.
        const size_t n = std::min<size_t>(req->count, STANDIN_MAX_ITEMS);
        if (req->items != nullptr)
            memcpy(rec.items, req->items, n * stride);
    } else if (event->payload != nullptr) {
        // For any other payload, the first bytes are kept raw, up to sizeof(rec.raw).
        memcpy(rec.raw, event->payload, std::min<size_t>(event->payload_size, sizeof(rec.raw)));
    }
    if (event->payload != nullptr) {
        const uint8_t *bytes = static_cast<const uint8_t *>(event->payload);
        rec.payload.assign(bytes,
                           bytes + std::min<size_t>(event->payload_size, StandinRecord::kPayloadKept));
    }
    // Only a payload of exactly the scan request's size is taken as a scan request. In delete mode
    // the plug-in's replace is called with no resource, which on a MemFile sets `deleted`.
    if (m_config.ioplugin != StandinConfig::kPluginNone && event->payload != nullptr &&
        event->payload_size == sizeof(kesp_scan_request)) {
        const kesp_scan_request *req = static_cast<const kesp_scan_request *>(event->payload);
        const KXIOPlugIn *p = req->ioplugin;
        if (p != nullptr) {
            rec.ioplugin_called = true;
            if (m_config.ioplugin == StandinConfig::kPluginDelete) {
                rec.ioplugin_rc = p->cf_Replace != nullptr ? p->cf_Replace(p->priv, nullptr) : -1;
            } else if (p->cf_GetSize == nullptr || p->cf_Seek == nullptr || p->cf_Read == nullptr) {
                rec.ioplugin_rc = -1;
            } else if ((rec.ioplugin_rc = p->cf_GetSize(p->priv, &rec.ioplugin_size)) == 0 &&
                       (rec.ioplugin_rc = p->cf_Seek(p->priv, 0, nullptr, SEEK_SET)) == 0) {
                char chunk[4096];
                uint32_t count = 0;
                // Reads in 4096-byte chunks until an error or a zero count. room can reach 0,
                // after which reading still goes on to the end but keeps nothing more. A clean end
                // leaves ioplugin_rc 0.
                while ((rec.ioplugin_rc = p->cf_Read(p->priv, chunk, sizeof(chunk), &count)) == 0 &&
                       count > 0) {
                    size_t room = StandinRecord::kPayloadKept - rec.ioplugin_data.size();
                    rec.ioplugin_data.append(chunk, std::min<size_t>(count, room));
                }
            }
        }
    }
    if (event->event_type == KESP_EVENT_DISPATCHER_NOTIFY_EVENT && event->payload != nullptr) {
        const EventDispatchNotifyData *data =
            static_cast<const EventDispatchNotifyData *>(event->payload);
        if (data->count > 0 && data->items != nullptr)
            rec.notify.assign(data->items, data->items + data->count);
    }
    if (event->event_type == KESP_EVENT_MGMT_HC_CAT_COMMON && event->payload != nullptr) {
        const kesp_hc_cat_common_event *payload =
            static_cast<const kesp_hc_cat_common_event *>(event->payload);
        rec.state = payload->state;
        // A null text is stored as "(null)", so a test can tell it apart from an empty one.
        rec.text = payload->text != nullptr ? payload->text : "(null)";
    }
    if (m_journal) {
        Journal &journal = TheJournal();
        std::lock_guard<std::mutex> guard(journal.mutex);
        journal.records.push_back(rec);
        if (journal.records.size() > kJournalSize)
            journal.records.pop_front();
    }
    // The journal lock has been released by now. m_notify changes only for notify events, so
    // LastNotify keeps the last notify even when other events follow.
    std::lock_guard<std::mutex> guard(m_mutex);
    if (event->event_type == KESP_EVENT_DISPATCHER_NOTIFY_EVENT && event->payload != nullptr)
        m_notify = rec.notify;
    m_events.push_back(rec);
    if (m_events.size() > kKeptEvents)
        m_events.pop_front();
    m_last = rec;
    return rec;
}

// Returns a malloc'd copy for the caller to free, or null when allocation fails.
static char *DupText(const char *text)
{
    char *copy = static_cast<char *>(malloc(strlen(text) + 1));
    if (copy != nullptr)
        strcpy(copy, text);
    return copy;
}

// Fills the event's result and the out-parameters according to the configuration, in a fixed
// order. Later steps see and may override earlier ones: reply mode, then the verdict, then a typed
// or filter result when none exists, then the out buffer, then rc.
void Standin::Answer(struct _kesp_event *event, void **result, unsigned long *result_size)
{
    // Out-parameters are written only when both pointers are given; each size counts the
    // terminating NUL.
    const bool out = result != nullptr && result_size != nullptr;
    switch (m_config.reply) {
    case StandinConfig::kReplyLowByte:
        // Only the event type's low byte picks the case. 0x01 writes the out-parameters; 0x02
        // fills event->result and the out-parameters; 0x03 sleeps 1 ms; any other value does
        // nothing.
        switch (event->event_type & 0xff) {
        case 0x01:
            if (out) {
                *result = DupText("out-result");
                *result_size = 11;
            }
            break;
        case 0x02:
            event->result = DupText("own-result");
            event->result_size = 11;
            if (out) {
                *result = DupText("late-result");
                *result_size = 12;
            }
            break;
        case 0x03:
            usleep(1000);
            break;
        default:
            break;
        }
        break;
    case StandinConfig::kReplyScan: {
        // The typed result is filled only when the sender supplied a valid scan-typed result;
        // otherwise the event is left as it is.
        EventDispatchResult *typed = static_cast<EventDispatchResult *>(event->result);
        if (IsValidEventDispatchResult(typed, KESP_DISPATCH_RESULT_TYPE_SCAN)) {
            EventDispatchResultScan *scan = static_cast<EventDispatchResultScan *>(typed->body);
            typed->action = STANDIN_SCAN_ACTION;
            scan->scan_rc = STANDIN_SCAN_RC;
            scan->cpu_limit = STANDIN_CPU_LIMIT;
            scan->scanned = STANDIN_SCANNED;
        }
        break;
    }
    case StandinConfig::kReplyNone:
        break;
    }
    // A non-zero verdict replaces the action of any valid typed result already on the event,
    // including one filled just above.
    uint32_t verdict = action.load();
    if (verdict != 0 && event->result != nullptr &&
        event->result_size >= sizeof(EventDispatchResult)) {
        EventDispatchResult *typed = static_cast<EventDispatchResult *>(event->result);
        if (IsValidEventDispatchResult(typed, typed->type))
            typed->action = verdict;
    }
    // A typed result is created only when the event carries none, and the filter is used only when
    // typed is off. The created result owns its free function, so the event frees it.
    if (event->result == nullptr && m_config.typed != 0) {
        EventDispatchResult *typed = EventDispatchResultCreate(m_config.typed);
        if (typed != nullptr) {
            typed->action = action.load();
            if (m_config.typed == KESP_DISPATCH_RESULT_TYPE_SCAN && typed->body != nullptr) {
                EventDispatchResultScan *scan = static_cast<EventDispatchResultScan *>(typed->body);
                scan->scan_rc = m_config.scan_rc;
                scan->cpu_limit = m_config.cpu_limit;
                scan->scanned = m_config.scanned;
            }
            event->result = typed;
            event->result_size = sizeof(*typed);
            event->result_free = EventDispatchResultFree;
        }
    } else if (event->result == nullptr && m_config.filter) {
        kesp_rtscan_filter *filter = kesp_event_new_rtscan_filter();
        if (filter != nullptr) {
            event->result = filter;
            event->result_size = sizeof(*filter);
            event->result_free = kesp_event_free_rtscan_filter;
        }
    }
    // A negative size turns these off. Bytes follow i & 0xff, e.g. with 300 bytes byte 256 is 0. A
    // size of 0 still allocates one byte but reports size 0.
    if (out && m_config.buffer_size >= 0) {
        size_t n = static_cast<size_t>(m_config.buffer_size);
        uint8_t *bytes = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
        if (bytes != nullptr) {
            for (size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<uint8_t>(i & 0xff);
            *result = bytes;
            *result_size = n;
        }
    } else if (out && m_config.text_size >= 0) {
        // n 'x' characters and a NUL, reported as n+1 bytes.
        size_t n = static_cast<size_t>(m_config.text_size);
        char *text = static_cast<char *>(malloc(n + 1));
        if (text != nullptr) {
            memset(text, 'x', n);
            text[n] = '\0';
            *result = text;
            *result_size = n + 1;
        }
    }
    // Runs last, so when return_rc is on the caller's *result is the int32 rc, whatever the
    // earlier steps wrote.
    if (return_rc.load() && out) {
        int32_t *value = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        if (value != nullptr) {
            *value = rc.load();
            *result = value;
            *result_size = sizeof(*value);
        }
    }
}

/* Waits the action delay unless stop comes first; true when the delay ran out. */
bool Standin::WaitActionDelay()
{
    // The deadline is the realtime clock plus action_ms, carried into seconds. For example, nsec
    // 950000000 plus 1500 ms adds 1 s and 500000000 ns. That gives 1450000000 ns, which the check
    // turns into one more second and 450000000 ns.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += m_config.action_ms / 1000;
    deadline.tv_nsec += (m_config.action_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m_action_mutex);
    int rc = 0;
    // The loop absorbs spurious wakeups and ends on stop or on the time-out. The result comes from
    // m_stopping alone, so a stop that races the time-out still counts as a stop.
    while (!m_stopping && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&m_action_cond, &m_action_mutex, &deadline);
    bool expired = !m_stopping;
    pthread_mutex_unlock(&m_action_mutex);
    return expired;
}

/* Polls for path every 20 ms unless stop comes first; true when it appeared. */
bool Standin::WaitForFile(const std::string &path)
{
    // Checked under m_action_mutex, so the broadcast from EndActionThread cannot be missed between
    // the test and the wait. Each wait lasts at most 20 ms, and its return value is ignored
    // because the loop condition decides.
    pthread_mutex_lock(&m_action_mutex);
    while (!m_stopping && access(path.c_str(), F_OK) != 0) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 20 * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&m_action_cond, &m_action_mutex, &deadline);
    }
    bool appeared = !m_stopping;
    pthread_mutex_unlock(&m_action_mutex);
    return appeared;
}

namespace {

// Builds an event from this module to management. When allocation fails, the payload is freed
// here, so the caller never frees it after the call.
kesp_event *ScanEvent(uint32_t source, uint32_t type, void *payload, uint64_t size, kesp_free_func free_fn)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        free_fn(payload);
        return nullptr;
    }
    event->target_module_id = KESP_EVENT_MGMT;
    event->source_module_id = source;
    event->event_type = type;
    event->payload = payload;
    event->payload_size = size;
    event->payload_free = free_fn;
    return event;
}

kesp_scan_vm_state *ManualScanState(uint32_t files, uint32_t detections)
{
    // calloc zeroes every field the code does not set. vm_id is cut to its array by snprintf.
    kesp_scan_vm_state *state = static_cast<kesp_scan_vm_state *>(calloc(1, sizeof(kesp_scan_vm_state)));
    if (state == nullptr)
        return nullptr;
    snprintf(state->vm_id, sizeof(state->vm_id), "%s", "standin-vm");
    state->profile_type = KESP_SCAN_TASK_PROFILE_MANUAL;
    state->scan_type = 1;
    state->queue_elapsed = 1;
    state->run_elapsed = 2;
    state->files = files;
    state->detections = detections;
    return state;
}

} // namespace

// Sends one virus scan result asynchronously, droppable and on one thread. Then it sends a
// scan-started and a scan-stopped state synchronously. After each send, only this code's reference
// is released; the payload goes with its free function.
void Standin::SendScanEvents()
{
    kesp_scan_result *result = kesp_event_new_scan_result();
    if (result != nullptr) {
        snprintf(result->vm_id, sizeof(result->vm_id), "%s", "standin-vm");
        result->profile_type = KESP_SCAN_TASK_PROFILE_MANUAL;
        result->scan_origin = 1;
        result->target = strdup("/srv/standin/eicar.com");
        result->scan_rc = KESP_SCAN_RC_VIRUS;
        result->first_action = 2;
        result->second_action = 4;
        result->quarantine_info = strdup("q-standin");
        kesp_scan_virus_info *d = kesp_event_new_virus_info();
        if (d != nullptr) {
            snprintf(d->virus_name, sizeof(d->virus_name), "%s", "Eicar_standin");
            kesp_event_append_virus_info(result, d);
        }
        kesp_event *event = ScanEvent(Id(), KESP_EVENT_MGMT_SCAN_RESULT, result, sizeof(*result),
                                      kesp_event_free_scan_result);
        if (event != nullptr) {
            event->send_flags = KESP_SEND_FLAG_DROPPABLE | KESP_SEND_FLAG_ONE_THREAD;
            send_kesp_event_async(event);
            kesp_event_release(event);
        }
    }
    const uint32_t types[] = {KESP_EVENT_MGMT_SCAN_STARTED, KESP_EVENT_MGMT_SCAN_STOPPED};
    for (uint32_t type : types) {
        kesp_scan_vm_state *state = ManualScanState(3, 1);
        if (state == nullptr)
            continue;
        // The state came from calloc, so plain free matches it as the payload's free function.
        kesp_event *event = ScanEvent(Id(), type, state, sizeof(*state), free);
        if (event != nullptr) {
            send_kesp_event_sync(event);
            kesp_event_release(event);
        }
    }
    if (m_config.log)
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] scan events sent");
}

namespace {

/* An io-plugin over a local file, freed with its descriptor. */
struct FilePlugin {
    // The plug-in record comes first, so a KXIOPlugIn pointer handed out is also the FilePlugin's
    // address, which FileFree relies on.
    KXIOPlugIn io;
    int fd;
};
// The size is narrowed to int32_t, so only sizes up to 2 GiB - 1 are reported as they are.
int FileGetSize(void *priv, int32_t *size)
{
    struct stat st;
    if (fstat(static_cast<FilePlugin *>(priv)->fd, &st) != 0)
        return -1;
    *size = static_cast<int32_t>(st.st_size);
    return 0;
}
// whence goes straight to lseek. new_position is optional and is narrowed to int32_t.
int FileSeek(void *priv, int64_t offset, int32_t *new_position, int whence)
{
    off_t at = lseek(static_cast<FilePlugin *>(priv)->fd, static_cast<off_t>(offset), whence);
    if (at < 0)
        return -1;
    if (new_position != nullptr)
        *new_position = static_cast<int32_t>(at);
    return 0;
}
// A count of 0 with return 0 is the end of the file, which is the loop end Record waits for.
int FileRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    ssize_t n = read(static_cast<FilePlugin *>(priv)->fd, buffer, length);
    if (n < 0)
        return -1;
    *count = static_cast<uint32_t>(n);
    return 0;
}
void FileFree(KXIOPlugIn *io)
{
    FilePlugin *plugin = reinterpret_cast<FilePlugin *>(io);
    close(plugin->fd);
    free(plugin);
}
// Returns null when the file cannot be opened, and the request then carries no plug-in. Slots that
// are not set stay null from calloc.
KXIOPlugIn *NewFilePlugin(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FilePlugin *plugin = static_cast<FilePlugin *>(calloc(1, sizeof(FilePlugin)));
    if (plugin == nullptr) {
        close(fd);
        return nullptr;
    }
    plugin->fd = fd;
    plugin->io.size = KX_IOPLUGIN_ENGINE_SIZE;
    plugin->io.priv = plugin;
    plugin->io.cf_GetSize = FileGetSize;
    plugin->io.cf_Seek = FileSeek;
    plugin->io.cf_Read = FileRead;
    plugin->io.cf_Free = FileFree;
    return &plugin->io;
}

// Sends synchronously to the scan engine target and releases this code's reference afterwards. The
// payload is freed here when no event can be had.
void SendToScanControl(uint32_t source, uint32_t type, void *payload, uint64_t size,
                       kesp_free_func free_fn)
{
    kesp_event *event = kesp_event_alloc(0);
    if (event == nullptr) {
        free_fn(payload);
        return;
    }
    event->target_module_id = KESP_EVENT_SCANENGINE;
    event->source_module_id = source;
    event->event_type = type;
    event->payload = payload;
    event->payload_size = size;
    event->payload_free = free_fn;
    send_kesp_event_sync(event);
    kesp_event_release(event);
}

}  // namespace

// First sends a global and a VM configuration to the scan engine. Then it sends one synchronous
// request per line of the requests file, reads back the answer and logs it when log is on.
void Standin::SendScanRequests()
{
    kesp_global_config *global = kesp_event_new_global_config(0);
    if (global != nullptr) {
        // The global configuration caps file scans at 1 MB.
        global->max_file_scan_size_mb = 1;
        SendToScanControl(Id(), KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, global, sizeof(*global),
                          kesp_event_free_global_config);
    }
    kesp_vm_config *vm = kesp_event_new_vm_config("standin-vm", 1);
    if (vm != nullptr) {
        kesp_am_config *am = kesp_event_new_am_config();
        if (am != nullptr) {
            am->config_id = 7;
            am->scan_mode = 3;
            am->engine_switch = 1;
            free(am->exception_dir_list);
            am->exception_dir_list = strdup("/var/opt/zv_agent/am/excluded/");
        }
        // The VM uses one AV configuration at index 0 for manual, scheduled and every hour's
        // real-time scans. The slot is filled even when the AV configuration could not be
        // allocated.
        vm->am_configs[0] = am;
        vm->am_assignment.manual_scan_index = 0;
        vm->am_assignment.schedule_scan_index = 0;
        for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
            vm->am_assignment.realtime_scan_index[h] = 0;
        SendToScanControl(Id(), KESP_EVENT_DISPATCHER_VM_CONFIG, vm, sizeof(*vm),
                          kesp_event_free_vm_config);
    }
    FILE *list = fopen(m_config.scan_requests_path.c_str(), "r");
    char line[1024];
    uint64_t number = 0;
    // A missing list file skips the loop, so only the two configurations are sent.
    while (list != nullptr && fgets(line, sizeof(line), list) != nullptr) {
        unsigned type = 0;
        char path[1000];
        // Each line is "hex-type path", e.g. "0x12 /tmp/a"; %x also accepts the 0x prefix. The
        // path ends at the first blank, and lines that do not match are skipped.
        if (sscanf(line, "%x %999s", &type, path) != 2)
            continue;
        kesp_scan_request *request = kesp_event_new_scan_request();
        if (request == nullptr)
            break;
        snprintf(request->vm_id, sizeof(request->vm_id), "%s", "standin-vm");
        request->profile_type = 2;
        request->scan_origin = 1;
        request->request_flag = 1;
        request->event_type = 1;
        // File IDs start at 1 for each call and grow by one per request actually built.
        request->file_id = ++number;
        request->target = strdup(path);
        request->ioplugin = NewFilePlugin(path);
        kesp_event *event = kesp_event_alloc(0);
        if (event == nullptr) {
            kesp_event_free_scan_request(request);
            break;
        }
        event->target_module_id = KESP_EVENT_SCANENGINE;
        event->source_module_id = Id();
        event->event_type = type;
        event->payload = request;
        event->payload_size = sizeof(*request);
        event->payload_free = kesp_event_free_scan_request;
        const bool dispatch = type == KESP_EVENT_SCANENGINE_SCAN_REQUEST ||
                              type == KESP_EVENT_SCANENGINE_SCAN_REQUEST2;
        // Dispatch request types carry a scan-typed result preset to action 7, so whether a
        // receiver changed the action shows in the answer.
        if (dispatch) {
            EventDispatchResult *record = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_SCAN);
            if (record != nullptr)
                record->action = 7;
            event->result = record;
            event->result_size = sizeof(EventDispatchResult);
            event->result_free = EventDispatchResultFree;
        }
        send_kesp_event_sync(event);
        uint32_t action = 0;
        int32_t scan_rc = -1;
        int has_result = 0;
        int report = -1;
        // After the synchronous send the answer is read back from the event. A dispatch answer
        // gives action and scan_rc. Otherwise, a result whose free function is the scan result's
        // is read as a scan result.
        if (dispatch && event->result != nullptr) {
            const EventDispatchResult *record = static_cast<const EventDispatchResult *>(event->result);
            action = record->action;
            if (IsValidEventDispatchResult(record, KESP_DISPATCH_RESULT_TYPE_SCAN))
                scan_rc = static_cast<const EventDispatchResultScan *>(record->body)->scan_rc;
        } else if (!dispatch && event->result != nullptr &&
                   event->result_free == kesp_event_free_scan_result) {
            const kesp_scan_result *result = static_cast<const kesp_scan_result *>(event->result);
            has_result = 1;
            scan_rc = result->scan_rc;
            report = result->report;
        }
        if (m_config.log)
            KESP_LOG(KESP_LOG_CRIT,
                     "[STANDIN] scan answer type=0x%x file=%s action=%u scan_rc=%d result=%d report=%d",
                     type, path, action, scan_rc, has_result, report);
        kesp_event_release(event);
    }
    if (list != nullptr)
        fclose(list);
    if (m_config.log)
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] scan requests sent");
}

// Does exactly one job per start. A scan events path wins, then a scan requests path; otherwise it
// waits the action delay and then crashes or asks for a pool mode change. A stop during any wait
// ends it without acting.
void *Standin::ActionThread(void *self)
{
    Standin *s = static_cast<Standin *>(self);
    if (!s->m_config.scan_events_path.empty()) {
        if (s->WaitForFile(s->m_config.scan_events_path))
            s->SendScanEvents();
        return nullptr;
    }
    if (!s->m_config.scan_requests_path.empty()) {
        if (s->WaitForFile(s->m_config.scan_requests_path))
            s->SendScanRequests();
        return nullptr;
    }
    if (!s->WaitActionDelay())
        return nullptr;
    // With crash_starts=2, starts 1 and 2 raise SIGSEGV and start 3 goes on. Counting across
    // restarts needs a state file, since without one every start is 1.
    if (s->m_start_number <= s->m_config.crash_starts) {
        if (s->m_config.log)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] crashing on start %d", s->m_start_number);
        raise(SIGSEGV);
        return nullptr;
    }
    if (s->m_start_number <= s->m_config.tpmode_starts) {
        // An asynchronous event to the main module without a payload. Only this code's reference
        // is released after sending.
        kesp_event *event = kesp_event_alloc(0);
        if (event == nullptr) {
            KESP_LOG(KESP_LOG_ERR, "[STANDIN] no event for the thread pool mode change");
            return nullptr;
        }
        event->target_module_id = KESP_EVENT_MAIN;
        event->source_module_id = s->Id();
        event->event_type = KESP_EVENT_MAIN_CHANGE_THREAD_POOL_MODE;
        send_kesp_event_async(event);
        kesp_event_release(event);
        if (s->m_config.log)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] asked for a thread pool mode change on start %d",
                     s->m_start_number);
    }
    return nullptr;
}

// Setting m_stopping and broadcasting under the mutex wakes both waits. The thread is joined only
// when one was started, and clearing the flag makes a second call, from stop and then the
// destructor, join nothing.
void Standin::EndActionThread()
{
    pthread_mutex_lock(&m_action_mutex);
    m_stopping = true;
    pthread_cond_broadcast(&m_action_cond);
    pthread_mutex_unlock(&m_action_mutex);
    if (m_thread_running) {
        pthread_join(m_thread, nullptr);
        m_thread_running = false;
    }
}

// Builds a context from the load-time configuration with args applied on top. Bad args or a
// differing id make it return null. Init is recorded before init_null is checked, so a null init
// still shows in the probe.
void *Standin::OpInit(const char *args)
{
    const StandinConfig &image = ImageConfig();
    StandinConfig config = image;
    std::string error;
    if (!config.Apply(args, false, &error)) {
        KESP_LOG(KESP_LOG_ERR, "[STANDIN] bad argument text '%s': %s",
                 args != nullptr ? args : "", error.c_str());
        return nullptr;
    }
    if (config.id != image.id) {
        KESP_LOG(KESP_LOG_ERR, "[STANDIN] argument id=0x%x differs from the load-time id 0x%x",
                 config.id, image.id);
        return nullptr;
    }
    // Stored even when null, so a later dead-context count goes to this init's probe or to none.
    g_last_probe = config.probe;
    if (config.probe != nullptr)
        config.probe->Record(config.id, kOpInit);
    if (config.log)
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] init args=%s", args != nullptr ? args : "");
    if (config.init_null)
        return nullptr;
    Standin *s = new Standin(config);
    // live_contexts counts only contexts actually created; OpDestroy takes them off.
    if (config.probe != nullptr)
        config.probe->live_contexts.fetch_add(1);
    return s;
}

// Records the destroy and creates the destroy_mark file empty, so a test in another process can
// see the destroy happened. The magic is set dead before the delete.
void Standin::OpDestroy(void *context)
{
    Standin *s = static_cast<Standin *>(context);
    LifeProbe *probe = s->m_config.probe;
    if (probe != nullptr) {
        probe->Record(s->Id(), kOpDestroy);
        probe->live_contexts.fetch_sub(1);
    }
    if (!s->m_config.destroy_mark.empty()) {
        FILE *f = fopen(s->m_config.destroy_mark.c_str(), "w");
        if (f == nullptr || fclose(f) != 0)
            KESP_LOG(KESP_LOG_ERR, "[STANDIN] cannot write %s: %s",
                     s->m_config.destroy_mark.c_str(), strerror(errno));
    }
    s->m_magic = kDeadMagic;
    delete s;
}

// Start is recorded even when fail_start makes it return -1 without changing any state. Otherwise
// m_stopping is reset so a restarted module's action thread can wait again.
int Standin::OpStart(void *context)
{
    Standin *s = static_cast<Standin *>(context);
    const StandinConfig &c = s->m_config;
    if (c.probe != nullptr)
        c.probe->Record(s->Id(), kOpStart);
    if (c.fail_start) {
        if (c.log)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] start fails on purpose");
        return -1;
    }
    s->m_stopping = false;
    s->m_start_number = 1;
    if (!c.state_path.empty()) {
        // The start number continues from the state file, e.g. a file holding 2 makes this start
        // 3, and 3 is written back.
        s->m_start_number = ReadCount(c.state_path) + 1;
        WriteCount(c.state_path, s->m_start_number);
    }
    if (!c.register_types.empty()) {
        std::vector<KESPDispatchEventItem> items;
        for (int32_t type : c.register_types)
            items.push_back({type, KESP_DISPATCH_PRIORITY_FIRST, KESP_DISPATCH_MODE_ASYNC,
                             KESP_DISPATCH_FLAG_NONE});
        // Registers every listed type at first priority, async, without flags. m_registered is set
        // even when the call reports failure, so stop always unregisters.
        if (KESPDispatchEventRegister(s->Id(), static_cast<int32_t>(items.size()),
                                      items.data()) != 0)
            KESP_LOG(KESP_LOG_ERR, "[STANDIN] register with the dispatcher failed");
        s->m_registered = true;
    }
    // The action thread is made only when this start has something to do: a crash or mode change
    // still due, or a file to wait for.
    if (s->m_start_number <= c.crash_starts || s->m_start_number <= c.tpmode_starts ||
        !c.scan_events_path.empty() || !c.scan_requests_path.empty()) {
        if (pthread_create(&s->m_thread, nullptr, ActionThread, s) == 0)
            s->m_thread_running = true;
        else
            KESP_LOG(KESP_LOG_ERR, "[STANDIN] no action thread");
    }
    if (c.log)
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] started (start %d)", s->m_start_number);
    return 0;
}

// Records stop and calls the test's in_stop hook when asked. It then ends the action thread before
// unregistering. With block_stop it never returns, pausing forever.
int Standin::OpStop(void *context)
{
    Standin *s = static_cast<Standin *>(context);
    const StandinConfig &c = s->m_config;
    if (c.probe != nullptr) {
        c.probe->Record(s->Id(), kOpStop);
        if (c.ask_in_stop && c.probe->in_stop != nullptr)
            c.probe->in_stop(c.probe, s->Id());
    }
    s->EndActionThread();
    if (s->m_registered) {
        KESPDispatchEventUnregister(s->Id(), 0, nullptr);
        s->m_registered = false;
    }
    if (c.block_stop) {
        if (c.log)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] stop blocks");
        while (true)
            pause();
    }
    if (c.log)
        KESP_LOG(KESP_LOG_CRIT, "[STANDIN] stopped");
    return 0;
}

uint32_t Standin::OpInterested(void *context) { return static_cast<Standin *>(context)->Id(); }

// Handles one delivered event. Order: a dead-context check, the busy delay, probe counts, Record,
// Answer, logging, the call count, the two hooks, then releasing listed types. It returns 0 unless
// the context is dead.
int Standin::OpReceive(void *context, struct _kesp_event *event, void **result,
                       unsigned long *result_size)
{
    Standin *s = static_cast<Standin *>(context);
    /* A freed context is caught by AddressSanitizer; a stale one by its magic. */
    if (s->m_magic != kLiveMagic) {
        // The context's own configuration is not read here, so the count goes to the probe of the
        // last init.
        LifeProbe *probe = g_last_probe.load();
        if (probe != nullptr)
            probe->dead_context_entries.fetch_add(1);
        return -1;
    }
    const StandinConfig &c = s->m_config;
    /* Stays inside a while, so that calls are still running when an unload begins. */
    for (volatile long i = 0; i < c.slow_receive; ++i) {
    }
    if (c.probe != nullptr) {
        c.probe->received.fetch_add(1);
        if (c.record_events)
            c.probe->Record(s->Id(), kOpEvent, event->event_type);
    }
    // The record is taken before Answer, so it holds the result fields as they were on arrival.
    const StandinRecord rec = s->Record(event);
    s->Answer(event, result, result_size);
    if (c.log) {
        if (event->event_type == KESP_EVENT_MGMT_RELOAD_ALL_CONFIG)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] reload all config: done");
        else if (event->event_type == KESP_EVENT_DISPATCHER_STATE_READY)
            KESP_LOG(KESP_LOG_CRIT, "[STANDIN] get state ready event");
    }
    s->m_calls.fetch_add(1);
    if (s->on_event)
        s->on_event(event);
    if (s->on_recorded_event)
        s->on_recorded_event(event, rec);
    // Only the first matching type releases, so a type listed twice still releases once.
    for (uint32_t type : c.release_types) {
        if (event->event_type == type) {
            /* The sender's reference, handed over with the event. */
            kesp_event_release(event);
            break;
        }
    }
    return 0;
}

// Takes no context and answers from the load-time configuration, so it is the same for every init
// of this image.
uint32_t Standin::OpModuleId() { return ImageConfig().id; }

void Standin::OpNotifyStop(void *context)
{
    Standin *s = static_cast<Standin *>(context);
    if (s->m_config.probe != nullptr)
        s->m_config.probe->Record(s->Id(), kOpNotifyStop);
}

kesp_module_ope *Standin::Operations()
{
    static kesp_module_ope ope = {
        OpInit,       /* init: a context from the load-time configuration and the args */
        OpDestroy,    /* destroy */
        OpStart,      /* start: register, count the start, arm the crash or mode change */
        OpStop,       /* stop */
        OpInterested, /* interested_event: its own ID */
        OpReceive,    /* receive_event: record, answer, count */
        OpModuleId,   /* module_id: the load-time ID */
        nullptr,      /* crash */
        OpNotifyStop, /* notify_stop */
    };
    return &ope;
}

// A copy taken under the journal lock, oldest first.
std::vector<StandinRecord> Deliveries()
{
    Journal &journal = TheJournal();
    std::lock_guard<std::mutex> guard(journal.mutex);
    return std::vector<StandinRecord>(journal.records.begin(), journal.records.end());
}

// Modules in delivery order, one entry per delivery, so a module that received the type twice
// appears twice.
std::vector<uint32_t> DeliveredModules(uint32_t type)
{
    std::vector<uint32_t> modules;
    for (const auto &d : Deliveries())
        if (d.type == type)
            modules.push_back(d.module);
    return modules;
}

// Clears only the shared journal; each context's own history in Events() stays.
void ClearDeliveries()
{
    Journal &journal = TheJournal();
    std::lock_guard<std::mutex> guard(journal.mutex);
    journal.records.clear();
}

// Replaces the load-time configuration that later OpInit and OpModuleId calls read. Contexts
// already made keep their own copy.
void SetStandinImageConfig(const StandinConfig &config) { ImageConfig() = config; }

const StandinConfig &StandinImageConfig() { return ImageConfig(); }

// The probe named by the latest init, or null when that init named none.
LifeProbe *StandinLastProbe() { return g_last_probe.load(); }
