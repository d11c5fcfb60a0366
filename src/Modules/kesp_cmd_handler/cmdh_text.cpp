/* Text helpers of the agent events: absent texts, the lossy UTF-8 texts of paths and
 * detail texts, VM ids. */
#include <string.h>

#include <string>

#include "cmdh_internal.h"
#include "cmdh_utf8.h"

const char *cmdh_text_or_null(const char *text) { return text != nullptr ? text : "(null)"; }

wxString cmdh_utf8_lossy(const char *text, size_t length)
{
    if (text == nullptr)
        return wxString();
    return wxString(cmdh_utf8_to_wide(text, length));
}

wxString cmdh_utf8_lossy(const std::string &text) { return cmdh_utf8_lossy(text.data(), text.size()); }

void cmdh_vm_id_copy(ZvAm_VmId &out, const char *vm, size_t width)
{
    memset(out, 0, sizeof(ZvAm_VmId));
    if (vm == nullptr)
        return;
    size_t limit = width < sizeof(ZvAm_VmId) - 1 ? width : sizeof(ZvAm_VmId) - 1;
    memcpy(out, vm, strnlen(vm, limit));
}
