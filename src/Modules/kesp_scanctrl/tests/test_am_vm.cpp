/* The VM registry: records, insert and in-place update, delete and copy, VM ids compared
 * ignoring case within their 48 bytes, and the reference counts of the configuration
 * infos that the slots point at (count = engine + VM slots + scans) across adding,
 * updating and deleting VMs. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "scanctrl_test_util.h"

namespace {

/* A configuration manager with two infos (A and B) and a VM registry, as the
 * configuration-event handling uses them. */
class VmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sctrl_process_wildcard_exclusion_enable = 0;
        configs = scanctrl_am_config_manager_new();
        vms = scanctrl_am_vm_manager_new();
        ASSERT_NE(configs, nullptr);
        ASSERT_NE(vms, nullptr);
        Config a, b;
        a.c->config_id = 1;
        b.c->config_id = 2;
        info_a = scanctrl_am_config_add(configs, a.c);
        info_b = scanctrl_am_config_add(configs, b.c);
        ASSERT_NE(info_a, nullptr);
        ASSERT_NE(info_b, nullptr);
    }
    void TearDown() override
    {
        scanctrl_am_vm_manager_delete(vms);
        if (configs != nullptr) {
            /* Every slot reference is back: only the engines (none here) hold the infos. */
            EXPECT_EQ(info_a->ref, Engine(info_a));
            EXPECT_EQ(info_b->ref, Engine(info_b));
        }
        scanctrl_am_config_manager_delete(configs);
    }

    static int32_t Engine(const scanctrl_am_config_info_t *info) { return info->m_pengine ? 1 : 0; }

    /* A fresh record filled as the configuration handling fills it: a reference taken
     * for each slot it sets. rt_hours: the real-time slots that get rt_info. */
    scanctrl_am_vm_t *Record(const char *id, scanctrl_am_config_info_t *manual,
                             scanctrl_am_config_info_t *rt_info, int rt_hours)
    {
        scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
        EXPECT_NE(vm, nullptr);
        kesp_vm_id_copy(vm->vm_id, id);
        vm->ms_config = manual;
        if (manual != nullptr)
            am_config_info_ref_inc(manual);
        for (int h = 0; h < rt_hours; h++) {
            vm->rt_config[h] = rt_info;
            am_config_info_ref_inc(rt_info);
        }
        return vm;
    }

    /* Adds as the configuration handling does: the caller's record goes when the id was
     * listed already. */
    scanctrl_am_vm_t *Add(scanctrl_am_vm_t *vm)
    {
        scanctrl_am_vm_t *listed = scanctrl_am_vm_add(vms, vm);
        if (listed != nullptr && listed != vm) {
            EXPECT_NE(scanctrl_am_vm_delete(vm), nullptr);
        }
        return listed;
    }

    /* Unlinks and deletes the record of id, as VM deletion does. */
    void Remove(scanctrl_am_vm_t *vm)
    {
        vms->m_vmlist = g_list_remove(vms->m_vmlist, vm);
        EXPECT_EQ(scanctrl_am_vm_delete(vm), scanctrl_am_vm_tag);
    }

    Options options;
    scanctrl_am_config_manager_t *configs = nullptr;
    scanctrl_am_vm_manager_t *vms = nullptr;
    scanctrl_am_config_info_t *info_a = nullptr;
    scanctrl_am_config_info_t *info_b = nullptr;
};

TEST_F(VmTest, NewRecordIsTaggedAndEmpty)
{
    scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(scanctrl_am_vm_check(vm), scanctrl_am_vm_tag);
    EXPECT_EQ(vm->ms_config, nullptr);
    EXPECT_EQ(vm->ss_config, nullptr);
    for (auto *slot : vm->rt_config)
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(scanctrl_am_vm_manager_check(vms), scanctrl_am_vm_manager_tag);
    EXPECT_EQ(vms->m_vmlist, nullptr);
    EXPECT_EQ(scanctrl_am_vm_delete(vm), scanctrl_am_vm_tag);
}

TEST_F(VmTest, CountsFollowAddUpdateAndDelete)
{
    const int32_t ea = Engine(info_a), eb = Engine(info_b);
    scanctrl_am_vm_t *host = Add(Record(KESP_NO_VM_ID, info_a, info_b, 10));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(info_a->ref, ea + 1);
    EXPECT_EQ(info_b->ref, eb + 10);

    /* A scan holds B meanwhile. */
    am_config_info_ref_inc(info_b);

    /* The same VM configured again with other slots: updated in place. */
    scanctrl_am_vm_t *guest = Add(Record("guest-1", info_b, nullptr, 0));
    scanctrl_am_vm_t *again = Add(Record(KESP_NO_VM_ID, info_b, info_a, SCTRL_VM_RT_SLOTS));
    EXPECT_EQ(again, host);
    EXPECT_EQ(g_list_length(vms->m_vmlist), 2u);
    EXPECT_EQ(vms->m_vmlist->data, guest); /* the list keeps its order */
    EXPECT_EQ(info_a->ref, ea + SCTRL_VM_RT_SLOTS);
    EXPECT_EQ(info_b->ref, eb + 1 /* host manual */ + 1 /* guest manual */ + 1 /* scan */);

    /* The same configuration twice: one reference per slot, not two. */
    Add(Record(KESP_NO_VM_ID, info_b, info_a, SCTRL_VM_RT_SLOTS));
    EXPECT_EQ(info_a->ref, ea + SCTRL_VM_RT_SLOTS);
    EXPECT_EQ(info_b->ref, eb + 3);

    Remove(host);
    EXPECT_EQ(info_a->ref, ea);
    EXPECT_EQ(info_b->ref, eb + 2);
    am_config_info_ref_dec(info_b); /* the scan ends */
    EXPECT_EQ(info_b->ref, eb + 1);
    /* The guest's reference goes with the registry (TearDown checks the balance). */
}

TEST_F(VmTest, IdDifferingInCaseUpdatesAndTakesTheNewCase)
{
    scanctrl_am_vm_t *first = Add(Record("Guest-ABC", info_a, nullptr, 0));
    scanctrl_am_vm_t *second = Add(Record("guest-abc", info_b, nullptr, 0));
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first->vm_id, "guest-abc");
    EXPECT_EQ(first->ms_config, info_b);
    EXPECT_EQ(info_a->ref, Engine(info_a));
    EXPECT_EQ(info_b->ref, Engine(info_b) + 1);
}

TEST_F(VmTest, IdsAreReadWithinTheirField)
{
    scanctrl_am_vm_t *a = scanctrl_am_vm_new();
    scanctrl_am_vm_t *b = scanctrl_am_vm_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    memset(a->vm_id, 'A', KESP_VM_ID_SIZE); /* no terminator */
    memset(b->vm_id, 'a', KESP_VM_ID_SIZE);
    a->conf_from_agent = 1; /* the bytes right behind the ids differ */
    b->conf_from_agent = 2;
    EXPECT_TRUE(scanctrl_am_vm_equal(a, b));
    b->vm_id[KESP_VM_ID_SIZE - 1] = 'b';
    EXPECT_FALSE(scanctrl_am_vm_equal(a, b));
    EXPECT_FALSE(scanctrl_am_vm_equal(a, nullptr));

    LogMask mask(0xff);
    LogCapture log;
    ASSERT_EQ(scanctrl_am_vm_add(vms, a), a);
    EXPECT_TRUE(
        log.Contains("[SCAN] vm is not found, and new vm [" + std::string(48, 'A') + "] |"));
    EXPECT_EQ(Add(b), b); /* differs in its last byte: a second record */
    EXPECT_EQ(g_list_length(vms->m_vmlist), 2u);
}

TEST_F(VmTest, RefusalsAreLogged)
{
    LogMask mask(0xff);
    LogCapture log;
    scanctrl_am_vm_t *vm = scanctrl_am_vm_new();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(scanctrl_am_vm_add(nullptr, vm), nullptr);
    EXPECT_TRUE(
        log.Contains("[zv_am/3] | [SCAN] ERROR kesp_am_vm_add(): pvm_manager type error.\n |"));
    EXPECT_EQ(scanctrl_am_vm_add(vms, nullptr), nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] scanctrl_am_vm_t_add(): pvm_in is NULL. |"));

    static const char lookalike[] = "scanctrl_am_vm_t";
    scanctrl_am_vm_t foreign;
    memset(&foreign, 0, sizeof(foreign));
    foreign.type_tag = lookalike;
    foreign.ms_config = info_a; /* must not be released */
    EXPECT_EQ(scanctrl_am_vm_add(vms, &foreign), nullptr);
    log.Clear();
    EXPECT_EQ(scanctrl_am_vm_delete(&foreign), nullptr);
    EXPECT_TRUE(log.Contains("[zv_am/7] | [SCAN] ERROR scanctrl_am_vm_delete() pvm_in="));
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] ERROR scanctrl_am_vm_delete()("));
    EXPECT_EQ(scanctrl_am_vm_delete(nullptr), nullptr);
    EXPECT_EQ(info_a->ref, Engine(info_a));
    EXPECT_EQ(scanctrl_am_vm_copy(&foreign), nullptr);

    scanctrl_am_vm_manager_t foreign_manager = {"scanctrl_am_vm_manager_t", nullptr};
    log.Clear();
    scanctrl_am_vm_manager_delete(&foreign_manager); /* refused: nothing freed */
    EXPECT_TRUE(log.Contains("[zv_am/3] | [SCAN] scanctrl_am_vm_manager_check() failed. |"));
    EXPECT_EQ(scanctrl_am_vm_delete(vm), scanctrl_am_vm_tag);
}

TEST_F(VmTest, AddingTheListedRecordAgainChangesNothing)
{
    scanctrl_am_vm_t *vm = Add(Record("vm-1", info_a, info_b, 3));
    EXPECT_EQ(scanctrl_am_vm_add(vms, vm), vm);
    EXPECT_EQ(info_a->ref, Engine(info_a) + 1);
    EXPECT_EQ(info_b->ref, Engine(info_b) + 3);
    EXPECT_EQ(g_list_length(vms->m_vmlist), 1u);
}

TEST_F(VmTest, CopyTakesNoReferences)
{
    scanctrl_am_vm_t *vm = Add(Record("vm-2", info_a, info_b, 5));
    vm->ss_config = nullptr;
    vm->conf_from_agent = 1;
    scanctrl_am_vm_t *copy = scanctrl_am_vm_copy(vm);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, vm, sizeof(*vm)), 0);
    EXPECT_EQ(scanctrl_am_vm_check(copy), scanctrl_am_vm_tag);
    EXPECT_EQ(info_a->ref, Engine(info_a) + 1);
    EXPECT_EQ(info_b->ref, Engine(info_b) + 5);
    free(copy); /* holds no references: freed plainly */
}

TEST_F(VmTest, DeleteLogsItsTraces)
{
    LogMask mask(0xff);
    LogCapture log;
    scanctrl_am_vm_t *vm = Record("vm-3", info_a, nullptr, 0);
    EXPECT_EQ(scanctrl_am_vm_delete(vm), scanctrl_am_vm_tag);
    EXPECT_TRUE(log.Contains("[zv_am/7] | -->clear_vm_config("));
    EXPECT_TRUE(log.Contains("[zv_am/7] | [SCAN] <--scanctrl_am_vm_delete()("));
    EXPECT_EQ(info_a->ref, Engine(info_a));
}

}  // namespace
