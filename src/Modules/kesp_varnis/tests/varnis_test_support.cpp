/*
 * Helpers behind the varnis tests: they read back the options the recording rating client saw,
 * build the byte records those options are compared with, build global configurations, and prepare
 * the shared fixture. The record builders place fields at fixed offsets in zero-filled buffers, so
 * expected and recorded bytes match only when the module lays out fields the same way.
 */
#include "varnis_test_support.h"

#include <string.h>

#include "kesp_healthcheck/kesp_healthcheck.h"

std::vector<RecordedOption> RecordedOptions()
{
    std::vector<RecordedOption> out;
    int n = cvufeng_standin_option_count();
    for (int i = 0; i < n; ++i) {
        RecordedOption o;
        size_t size = 0;
        std::vector<uint8_t> buf(4096);
        // Stops at the first index the client cannot return; each option goes through a 4096-byte
        // buffer and is trimmed to the reported size, capped at the buffer.
        if (cvufeng_standin_option(i, &o.id, buf.data(), buf.size(), &size) != 0)
            break;
        o.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(size < buf.size() ? size : buf.size()));
        out.push_back(o);
    }
    return out;
}

void ResetRecordingRatingClient()
{
    cvufeng_standin_reset();
    cvufeng_standin_set_recording(1);
}

std::vector<int> RecordedOptionIds()
{
    std::vector<int> ids;
    for (const auto &o : RecordedOptions())
        ids.push_back(o.id);
    return ids;
}

std::vector<uint8_t> U32Bytes(uint32_t v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> ServerRecord(uint16_t port, const std::string &host)
{
    // 260 zero bytes: port at offset 0, host from 2, capped at 257 bytes so the last byte stays
    // zero.
    std::vector<uint8_t> b(260, 0);
    memcpy(b.data(), &port, 2);
    memcpy(b.data() + 2, host.data(), host.size() < 257 ? host.size() : 257);
    return b;
}

std::vector<uint8_t> ProxyRecord(uint32_t type, uint16_t port, const std::string &host,
                                 const std::string &user, const std::string &password)
{
    // 364 zero bytes: type at 0, port at 4, host at 6, user at 263 and password at 296, each
    // capped and zero-padded.
    std::vector<uint8_t> b(364, 0);
    memcpy(b.data(), &type, 4);
    memcpy(b.data() + 4, &port, 2);
    memcpy(b.data() + 6, host.data(), host.size() < 256 ? host.size() : 256);
    memcpy(b.data() + 263, user.data(), user.size() < 32 ? user.size() : 32);
    memcpy(b.data() + 296, password.data(), password.size() < 64 ? password.size() : 64);
    return b;
}

namespace {
char *Dup(const char *s) { return s != nullptr ? strdup(s) : nullptr; }
}  // namespace

GlobalConfigPtr MakeGlobal(const GlobalFields &s)
{
    // Returns the empty pointer when allocation fails; string fields are strdup copies, or null
    // where the field is unset.
    GlobalConfigPtr g(kesp_event_new_global_config(0));
    if (!g)
        return g;
    g->varnis_server = Dup(s.server);
    g->host_guid = Dup(s.hostGuid);
    g->tenant_id = Dup(s.tenant);
    g->clp_id = Dup(s.company);
    g->varnis_proxy.enable = s.proxyEnable;
    g->varnis_proxy.type = s.proxyType;
    g->varnis_proxy.port = s.proxyPort;
    g->varnis_proxy.auth_enable = s.proxyAuth;
    g->varnis_proxy.addr = Dup(s.proxyAddr);
    g->varnis_proxy.user = Dup(s.proxyUser);
    g->varnis_proxy.pass = Dup(s.proxyPass);
    return g;
}

void EnterScratchWorkDir()
{
    /* Made before the health-check engine, so removed after it at exit. */
    static ScratchDir dir;
    static ScopedChdir cd(dir.Path());
}

void VarnisFixture::SetUp()
{
    EnterScratchWorkDir();
    HCEngine::GetInstance();
    // Each case starts with a cleared client in recording mode and a full log mask held until
    // TearDown.
    ResetRecordingRatingClient();
    mask.reset(new LogMask(0xff));
}

void VarnisFixture::TearDown() { mask.reset(); }
