/* The stop budget: a wait outside a walk gets its share, inside one the least of its
 * share and what is left, nested walks keep the outer deadline, and the shares fit the
 * budget with the margin below the countdown. */
#include <gtest/gtest.h>

#include "kespcommon/kesp_clock.h"
#include "kespcommon/kesp_stop_budget.h"
#include "kesp_test_support.h"

namespace {

const uint64_t kMs = KESP_CLOCK_NS_PER_MS;

TEST(StopBudget, SharesFitTheBudgetAndTheBudgetFitsTheCountdown)
{
    const uint64_t modules_waits = KESP_STOP_SHARE_AMSCAN_SYNC_MS + KESP_STOP_SHARE_AMSCAN_DEFERRED_MS +
                                   KESP_STOP_SHARE_RTSCAN_MS + KESP_STOP_SHARE_FULL_SCAN_MS +
                                   KESP_STOP_SHARE_SCANCTRL_MS + KESP_STOP_SHARE_METAINV_MS;
    /* nine modules of this tree, each drained once */
    EXPECT_LE(modules_waits + 9 * KESP_STOP_SHARE_DRAIN_MS, static_cast<uint64_t>(KESP_STOP_BUDGET_MS));
    EXPECT_LE(KESP_STOP_BUDGET_MS + KESP_STOP_MARGIN_MS, 5000);
}

TEST(StopBudget, WaitsTakeTheirShareOfWhatIsLeft)
{
    FakeClock clock(false);
    EXPECT_EQ(kesp_stop_budget_active(), 0);
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 400u); /* no walk: the whole share */

    kesp_stop_budget_begin();
    EXPECT_EQ(kesp_stop_budget_active(), 1);
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 400u);
    clock.Advance((KESP_STOP_BUDGET_MS - 250) * kMs);
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 250u);
    EXPECT_EQ(kesp_stop_budget_deadline_ns(400), clock.Mono() + 250 * kMs);

    kesp_stop_budget_begin(); /* a nested walk keeps the outer deadline */
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 250u);
    kesp_stop_budget_end();
    EXPECT_EQ(kesp_stop_budget_active(), 1);

    clock.Advance(300 * kMs);
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 0u);
    kesp_stop_budget_end();
    EXPECT_EQ(kesp_stop_budget_active(), 0);
    EXPECT_EQ(kesp_stop_budget_wait_ms(400), 400u);
    kesp_stop_budget_end(); /* an extra end changes nothing */
    EXPECT_EQ(kesp_stop_budget_active(), 0);
}

} // namespace
