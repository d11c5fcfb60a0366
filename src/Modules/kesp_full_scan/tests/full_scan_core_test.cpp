/* The module shell, the lists, the settings and the request handlers, on a context
 * without workers: tasks stay where the requests put them. */
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "full_scan_test_support.h"
#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_dispatch.h"

namespace {

// The module's operations table, used as the module entry throughout.
kesp_module_ope *Ops() { return get_kesp_operations(); }

// link comes first, so a list_head pointer can be cast straight back to its Node.
struct Node {
    list_head link;
    int value;
};

// The list is circular with its head as sentinel, so the walk stops on returning to the head.
std::vector<int> Values(list_head *head)
{
    std::vector<int> out;
    for (list_head *n = head->next; n != head; n = n->next)
        out.push_back(reinterpret_cast<Node *>(n)->value);
    return out;
}

TEST(FullScanList, AddMoveDeleteAndSplice)
{
    // An empty list is a head whose next and prev both point to itself.
    list_head a = {&a, &a}, b = {&b, &b};
    Node n[4];
    for (int i = 0; i < 4; i++)
        n[i].value = i;
    EXPECT_EQ(list_empty(&a), 1);
    list_add_tail(&n[0].link, &a);
    list_add_tail(&n[1].link, &a);
    // list_add inserts right after the head and list_add_tail right before it. Nodes 0 and 1 at
    // the back and 2 at the front give {2, 0, 1}.
    list_add(&n[2].link, &a);
    EXPECT_EQ(Values(&a), (std::vector<int>{2, 0, 1}));
    list_move_tail(&n[2].link, &a);
    EXPECT_EQ(Values(&a), (std::vector<int>{0, 1, 2}));
    list_move(&n[1].link, &b);
    EXPECT_EQ(Values(&b), (std::vector<int>{1}));
    list_add_tail(&n[3].link, &b);
    list_splice(&b, &a); /* b's nodes after a's head; b itself is left as it was */
    EXPECT_EQ(Values(&a), (std::vector<int>{1, 3, 0, 2}));
    list_head c = {&c, &c};
    list_del_init(&n[3].link);
    EXPECT_EQ(list_empty(&n[3].link), 1);
    list_add(&n[3].link, &c);
    // Splicing puts c's single node 3 at the front of a, giving {3, 1, 0, 2}, and the _init form
    // leaves c empty.
    list_splice_init(&c, &a);
    EXPECT_EQ(list_empty(&c), 1);
    EXPECT_EQ(Values(&a), (std::vector<int>{3, 1, 0, 2}));
    // Unlike list_del_init, which points the node back at itself, list_del leaves both links null.
    list_del(&n[1].link);
    EXPECT_EQ(n[1].link.next, nullptr);
    EXPECT_EQ(n[1].link.prev, nullptr);
    EXPECT_EQ(Values(&a), (std::vector<int>{3, 0, 2}));
}

struct ArgsCase {
    const char *args;
    // The expected values of the four globals after parsing the text.
    int workers, check, dying, retry;
    // Whether the out-of-range warning for nr_worker is logged.
    bool warned;
};

TEST(FullScanArgs, TableOfArgumentTexts)
{
    const ArgsCase cases[] = {
        {nullptr, 1, 1, 10, 6, false},
        {"nr_worker=4,dying_timeout=0", 4, 1, 0, 6, false},
        {"nr_worker=4,broken,resume_retry=2", 4, 1, 10, 6, false}, /* parsing stops at "broken" */
        {"nr_worker=4,=3,resume_retry=2", 4, 1, 10, 6, false},
        {"check_vm_config=0,resume_retry=2,other=9", 1, 0, 10, 2, false},
        {"nr_worker=-1", 1, 1, 10, 6, true},
        {"nr_worker=0", 1, 1, 10, 6, true},
        {"nr_worker=abc", 1, 1, 10, 6, true},
        {"nr_worker=1024", 1, 1, 10, 6, true},
        {"nr_worker=1023", 1023, 1, 10, 6, false},
    };
    for (const ArgsCase &c : cases) {
        SCOPED_TRACE(c.args != nullptr ? c.args : "(none)");
        LogCapture log;
        // Each parse starts again from the defaults. dying_timeout=0 in one row does not carry
        // over, and the next row sees 10.
        full_scan_parse_args(c.args);
        EXPECT_EQ(full_scan_nr_worker, c.workers);
        EXPECT_EQ(full_scan_check_vm_config, c.check);
        EXPECT_EQ(full_scan_dying_timeout, c.dying);
        EXPECT_EQ(full_scan_resume_retry, c.retry);
        EXPECT_EQ(log.Contains("is not 1 to 1023, using 1"), c.warned);
    }
    /* A text longer than the buffer is cut, not overrun. */
    std::string longer = "nr_worker=2," + std::string(600, 'x');
    full_scan_parse_args(longer.c_str());
    EXPECT_EQ(full_scan_nr_worker, 2);
    // Parsing null restores the defaults for the tests that follow.
    full_scan_parse_args(nullptr);
}

TEST(FullScanModule, OperationsTableAndInitLog)
{
    kesp_module_ope *ops = Ops();
    ASSERT_NE(ops, nullptr);
    // module_id and interested_event give the same id.
    EXPECT_EQ(ops->module_id(), 0x232000u);
    EXPECT_EQ(ops->crash, nullptr);
    LogMask all(0xff);
    LogCapture log;
    void *ctx = ops->init("nr_worker=3");
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/5] | full_scan module is initialized: nr_worker=3 |"));
    EXPECT_EQ(ops->interested_event(ctx), 0x232000u);
    // The init text's nr_worker lands in the context's nr_worker.
    EXPECT_EQ(static_cast<kesp_full_scan_ctx *>(ctx)->nr_worker, 3u);
    ops->destroy(ctx);
    EXPECT_TRUE(log.Contains("full_scan module is released"));
    full_scan_parse_args(nullptr);
}

/* The whole life through the operations table: start registers the three dispatcher
 * entries (VM query, save, deletion) and runs the workers, notify_stop and stop end
 * them and remove the entries. */
TEST(FullScanModule, LifeCycleRegistersQueryAndSaveWithTheDispatcher)
{
    // Records the events sent to the dispatcher, so the registration can be inspected.
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    kesp_module_ope *ops = Ops();
    void *ctx = ops->init("nr_worker=2,dying_timeout=3");
    ASSERT_NE(ctx, nullptr);
    LogMask all(0xff);
    LogCapture log;
    EXPECT_EQ(ops->start(ctx), 0);
    WaitForIdle();
    StandinRecord reg = dispatcher.Last();
    EXPECT_EQ(reg.type, static_cast<uint32_t>(KESP_EVENT_DISPATCHER_REGISTER_EX));
    EXPECT_EQ(reg.request_module_id, 0x232000u);
    // The items come in a fixed order: VM query, save, deletion.
    ASSERT_EQ(reg.request_count, 3u);
    KESPDispatchEventItem items[3];
    memcpy(items, reg.items, sizeof(items));
    EXPECT_EQ(items[0].event_type, 0x119009);
    EXPECT_EQ(items[1].event_type, 0x11900b);
    EXPECT_EQ(items[2].event_type, 0x11900a);
    for (const KESPDispatchEventItem &i : items) {
        EXPECT_EQ(i.priority, 2);
        EXPECT_EQ(i.mode, 0);
        EXPECT_EQ(i.flag, 0);
    }
    EXPECT_TRUE(log.Contains("kesp_full_scan_start ctx->stop=0"));
    // The dying worker logs from its own thread, so the test polls for the line.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("full_scan_dying_worker() started"); }));
    ops->notify_stop(ctx);
    EXPECT_EQ(ops->stop(ctx), 0);
    WaitForIdle();
    // Stopping unregisters with a count of zero.
    EXPECT_EQ(dispatcher.Last().type, static_cast<uint32_t>(KESP_EVENT_DISPATCHER_UNREGISTER_EX));
    EXPECT_EQ(dispatcher.Last().request_count, 0u);
    EXPECT_TRUE(log.Contains("full_scan module is notify stopped"));
    EXPECT_TRUE(log.Contains("full_scan module is stopped"));
    ops->destroy(ctx);
    full_scan_parse_args(nullptr);
}

class FullScanCore : public FullScanTest {
protected:
    FullScanCore() { Idle(); }

    /* Delivers an event to the module's entry; code and the 4-byte result. */
    int Deliver(uint32_t type, void *payload, uint64_t size, int32_t *four = nullptr, bool *got = nullptr)
    {
        kesp_event *e = kesp_event_alloc(0);
        e->event_type = type;
        // Events are aimed at the manual-scan module id, as the real sender would aim them.
        e->target_module_id = KESP_EVENT_MANUALSCAN;
        e->payload = payload;
        e->payload_size = size;
        void *result = nullptr;
        unsigned long result_size = 0;
        // receive_event hands back a heap result of exactly 4 bytes holding the code. It is copied
        // out and freed here.
        int rc = Ops()->receive_event(m_ctx, e, &result, &result_size);
        if (got != nullptr)
            *got = result != nullptr;
        if (result != nullptr) {
            EXPECT_EQ(result_size, 4u);
            if (four != nullptr)
                memcpy(four, result, 4);
            free(result);
        }
        // The payload belongs to the caller, often a stack buffer, so it is detached before the
        // event is released.
        e->payload = nullptr;
        kesp_event_release(e);
        return rc;
    }

    /* Moves the task onto the running list as a worker would. */
    void MarkRunning(const char *vm, uint32_t scan_type)
    {
        kesp_full_scan_task *t = Find(vm, scan_type);
        ASSERT_NE(t, nullptr);
        pthread_mutex_lock(&m_ctx->lock);
        list_move_tail(&t->link, &m_ctx->running_list);
        t->state = FULL_SCAN_STATE_RUNNING;
        m_ctx->running++;
        pthread_mutex_unlock(&m_ctx->lock);
    }
};

TEST_F(FullScanCore, EventsWithoutPayloadGetTheirCodes)
{
    struct Case {
        uint32_t type;
        int code;
    } cases[] = {
        {KESP_EVENT_MANUALSCAN_START, -1},      {KESP_EVENT_MANUALSCAN_STOP, -2},
        {KESP_EVENT_MANUALSCAN_FINISHED, 0},    {KESP_EVENT_MANUALSCAN_RESTORE, -1},
        {KESP_EVENT_MANUALSCAN_SET_WORKER, -1}, {KESP_EVENT_COMMON_AGENT_ACTIVATION, -1},
        {KESP_EVENT_COMMON_STOP_VM, 0},         {KESP_EVENT_DISPATCHER_VMOTION_SAVE, 0},
        {KESP_EVENT_COMMON_VMOTION_SAVE, 0},    {0x1234567, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        int32_t four = 99;
        bool got = false;
        EXPECT_EQ(Deliver(c.type, nullptr, 0, &four, &got), c.code);
        EXPECT_TRUE(got);
        EXPECT_EQ(four, c.code);
    }
    /* A payload shorter than its record counts as none. */
    char shorty[8] = "vm";
    // Eight bytes are fewer than the start record needs, so the request is refused and no task is
    // made.
    EXPECT_EQ(Deliver(KESP_EVENT_MANUALSCAN_START, shorty, sizeof(shorty)), -1);
    EXPECT_EQ(TaskCount(), 0u);
}

TEST_F(FullScanCore, QueryAnswersTypedResultWithoutFourBytes)
{
    ASSERT_EQ(Add("vm-q", 3, 2), 0);
    full_scan_set_request(Find("vm-q", 2), FULL_SCAN_REQ_STOP);
    struct Case {
        const char *vm;
        int32_t values[4];
    } cases[] = {
        {"vm-none", {1, 4, 1, 4}},
        {"vm-q", {3, 3, 1, 4}}, /* stop requested: state 3 */
    };
    for (const Case &c : cases) {
        for (uint32_t type : {KESP_EVENT_DISPATCHER_QUERY_VM, KESP_EVENT_COMMON_QUERY_VM}) {
            SCOPED_TRACE(std::string(c.vm) + " " + std::to_string(type));
            kesp_event *e = kesp_event_alloc(0);
            e->event_type = type;
            e->payload = strdup(c.vm);
            e->payload_size = strlen(c.vm) + 1;
            void *four = nullptr;
            unsigned long size = 0;
            EXPECT_EQ(Ops()->receive_event(m_ctx, e, &four, &size), 0);
            // The query answers only through e->result, never through the 4-byte result.
            EXPECT_EQ(four, nullptr);
            EventDispatchResult *r = static_cast<EventDispatchResult *>(e->result);
            // A type-5 result of 32 bytes that the event frees itself.
            ASSERT_TRUE(IsValidEventDispatchResult(r, 5));
            EXPECT_EQ(e->result_size, 32u);
            EXPECT_EQ(e->result_free, EventDispatchResultFree);
            const int32_t *v = static_cast<EventDispatchResultVmStatus *>(r->body)->value;
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(v[i], c.values[i]) << i;
            for (int i = 4; i < KESP_VM_STATUS_VALUES; i++)
                EXPECT_EQ(v[i], 0) << i;
            kesp_event_release(e);
        }
    }
    /* A valid result of the sender keeps its other values; an invalid one gets nothing. */
    kesp_event *e = kesp_event_alloc(0);
    e->event_type = KESP_EVENT_DISPATCHER_QUERY_VM;
    EventDispatchResult *mine = EventDispatchResultCreate(5);
    static_cast<EventDispatchResultVmStatus *>(mine->body)->value[6] = 42;
    e->result = mine;
    e->result_free = EventDispatchResultFree;
    EXPECT_EQ(Ops()->receive_event(m_ctx, e, nullptr, nullptr), 0);
    EXPECT_EQ(e->result, mine);
    // value[1] is written even though no VM id was sent, while the sender's value[6] survives.
    EXPECT_EQ(static_cast<EventDispatchResultVmStatus *>(mine->body)->value[1], 4);
    EXPECT_EQ(static_cast<EventDispatchResultVmStatus *>(mine->body)->value[6], 42);
    kesp_event_release(e);
    e = kesp_event_alloc(0);
    e->event_type = KESP_EVENT_COMMON_QUERY_VM;
    // A result of another type (1) is left in place and not filled.
    EventDispatchResult *other = EventDispatchResultCreate(1);
    e->result = other;
    e->result_free = EventDispatchResultFree;
    EXPECT_EQ(Ops()->receive_event(m_ctx, e, nullptr, nullptr), 0);
    EXPECT_EQ(e->result, other);
    kesp_event_release(e);
}

TEST_F(FullScanCore, AddChecksConfigurationAndRefusesDuplicates)
{
    struct Case {
        int config;      /* scan control's answer */
        uint32_t scan;   /* scan type of the request */
        int code;
        bool asked;
    } cases[] = {
        {7, 2, 0, true},
        {-1, 2, -2, true},                           /* no configuration for the profile */
        {ScanControlScript::kNoAnswer, 2, -1, true}, /* no answer at all */
        {-1, 1, -2, true},                           /* the local walk is checked too */
        {-1, 3, 0, false},                           /* scan type 3 skips the check */
    };
    int vm = 0;
    for (const Case &c : cases) {
        std::string id = "vm-" + std::to_string(vm++);
        SCOPED_TRACE(id);
        m_scanctrl_script.config_id = c.config;
        int before = CountOf(*m_scanctrl, KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG);
        LogCapture log;
        EXPECT_EQ(Add(id.c_str(), 2, c.scan), c.code);
        EXPECT_EQ(CountOf(*m_scanctrl, KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG) - before, c.asked ? 1 : 0);
        EXPECT_EQ(ListOf(id.c_str(), c.scan), c.code == 0 ? FULL_SCAN_MANUAL_QUEUE : 0u);
        if (c.code < 0) {
            EXPECT_TRUE(log.Contains("kesp_full_scan_add_task() - check_vm_config() failed: " +
                                     std::to_string(c.code)));
        }
    }
    /* The query record: VM id, profile type, 4 zero bytes. */
    StandinRecord last;
    for (const StandinRecord &r : m_scanctrl->Events())
        if (r.type == KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG)
            last = r;
    // A 56-byte record: the VM id at the start and the profile type at offset 48.
    ASSERT_EQ(last.payload_size, 56u);
    EXPECT_STREQ(reinterpret_cast<const char *>(last.payload.data()), "vm-3");
    uint32_t profile = 0;
    memcpy(&profile, last.payload.data() + 48, 4);
    EXPECT_EQ(profile, 2u);

    m_scanctrl_script.config_id = 7;
    LogCapture log;
    // Same VM and scan type as a live task: -16. Only vm-0 and vm-4 were accepted above, so two
    // tasks remain.
    EXPECT_EQ(Add("vm-0", 3, 2), -16);
    EXPECT_TRUE(log.Contains("kesp_full_scan_add_task(vm-0) failed:  0/0/0 rc=-16"));
    EXPECT_EQ(TaskCount(), 2u);
    /* Without the check, scan control is not asked. */
    ScopedInt no_check(full_scan_check_vm_config, 0);
    int before = CountOf(*m_scanctrl, KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG);
    EXPECT_EQ(Add("vm-x", 3, 2), 0);
    EXPECT_EQ(CountOf(*m_scanctrl, KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG), before);
    // Profile 3 goes to the schedule queue, while profile 2 went to the manual queue above.
    EXPECT_EQ(ListOf("vm-x", 2), FULL_SCAN_SCHEDULE_QUEUE);
}

TEST_F(FullScanCore, SecondTaskOfVmWaitsAndPriorityIsRefusedWhileRunning)
{
    ASSERT_EQ(Add("vm-p", 2, 2), 0);
    // The VM already has a queued task, so a second scan type waits on the pending list.
    ASSERT_EQ(Add("vm-p", 4, 3), 0);
    EXPECT_EQ(ListOf("vm-p", 3), FULL_SCAN_PENDING_LIST);
    /* A priority task while the VM's task is queued: pending as well. */
    ASSERT_EQ(Add("vm-p", 2, 4), 0);
    EXPECT_EQ(ListOf("vm-p", 4), FULL_SCAN_PENDING_LIST);

    ASSERT_EQ(Add("vm-r", 2, 2), 0);
    MarkRunning("vm-r", 2);
    // A priority task for a VM whose task is running is refused with -16.
    EXPECT_EQ(Add("vm-r", 2, 4), -16);
    /* A priority task of another VM goes to the priority queue. */
    ASSERT_EQ(Add("vm-o", 3, 4), 0);
    EXPECT_EQ(ListOf("vm-o", 4), FULL_SCAN_PRIORITY_QUEUE);

    /* Cleaning the queued task up promotes the first pending one of its VM. */
    EXPECT_EQ(Cancel("vm-p", 2), 0);
    EXPECT_EQ(ListOf("vm-p", 3), FULL_SCAN_SCHEDULE_QUEUE);
    EXPECT_EQ(ListOf("vm-p", 4), FULL_SCAN_PENDING_LIST);
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_STREQ(stopped[0].state.vm_id, "vm-p");
    EXPECT_EQ(stopped[0].state.reason, 1u);
    EXPECT_EQ(stopped[0].state.task_alive, 0u);
    EXPECT_EQ(stopped[0].state.profile_type, 2u);
    EXPECT_EQ(stopped[0].state.scan_type, 2u);
}

TEST_F(FullScanCore, CancelQueryAndFinishedReports)
{
    ASSERT_EQ(Add("vm-c", 2, 2), 0);
    LogCapture log;
    // Unknown VM, or a known VM with another scan type: -2.
    EXPECT_EQ(Cancel("vm-none", 2), -2);
    EXPECT_TRUE(log.Contains("kesp_full_scan_del_task(vm-none) failed:  0/0/0 rc=-2"));
    EXPECT_EQ(Cancel("vm-c", 3), -2); /* another scan type */

    uint32_t profile = 0;
    // query_task returns the state: 0 queued, 1 running, 3 once a stop is requested. It also fills
    // the profile type.
    EXPECT_EQ(kesp_full_scan_query_task(m_ctx, "vm-c", 2, &profile), 0);
    EXPECT_EQ(profile, 2u);
    MarkRunning("vm-c", 2);
    EXPECT_EQ(kesp_full_scan_query_task(m_ctx, "vm-c", 2, &profile), 1);
    /* A running task is only asked to stop; its worker ends it. */
    EXPECT_EQ(Cancel("vm-c", 2), 0);
    EXPECT_EQ(full_scan_request(Find("vm-c", 2)), FULL_SCAN_REQ_STOP);
    EXPECT_EQ(kesp_full_scan_query_task(m_ctx, "vm-c", 2, &profile), 3);
    EXPECT_TRUE(States().empty());

    /* Finished report for the running provider task: counts and end code kept, the
     * backend's done flag set. */
    EXPECT_EQ(Finish("vm-c", 0, 9, 5, {10, 2, 1}), 0);
    kesp_full_scan_task *t = Find("vm-c", 2);
    EXPECT_EQ(t->end_code, 9u);
    EXPECT_EQ(t->end_detail, 5);
    EXPECT_EQ(t->counters[0], 10u);
    EXPECT_EQ(t->op->run(m_ctx, t), 1);

    /* Reports for unknown VMs and scan types change nothing. */
    EXPECT_EQ(Finish("vm-unknown", 0, 0), 0);
    EXPECT_EQ(Finish("vm-c", 3, 0), 0);
    EXPECT_TRUE(States().empty());

    /* A queued task ends at once with the report's code. */
    ASSERT_EQ(Add("vm-f", 3, 3), 0);
    // A task still queued ends at once. The report's codes become reason 5 and rc 8, and counters
    // {1, 2, 3} become files 1 and errors 3.
    EXPECT_EQ(Finish("vm-f", 3, 5, 8, {1, 2, 3}), 0);
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].state.reason, 5u);
    EXPECT_EQ(stopped[0].state.rc, 8u);
    EXPECT_EQ(stopped[0].state.files, 1u);
    EXPECT_EQ(stopped[0].state.errors, 3u);
    /* Never started: the backend is not stopped. */
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), 0);
}

TEST_F(FullScanCore, ActivationStateZeroDropsQueuedAndPendingTasksQuietly)
{
    ScopedInt no_check(full_scan_check_vm_config, 0);
    ASSERT_EQ(Add("vm-a", 2, 2), 0);
    ASSERT_EQ(Add("vm-a", 4, 3), 0);  /* pending */
    ASSERT_EQ(Add("vm-b", 3, 2), 0);  /* schedule queue */
    ASSERT_EQ(Add("vm-b", 2, 4), 0);  /* pending priority */
    ASSERT_EQ(Add("vm-c", 3, 4), 0);  /* priority queue: stays */
    ASSERT_EQ(Add("vm-d", 2, 2), 0);
    MarkRunning("vm-d", 2);

    // A null record is refused with -1.
    EXPECT_EQ(kesp_full_scan_handle_agent_activation(m_ctx, nullptr), -1);
    kesp_agent_activation rec = {};
    // State 1 removes nothing: all six tasks remain after each VM.
    for (const char *vm : {"vm-a", "vm-b", "vm-c", "vm-d"}) {
        kesp_vm_id_copy(rec.vm_id, vm);
        rec.state = 1;
        EXPECT_EQ(kesp_full_scan_handle_agent_activation(m_ctx, &rec), 0);
        EXPECT_EQ(TaskCount(), 6u);
    }
    LogCapture log;
    LogMask mask(0xff);
    // State 0 removes vm-a's manual and pending tasks and vm-b's scheduled and pending priority
    // tasks, 6 - 4 = 2. The priority-queue and running tasks stay, and no STOPPED event is sent.
    for (const char *vm : {"vm-a", "vm-b", "vm-c", "vm-d"}) {
        kesp_vm_id_copy(rec.vm_id, vm);
        rec.state = 0;
        EXPECT_EQ(kesp_full_scan_handle_agent_activation(m_ctx, &rec), 0);
    }
    EXPECT_EQ(TaskCount(), 2u);
    EXPECT_EQ(ListOf("vm-c", 4), FULL_SCAN_PRIORITY_QUEUE);
    EXPECT_EQ(ListOf("vm-d", 2), FULL_SCAN_RUNNING_LIST);
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_agent_activation() uuid:[vm-a], delete a Manual task"));
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_agent_activation() uuid:[vm-a], delete a Pending task"));
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_agent_activation() uuid:[vm-b], delete a Schedule task"));
    EXPECT_TRUE(States().empty());

    /* Through the module entry: a 49-byte record. */
    kesp_agent_activation *payload = static_cast<kesp_agent_activation *>(calloc(1, sizeof(*payload)));
    kesp_vm_id_copy(payload->vm_id, "vm-c");
    int32_t four = -9;
    // A 49-byte payload is accepted as a whole record and answers 0.
    EXPECT_EQ(Deliver(KESP_EVENT_COMMON_AGENT_ACTIVATION, payload, 49, &four), 0);
    EXPECT_EQ(four, 0);
    free(payload);
}

TEST_F(FullScanCore, SetWorkerRefusesOneThousandTwentyFour)
{
    uint32_t n = 1024;
    int32_t four = 0;
    LogCapture log;
    // 1024 is refused with -1 as both return code and result. 1023 is accepted and stored in the
    // context.
    EXPECT_EQ(Deliver(KESP_EVENT_MANUALSCAN_SET_WORKER, &n, 4, &four), -1);
    EXPECT_EQ(four, -1);
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_set_worker() nr = 1024"));
    EXPECT_TRUE(log.Contains("full_scan_receive_event() - set worker(1024) = -1"));
    n = 1023;
    EXPECT_EQ(Deliver(KESP_EVENT_MANUALSCAN_SET_WORKER, &n, 4, &four), 0);
    EXPECT_EQ(m_ctx->nr_worker, 1023u);
}

TEST_F(FullScanCore, RestoreQueuesReplacesDyingAndRefusesLiveTasks)
{
    // A null record is refused with -1.
    EXPECT_EQ(kesp_full_scan_restore_task(m_ctx, "vm-s", nullptr), -1);
    kesp_event_scan_restore rec = {};
    kesp_vm_id_copy(rec.vm_id, "vm-s");
    rec.profile_type = 3;
    rec.scan_type = 2;
    rec.state = 2;
    rec.queue_elapsed = 11;
    rec.pause_elapsed = 12;
    rec.run_elapsed = 13;
    rec.counters[0] = 4;
    LogMask all(0xff);
    LogCapture log;
    ASSERT_EQ(kesp_full_scan_restore_task(m_ctx, rec.vm_id, &rec), 0);
    EXPECT_TRUE(log.Contains("kesp_full_scan_restore_task(vm-s) new_task profile_type=3 scan_type=2"));
    kesp_full_scan_task *t = Find("vm-s", 2);
    ASSERT_NE(t, nullptr);
    // The restored task keeps the record's state, elapsed times and counters, and it joins the
    // schedule queue.
    EXPECT_EQ(t->state, 2u);
    EXPECT_EQ(t->run_elapsed, 13u);
    EXPECT_EQ(t->counters[0], 4u);
    EXPECT_EQ(ListOf("vm-s", 2), FULL_SCAN_SCHEDULE_QUEUE);
    // Restoring again while that task lives: -16.
    EXPECT_EQ(kesp_full_scan_restore_task(m_ctx, rec.vm_id, &rec), -16);
    EXPECT_TRUE(log.Contains("kesp_full_scan_restore_task(vm-s) failed:  0/0/0 rc=-16"));
    /* Another scan type of the same VM: pending. */
    rec.scan_type = 3;
    ASSERT_EQ(kesp_full_scan_restore_task(m_ctx, rec.vm_id, &rec), 0);
    EXPECT_EQ(ListOf("vm-s", 3), FULL_SCAN_PENDING_LIST);
    /* A dying task is replaced by the restored one. */
    kesp_full_scan_task *dying = Find("vm-s", 2);
    pthread_mutex_lock(&m_ctx->lock);
    list_move_tail(&dying->link, &m_ctx->dying_list);
    pthread_mutex_unlock(&m_ctx->lock);
    rec.scan_type = 2;
    // A task on the dying list is replaced: still two tasks, and no STOPPED event.
    ASSERT_EQ(kesp_full_scan_restore_task(m_ctx, rec.vm_id, &rec), 0);
    EXPECT_EQ(ListOf("vm-s", 2), FULL_SCAN_SCHEDULE_QUEUE);
    EXPECT_EQ(TaskCount(), 2u);
    EXPECT_TRUE(States().empty());
}

TEST_F(FullScanCore, FinishedWithCodeSixWaitsOnDyingListAndSaveKeepsTheFile)
{
    mkdir((m_dir / "guests/vm-d").c_str(), 0700);
    mkdir((m_dir / "guests/vm-d/am").c_str(), 0700);
    ASSERT_EQ(Add("vm-d", 3, 2), 0);
    // End code 6 sends the task to the dying list and writes its state file, with mode 0600.
    ASSERT_EQ(Finish("vm-d", 2, 6), 0);
    EXPECT_EQ(ListOf("vm-d", 2), FULL_SCAN_DYING_LIST);
    std::string block = ReadFile(StateFile("vm-d"));
    EXPECT_EQ(block.rfind("profile_type=3\nscan_type=2\nstate=0\nqueue_elapsed=0\npause_elapsed=0\n"
                          "run_elapsed=0\nrecord_time=",
                          0),
              0u)
        << block;
    struct stat st;
    ASSERT_EQ(stat(StateFile("vm-d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* A second save appends a second block. */
    EXPECT_EQ(kesp_full_scan_handle_zv_am_save(m_ctx, "vm-d"), 0); /* dying: ends with code 7 */
    EXPECT_EQ(ListOf("vm-d", 2), 0u);
    EXPECT_TRUE(FileExists(StateFile("vm-d")));
    EXPECT_TRUE(States().empty());
    EXPECT_EQ(CountOf(*m_rtscan, KESP_EVENT_COMMON_STOP_ODS), 0);

    /* A save of a queued task appends its block; the clean-up removes the file. */
    ASSERT_EQ(Add("vm-d", 2, 3), 0);
    EXPECT_EQ(kesp_full_scan_handle_zv_am_save(m_ctx, "vm-d"), 0);
    std::string two = ReadFile(StateFile("vm-d"));
    // Each block is seven lines (profile_type through record_time), so two blocks hold 14
    // newlines.
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 14);
    // Cleaning up the queued task removes the VM's state file.
    EXPECT_EQ(Cancel("vm-d", 3), 0);
    EXPECT_FALSE(FileExists(StateFile("vm-d")));
}

/* The stop-VM event ends the VM's scans: a queued task is cleaned up at once, a running
 * one is asked to stop (before, both were left to go on, the stop only waiting for them);
 * another VM's task stays. */
TEST_F(FullScanCore, StopVmEventCancelsTheVmsTasks)
{
    FakeClock clock; /* the one-second sleeps between tries pass at once */
    ASSERT_EQ(Add("vm-s", 2, 2), 0);
    ASSERT_EQ(Add("vm-r", 2, 2), 0);
    MarkRunning("vm-r", 2);
    ASSERT_EQ(Add("vm-o", 2, 2), 0);
    char queued[] = "vm-s";
    // sizeof includes the terminating NUL, so the VM id arrives terminated.
    EXPECT_EQ(Deliver(KESP_EVENT_COMMON_STOP_VM, queued, sizeof(queued)), 0);
    EXPECT_EQ(ListOf("vm-s", 2), 0u);
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_STREQ(stopped[0].state.vm_id, "vm-s");
    char running[] = "vm-r";
    // The running task stays in place with only a stop request set.
    EXPECT_EQ(Deliver(KESP_EVENT_COMMON_STOP_VM, running, sizeof(running)), 0);
    ASSERT_NE(Find("vm-r", 2), nullptr);
    EXPECT_EQ(full_scan_request(Find("vm-r", 2)), FULL_SCAN_REQ_STOP);
    EXPECT_EQ(ListOf("vm-o", 2), FULL_SCAN_MANUAL_QUEUE);
}

TEST_F(FullScanCore, StopVmCleansDyingTasksAndGivesUpOnLiveOnes)
{
    FakeClock clock; /* the one-second sleeps between tries pass at once */
    ASSERT_EQ(Add("vm-v", 3, 3), 0);
    ASSERT_EQ(Finish("vm-v", 3, 6), 0);
    ASSERT_EQ(ListOf("vm-v", 3), FULL_SCAN_DYING_LIST);
    // The dying task is cleaned up, and its STOPPED event carries reason 6.
    EXPECT_EQ(kesp_full_scan_handle_stop_vm(m_ctx, "vm-v"), 0);
    auto stopped = States(KESP_EVENT_MGMT_SCAN_STOPPED);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].state.reason, 6u);

    ASSERT_EQ(Add("vm-w", 3, 3), 0);
    MarkRunning("vm-w", 3);
    size_t before = clock.Sleeps().size();
    LogMask all(0xff);
    LogCapture log;
    // A running task is looked for 21 times with a one-second sleep between tries, 20 sleeps in
    // all. The call then gives up and still returns 0.
    EXPECT_EQ(kesp_full_scan_handle_stop_vm(m_ctx, "vm-w"), 0);
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_stop_vm(vm-w): find task on queue(4) try 21"));
    EXPECT_TRUE(log.Contains("kesp_full_scan_handle_stop_vm(vm-w): timeout(21) or shutdown(0)"));
    EXPECT_EQ(clock.Sleeps().size() - before, 20u);
    for (uint64_t ns : clock.Sleeps())
        EXPECT_EQ(ns, KESP_CLOCK_NS_PER_SEC);
    // With no task for the VM, it returns at once without sleeping.
    EXPECT_EQ(kesp_full_scan_handle_stop_vm(m_ctx, "vm-none"), 0);
    EXPECT_EQ(clock.Sleeps().size() - before, 20u);
}

/* The state file's path comes from the VM id: an id that cannot be a folder name
 * saves and removes nothing, a link in place of the file is not followed. */
TEST_F(FullScanCore, StateFileRefusesBadIdsAndLinks)
{
    mkdir((m_dir / "guests/vm-l").c_str(), 0700);
    mkdir((m_dir / "guests/vm-l/am").c_str(), 0700);
    std::string target = m_dir.Write("outside", "keep");
    // The state file's path is a link to a file outside the VM folder. The save writes nothing
    // through it.
    ASSERT_EQ(symlink(target.c_str(), StateFile("vm-l").c_str()), 0);
    ASSERT_EQ(Add("vm-l", 2, 3), 0);
    EXPECT_EQ(kesp_full_scan_handle_zv_am_save(m_ctx, "vm-l"), 0);
    EXPECT_EQ(ReadFile(target), "keep");

    // Each bad id gives a negative code, and the output path is left as an empty string.
    for (const char *bad : {"..", "../x", "a/b", ""}) {
        SCOPED_TRACE(bad);
        char path[256] = "unchanged";
        EXPECT_LT(full_scan_state_file_path(bad, path, sizeof(path)), 0);
        EXPECT_STREQ(path, "");
        EXPECT_LT(full_scan_remove_state_file(bad), 0);
    }
    kesp_full_scan_task fake = {};
    kesp_vm_id_copy(fake.vm_id, "../work");
    fake.scan_type = 2;
    // A bad id gives -EINVAL and a null task gives -2, while scan type 4 returns 0 even with the
    // bad id.
    EXPECT_EQ(save_task_state(m_ctx, &fake), -EINVAL);
    EXPECT_EQ(save_task_state(m_ctx, nullptr), -2);
    fake.scan_type = 4;
    EXPECT_EQ(save_task_state(m_ctx, &fake), 0);
    /* A VM without a folder: the open's error comes back. */
    kesp_vm_id_copy(fake.vm_id, "vm-nofolder");
    fake.scan_type = 2;
    EXPECT_EQ(save_task_state(m_ctx, &fake), -ENOENT);
}

}  // namespace

namespace {

/* A work item never waits for a task once the module stops, and otherwise waits at
 * most a second. */
TEST_F(FullScanCore, TakingATaskWaitsOnlyWhileRunningAndAtMostASecond)
{
    FakeClock clock;
    uint16_t previous = 9;
    // With every queue empty, it waits once, times out, and the clock moves from 1 s to 2 s.
    EXPECT_EQ(full_scan_get_task(m_ctx, &previous), nullptr);
    EXPECT_EQ(clock.Waits(), 1);
    EXPECT_EQ(clock.TimedOut(), 1);
    EXPECT_EQ(clock.Mono(), 2 * KESP_CLOCK_NS_PER_SEC); /* started at 1 s */

    ScopedInt no_check(full_scan_check_vm_config, 0);
    ASSERT_EQ(Add("vm-t", 3, 2), 0);
    ASSERT_EQ(Add("vm-u", 2, 2), 0);
    ASSERT_EQ(Add("vm-v", 3, 4), 0);
    // Five seconds pass before the take, so each task's queue_elapsed comes out as 5.
    clock.Advance(5 * KESP_CLOCK_NS_PER_SEC);
    /* Priority first, then manual, then scheduled. */
    for (const char *vm : {"vm-v", "vm-u", "vm-t"}) {
        kesp_full_scan_task *t = full_scan_get_task(m_ctx, &previous);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->vm_id, vm);
        EXPECT_EQ(previous, FULL_SCAN_STATE_QUEUED);
        EXPECT_EQ(t->queue_elapsed, 5u);
        EXPECT_EQ(ListOf(vm, 0), FULL_SCAN_RUNNING_LIST);
    }
    EXPECT_EQ(Counter(&kesp_full_scan_ctx::running), 3);
    EXPECT_EQ(Counter(&kesp_full_scan_ctx::running_priority), 1);
    EXPECT_EQ(Counter(&kesp_full_scan_ctx::running_manual), 1);
    EXPECT_EQ(Counter(&kesp_full_scan_ctx::running_scheduled), 1);

    // Once the stop flag is set, the call returns null without another wait and leaves the new
    // task queued.
    __atomic_store_n(&m_ctx->stop, 1u, __ATOMIC_SEQ_CST);
    ASSERT_EQ(Add("vm-w", 3, 2), 0);
    EXPECT_EQ(full_scan_get_task(m_ctx, &previous), nullptr);
    EXPECT_EQ(clock.Waits(), 1);
    EXPECT_EQ(ListOf("vm-w", 2), FULL_SCAN_SCHEDULE_QUEUE);
}

}  // namespace
