/*
 * Process-wide support for the client tests. A global test environment installs a handler for
 * management events that copies each connection event into a vector under a mutex.
 * ConnectionEvents and ClearConnectionEvents call WaitForIdle before touching that vector, and the
 * reader orders the copies by their sequence numbers. The health-check engine is made once, in a
 * temporary folder that is removed at exit. TestConfig::Get rebuilds a kesp_global_config whose
 * text pointers point into the TestConfig itself, and QuilmCtx pairs kesp_quilm_init with
 * kesp_quilm_stop and kesp_quilm_fini.
 */
#include "quilm_test_util.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"

namespace {
// Stays empty until QuilmHcEngine runs; in that case RemoveHcDir removes nothing.
char g_hc_dir[1024];
void RemoveHcDir()
{
    if (g_hc_dir[0] != '\0')
        RemoveTree(g_hc_dir);
}
std::mutex g_events_mutex;
std::vector<ConnEvent> g_events;

/* The command handler for the whole program. */
class CommandHandlerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_handler = new StandinModule(KESP_EVENT_MGMT, "release=0x13200c");
        // Records only connection events that carry a payload; the texts are copied, a null server
        // or error becomes "", and has_error keeps whether the error was null.
        m_handler->on_event = [](kesp_event *event) {
            if (event->event_type != KESP_EVENT_MGMT_QUILM_CONNECTION || event->payload == nullptr)
                return;
            auto *p = static_cast<const kesp_quilm_connection_event *>(event->payload);
            ConnEvent e;
            e.state = p->state;
            e.server = p->server != nullptr ? p->server : "";
            e.has_error = p->error != nullptr;
            e.seq = event->seq;
            e.error = p->error != nullptr ? p->error : "";
            // Taken because events may arrive from other threads while a test reads or clears the
            // vector.
            std::lock_guard<std::mutex> lock(g_events_mutex);
            g_events.push_back(e);
        };
    }
    void TearDown() override
    {
        delete m_handler;
        m_handler = nullptr;
    }

private:
    StandinModule *m_handler = nullptr;
};

::testing::Environment *const g_command_handler =
    ::testing::AddGlobalTestEnvironment(new CommandHandlerEnvironment);

} // namespace

std::vector<ConnEvent> ConnectionEvents()
{
    // Waits before taking the lock, since any handler call still running needs the same lock to
    // store its event.
    WaitForIdle();
    std::lock_guard<std::mutex> lock(g_events_mutex);
    std::vector<ConnEvent> sorted = g_events;
    // A stable sort, so events with the same seq keep the order in which they arrived.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ConnEvent &a, const ConnEvent &b) { return a.seq < b.seq; });
    return sorted;
}

void ClearConnectionEvents()
{
    WaitForIdle();
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.clear();
}

HCEngine *QuilmHcEngine()
{
    // A function-local static, initialised once even when several threads call this first.
    static HCEngine *engine = [] {
        std::string dir = MakeTempDir();
        // Copies at most sizeof - 1 bytes; the last byte keeps its zero from static
        // initialisation, so the path stays terminated even when dir is longer.
        strncpy(g_hc_dir, dir.c_str(), sizeof(g_hc_dir) - 1);
        /* Registered first, so it runs after the engine's last write at exit. */
        atexit(RemoveHcDir);
        // The engine is made with the temporary folder as working directory; the previous
        // directory is restored when the lambda returns.
        ScopedChdir here(dir);
        return HCEngine::GetInstance();
    }();
    return engine;
}

bool CloudFailOpenBit()
{
    return (QuilmHcEngine()->GetFailOpenState() & (1u << KESP_QUILM_HC_SERVICE)) != 0;
}

std::string FromWide(const QUILM_WCHAR *text, size_t units)
{
    std::string out;
    // Stops at the first zero unit or after units units, and writes each unit as one to four bytes
    // chosen by its range; for example, 0xE9 gives C3 A9.
    for (size_t i = 0; i < units && text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

size_t WideLength(const QUILM_WCHAR *text, size_t units)
{
    size_t n = 0;
    while (n < units && text[n] != 0)
        ++n;
    return n;
}

TestConfig &TestConfig::Servers(std::vector<std::string> list)
{
    servers = std::move(list);
    // Tests may overwrite this after the call to give a count that differs from the list.
    n_quilm_server = static_cast<int32_t>(servers.size());
    return *this;
}

kesp_global_config *TestConfig::Get()
{
    // Zeroed and rebuilt on each call. The server array ends with a null entry and points into
    // servers, so it is valid only while servers is unchanged.
    memset(&m_record, 0, sizeof(m_record));
    m_strv.clear();
    for (auto &s : servers)
        m_strv.push_back(const_cast<char *>(s.c_str()));
    m_strv.push_back(nullptr);
    m_record.quilm_enable = quilm_enable;
    m_record.n_quilm_server = n_quilm_server;
    // Gives a null server array while n_quilm_server may still be nonzero.
    m_record.quilm_servers = servers_absent ? nullptr : m_strv.data();
    m_record.global_server_enable = global_server_enable;
    m_record.disable_verify_peer = disable_verify_peer;
    m_record.quilm_global_server = const_cast<char *>(global_server);
    m_record.proxy_enable = proxy_enable;
    m_record.proxy_addr = const_cast<char *>(proxy_addr);
    m_record.proxy_port = proxy_port;
    m_record.proxy_auth_enable = proxy_auth_enable;
    m_record.proxy_auth_user = const_cast<char *>(proxy_user);
    m_record.proxy_auth_pass = const_cast<char *>(proxy_pass);
    m_record.manager_guid = const_cast<char *>(manager_guid);
    m_record.user_agent_id = const_cast<char *>(user_agent_id);
    m_record.tenant_id = const_cast<char *>(tenant_id);
    m_record.clp_id = const_cast<char *>(clp_id);
    return &m_record;
}

QuilmCtx::QuilmCtx(int32_t try_update, void (*purge)(void))
{
    // Makes the health-check engine before kesp_quilm_init runs.
    QuilmHcEngine();
    quilm_init_option option{purge, try_update, 0};
    m_ctx = kesp_quilm_init(&option);
    EXPECT_NE(m_ctx, nullptr);
}

QuilmCtx::~QuilmCtx()
{
    // The context is stopped before it is freed; a failed init skips both calls.
    if (m_ctx != nullptr) {
        kesp_quilm_stop(m_ctx);
        kesp_quilm_fini(m_ctx);
    }
}

std::vector<std::string> ServerUrls(const kesp_quilm_ctx *ctx)
{
    std::vector<std::string> urls;
    for (GList *l = ctx->server_list; l != nullptr; l = l->next)
        urls.emplace_back(static_cast<quilm_server_entry *>(l->data)->url);
    return urls;
}

void ResetRecordingStandIn()
{
    quilm_standin_reset();
    quilm_standin_set_recording(1);
}
