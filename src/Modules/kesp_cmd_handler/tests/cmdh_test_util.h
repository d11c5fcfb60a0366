/* Shared pieces of the command handler's tests: an event owned by the test, and a
 * fixture that opens the command gate and records every agent call. */
#ifndef CMDH_TEST_UTIL_H
#define CMDH_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cmdh_internal.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_event.h"
#include "zvam/zvam_testing.h"

/* An event from kesp_event_alloc with a payload; released (with what it owns) at the
 * end of the scope unless Take() handed the reference on. */
struct OwnedEvent {
    kesp_event *ev;
    OwnedEvent(uint32_t type, void *payload, uint64_t size = 0, kesp_free_func payload_free = nullptr)
        : ev(kesp_event_alloc(0))
    {
        ev->target_module_id = 0x132000;
        ev->event_type = type;
        ev->payload = payload;
        ev->payload_size = size;
        ev->payload_free = payload_free;
    }
    ~OwnedEvent()
    {
        if (ev != nullptr)
            kesp_event_release(ev);
    }
    OwnedEvent(const OwnedEvent &) = delete;
    OwnedEvent &operator=(const OwnedEvent &) = delete;
    kesp_event *operator->() const { return ev; }
    kesp_event *get() const { return ev; }
};

/* A heap copy of a record for an event payload. */
template <typename T> T *HeapCopy(const T &value)
{
    T *copy = static_cast<T *>(malloc(sizeof(T)));
    memcpy(copy, &value, sizeof(T));
    return copy;
}

class CmdhTest : public ::testing::Test {
protected:
    void SetUp() override { cmdh_open_commands(); }
    void TearDown() override { cmdh_open_commands(); }

    LogMask mask{0xff};
    LogCapture log;
    zvam_testing::Sinks sinks;
};

/* The record of a recorded zvam_amEvent / zvam_bmEvent call. */
template <typename T> const T &RecordOf(const zvam_testing::Call &call)
{
    const T *record = dynamic_cast<const T *>(call.record.get());
    if (record == nullptr)
        throw std::runtime_error("call without a record of the expected class");
    return *record;
}

#endif
