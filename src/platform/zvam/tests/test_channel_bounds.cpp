/* The channel under silent, slow, stalled and greedy clients: idle connections end,
 * the one idle longest makes room for a newcomer, a full server without idle clients
 * refuses with a line, watchers are bounded and a watcher that takes nothing is cut,
 * and replies over the line bound reach the client in parts. Small bounds keep the
 * loops short; every wait is a bounded poll on the private socket. */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "kesp_test_support.h"
#include "zvam_internal.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;

namespace {

/* A raw connection that sends nothing unless told. */
class Silent {
public:
    explicit Silent(const std::string &path) {
        std::string error;
        m_fd = zvam::wire::Connect(path, &error);
        EXPECT_GE(m_fd, 0) << error;
    }
    ~Silent() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Silent(const Silent &) = delete;
    Silent &operator=(const Silent &) = delete;
    int Fd() const { return m_fd; }
    /* Whether the server has closed its end (a read sees the end or a reset). */
    bool ClosedByServer() const {
        struct pollfd p = {m_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        char c;
        return recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    int m_fd = -1;
};

class Bounds : public ServerFixture {
protected:
    void TearDown() override {
        ServerFixture::TearDown();
        zvam_testing::SetChannelLimits(zvam_testing::DefaultChannelLimits());
    }
    void Limits(size_t clients, size_t watchers, int idle_ms, int send_ms) {
        zvam_testing::SetChannelLimits({clients, watchers, idle_ms, send_ms});
    }
    LogMask m_mask{0xff};
    /* A subscription on client, its first reply read. */
    void Subscribe(TestClient &client) {
        ASSERT_TRUE(client.Send(zvam::wire::MakeRequest("subscribe", "", nullptr)));
        Reply r;
        std::string error;
        ASSERT_TRUE(r.Parse(client.Read(), &error)) << error;
        ASSERT_FALSE(r.refused) << r.error;
    }
};

} // namespace

/* Silent connections over the bound once locked every command out. */
TEST_F(Bounds, SilentClientsDoNotLockCommandsOut) {
    Limits(8, 4, 60 * 1000, 10 * 1000);
    LogCapture log;
    StartServer();
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < 12; i++)
        silent.emplace_back(new Silent(SocketPath()));
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(r.refused) << r.error;
    /* The oldest silent ones made the room, with a line in the log. */
    EXPECT_TRUE(WaitFor([&] { return silent[0]->ClosedByServer(); }));
    EXPECT_FALSE(silent[11]->ClosedByServer());
    EXPECT_TRUE(log.Contains("clients already: the one idle longest"));
}

/* A connection without a whole request within the idle time is closed, also when it
 * sends a byte now and then. */
TEST_F(Bounds, IdleConnectionIsClosedAfterItsIdleTime) {
    Limits(8, 4, 300, 10 * 1000);
    LogCapture log;
    StartServer();
    for (bool trickle : {false, true}) {
        Silent conn(SocketPath());
        bool closed = WaitFor([&] {
            if (trickle)
                send(conn.Fd(), "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            return conn.ClosedByServer();
        }, 10 * 1000);
        EXPECT_TRUE(closed) << (trickle ? "trickling" : "silent");
    }
    EXPECT_TRUE(log.Contains("closed: no request for 300 ms"));
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
}

TEST_F(Bounds, FullServerWithoutIdleClientsRefusesWithALine) {
    Limits(2, 1, 60 * 1000, 10 * 1000);
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    fake_commands::SetHook("am_ipc_hang_test", [&] {
        ++inside;
        WaitFor([&] { return release.load(); }, 20 * 1000);
    });
    LogCapture log;
    StartServer();
    TestClient a(SocketPath()), b(SocketPath());
    ASSERT_TRUE(a.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    ASSERT_TRUE(b.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 2; }));
    TestClient third(SocketPath());
    Reply r;
    std::string error;
    ASSERT_TRUE(r.Parse(third.Read(), &error)) << error;
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.error, "the daemon serves 2 clients already");
    EXPECT_TRUE(log.Contains("refused: 2 clients already, none idle"));
    release = true;
    EXPECT_NE(a.Read(), "");
    EXPECT_NE(b.Read(), "");
}

TEST_F(Bounds, WatchersAreBoundedSoCommandsGetIn) {
    Limits(4, 2, 60 * 1000, 10 * 1000);
    StartServer();
    TestClient w1(SocketPath()), w2(SocketPath()), w3(SocketPath());
    Subscribe(w1);
    Subscribe(w2);
    Reply r;
    ASSERT_TRUE(w3.Call(r, "subscribe"));
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.error, "the daemon has 2 watchers already");
    ASSERT_TRUE(w3.Call(r, "ping")); /* the refused one goes on as a command client */
    EXPECT_FALSE(r.refused);
    w1.Close();
    TestClient w4(SocketPath());
    EXPECT_TRUE(WaitFor([&] {
        Reply again;
        return w4.Call(again, "subscribe") && !again.refused;
    }));
}

/* A watcher that never reads once kept every event it missed; now its queue is
 * bounded and it is cut when it takes nothing for the send time-out. */
TEST_F(Bounds, StalledWatcherIsCutAndItsQueueFreed) {
    Limits(8, 4, 60 * 1000, 200);
    LogCapture log;
    StartServer();
    TestClient watcher(SocketPath());
    Subscribe(watcher);
    ASSERT_EQ(zvam::Journal::Get().Subscribers(), 1u);
    const std::string text(32 * 1024, 'e');
    int published = 0;
    bool cut = WaitFor([&] {
        for (int i = 0; i < 16; i++, published++)
            zvam_agentSysEvent(text);
        return zvam::Journal::Get().Subscribers() == 0;
    }, 20 * 1000);
    EXPECT_TRUE(cut) << published << " events published";
    EXPECT_TRUE(WaitFor([&] { return log.Contains("watcher (pid"); }));
    EXPECT_TRUE(log.Contains("cut: it took no event for 200 ms"));
}

/* Replies over the line bound (a long quarantine list, a long journal) once ended in
 * "line too long" at the client. */
TEST_F(Bounds, LargeRepliesReachTheClientInParts) {
    StartServer();
    const int kDetections = 3000;
    ZvAm_VmId vm = "vm-1";
    for (int i = 0; i < kDetections; i++) {
        ZvaPluginAm::CSqlAmEvent e;
        e.VirusName.Set("Eicar");
        e.FileName.Set(wxString::FromUTF8(("/srv/" + std::string(400, 'f') + "\xc3\xa9" +
                                           std::to_string(i)).c_str()));
        e.QuarantineInfo.Set(wxString::Format("q-%d", i));
        ASSERT_EQ(zvam_amEvent(vm, e), 0);
    }
    struct Case {
        const char *cmd, *args, *member;
    } cases[] = {
        {"quarantine_list", "", "detections"},
        {"journal", "{\"max\":100000}", "events"},
    };
    for (const Case &c : cases) {
        std::string error;
        int fd = zvam::wire::Connect(SocketPath(), &error);
        ASSERT_GE(fd, 0) << error;
        cJSON *args = *c.args ? cJSON_Parse(c.args) : nullptr;
        ASSERT_TRUE(zvam::wire::WriteAll(fd, zvam::wire::MakeRequest(c.cmd, "", args)));
        cJSON_Delete(args);
        zvam::wire::LineReader reader(fd);
        std::string reply;
        ASSERT_EQ(zvam::wire::ReadReply(reader, &reply, 20 * 1000, &error),
                  zvam::wire::ReplyStatus::kReply)
            << c.cmd << ": " << error;
        close(fd);
        EXPECT_GT(reply.size(), zvam::wire::kMaxLine) << c.cmd;
        Reply r;
        ASSERT_TRUE(r.Parse(reply, &error)) << c.cmd << ": " << error;
        EXPECT_EQ(r.rc, 0);
        const cJSON *list = cJSON_GetObjectItem(r.out, c.member);
        ASSERT_EQ(cJSON_GetArraySize(list), kDetections) << c.cmd;
        const cJSON *last = cJSON_GetObjectItem(cJSON_GetArrayItem(list, kDetections - 1), "record");
        std::string name = cJSON_GetObjectItem(last, "FileName")->valuestring;
        EXPECT_EQ(name.substr(name.size() - 6), "\xc3\xa9" "2999") << c.cmd;
    }
}
