/* Helpers of the converter tests: SHA-1 texts and bytes, the expected bytes of a quorel
 * file entry, and agent records built in code. */
#ifndef CMDH_CONV_TEST_UTIL_H
#define CMDH_CONV_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zv_test_support.h"

/* 40 lower-case digits of the bytes start, start + 1, ... */
inline std::string Sha1Digits(unsigned start)
{
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < 20; i++) {
        snprintf(hex, sizeof(hex), "%02x", (start + i) & 0xff);
        out += hex;
    }
    return out;
}

inline std::string Sha1Bytes(unsigned start)
{
    std::string out;
    for (unsigned i = 0; i < 20; i++)
        out.push_back(static_cast<char>((start + i) & 0xff));
    return out;
}

inline std::string Be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff),
                       static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

/* The 64 file bytes of one entry, written out field by field. */
inline std::string EntryBytes(uint32_t crc, int32_t source, uint32_t action, int64_t expire,
                              const std::string &sha1, const std::string &name)
{
    std::string e = Be32(crc) + Be32(static_cast<uint32_t>(source)) + Be32(action) + Be32(0) +
                    Be32(static_cast<uint32_t>(static_cast<uint64_t>(expire) >> 32)) +
                    Be32(static_cast<uint32_t>(expire)) + sha1;
    std::string n = name;
    n.resize(20, '\0');
    return e + n;
}



#include "cmdh_convert.h"

/* ---- agent records built in code ------------------------------------------------- */

inline wxString W(const std::string &utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

/* A text UTF-8 cannot hold: a lone surrogate between two letters. */
inline wxString Unconvertible()
{
    wxString text("a");
    text.append(1, wxUniChar(0xD800));
    text.append("b");
    return text;
}

inline ZvaPluginAm::CAmConfig &AddAmConfig(ZvaPluginAm::CAmVmConfig &vm, int32_t id)
{
    ZvaPluginAm::CAmConfig &c = vm.AmConfigs.Add();
    c.Id.Set(id);
    c.Name.Set(W("config " + std::to_string(id)));
    return c;
}

inline void AddItemList(ZvaCore::XMLObjectListOf<ZvaPluginAm::CAmItemList> &lists, int32_t id,
                        const wxString &items)
{
    ZvaPluginAm::CAmItemList &l = lists.Add();
    l.Id.Set(id);
    l.Items.Set(items);
}

inline void AddSchedule(ZvaPluginAm::CAmVmConfig &vm, int32_t id, const std::string &hours)
{
    ZvaPluginAm::CAmSchedule &s = vm.Schedules.Add();
    s.Id.Set(id);
    s.Hours.Set(W(hours));
}

inline void AddAssignment(ZvaPluginAm::CAmVmConfig &vm, int32_t kind, int32_t config_id,
                          int32_t priority = 0, int32_t schedule_id = 0)
{
    ZvaPluginAm::CAmAssignment &a = vm.Assignments.Add();
    a.Kind.Set(kind);
    a.AntiMalwareId.Set(config_id);
    a.Priority.Set(priority);
    a.ScheduleId.Set(schedule_id);
}

/* Hours text: hours [from, to) on, the rest off. */
inline std::string Hours(int from, int to)
{
    std::string h(168, '0');
    for (int i = from; i < to && i < 168; i++)
        h[static_cast<size_t>(i)] = '1';
    return h;
}

/* Owns a converted VM configuration. */
struct VmPayload {
    kesp_vm_config *v = nullptr;
    explicit VmPayload(kesp_vm_config *p) : v(p) {}
    ~VmPayload() { kesp_event_free_vm_config(v); }
    VmPayload(const VmPayload &) = delete;
    VmPayload &operator=(const VmPayload &) = delete;
    kesp_vm_config *operator->() const { return v; }
};

struct AmPayload {
    kesp_am_config *c = nullptr;
    explicit AmPayload(kesp_am_config *p) : c(p) {}
    ~AmPayload() { kesp_event_free_am_config(c); }
    AmPayload(const AmPayload &) = delete;
    AmPayload &operator=(const AmPayload &) = delete;
    kesp_am_config *operator->() const { return c; }
};

/* Sets the CPU usage label for a scope. */
struct ScopedCpuLabel {
    explicit ScopedCpuLabel(const std::string &label) : saved(cmdh_cpu_label_get()) { cmdh_cpu_label_set(label.c_str()); }
    ~ScopedCpuLabel() { cmdh_cpu_label_set(saved.c_str()); }
    std::string saved;
};

inline std::string Text(const char *field) { return field != nullptr ? std::string(field) : "(null)"; }
#endif
