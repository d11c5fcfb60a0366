/* Shared between a test and the stand-in modules it watches: the test passes the
 * address of a LifeProbe in the stand-in's arguments ("probe=0x..."), and the
 * stand-in records every call the manager makes into it, so the test sees the order
 * of calls across modules, their loads and closes, and any event that reaches a
 * destroyed context. */
#ifndef KESP_TEST_LIFE_PROBE_H
#define KESP_TEST_LIFE_PROBE_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <vector>

/* Operations a life-cycle module records. */
enum LifeOp : char {
    kOpInit = 'I',
    kOpStart = 'S',
    kOpNotifyStop = 'N',
    kOpStop = 'T',
    kOpDestroy = 'D',
    kOpClose = 'C', /* the library's destructor: it was really unloaded */
    kOpEvent = 'E', /* events, with their type, when record_events is set */
};

struct LifeProbe {
    static const int kMaxEntries = 512;
    struct Entry {
        uint32_t module_id;
        char op;
        uint32_t arg;
    };

    std::atomic<int> count{0};
    Entry entries[kMaxEntries];
    std::atomic<long> received{0};
    /* Events that found their context destroyed, or arrived while it was not live. */
    std::atomic<long> dead_context_entries{0};
    std::atomic<int> live_contexts{0};
    /* Called from a stand-in's stop when its arguments hold "ask_in_stop". */
    void (*in_stop)(LifeProbe *probe, uint32_t module_id) = nullptr;
    void *user = nullptr;

    void Record(uint32_t module_id, char op, uint32_t arg = 0)
    {
        int slot = count.fetch_add(1);
        if (slot < kMaxEntries)
            entries[slot] = Entry{module_id, op, arg};
    }

    /* "I7d0000 S7d0000 ..." for the recorded operations (events excluded unless asked). */
    std::vector<std::string> Ops(bool with_events = false) const
    {
        std::vector<std::string> out;
        int n = count.load();
        for (int i = 0; i < n && i < kMaxEntries; ++i) {
            if (entries[i].op == kOpEvent && !with_events)
                continue;
            char text[32];
            if (entries[i].op == kOpEvent)
                snprintf(text, sizeof(text), "E%x:%x", entries[i].module_id, entries[i].arg);
            else
                snprintf(text, sizeof(text), "%c%x", entries[i].op, entries[i].module_id);
            out.emplace_back(text);
        }
        return out;
    }

    std::string Args(const char *extra = "") const
    {
        char text[64];
        snprintf(text, sizeof(text), "probe=%p", static_cast<const void *>(this));
        return std::string(text) + extra;
    }
};

#endif
