/* The operations table as the module manager sees it, and the module options at their
 * defaults. */
#include <gtest/gtest.h>

#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_module.h"
#include "scanctrl_internal.h"

// Fetches the module's operations table through its C entry point and compares each slot with scan
// control's own handler functions. The crash slot should be empty, and the module id and event
// mask are checked too. A second case reads each option global through a table of pointers and
// compares it with its expected starting value.
extern "C" kesp_module_ope *get_kesp_operations(void);

namespace {

TEST(ModuleTable, SlotsInOrder)
{
    kesp_module_ope *ops = get_kesp_operations();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->init, scanctrl_kesp_module_init);
    EXPECT_EQ(ops->destroy, scanctrl_kesp_module_destroy);
    EXPECT_EQ(ops->start, scanctrl_kesp_module_start);
    EXPECT_EQ(ops->stop, scanctrl_kesp_module_stop);
    EXPECT_EQ(ops->receive_event, scanctrl_kesp_module_receive_event);
    EXPECT_EQ(ops->crash, nullptr);
    EXPECT_EQ(ops->notify_stop, scanctrl_kesp_module_notify_stop);
    EXPECT_EQ(ops->module_id(), 0x47d000u);
    // The mask is asked for with no context, so its value must not depend on one.
    EXPECT_EQ(ops->interested_event(nullptr), static_cast<uint32_t>(KESP_EVENT_SCANENGINE));
}

TEST(ModuleOptions, Defaults)
{
    // Holding addresses lets one loop check every int option global.
    const struct {
        const int *value;
        int expected;
    } options[] = {
        {&sctrl_mmap_threshold, 4096},
        {&sctrl_audit_performance, 0},
        {&sctrl_extract_file_count, -1},
        {&sctrl_extract_file_ratio, -1},
        {&sctrl_extract_file_size, -1},
        {&sctrl_active_content_quick, 0},
        {&sctrl_debug_cvdt, 0},
        {&sctrl_virus_info_count, 2147483647},
        {&sctrl_object_info_count, 2147483647},
        {&sctrl_error_info_count, 2147483647},
        {&sctrl_debug_read_unit, 2147483647},
        {&sctrl_brenic_paging_enable, 1},
        {&sctrl_telvexx_enable, -1},
        {&sctrl_filetype_cache_enable, 0},
        {&sctrl_quilm_try_update, 1},
        {&sctrl_process_wildcard_exclusion_enable, -1},
        {&sctrl_quilm_ipresolve_mode, 0},
    };
    // The count comes from the array size, so adding a row needs no other change. The streamed
    // index names the failing row.
    for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i++)
        EXPECT_EQ(*options[i].value, options[i].expected) << i;
}

}  // namespace
