/* The VM registry: one record per configured VM id saying which configuration info
 * applies to which scan (168 hour-of-week slots for real-time scans, one slot for manual
 * and one for scheduled scans), in a list, newest first.
 *
 * Every non-empty slot of a listed record holds one reference on its info. A record for
 * an id already listed updates the listed record in place (same list position): the old
 * slots' references are released, the new slots' taken, and the new record's bytes copied
 * over; the caller then deletes its own record, which gives back the references it took
 * while filling it. VM ids are compared ignoring case over at most 48 bytes, so an id that
 * fills its whole field without a terminator is still read within it.
 *
 * No lock of its own: callers hold sctrl_mutex. */
#define SCANCTRL_LOG_SRC "scanctrl_am_vm"

#include <stdlib.h>
#include <string.h>

#include "scanctrl_internal.h"
#include "scanctrl_log.h"

namespace {

/* A VM id as a terminated text for log lines, whatever the field holds. */
struct VmIdText {
    explicit VmIdText(const char *field)
    {
        memcpy(text, field, KESP_VM_ID_SIZE);
        text[KESP_VM_ID_SIZE] = '\0';
    }
    char text[KESP_VM_ID_SIZE + 1];
};

/* Calls op on every slot of the record: manual, scheduled, then the 168 hours. */
template <typename Op> void for_each_slot(scanctrl_am_vm_t *vm, Op op)
{
    op(vm->ms_config);
    op(vm->ss_config);
    for (scanctrl_am_config_info_t *info : vm->rt_config)
        op(info);
}

/* Releases one reference for each non-empty slot. */
void clear_vm_config(scanctrl_am_vm_t *vm)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->%s(%p)", "clear_vm_config", static_cast<void *>(vm));
    for_each_slot(vm, [](scanctrl_am_config_info_t *info) {
        if (info != nullptr)
            am_config_info_ref_dec(info);
    });
    SCANCTRL_LOG(KESP_LOG_DEBUG, "<--%s(%p)", "clear_vm_config", static_cast<void *>(vm));
}

/* Takes one reference for each non-empty slot. */
void update_vm_config(scanctrl_am_vm_t *vm)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "-->%s(%p)", "update_vm_config", static_cast<void *>(vm));
    for_each_slot(vm, [](scanctrl_am_config_info_t *info) {
        if (info != nullptr)
            am_config_info_ref_inc(info);
    });
    SCANCTRL_LOG(KESP_LOG_DEBUG, "<--%s(%p)", "update_vm_config", static_cast<void *>(vm));
}

}  // namespace

extern "C" {

scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->kesp_am_vm_manager_new()");
    auto *manager =
        static_cast<scanctrl_am_vm_manager_t *>(calloc(1, sizeof(scanctrl_am_vm_manager_t)));
    if (manager == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] pvm_manager calloc() failed.");
        return nullptr;
    }
    manager->type_tag = scanctrl_am_vm_manager_tag;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--kesp_am_vm_manager_new()");
    return manager;
}

void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *manager)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] -->kesp_am_vm_manager_delete()");
    if (scanctrl_am_vm_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_am_vm_manager_check() failed.");
        return;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%d", "scanctrl_am_vm_manager count=",
                 static_cast<int>(g_list_length(manager->m_vmlist)));
    int cleaned = 0;
    for (GList *node = manager->m_vmlist; node != nullptr; node = node->next) {
        if (scanctrl_am_vm_delete(static_cast<scanctrl_am_vm_t *>(node->data)) != nullptr)
            cleaned++;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s%d", "scanctrl_am_vm_manager clean count=", cleaned);
    g_list_free(manager->m_vmlist);
    manager->type_tag = nullptr;
    free(manager);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] <--kesp_am_vm_manager_delete()");
}

const char *scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *manager)
{
    return scanctrl_tag_check(manager, scanctrl_am_vm_manager_tag);
}

scanctrl_am_vm_t *scanctrl_am_vm_new(void)
{
    auto *vm = static_cast<scanctrl_am_vm_t *>(calloc(1, sizeof(scanctrl_am_vm_t)));
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p)", "-->scanctrl_am_vm_new", static_cast<void *>(vm));
    if (vm == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_vm_new()");
        return nullptr;
    }
    vm->type_tag = scanctrl_am_vm_tag;
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p)", "<--scanctrl_am_vm_new", static_cast<void *>(vm));
    return vm;
}

const char *scanctrl_am_vm_check(const scanctrl_am_vm_t *vm)
{
    return scanctrl_tag_check(vm, scanctrl_am_vm_tag);
}

int scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    return g_ascii_strncasecmp(a->vm_id, b->vm_id, KESP_VM_ID_SIZE) == 0;
}

scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *manager, scanctrl_am_vm_t *vm)
{
    if (scanctrl_am_vm_manager_check(manager) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] ERROR kesp_am_vm_add(): pvm_manager type error.\n");
        return nullptr;
    }
    if (vm == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] scanctrl_am_vm_t_add(): pvm_in is NULL.");
        return nullptr;
    }
    if (scanctrl_am_vm_check(vm) == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "ERROR scanctrl_am_vm_add()",
                     static_cast<void *>(vm));
        return nullptr;
    }
    VmIdText id(vm->vm_id);
    for (GList *node = manager->m_vmlist; node != nullptr; node = node->next) {
        auto *stored = static_cast<scanctrl_am_vm_t *>(node->data);
        if (!scanctrl_am_vm_equal(stored, vm))
            continue;
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s [%s]", "pvm is found.", id.text);
        if (stored == vm)
            return stored; /* listed already: its references stay as they are */
        clear_vm_config(stored);
        update_vm_config(vm);
        memcpy(stored, vm, sizeof(*stored));
        return stored;
    }
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s [%s]", "vm is not found, and new vm", id.text);
    manager->m_vmlist = g_list_prepend(manager->m_vmlist, vm);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s[%p] count=%d", "pvm_manager->m_vmlist",
                 static_cast<void *>(manager->m_vmlist),
                 static_cast<int>(g_list_length(manager->m_vmlist)));
    return vm;
}

const char *scanctrl_am_vm_delete(scanctrl_am_vm_t *vm)
{
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p)", "-->scanctrl_am_vm_delete",
                 static_cast<void *>(vm));
    const char *tag = scanctrl_am_vm_check(vm);
    if (tag == nullptr) {
        SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s pvm_in=%p", "ERROR scanctrl_am_vm_delete()",
                     static_cast<void *>(vm));
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] %s(%p)", "ERROR scanctrl_am_vm_delete()",
                     static_cast<void *>(vm));
        return nullptr;
    }
    clear_vm_config(vm);
    SCANCTRL_LOG(KESP_LOG_DEBUG, "[SCAN] %s(%p)", "<--scanctrl_am_vm_delete()",
                 static_cast<void *>(vm));
    vm->type_tag = nullptr;
    free(vm);
    return tag;
}

scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm)
{
    if (scanctrl_am_vm_check(vm) == nullptr)
        return nullptr;
    auto *copy = static_cast<scanctrl_am_vm_t *>(malloc(sizeof(scanctrl_am_vm_t)));
    if (copy == nullptr) {
        SCANCTRL_LOG(KESP_LOG_ERR, "[SCAN] kesp_am_vm_new()");
        return nullptr;
    }
    memcpy(copy, vm, sizeof(*copy));
    return copy;
}

}  // extern "C"
