/* Scan requests through the loaded module: a global and a VM configuration applied, then
 * files of the in-memory io-plugin scanned by the stand-in engine and answered by kind
 * (the verdict in the requester's type-1 record, the result itself for the synchronous
 * common scan and the request with result), reported to a stand-in command handler when
 * the verdict rules say so; the configuration events' lock-ins, index checks and VM id
 * handling; and the bad requests. */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_event_keep.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kesp_quilm/kesp_quilm.h"
#include "kespcommon/kesp_module.h"
#include "quilmhdler/quilm_standin.h"
#include "scanctrl_internal.h"

namespace {

const char kArgs[] = "process_wildcard_exclusion_enable=0";
const char kVm[] = "vm-1";
const char kMarker[] = "SCANREQMARK";

/* Scan control loaded with a pattern of the stand-in engine, the command handler and the
 * on-demand module as stand-ins, a global configuration with a maximum scan size of
 * 1 MB and a VM configuration whose one configuration serves every slot. */
class Loaded {
public:
    explicit Loaded(const std::function<void(kesp_am_config *)> &tweak = nullptr) : cd(dir.Path())
    {
        dir.Write("qrd$kfm.001", std::string("BRENIC-PATTERN 1\nversion 100\nsig text:") + kMarker +
                                     " Sample_Mark 0 Virus 3 2\n");
        module.reset(new ManagedModuleOf<sctrl_manager_t>(KESP_EVENT_SCANENGINE,
                                                          SCANCTRL_MODULE_PATH, kArgs));
        kesp_global_config *global = kesp_event_new_global_config(0);
        global->max_file_scan_size_mb = 1;
        EXPECT_EQ(Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, global, sizeof(*global),
                       kesp_event_free_global_config),
                  0);
        EXPECT_EQ(VmConfig(kVm, 0, tweak), 0);
    }
    ~Loaded()
    {
        WaitForIdle();
        module.reset();
    }

    sctrl_manager_t *Ctx() const { return module->Get(); }
    kesp_module_ope *Ops() const { return module->Record()->ope; }

    /* The slot's return value for an event with payload (owned by the event); the event
     * is kept in *keep when asked, else released. */
    int Call(uint32_t type, void *payload, uint64_t size, kesp_free_func free_payload,
             kesp_event **keep = nullptr, void *preset_result = nullptr,
             kesp_free_func free_result = nullptr)
    {
        kesp_event *event = kesp_event_alloc(0);
        event->target_module_id = KESP_EVENT_SCANENGINE;
        event->source_module_id = KESP_EVENT_AMSCAN;
        event->event_type = type;
        event->payload = payload;
        event->payload_size = size;
        event->payload_free = free_payload;
        event->result = preset_result;
        event->result_size = preset_result != nullptr ? sizeof(EventDispatchResult) : 0;
        event->result_free = free_result;
        void *result = nullptr;
        unsigned long result_size = 0;
        int rc = Ops()->receive_event(Ctx(), event, &result, &result_size);
        free(result);
        if (keep != nullptr)
            *keep = event;
        else
            kesp_event_release(event);
        return rc;
    }

    /* A VM configuration with one configuration in the manual, scheduled and every
     * real-time slot (or the index given for all of them). */
    int VmConfig(const char *vm, int32_t from_agent,
                 const std::function<void(kesp_am_config *)> &tweak = nullptr, int index = 0,
                 int count = 1)
    {
        kesp_vm_config *config = kesp_event_new_vm_config(vm, count);
        config->conf_from_agent = from_agent;
        for (int i = 0; i < count; i++) {
            kesp_am_config *am = kesp_event_new_am_config();
            am->config_id = 40 + i;
            am->action_1st = SCTRL_ACTION_DENY;
            am->action_2nd = SCTRL_ACTION_NONE;
            for (int t = 0; t < KESP_MALWARE_TYPES; t++) {
                am->type_action_1st[t] = SCTRL_ACTION_DENY;
                am->type_action_2nd[t] = SCTRL_ACTION_NONE;
            }
            am->scan_mode = 3;
            am->engine_switch = 1;
            free(am->exception_dir_list);
            am->exception_dir_list = strdup("/ex/");
            if (tweak)
                tweak(am);
            config->am_configs[i] = am;
        }
        config->am_assignment.manual_scan_index = static_cast<int8_t>(index);
        config->am_assignment.schedule_scan_index = static_cast<int8_t>(index);
        for (int h = 0; h < KESP_HOURS_PER_WEEK; h++)
            config->am_assignment.realtime_scan_index[h] = static_cast<int8_t>(index);
        return Call(KESP_EVENT_DISPATCHER_VM_CONFIG, config, sizeof(*config),
                    kesp_event_free_vm_config);
    }

    /* Results reported to the command handler so far. */
    std::vector<kesp_scan_result> Reports()
    {
        std::vector<kesp_scan_result> out;
        for (const StandinRecord &r : mgmt.Events()) {
            if (r.type != KESP_EVENT_MGMT_SCAN_RESULT || r.payload.size() < sizeof(kesp_scan_result))
                continue;
            kesp_scan_result copy;
            memcpy(&copy, r.payload.data(), sizeof(copy)); /* scalar fields only are read */
            out.push_back(copy);
        }
        return out;
    }

    ScratchDir dir;
    ScopedChdir cd;
    LogMask mask{0xff};
    LogCapture log;
    StandinModule mgmt{KESP_EVENT_MGMT};
    StandinModule rtscan{KESP_EVENT_RTSCAN};
    std::unique_ptr<ManagedModuleOf<sctrl_manager_t>> module;
};

/* One request over a MemFile of content. */
struct Request {
    Request(const std::string &target, const std::string &content, uint16_t profile = 2)
        : r(kesp_event_new_scan_request())
    {
        file.data = content;
        kesp_vm_id_copy(r->vm_id, kVm);
        r->profile_type = profile;
        r->scan_origin = 1;
        r->request_flag = 1;
        r->event_type = 1;
        r->file_id = 0x1234500000077ull;
        r->target = strdup(target.c_str());
        r->ioplugin = file.NewPlugin();
        r->extra_data = strdup("extra");
    }
    /* The request goes to the event. */
    kesp_scan_request *Give()
    {
        kesp_scan_request *out = r;
        r = nullptr;
        return out;
    }
    ~Request() { kesp_event_free_scan_request(r); }
    MemFile file;
    kesp_scan_request *r;
};

struct Reply {
    int rc = 0;
    uint32_t action = 0;
    EventDispatchResultScan body{};
};

/* A 0x47d00c request answered in a type-1 record preset to action 7. */
Reply Dispatch(Loaded &loaded, Request &request, uint32_t record_type = KESP_DISPATCH_RESULT_TYPE_SCAN)
{
    EventDispatchResult *record = EventDispatchResultCreate(record_type);
    record->action = 7;
    kesp_event *event = nullptr;
    Reply reply;
    reply.rc = loaded.Call(KESP_EVENT_SCANENGINE_SCAN_REQUEST, request.Give(),
                           sizeof(kesp_scan_request), kesp_event_free_scan_request, &event, record,
                           EventDispatchResultFree);
    reply.action = record->action;
    if (record->type == KESP_DISPATCH_RESULT_TYPE_SCAN && record->body != nullptr)
        reply.body = *static_cast<EventDispatchResultScan *>(record->body);
    kesp_event_release(event);
    return reply;
}

TEST(ScanctrlScanRequest, VerdictsOfTheDispatchReply)
{
    Loaded loaded;
    const std::string big(1048577, 'a');
    const std::string limit(1048576, 'a');
    const struct {
        const char *name;
        std::string target;
        std::string content;
        int rc;
        uint32_t action;
        int32_t scan_rc;
        bool reported;
    } cases[] = {
        {"clean", "/d/clean.txt", "nothing here", 0, KESP_DISPATCH_ACTION_ALLOW, 1, false},
        // cleaned by the first action (clean), so the access is allowed
        {"detected", "/d/bad.txt", std::string("xx") + kMarker + "yy", 0, KESP_DISPATCH_ACTION_ALLOW, 2, true},
        {"at the limit", "/d/limit.txt", limit, 0, KESP_DISPATCH_ACTION_ALLOW, 1, false},
        {"too large", "/d/big.txt", big, 0, KESP_DISPATCH_ACTION_ALLOW, 8, false},
        {"empty", "/d/empty.txt", "", 0, KESP_DISPATCH_ACTION_ALLOW, 8, false},
        {"excluded folder", "/ex/x.txt", std::string(kMarker), 0, KESP_DISPATCH_ACTION_ALLOW, 6, false},
    };
    size_t reports = 0;
    for (const auto &c : cases) {
        Request request(c.target, c.content);
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, c.rc) << c.name;
        EXPECT_EQ(reply.action, c.action) << c.name;
        EXPECT_EQ(reply.body.scan_rc, c.scan_rc) << c.name;
        reports += c.reported;
    }
    EXPECT_TRUE(WaitFor([&] { return loaded.Reports().size() == reports; }));
    WaitForIdle();
    std::vector<kesp_scan_result> sent = loaded.Reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].scan_rc, 2);
    EXPECT_EQ(sent[0].report, 1);
    EXPECT_EQ(sent[0].config_id, 40);
    EXPECT_EQ(sent[0].scan_id, 0x77u);
    EXPECT_EQ(sent[0].options & 0x1u, 0x1u);
    EXPECT_EQ(loaded.mgmt.Last().source, static_cast<uint32_t>(KESP_EVENT_MANUALSCAN));
    EXPECT_TRUE(loaded.log.Contains("[SCTRL] (vm-1, /d/bad.txt) virus found: 2, act_1st="));
    EXPECT_TRUE(loaded.log.Contains("TELVEX Pattern Version: 0.001.00"));
    EXPECT_TRUE(loaded.log.Contains("[SCAN/77] [/d/big.txt] target_size(1048577) > (1048576) skip TELVEX scan:"));
    EXPECT_TRUE(loaded.log.Contains("[SCAN/77] [/d/empty.txt] target_size(0) skip TELVEX scan:"));
    EXPECT_TRUE(loaded.log.Contains("[SCAN/77] (Exclude table) skip TELVEX scan: [/ex/x.txt]"));
    EXPECT_TRUE(loaded.log.Contains("[SCTRL] (vm-1, /ex/x.txt) directory excluded: 6"));
}

/* A reported result comes back to the thread that scanned it and is freed there (the
 * command handler's pool thread used to free it, against the scanning threads'
 * allocator); the next scan request on that thread collects it. */
TEST(ScanctrlScanRequest, ReportedResultIsFreedOnTheScanningThread)
{
    Loaded loaded;
    std::thread scanner([&] {
        Request bad("/d/bad.txt", std::string("xx") + kMarker + "yy");
        EXPECT_EQ(Dispatch(loaded, bad).action, KESP_DISPATCH_ACTION_ALLOW); /* cleaned */
        EXPECT_TRUE(WaitFor([&] { return loaded.Reports().size() == 1u; }));
        EXPECT_TRUE(WaitForIdle());
        EXPECT_EQ(kesp_event_kept_count(), 1); /* handled, waiting for this thread */
        Request clean("/d/clean.txt", "nothing here");
        EXPECT_EQ(Dispatch(loaded, clean).action, KESP_DISPATCH_ACTION_ALLOW);
        EXPECT_EQ(kesp_event_kept_count(), 0);
    });
    scanner.join();
    ASSERT_EQ(loaded.Reports().size(), 1u);
    EXPECT_EQ(loaded.Reports()[0].scan_rc, 2);
}

TEST(ScanctrlScanRequest, ResultsGivenBackByKind)
{
    Loaded loaded;
    /* The synchronous common scan: the result itself, never reported. */
    {
        Request request("/d/bad.txt", kMarker);
        kesp_event *event = nullptr;
        EXPECT_EQ(loaded.Call(KESP_EVENT_COMMON_SCAN_SYNC, request.Give(), sizeof(kesp_scan_request),
                              kesp_event_free_scan_request, &event),
                  0);
        ASSERT_NE(event->result, nullptr);
        EXPECT_EQ(event->result_free, kesp_event_free_scan_result);
        auto *result = static_cast<kesp_scan_result *>(event->result);
        EXPECT_EQ(result->scan_rc, 2);
        EXPECT_EQ(result->report, 0);
        EXPECT_STREQ(result->extra_data, "extra");
        EXPECT_EQ(result->config_info, nullptr);
        EXPECT_STRNE(result->engine_version, "");
        kesp_event_release(event);
    }
    /* The request with result: report set by the verdict rules, nothing sent. */
    {
        Request request("/d/bad2.txt", kMarker);
        kesp_event *event = nullptr;
        EXPECT_EQ(loaded.Call(KESP_EVENT_SCANENGINE_SCAN_REQUEST_RESULT, request.Give(),
                              sizeof(kesp_scan_request), kesp_event_free_scan_request, &event),
                  0);
        ASSERT_NE(event->result, nullptr);
        EXPECT_EQ(static_cast<kesp_scan_result *>(event->result)->report, 1);
        kesp_event_release(event);
    }
    /* The asynchronous common scan: scanned, then freed. */
    {
        Request request("/d/bad3.txt", kMarker);
        kesp_event *event = nullptr;
        EXPECT_EQ(loaded.Call(KESP_EVENT_COMMON_SCAN_ASYNC, request.Give(), sizeof(kesp_scan_request),
                              kesp_event_free_scan_request, &event),
                  0);
        EXPECT_EQ(event->result, nullptr);
        kesp_event_release(event);
    }
    WaitForIdle();
    EXPECT_TRUE(loaded.Reports().empty());
}

/* The former path of a rename travels into the result, where the quarantine reads it. */
TEST(ScanctrlScanRequest, FormerPathOfTheRequestReachesTheResult)
{
    Loaded loaded;
    for (const char *former : {"/d/before-rename.txt", static_cast<const char *>(nullptr)}) {
        Request request("/d/after-rename.txt", "clean content");
        if (former != nullptr)
            request.r->old_target = strdup(former);
        kesp_event *event = nullptr;
        EXPECT_EQ(loaded.Call(KESP_EVENT_COMMON_SCAN_SYNC, request.Give(), sizeof(kesp_scan_request),
                              kesp_event_free_scan_request, &event),
                  0);
        ASSERT_NE(event->result, nullptr);
        auto *result = static_cast<kesp_scan_result *>(event->result);
        if (former != nullptr) {
            EXPECT_STREQ(result->old_target, former);
        } else {
            EXPECT_EQ(result->old_target, nullptr);
        }
        EXPECT_STREQ(result->target, "/d/after-rename.txt");
        kesp_event_release(event);
    }
}

TEST(ScanctrlScanRequest, BadRequestsAndForeignRecords)
{
    Loaded loaded;
    /* No request, a request without target, an unknown profile, an unknown VM: the
     * preset verdict stays. */
    EXPECT_EQ(loaded.Call(KESP_EVENT_SCANENGINE_SCAN_REQUEST, nullptr, 0, nullptr), 12);
    EXPECT_TRUE(loaded.log.Contains("Couldn't load scan request."));
    {
        Request request("/d/x.txt", "abc");
        free(request.r->target);
        request.r->target = nullptr;
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 12);
        EXPECT_EQ(reply.action, 7u);
    }
    {
        Request request("/d/x.txt", "abc", 4);
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 12);
        EXPECT_TRUE(loaded.log.Contains("unknown profile type: 4"));
    }
    {
        Request request("/d/x.txt", "abc");
        kesp_vm_id_copy(request.r->vm_id, "VM-1"); /* registered in another case */
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 12);
        EXPECT_TRUE(loaded.log.Contains("(VM-1) can not found vm."));
    }
    /* Bytes after the terminator of the request's id do not hide the VM. */
    {
        Request request("/d/clean.txt", "abc");
        memset(request.r->vm_id, 'z', KESP_VM_ID_SIZE);
        memcpy(request.r->vm_id, "vm-1", 5);
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.body.scan_rc, 1);
    }
    /* Without io-plugin and size: skipped as empty. */
    {
        Request request("/d/none.txt", "abc");
        request.r->ioplugin->cf_Free(request.r->ioplugin);
        request.r->ioplugin = nullptr;
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.body.scan_rc, 8);
    }
    /* The asynchronous file event: neither scanned nor answered. */
    {
        Request request("/d/async.txt", kMarker);
        request.r->option |= KESP_SCAN_OPT_ASYNC_COPY;
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.action, 7u);
    }
    /* A record of another type is no record: the result goes to the command handler. */
    {
        Request request("/d/other.txt", "clean");
        Reply reply = Dispatch(loaded, request, KESP_DISPATCH_RESULT_TYPE_QUERY_VM);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_TRUE(loaded.log.Contains("Invalid EventDispatchResult, file=/d/other.txt"));
        EXPECT_TRUE(WaitFor([&] { return loaded.Reports().size() == 1; }));
    }
}

TEST(ScanctrlScanRequest, ConfigurationGivenWithTheRequest)
{
    Loaded loaded;
    kesp_am_config *own = kesp_event_new_am_config();
    own->config_id = 99;
    own->scan_mode = 3;
    own->engine_switch = 1;
    free(own->extlist_ProcessExclude);
    own->extlist_ProcessExclude = strdup("skip");
    {
        Request request("/d/file.skip", kMarker);
        request.r->am_config = own;
        Reply reply = Dispatch(loaded, request);
        EXPECT_EQ(reply.rc, 0);
        EXPECT_EQ(reply.body.scan_rc, 5); /* extension excluded: a pseudo detection */
    }
    EXPECT_TRUE(loaded.log.Contains("[SCTRL] (vm-1, /d/file.skip) extension excluded: 5"));
    /* The info of the given configuration holds only its engine's reference now. */
    scanctrl_am_config_manager_t *manager = loaded.Ctx()->m_pconfig_manager;
    bool found = false;
    for (GList *node = manager->m_configlist; node != nullptr; node = node->next) {
        auto *info = static_cast<scanctrl_am_config_info_t *>(node->data);
        if (info->m_pconfig->config_id == 99) {
            found = true;
            EXPECT_EQ(info->ref, 1);
        }
    }
    EXPECT_TRUE(found);
    kesp_event_free_am_config(own);
    /* The next VM configuration drops it with its engine. */
    EXPECT_EQ(loaded.VmConfig(kVm, 0), 0);
    for (GList *node = manager->m_configlist; node != nullptr; node = node->next)
        EXPECT_NE(static_cast<scanctrl_am_config_info_t *>(node->data)->m_pconfig->config_id, 99);
    EXPECT_TRUE(loaded.log.Contains("do remove engine("));
}

TEST(ScanctrlScanRequest, VmConfigurationRules)
{
    Loaded loaded;
    sctrl_manager_t *ctx = loaded.Ctx();
    auto vm_count = [&] { return g_list_length(ctx->m_pvm_manager->m_vmlist); };
    ASSERT_EQ(vm_count(), 1u);

    /* Index equal to the count: refused, the earlier record stays in force. */
    EXPECT_EQ(loaded.VmConfig(kVm, 0, nullptr, 1, 1), -1);
    EXPECT_TRUE(loaded.log.Contains("ERROR manual_scan_index >= pset_am_vm_config->n_am_config  index[1] [1]"));
    {
        Request request("/d/clean.txt", "abc");
        EXPECT_EQ(Dispatch(loaded, request).body.scan_rc, 1);
    }
    /* Too many configurations, no payload. */
    {
        kesp_vm_config *config = kesp_event_new_vm_config("vm-2", 0);
        config->n_am_config = 1025;
        EXPECT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_VM_CONFIG, config, sizeof(*config), free), -1);
    }
    EXPECT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_VM_CONFIG, nullptr, 0, nullptr), -1);
    EXPECT_TRUE(loaded.log.Contains("ERROR scanctrl_kesp_module_handle_am_assignment_event()"));

    /* All slots empty: registered, scans refused with 12. */
    EXPECT_EQ(loaded.VmConfig("vm-3", 0, nullptr, -1, 1), 0);
    EXPECT_EQ(vm_count(), 2u);
    {
        Request request("/d/clean.txt", "abc");
        kesp_vm_id_copy(request.r->vm_id, "vm-3");
        EXPECT_EQ(Dispatch(loaded, request).rc, 12);
    }

    /* The agent's configuration locks the VM (ids compared ignoring case). */
    EXPECT_EQ(loaded.VmConfig("vm-4", 1), 0);
    EXPECT_EQ(loaded.VmConfig("VM-4", 0, nullptr, -1), 0);
    EXPECT_TRUE(loaded.log.Contains("vm [VM-4] is configured by agent, so skip the configuration"));
    {
        Request request("/d/clean.txt", "abc");
        kesp_vm_id_copy(request.r->vm_id, "vm-4");
        EXPECT_EQ(Dispatch(loaded, request).body.scan_rc, 1);
    }
}

TEST(ScanctrlScanRequest, GlobalConfigurationRules)
{
    Loaded loaded;
    sctrl_manager_t *ctx = loaded.Ctx();
    EXPECT_EQ(ctx->working_objs, 1);
    /* The linked cloud-scan client is bound (it was not, and cloud scan was turned off). */
    EXPECT_NE(ctx->quilm_ctx, nullptr);
    EXPECT_FALSE(loaded.log.Contains("QUILM is not available. Turn off QUILM"));
    EXPECT_EQ(ctx->max_file_scan_size_mb, 1);

    EXPECT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(loaded.log.Contains("NULL == pglobal_config"));

    kesp_global_config *agent = kesp_event_new_global_config(0);
    agent->conf_from_agent = 1;
    agent->max_file_scan_size_mb = 5;
    agent->sap_on = 1;
    EXPECT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, agent, sizeof(*agent),
                          kesp_event_free_global_config),
              0);
    EXPECT_EQ(ctx->conf_from_agent, 1);
    EXPECT_EQ(ctx->max_file_scan_size_mb, 5);
    EXPECT_EQ(ctx->working_objs, 1); /* nothing asked for a new object */

    kesp_global_config *other = kesp_event_new_global_config(0);
    other->max_file_scan_size_mb = 9;
    EXPECT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, other, sizeof(*other),
                          kesp_event_free_global_config),
              0);
    EXPECT_EQ(ctx->max_file_scan_size_mb, 5);
    EXPECT_TRUE(loaded.log.Contains("global conf (1 -> 0) is configured by agent, so skip the configuration"));
}

/* Scan control with the real cloud-scan client over the stand-in handler library: once
 * a global configuration turns cloud scan on, the engines of the new scan object query
 * through the client's handle; a failed cloud query ends the file with -66 and is
 * counted by the client; a successful one lets the cloud row detect. Before the client
 * was linked, scan control ran without it and cloud scan was always off. */
TEST(ScanctrlScanRequest, CloudQueriesGoThroughTheLinkedClient)
{
    Loaded loaded;
    sctrl_manager_t *ctx = loaded.Ctx();
    ASSERT_NE(ctx->quilm_ops, nullptr);
    ASSERT_NE(ctx->quilm_ctx, nullptr);
    EXPECT_EQ(ctx->quilm_lib, nullptr); /* linked, not opened by name */
    EXPECT_EQ(ctx->quilm_ops, get_quilm_operations());
    EXPECT_TRUE(loaded.log.Contains("[Quilm] Quilm is supported"));

    loaded.dir.Write("quilm$oth.001",
                     "BRENIC-PATTERN 1\nversion 100\nsig text:CLOUDMARK1 Cloud_Mark 0 Virus 3 2 cloud\n");
    kesp_global_config *global = kesp_event_new_global_config(0);
    global->quilm_enable = 1;
    global->max_file_scan_size_mb = 1;
    ASSERT_EQ(loaded.Call(KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, global, sizeof(*global),
                          kesp_event_free_global_config),
              0);
    ASSERT_EQ(ctx->quilm_enable, 1);

    struct Case {
        const char *name;
        int32_t query_rc; /* the handler library's answer */
        int32_t scan_rc, error_code;
        int32_t fails; /* the client's count of failed queries after the scan */
    } cases[] = {
        {"query fails", 7, SCTRL_VERDICT_UNSCANNABLE, KESP_SCAN_ENGINE_RC_CLOUD_FAILED, 1},
        {"query fails again", 7, SCTRL_VERDICT_UNSCANNABLE, KESP_SCAN_ENGINE_RC_CLOUD_FAILED, 2},
        {"query answers", 0, SCTRL_VERDICT_VIRUS, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quilm_standin_set_query(c.query_rc);
        Request request("/d/cloud.txt", "xx CLOUDMARK1 yy");
        kesp_event *event = nullptr;
        EXPECT_EQ(loaded.Call(KESP_EVENT_COMMON_SCAN_SYNC, request.Give(), sizeof(kesp_scan_request),
                              kesp_event_free_scan_request, &event),
                  0);
        ASSERT_NE(event->result, nullptr);
        auto *result = static_cast<kesp_scan_result *>(event->result);
        EXPECT_EQ(result->scan_rc, c.scan_rc);
        EXPECT_EQ(result->error_code, c.error_code);
        kesp_event_release(event);
        EXPECT_EQ(__atomic_load_n(&ctx->quilm_ctx->query_fail_count, __ATOMIC_SEQ_CST), c.fails);
        /* The engine asked through the client's handle. */
        quilm_standin_query query{};
        quilm_standin_last_query(&query);
        EXPECT_EQ(query.handle, static_cast<void *>(&ctx->quilm_ctx->handle));
        EXPECT_EQ(query.kind, KX_QUILM_QUERY_SHA1);
        EXPECT_EQ(query.length, 20u);
    }
    quilm_standin_set_query(0);
    EXPECT_EQ(loaded.log.Count("Quilm Query error, report to kesp Quilm module."), 2u);
}

/* Scans on four threads while VM configurations replace the VM's configuration again
 * and again (each one a new info, the previous one dropped with its engine once no scan
 * holds it): every request is answered with the verdict of one whole configuration and
 * nothing is freed under a scan (the sanitizers watch). */
TEST(ScanctrlScanRequestConcurrency, ScansWhileConfigurationsChange)
{
    Loaded loaded;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++) {
        senders.emplace_back([&, t] {
            while (!stop.load()) {
                bool bad = answered.load() % 2 == 0;
                Request request("/d/t" + std::to_string(t) + ".txt",
                                bad ? std::string("x") + kMarker : std::string("clean"));
                Reply reply = Dispatch(loaded, request);
                if (reply.rc != 0 || reply.body.scan_rc != (bad ? 2 : 1))
                    wrong++;
                answered++;
            }
        });
    }
    for (int round = 0; round < 20; round++)
        EXPECT_EQ(loaded.VmConfig(kVm, 0, [round](kesp_am_config *c) { c->cpu_limit = static_cast<uint8_t>(round); }), 0);
    while (answered.load() < 40)
        std::this_thread::yield();
    stop.store(true);
    for (std::thread &sender : senders)
        sender.join();
    EXPECT_EQ(wrong.load(), 0);
    /* An info a scan still held when it was replaced goes with the next VM
     * configuration; then only the last one is left, held by its engine and the VM's
     * 170 slots. */
    EXPECT_EQ(loaded.VmConfig(kVm, 0, [](kesp_am_config *c) { c->cpu_limit = 19; }), 0);
    scanctrl_am_config_manager_t *manager = loaded.Ctx()->m_pconfig_manager;
    ASSERT_EQ(g_list_length(manager->m_configlist), 1u);
    EXPECT_EQ(static_cast<scanctrl_am_config_info_t *>(manager->m_configlist->data)->ref,
              1 + SCTRL_VM_SLOTS);
}

}  // namespace
