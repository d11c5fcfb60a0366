/* The event entry on a context of the test's own, with the units linked in: the top-N
 * listing and metrics with cached files, the flushes of the configuration events, and
 * the delete of a registered VM. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kesp_lrucache.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_dispatch.h"
#include "scanctrl_internal.h"

namespace {

/* A context with one running object (no engine) and empty registries. */
class Entry : public ::testing::Test {
protected:
    // Runs before each test. The top-N cache is a global shared by every test, so it is emptied
    // first. The zeroed context then gets one running object in slot 0, with no engine, to match
    // working_objs of 1. It also gets a fresh VM manager for the delete events.
    void SetUp() override
    {
        topNScannedFiles.FlushCache();
        ctx = static_cast<sctrl_manager_t *>(calloc(1, sizeof(sctrl_manager_t)));
        ctx->max_objs = SCTRL_MAX_OBJS;
        ctx->access_index = 0;
        ctx->working_objs = 1;
        ctx->m_pvm_manager = scanctrl_am_vm_manager_new();
        obj = static_cast<sctrl_obj_t *>(calloc(1, sizeof(sctrl_obj_t)));
        obj->state = SCTRL_STATE_RUNNING;
        obj->manager = ctx;
        ctx->sctrl_obj[0] = obj;
    }
    // Empties the shared cache again so no later test sees these files. The VM manager is deleted
    // while ctx, which holds it, is still allocated.
    void TearDown() override
    {
        topNScannedFiles.FlushCache();
        scanctrl_am_vm_manager_delete(ctx->m_pvm_manager);
        free(obj);
        free(ctx);
    }

    // Wraps one payload in a new event, sends it through the module entry and frees any result
    // buffer it returns. The event is released here unless keep is given; then the caller must
    // release it.
    int Call(uint32_t type, void *payload, uint64_t size, kesp_event **keep = nullptr)
    {
        kesp_event *event = kesp_event_alloc(0);
        event->event_type = type;
        event->payload = payload;
        event->payload_size = size;
        void *result = nullptr;
        unsigned long result_size = 0;
        int rc = scanctrl_kesp_module_receive_event(ctx, event, &result, &result_size);
        free(result);
        if (keep != nullptr)
            *keep = event;
        else
            kesp_event_release(event);
        return rc;
    }

    // Adds n files, where file i is added i+1 times with size 100+i and time 1000+i. That makes
    // /f24 the busiest: 25 adds, size 124, time 1024.
    void AddFiles(int n)
    {
        for (int i = 0; i < n; i++) {
            KESPTopNScannedFilesValue v;
            v.file_name = "/f" + std::to_string(i);
            v.size = 100 + i;
            v.open_count = 1;
            for (int k = 0; k <= i; k++)
                topNScannedFiles.AddCacheNode(v.file_name, v, KESPTopNScannedFilesValue::Dump,
                                              nullptr, 1000 + i);
        }
    }

    LogMask mask{0xff};
    LogCapture log;
    sctrl_manager_t *ctx = nullptr;
    sctrl_obj_t *obj = nullptr;
};

// With 25 files cached, the metrics JSON holds exactly ten entries, busiest first. Here the caller
// builds the result itself and passes no result pointers.
TEST_F(Entry, MetricsListTheTenBusiest)
{
    AddFiles(25);
    kesp_event *event = kesp_event_alloc(0);
    event->event_type = KESP_EVENT_DISPATCHER_GET_METRICS;
    event->result = EventDispatchResultCreate(KESP_DISPATCH_RESULT_TYPE_METRICS);
    event->result_free = EventDispatchResultFree;
    EXPECT_EQ(scanctrl_kesp_module_receive_event(ctx, event, nullptr, nullptr), 0);
    auto *metrics = static_cast<EventDispatchResultMetrics *>(
        static_cast<EventDispatchResult *>(event->result)->body);
    ASSERT_NE(metrics->top_scanned_files, nullptr);
    cJSON *array = cJSON_Parse(metrics->top_scanned_files);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(cJSON_GetArraySize(array), 10);
    cJSON *first = cJSON_GetArrayItem(array, 0);
    EXPECT_STREQ(cJSON_GetObjectItem(first, "item")->valuestring, "/f24");
    // count and openCount of 25 are the 25 adds of /f24. The expected time is 1024, the time of
    // one add, not a sum over 25 adds.
    EXPECT_EQ(cJSON_GetObjectItem(first, "count")->valuedouble, 25);
    EXPECT_EQ(cJSON_GetObjectItem(first, "timeInUs")->valuedouble, 1024);
    EXPECT_EQ(cJSON_GetObjectItem(first, "size")->valuedouble, 124);
    EXPECT_EQ(cJSON_GetObjectItem(first, "openCount")->valuedouble, 25);
    EXPECT_EQ(cJSON_GetObjectItem(first, "closeCount")->valuedouble, 0);
    cJSON_Delete(array);
    kesp_event_release(event);
}

// The listing goes to the file named by the payload, whose size counts the terminating NUL. Ranks
// 1 to 10 are /f24 down to /f15, and there is no rank 11.
TEST_F(Entry, TopNListingAndFlushes)
{
    ScratchDir dir;
    AddFiles(25);
    const std::string path = dir / "top.txt";
    EXPECT_EQ(Call(KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, strdup(path.c_str()),
                   path.size() + 1),
              0);
    std::string text = ReadFile(path);
    EXPECT_EQ(text.find("Top 10 Scanned File [1]:\n Name                 = /f24\n"), 0u);
    EXPECT_NE(text.find("Top 10 Scanned File [10]:\n Name                 = /f15\n"),
              std::string::npos);
    EXPECT_EQ(text.find("[11]"), std::string::npos);

    /* Every configuration event and the pattern update empty the cache, even one
     * refused for want of a payload (a VM configuration without one is an error). */
    const struct {
        uint32_t type;
        int rc;
    } flushing[] = {{KESP_EVENT_DISPATCHER_GLOBAL_CONFIG, 0}, {KESP_EVENT_DISPATCHER_VM_CONFIG, -1}};
    // Three files are cached before each event so that its flush shows as a size of 0. The VM
    // configuration without a payload answers -1 and still flushes.
    for (const auto &f : flushing) {
        AddFiles(3);
        EXPECT_EQ(Call(f.type, nullptr, 0), f.rc);
        EXPECT_EQ(topNScannedFiles.Size(), 0u) << std::hex << f.type;
    }
    /* A path that cannot be opened writes nothing and answers 0. */
    EXPECT_EQ(Call(KESP_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES,
                   strdup((dir / "no/such/x").c_str()), 0),
              0);
}

// A VM id matches whatever its letter case: "VM-ALPHA" removes "Vm-Alpha" and leaves vm-beta. The
// dispatcher's delete event then finds nothing for "vm-alpha" and still answers 0.
TEST_F(Entry, DeleteVmIgnoresLetterCase)
{
    scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
    strcpy(vm->vm_id, "Vm-Alpha");
    ASSERT_EQ(scanctrl_am_vm_add(ctx->m_pvm_manager, vm), vm);
    scanctrl_am_vm_t *other = scanctrl_am_vm_new();
    strcpy(other->vm_id, "vm-beta");
    ASSERT_EQ(scanctrl_am_vm_add(ctx->m_pvm_manager, other), other);

    EXPECT_EQ(Call(KESP_EVENT_COMMON_DELETE_VM, strdup("VM-ALPHA"), 9), 0);
    EXPECT_TRUE(log.Contains("[SCAN] vm found, and delete Vm-Alpha"));
    ASSERT_EQ(g_list_length(ctx->m_pvm_manager->m_vmlist), 1u);
    EXPECT_EQ(ctx->m_pvm_manager->m_vmlist->data, other);
    EXPECT_EQ(Call(KESP_EVENT_DISPATCHER_DELETE_VM, strdup("vm-alpha"), 9), 0);
    EXPECT_TRUE(log.Contains("[SCAN] vm not found vm-alpha"));
}

}  // namespace
