/* Holds the workers that leave a stop gate (kespcommon/kesp_stop_gate.h) in their tail,
 * right after their count-down, while armed: a test then destroys the module under a
 * late worker and lets it go on, and the sanitizer build sees any read of what was
 * freed. Armed or not, it counts the workers that left: a test whose module's stop may
 * leave workers behind waits for them before what they use goes. One at a time in a
 * test program. */
#ifndef ZV_STOP_GATE_HOLD_H
#define ZV_STOP_GATE_HOLD_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kespcommon/kesp_stop_gate.h"
#include "zv_test_support.h"

class GateTailHold {
public:
    GateTailHold()
    {
        Self() = this;
        kesp_stop_gate_set_leave_hook(&Hook);
    }
    ~GateTailHold()
    {
        Open();
        kesp_stop_gate_set_leave_hook(nullptr);
        std::unique_lock<std::mutex> g(m_mutex);
        m_changed.wait(g, [&] { return m_in_hook == 0; });
        Self() = nullptr;
    }
    GateTailHold(const GateTailHold &) = delete;
    GateTailHold &operator=(const GateTailHold &) = delete;

    /* From now on a leaving worker stays in its tail until Open. */
    void Arm()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_armed = true;
    }
    /* Waits until a worker is held (ms grown with the load); true when one is. */
    bool WaitHeld(int ms)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::milliseconds(LoadScaledMs(ms)),
                                  [&] { return m_held > 0; });
    }
    /* Waits until n workers in all have left their gates (ms grown with the load). */
    bool WaitLeft(int n, int ms)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::milliseconds(LoadScaledMs(ms)),
                                  [&] { return m_left >= n; });
    }
    /* Lets the held workers go on and holds no more. */
    void Open()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_armed = false;
        }
        m_changed.notify_all();
    }
    /* Waits until the workers let go have left the hook (ms grown with the load). */
    bool WaitGone(int ms)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::milliseconds(LoadScaledMs(ms)),
                                  [&] { return m_in_hook == 0; });
    }

private:
    static GateTailHold *&Self()
    {
        static GateTailHold *self = nullptr;
        return self;
    }
    static void Hook()
    {
        GateTailHold *self = Self();
        if (self == nullptr)
            return;
        std::unique_lock<std::mutex> g(self->m_mutex);
        ++self->m_left;
        self->m_changed.notify_all();
        if (!self->m_armed)
            return;
        ++self->m_in_hook;
        ++self->m_held;
        self->m_changed.notify_all();
        self->m_changed.wait(g, [&] { return !self->m_armed; });
        --self->m_in_hook;
        self->m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    int m_held = 0;
    int m_in_hook = 0;
    int m_left = 0;
};

#endif
