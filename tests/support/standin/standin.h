/* The stand-in daemon module of the tests: one module whose ID, what it records and
 * what it answers are chosen by a configuration text, so that a test can put it
 * wherever a real module would sit (a listener of the dispatcher, the command
 * handler, the dispatcher itself, a module whose life cycle is watched).
 *
 * The configuration is a list of words separated by commas, each "key=value" or a
 * bare flag ("flag" is "flag=1"):
 *   id=N              module ID (hexadecimal with 0x)
 *   reply=low_byte    answers by the low byte of the event type: 0x01 hands back
 *                     "out-result", 0x02 stores "own-result" in the event and hands
 *                     back "late-result", 0x03 sleeps 1 ms
 *   reply=scan        writes the STANDIN_SCAN_* answer into a valid scan result
 *   action=N          writes verdict N into any valid typed dispatch result
 *   rc=N              hands back a 4-byte rc N through the out-parameters
 *   typed=1|5         an event without a result gets a new typed dispatch result of
 *                     that type (freed by EventDispatchResultFree) carrying action=N;
 *                     a type-1 body also carries scan_rc=N, cpu_limit=N, scanned=N
 *   scan_rc=N, cpu_limit=N, scanned=N   the type-1 body values (default 0)
 *   buffer=N          hands back N bytes (byte i is i & 0xff) through the out-parameters
 *   text=N            hands back a text of N 'x' characters and its NUL (size N + 1)
 *   filter            an event without a result gets an empty kesp_rtscan_filter freed
 *                     by kesp_event_free_rtscan_filter
 *   ioplugin=read     a kesp_scan_request payload with an io-plugin is read through it
 *                     (getsize, seek to 0, reads to the end); ioplugin=delete calls its
 *                     replace slot without a resource. Results go into the record
 *   probe=0xADDR      records every operation into the LifeProbe at ADDR
 *   record_events     ... and every event, with its type, into the probe
 *   init_null         init returns null
 *   fail_start        start fails
 *   ask_in_stop       stop calls the probe's in_stop hook
 *   slow_receive=N    receive_event spins N rounds first
 *   log               logs what it does as "[STANDIN] ..." lines
 *   register=T[+T]    registers for these event types with the dispatcher at start
 *                     (first priority, asynchronous) and unregisters at stop
 *   release=T[+T]     releases each received event of these types once after handling
 *                     it, as the command handler does with events whose sender keeps
 *                     no reference (0x13200c)
 *   state=PATH        file counting the starts across processes
 *   crash_starts=N    raises SIGSEGV in a thread of its own on starts 1..N
 *   tpmode_starts=N   asks for a thread-pool mode change on starts 1..N
 *   action_ms=N       delay of those two actions after start (default 300)
 *   block_stop        stop never returns
 *   destroy_mark=PATH destroy creates PATH
 *   scan_events=PATH  once PATH exists, sends what scan control reports to the command
 *                     handler (0x132000): a scan result with one detection (asynchronous,
 *                     droppable, one-thread pool), then a manual scan's started and
 *                     completed states (synchronous); logs "[STANDIN] scan events sent"
 *   scan_requests=PATH once PATH exists, configures scan control (0x47d000) with a
 *                     global configuration (maximum scan size 1 MB) and one for the VM
 *                     "standin-vm" (one configuration in every slot, the folder
 *                     "/var/opt/zv_agent/am/excluded/"
 *                     excluded), then sends one request per line "TYPE FILE" of PATH
 *                     (TYPE hexadecimal: dispatch kinds get a type-1 record preset to
 *                     action 7) over an io-plugin of the local file; logs each answer as
 *                     "[STANDIN] scan answer type=0x%x file=%s action=%u scan_rc=%d
 *                     result=%d report=%d" and "[STANDIN] scan requests sent" at the end
 *   no_notify_stop    the notify_stop slot is null      (loadable copy, load time only)
 *   null_id_slot      the module_id slot is null        (loadable copy, load time only)
 *
 * In the test program a StandinModule (kesp_test_support.h) is a stand-in entered in
 * the module map directly. The loadable library zv_standin.so reads its load-time
 * configuration from the file beside it whose name ends in ".standin" instead of
 * ".so" (the ID and slot switches must be known before init), and init adds its
 * argument text on top. Every event it receives is recorded as a StandinRecord. */
#ifndef ZV_STANDIN_H
#define ZV_STANDIN_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_module.h"
#include "life_probe.h"

#define STANDIN_MAX_ITEMS 16

/* Answer of reply=scan, written into a valid type-1 result of any event. */
#define STANDIN_SCAN_ACTION 3u
#define STANDIN_SCAN_RC 2
#define STANDIN_CPU_LIMIT 50
#define STANDIN_SCANNED 1

/* What a stand-in saw of one event, copied while the event was valid. */
struct StandinRecord {
    uint32_t module = 0; /* the stand-in's own ID */
    uint32_t target = 0;
    uint32_t source = 0;
    uint32_t type = 0;
    uint32_t sync = 0;
    uint16_t seq = 0;
    uint32_t flags_at_entry = 0; /* dispatch reply flags before this stand-in */
    uint64_t payload_size = 0;
    bool payload_present = false;
    bool payload_free_set = false;
    /* register-ex / unregister-ex request of the dispatcher client */
    uint32_t request_module_id = 0;
    uint32_t request_count = 0;
    bool request_items_present = false;
    uint8_t items[STANDIN_MAX_ITEMS * 16] = {}; /* entries or event types, as sent */
    /* any other payload, its first bytes as sent */
    uint8_t raw[20] = {};
    /* the payload's bytes as sent, the first kPayloadKept of them */
    static constexpr size_t kPayloadKept = 4096;
    std::vector<uint8_t> payload;
    /* ioplugin=read / delete: the slots' first failing result (0 when all worked),
     * the size cf_GetSize reported and the content read (the first kPayloadKept) */
    bool ioplugin_called = false;
    int32_t ioplugin_rc = 0;
    int32_t ioplugin_size = 0;
    std::string ioplugin_data;
    /* a health-check category event */
    int32_t state = -1;
    std::string text;
    /* a dispatcher notify event */
    std::vector<EventDispatchNotifyItem> notify;
};

struct StandinConfig {
    enum Reply { kReplyNone, kReplyLowByte, kReplyScan };
    enum PluginCall { kPluginNone, kPluginRead, kPluginDelete };

    uint32_t id = 0;
    Reply reply = kReplyNone;
    uint32_t action = 0;
    bool return_rc = false;
    int32_t rc = 0;
    LifeProbe *probe = nullptr;
    bool record_events = false;
    bool init_null = false;
    bool fail_start = false;
    bool ask_in_stop = false;
    long slow_receive = 0;
    bool log = false;
    std::vector<int32_t> register_types;
    std::vector<uint32_t> release_types;
    std::string state_path;
    int crash_starts = 0;
    int tpmode_starts = 0;
    int action_ms = 300;
    bool block_stop = false;
    std::string destroy_mark;
    std::string scan_events_path;
    std::string scan_requests_path;
    bool no_notify_stop = false;
    bool null_id_slot = false;
    uint32_t typed = 0; /* 0: none */
    int32_t scan_rc = 0;
    int32_t cpu_limit = 0;
    int32_t scanned = 0;
    long buffer_size = -1; /* -1: none */
    long text_size = -1;
    bool filter = false;
    PluginCall ioplugin = kPluginNone;

    /* Applies the words of text on top of what is set. Slot switches are refused
     * unless load_time. False with the reason in error for a bad word. */
    bool Apply(const char *text, bool load_time, std::string *error);
};

/* One stand-in: the context its operations work on. */
class Standin {
public:
    explicit Standin(const StandinConfig &config);
    ~Standin();
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    uint32_t Id() const { return m_config.id; }
    const StandinConfig &Config() const { return m_config; }
    /* Events received so far. */
    int Calls() const { return m_calls.load(); }
    /* The last event received (all zero before the first). */
    StandinRecord Last();
    /* The events received, the latest kKeptEvents of them. */
    std::vector<StandinRecord> Events();
    /* The notify items of the last dispatcher notify event received. */
    std::vector<EventDispatchNotifyItem> LastNotify();

    static const size_t kKeptEvents = 256;

    /* Answers a test may change while the stand-in runs (set from the config). */
    std::atomic<uint32_t> action{0};
    std::atomic<bool> return_rc{false};
    std::atomic<int32_t> rc{0};
    /* Called with each event after it is recorded and answered. */
    std::function<void(struct _kesp_event *)> on_event;
    /* The same, with that event's own record (Last() may already be another
     * thread's event when events arrive on several threads at once). */
    std::function<void(struct _kesp_event *, const StandinRecord &)> on_recorded_event;

    /* The operations table every stand-in context answers to; its module_id slot
     * reports the ID of the loadable image's load-time configuration. */
    static kesp_module_ope *Operations();

protected:
    /* Deliveries of a journaled stand-in also go to the process-wide journal. */
    bool m_journal = false;

private:
    static void *OpInit(const char *args);
    static void OpDestroy(void *context);
    static int OpStart(void *context);
    static int OpStop(void *context);
    static uint32_t OpInterested(void *context);
    static int OpReceive(void *context, struct _kesp_event *event, void **result,
                         unsigned long *result_size);
    static uint32_t OpModuleId();
    static void OpNotifyStop(void *context);
    static void *ActionThread(void *self);

    /* Records the event and returns its record. */
    StandinRecord Record(const struct _kesp_event *event);
    void Answer(struct _kesp_event *event, void **result, unsigned long *result_size);
    bool WaitActionDelay();
    bool WaitForFile(const std::string &path);
    void SendScanEvents();
    void SendScanRequests();
    void EndActionThread();

    static const uint32_t kLiveMagic = 0x4c495645; /* "LIVE" */
    static const uint32_t kDeadMagic = 0x44454144; /* "DEAD" */
    uint32_t m_magic;
    StandinConfig m_config;
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    StandinRecord m_last;
    std::deque<StandinRecord> m_events;
    std::vector<EventDispatchNotifyItem> m_notify;

    int m_start_number = 0;
    bool m_registered = false;
    pthread_t m_thread{};
    bool m_thread_running = false;
    pthread_mutex_t m_action_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_action_cond = PTHREAD_COND_INITIALIZER;
    bool m_stopping = false;
};

/* Every delivery to a journaled stand-in of this program, in the order they
 * happened (the latest 4096). */
std::vector<StandinRecord> Deliveries();
/* The stand-ins that received events of type, in order. */
std::vector<uint32_t> DeliveredModules(uint32_t type);
void ClearDeliveries();

/* For the loadable image: its load-time configuration, and the probe of its
 * latest init (told when the library is unloaded). */
void SetStandinImageConfig(const StandinConfig &config);
const StandinConfig &StandinImageConfig();
LifeProbe *StandinLastProbe();

#endif
