/* The full-scan module as the module manager has it: the real shared object, opened
 * with dlopen and closed with dlclose, beside stand-ins of scan control and the command
 * handler. This program links none of the module's objects, so the module's code is
 * only in the mapping that dlclose may take away. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "kesp_test_support.h"
#include "kespcommon/kesp_event.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "kespcommon/kesp_scan_payload.h"
#include "stop_gate_hold.h"
#include "zv_test_support.h"

namespace {

const uint32_t kScanTypeAm = 2; /* an AM scan: its start asks scan control first */
const uint32_t kProfileManual = 2;

/* True while the library is mapped in the process. */
bool LibraryLoaded(const char *path)
{
    void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

/* Scan control: the start of a scan task (a call of the work item's backend step, as a
 * scan engine call is) comes back only when the test lets it. */
class HeldScanControl {
public:
    HeldScanControl() : m_module(KESP_EVENT_SCANENGINE)
    {
        m_module.on_event = [this](kesp_event *e) {
            if (e->event_type == KESP_EVENT_SCANENGINE_QUERY_VM_CONFIG) {
                int32_t *id = static_cast<int32_t *>(malloc(sizeof(int32_t)));
                *id = 7;
                e->result = id;
                e->result_size = sizeof(int32_t);
                e->result_free = nullptr;
            } else if (e->event_type == KESP_EVENT_COMMON_START_ODS) {
                ++m_in_call;
                std::unique_lock<std::mutex> g(m_mutex);
                m_opened.wait(g, [&] { return !m_held; });
            }
        };
    }
    ~HeldScanControl()
    {
        Open();
        WaitForIdle();
        m_module.on_event = nullptr;
    }
    int InCall() const { return m_in_call.load(); }
    void Open()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_held = false;
        }
        m_opened.notify_all();
    }

private:
    StandinModule m_module;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_held = true;
    std::atomic<int> m_in_call{0};
};

/* A work item whose backend call came back after the module's stop gave up on it
 * counts itself down and is then still on its way out through the module's code when
 * the module is destroyed and closed: the module stays mapped for it (without that, the
 * item returns into unmapped code). */
TEST(FullScanLoaded, ModuleStaysMappedForALateWorkItemInItsTail)
{
    ScratchDir dir;
    mkdir((dir / "work").c_str(), 0700);
    mkdir((dir / "guests").c_str(), 0700);
    ScopedChdir cwd(dir / "work"); /* the module's state files go to ../guests */
    HeldScanControl scanctrl;
    StandinModule handler(KESP_EVENT_MGMT);
    LogMask mask(0xff);
    LogCapture log;

    void *module = dlopen(FULL_SCAN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(module, KESP_MODULE_ENTRY));
    ASSERT_NE(entry, nullptr);
    kesp_module_ope *ops = entry();
    void *ctx = ops->init("nr_worker=1");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ops->start(ctx), 0);

    kesp_scan_task_start *start = kesp_event_new_scan_task_start("vm-late", kProfileManual, kScanTypeAm);
    kesp_event *e = kesp_event_alloc(0);
    e->event_type = KESP_EVENT_MANUALSCAN_START;
    e->target_module_id = KESP_EVENT_MANUALSCAN;
    e->payload = start;
    e->payload_size = sizeof(*start);
    void *result = nullptr;
    unsigned long result_size = 0;
    EXPECT_EQ(ops->receive_event(ctx, e, &result, &result_size), 0);
    free(result);
    e->payload = nullptr;
    kesp_event_release(e);
    kesp_event_free_scan_task_start(start);
    ASSERT_TRUE(WaitFor([&] { return scanctrl.InCall() == 1; }, 15000)) << "the task never started";

    /* The stop gives up on the item in its call (its share of the stop budget). */
    ops->notify_stop(ctx);
    ops->stop(ctx);
    EXPECT_TRUE(log.Contains("kesp_full_scan_stop() 1 work items still in a backend step"));

    /* The call comes back: the item counts itself down and is held right after that,
     * still inside the module's code, while the module is destroyed and closed. */
    GateTailHold tail;
    tail.Arm();
    scanctrl.Open();
    ASSERT_TRUE(tail.WaitHeld(15000)) << "the late work item never ended";
    ops->destroy(ctx); /* nobody inside by now: the context goes at once */
    EXPECT_EQ(dlclose(module), 0);
    EXPECT_TRUE(LibraryLoaded(FULL_SCAN_MODULE_PATH)) << "closed under the late work item";
    tail.Open();
    EXPECT_TRUE(tail.WaitGone(15000));
    /* The item goes back through the module's code and ends its task as stopped. */
    EXPECT_TRUE(WaitFor([&] {
        for (const StandinRecord &r : handler.Events())
            if (r.type == KESP_EVENT_MGMT_SCAN_STOPPED)
                return true;
        return false;
    }, 15000));
    EXPECT_TRUE(WaitForIdle());
}

}  // namespace
