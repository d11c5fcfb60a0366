/* The channel under silent, slow, stalled and greedy clients: idle connections end,
 * the one idle longest makes room for a newcomer, a full server without idle clients
 * refuses with a line, watchers are bounded and a watcher that takes nothing is cut,
 * and replies over the line bound reach the client in parts. Small bounds keep the
 * loops short; every wait is a bounded poll on the private socket. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_stop_gate.h"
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
    /* Whether the server has closed its end (a read sees the end or a reset), after
     * the lines it sent to say why, which are kept in Said(). */
    bool ClosedByServer() {
        for (;;) {
            struct pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return false;
            char buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return !(n < 0 && (errno == EAGAIN || errno == EINTR));
            m_said.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string &Said() const { return m_said; }

private:
    int m_fd = -1;
    std::string m_said;
};

class Bounds : public ServerFixture {
protected:
    void TearDown() override {
        m_release = true; /* a held command ends before the server stops */
        ServerFixture::TearDown();
        zvam_testing::SetChannelLimits(zvam_testing::DefaultChannelLimits());
        zvam_testing::SetServerPauses({});
    }
    /* am_ipc_hang_test holds its command until m_release is set (at most 30 s);
     * m_inside counts those that came in. */
    std::atomic<bool> m_release{false};
    std::atomic<int> m_inside{0};
    void HangTestHolds(const char *command = "am_ipc_hang_test") {
        fake_commands::SetHook(command, [this] {
            ++m_inside;
            WaitFor([this] { return m_release.load(); }, 30 * 1000);
        });
    }
    /* Sends am_ipc_hang_test on client; true once n commands are held. */
    bool Hold(TestClient &client, int n) {
        return client.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)) &&
               WaitFor([&] { return m_inside.load() == n; });
    }
    void Limits(size_t clients, size_t watchers, int idle_ms, int send_ms) {
        zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
        l.max_clients = clients;
        l.max_watchers = watchers;
        l.idle_timeout_ms = idle_ms;
        l.send_timeout_ms = send_ms;
        zvam_testing::SetChannelLimits(l);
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
    for (int i = 0; i < 12; i++) {
        /* A connection is kept its first second, its request may be on its way: the
         * first eight have waited past it when the others come. */
        if (i == 8)
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        silent.emplace_back(new Silent(SocketPath()));
    }
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_FALSE(r.refused) << r.error;
    /* The oldest silent ones made the room, with a line in the log. */
    EXPECT_TRUE(WaitFor([&] { return silent[0]->ClosedByServer(); }));
    EXPECT_EQ(silent[0]->Said(), "{\"rc\":-1,\"error\":\"closed to make room for another client\"}\n");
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
    /* Each was told why before the end. */
    for (bool trickle : {false, true}) {
        Silent conn(SocketPath());
        if (trickle)
            send(conn.Fd(), "{\"cmd\":", 8, MSG_NOSIGNAL);
        ASSERT_TRUE(WaitFor([&] { return conn.ClosedByServer(); }, 10 * 1000));
        EXPECT_EQ(conn.Said(), "{\"rc\":-1,\"error\":\"closed: no whole request within 300 ms\"}\n");
    }
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
}

TEST_F(Bounds, FullServerWithoutIdleClientsRefusesWithALine) {
    Limits(2, 1, 60 * 1000, 10 * 1000);
    HangTestHolds();
    LogCapture log;
    StartServer();
    TestClient a(SocketPath()), b(SocketPath());
    ASSERT_TRUE(a.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    ASSERT_TRUE(b.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    ASSERT_TRUE(WaitFor([&] { return m_inside.load() == 2; }));
    TestClient third(SocketPath());
    Reply r;
    std::string error;
    ASSERT_TRUE(r.Parse(third.Read(), &error)) << error;
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.error, "the daemon serves 2 clients already");
    EXPECT_TRUE(log.Contains("refused: 2 clients already, none idle"));
    /* A ping needs no place: it is answered all the same, then the connection ends. */
    TestClient pinger(SocketPath());
    ASSERT_TRUE(pinger.Send(zvam::wire::MakeRequest("ping", "", nullptr)));
    EXPECT_EQ(pinger.Read(), "{\"rc\":0,\"out\":{}}");
    EXPECT_EQ(pinger.Read(), "");
    m_release = true;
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

namespace {

/* The request of a reply of about bytes bytes (the fake's text of am_scan_sync_manual). */
std::string LargeReplyRequest(size_t bytes) {
    fake_commands::SetReply("am_scan_sync_manual", std::string(bytes, 'r'));
    cJSON *args = cJSON_Parse("{\"request\":\"{}\"}");
    std::string line = zvam::wire::MakeRequest("am_scan_sync_manual", "vm-1", args);
    cJSON_Delete(args);
    return line;
}

/* Reads what is there without waiting, at most max bytes; false once the server has
 * closed its end. */
bool ReadSome(int fd, size_t max, std::string *got = nullptr) {
    char buf[65536];
    ssize_t n = recv(fd, buf, max < sizeof buf ? max : sizeof buf, MSG_DONTWAIT);
    if (n > 0 && got)
        got->append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

} // namespace

/* A client that read a little every few seconds was never cut (each partial send had a
 * time-out of its own) and held its place and its reply for as long as it liked: the
 * reply must now go whole within the reply deadline. */
TEST_F(Bounds, SlowReaderIsCutAtTheReplyDeadline) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.reply_deadline_ms = 1000;
    zvam_testing::SetChannelLimits(l);
    LogCapture log;
    StartServer();
    Silent slow(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(slow.Fd(), LargeReplyRequest(8u << 20)));
    /* Never a pause near the 10-s send time-out, and at most 256 bytes a millisecond:
     * far from 8 MB in a second on any machine. */
    size_t taken = 0;
    bool cut = WaitFor([&] {
        std::string got;
        bool open = ReadSome(slow.Fd(), 256, &got);
        taken += got.size();
        return !open;
    }, 60 * 1000);
    EXPECT_TRUE(cut) << taken << " bytes taken";
    EXPECT_LT(taken, 8u << 20);
    EXPECT_TRUE(WaitFor([&] {
        return log.Contains("cut: it did not take the reply to am_scan_sync_manual within 1000 ms");
    }));
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping"));
    EXPECT_FALSE(r.refused) << r.error;
}

/* The reply deadline counted the daemon's own making of each part: on a loaded machine
 * a client that read promptly had its reply cut. Only the time the client does not
 * take counts: making the first part here takes longer than the whole deadline, and a
 * small send buffer makes the client empty it a few times for each part. A client that
 * takes nothing is still cut at the deadline. */
TEST_F(Bounds, ReplyDeadlineCountsOnlyTheClientsTime) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.reply_deadline_ms = LoadScaledMs(1000);
    l.send_timeout_ms = 60 * 1000; /* the one that takes nothing is cut by the deadline */
    zvam_testing::SetChannelLimits(l);
    const int deadline_ms = l.reply_deadline_ms;
    std::atomic<bool> slow{true};
    std::atomic<int> parts{0};
    zvam_testing::ServerPauses pauses;
    pauses.reply_part = [&](int fd) {
        if (!slow || parts++ > 0)
            return;
        int size = 16 << 10;
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(deadline_ms + 200));
    };
    zvam_testing::SetServerPauses(pauses);
    LogCapture log;
    StartServer();
    const size_t kBytes = (1u << 20) + (256u << 10); /* in ten parts */
    {
        std::string error;
        int fd = zvam::wire::Connect(SocketPath(), &error);
        ASSERT_GE(fd, 0) << error;
        ASSERT_TRUE(zvam::wire::WriteAll(fd, LargeReplyRequest(kBytes)));
        zvam::wire::LineReader reader(fd);
        std::string reply;
        const auto status = zvam::wire::ReadReply(reader, &reply, LoadScaledMs(30 * 1000), &error);
        close(fd);
        ASSERT_EQ(status, zvam::wire::ReplyStatus::kReply) << error;
        Reply r;
        ASSERT_TRUE(r.Parse(reply, &error)) << error;
        EXPECT_FALSE(r.refused) << r.error;
        EXPECT_GT(reply.size(), kBytes);
        EXPECT_GE(parts.load(), 10);
        EXPECT_FALSE(log.Contains("did not take the reply"));
    }
    slow = false;
    Silent idle(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(idle.Fd(), LargeReplyRequest(kBytes)));
    EXPECT_TRUE(WaitFor([&] {
        return log.Contains("cut: it did not take the reply to am_scan_sync_manual within " +
                            std::to_string(deadline_ms) + " ms");
    }, 30 * 1000));
    EXPECT_TRUE(WaitFor([&] { return idle.ClosedByServer(); }, 30 * 1000));
    EXPECT_LT(idle.Said().size(), kBytes);
}

/* Output a connection holds unsent is bounded, alone and with the others. */
TEST_F(Bounds, QueuedOutputIsBounded) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.max_queued_bytes = 3u << 20;
    l.max_queued_total = 3u << 20;
    l.send_timeout_ms = 60 * 1000; /* the one that takes nothing is not cut meanwhile */
    zvam_testing::SetChannelLimits(l);
    LogCapture log;
    StartServer();

    /* Over the bound of one connection: cut with a line that says why. */
    {
        TestClient greedy(SocketPath());
        ASSERT_TRUE(greedy.Send(LargeReplyRequest(4u << 20)));
        std::string line = greedy.Read(60 * 1000);
        Reply r;
        std::string error;
        ASSERT_TRUE(r.Parse(line, &error)) << line;
        EXPECT_TRUE(r.refused);
        EXPECT_NE(r.error.find("cut: the reply to am_scan_sync_manual is "), std::string::npos)
            << r.error;
        EXPECT_NE(r.error.find("over the 3145728 a connection may hold; am_scan_sync_manual ran "
                               "and its reply was dropped"),
                  std::string::npos)
            << r.error;
        EXPECT_EQ(greedy.Read(60 * 1000), "");
    }

    /* A client that takes nothing holds 2 MB; another 2 MB would pass the total: that
     * reply is refused, the connection goes on, and gets its reply once the first left.
     * The command ran (a scan may have acted): the client is told so, not to try again. */
    const std::string request = LargeReplyRequest(2u << 20);
    std::unique_ptr<Silent> holder(new Silent(SocketPath()));
    ASSERT_TRUE(zvam::wire::WriteAll(holder->Fd(), request));
    /* Its reply has begun (in parts), so it is held before the second one asks. */
    struct pollfd p = {holder->Fd(), POLLIN, 0};
    char head[8];
    ASSERT_EQ(poll(&p, 1, 60 * 1000), 1);
    ASSERT_EQ(recv(holder->Fd(), head, sizeof head, MSG_PEEK | MSG_WAITALL), 8);
    ASSERT_EQ(std::string(head, 8), "{\"part\":");
    TestClient second(SocketPath());
    Reply r;
    std::string error;
    ASSERT_TRUE(WaitFor([&] {
        if (!second.Send(request))
            return true;
        zvam::wire::LineReader reader(second.Fd());
        std::string reply;
        EXPECT_EQ(zvam::wire::ReadReply(reader, &reply, 60 * 1000, &error),
                  zvam::wire::ReplyStatus::kReply) << error;
        return r.Parse(reply, &error) && r.refused;
    }, 20 * 1000));
    EXPECT_EQ(r.error, "the daemon holds 3145728 bytes of replies not yet taken: "
                       "am_scan_sync_manual ran and its reply was dropped");
    EXPECT_TRUE(log.Contains("refused: the replies not yet taken are over 3145728 bytes"));
    ASSERT_TRUE(second.Call(r, "ping"));
    EXPECT_FALSE(r.refused) << r.error;
    holder.reset();
    ASSERT_TRUE(WaitFor([&] {
        zvam::wire::LineReader reader(second.Fd());
        std::string reply;
        return second.Send(request) &&
               zvam::wire::ReadReply(reader, &reply, 60 * 1000, &error) ==
                   zvam::wire::ReplyStatus::kReply &&
               r.Parse(reply, &error) && !r.refused;
    }, 20 * 1000)) << r.error;
}

/* A full server whose places are all held by clients that do not take their replies
 * refused everyone ("none idle"): such a client now makes room as an idle one does. */
TEST_F(Bounds, StalledClientMakesRoomWhenTheServerIsFull) {
    Limits(2, 1, 60 * 1000, 60 * 1000);
    HangTestHolds();
    StartServer();
    Silent stalled(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(stalled.Fd(), LargeReplyRequest(8u << 20)));
    TestClient busy(SocketPath());
    ASSERT_TRUE(Hold(busy, 1));
    /* Refused while the reply still flows into the socket, taken once it is stalled. */
    Reply r;
    bool in = WaitFor([&] {
        TestClient newcomer(SocketPath());
        std::string error;
        /* (not a ping: a ping is answered without a place) */
        return newcomer.Send(zvam::wire::MakeRequest("am_get_metrics", "", nullptr)) &&
               r.Parse(newcomer.Read(), &error) && !r.refused;
    }, 20 * 1000);
    EXPECT_TRUE(in) << r.error;
    /* The stalled one was let go, the one running a command was not. */
    EXPECT_TRUE(WaitFor([&] { return !ReadSome(stalled.Fd(), 1u << 20); }, 20 * 1000));
    m_release = true;
    Reply answer;
    std::string error;
    ASSERT_TRUE(answer.Parse(busy.Read(), &error)) << error;
    EXPECT_FALSE(answer.refused) << answer.error;
}

/* Bytes waiting to be read on fd. */
int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

/* A client that took no byte of its reply, or of its events, kept its connection thread
 * in its send past the server's share of the stop budget: the thread was left behind
 * and the process ended without its exit handlers, though no daemon call was held.
 * Such clients are now cut once that share has run out, and their threads end within
 * the stop; the log says what they were doing. */
TEST_F(Bounds, ClientsThatTakeNothingDoNotKeepTheStop) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.send_timeout_ms = 60 * 1000;
    l.reply_deadline_ms = 60 * 1000;
    zvam_testing::SetChannelLimits(l);
    LogCapture log;
    StartServer();
    Silent reply(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(reply.Fd(), LargeReplyRequest(2u << 20)));
    TestClient watcher(SocketPath());
    Subscribe(watcher);
    const std::string text(32 * 1024, 'e');
    for (int i = 0; i < 64; i++)
        zvam_agentSysEvent(text);
    /* Both threads are in their sends, with far more to send than a socket holds. */
    ASSERT_TRUE(WaitFor([&] { return Unread(reply.Fd()) > 0 && Unread(watcher.Fd()) > 0; },
                        60 * 1000));
    const int32_t before = kesp_stop_gate_left_behind();
    StopServer();
    EXPECT_EQ(kesp_stop_gate_left_behind(), before);
    EXPECT_TRUE(log.Contains("command server waits once more for 2 command threads (1 sending a "
                             "reply its client does not take, 1 sending events), the clients "
                             "of those outside the daemon's commands cut"));
    EXPECT_TRUE(log.Contains("command server ends"));
    EXPECT_FALSE(log.Contains("still running"));
    /* Their clients find the connection closed after what was sent. */
    EXPECT_TRUE(WaitFor([&] { return !ReadSome(reply.Fd(), 1u << 20); }));
    EXPECT_TRUE(WaitFor([&] { return !ReadSome(watcher.Fd(), 1u << 20); }));
}

/* With a thread inside a daemon call that does not return beside one whose client takes
 * nothing: the latter is cut and ends, the former is left behind alone, named with what
 * it does, and its reply still reaches its client once the call returns. */
TEST_F(Bounds, AStopLeavesBehindOnlyTheThreadInsideTheDaemon) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.send_timeout_ms = 60 * 1000;
    l.reply_deadline_ms = 60 * 1000;
    zvam_testing::SetChannelLimits(l);
    HangTestHolds();
    LogCapture log;
    StartServer();
    Silent reply(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(reply.Fd(), LargeReplyRequest(2u << 20)));
    ASSERT_TRUE(WaitFor([&] { return Unread(reply.Fd()) > 0; }, 60 * 1000));
    TestClient held(SocketPath());
    ASSERT_TRUE(Hold(held, 1));
    const int32_t before = kesp_stop_gate_left_behind();
    StopServer();
    EXPECT_EQ(kesp_stop_gate_left_behind(), before + 1);
    EXPECT_TRUE(log.Contains("command server waits once more for 2 command threads (1 inside a "
                             "daemon command, 1 sending a reply its client does not take)"));
    const int at = log.IndexOf("command server ends with 1 command threads still running");
    ASSERT_GE(at, 0);
    const std::string line = log.Lines()[static_cast<size_t>(at)];
    EXPECT_NE(line.find("(inside daemon commands that have not returned: am_ipc_hang_test "
                        "(thread "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; 1 inside a daemon command): they are left behind"), std::string::npos)
        << line;
    EXPECT_TRUE(WaitFor([&] { return !ReadSome(reply.Fd(), 1u << 20); }));
    m_release = true;
    Reply r;
    std::string error;
    ASSERT_TRUE(r.Parse(held.Read(), &error)) << error;
    EXPECT_FALSE(r.refused) << r.error;
    EXPECT_TRUE(WaitFor([&] { return kesp_stop_gate_left_behind() == before; }));
}

/* A refused client that writes its request first (as zvamctl does) can still read the
 * line: the daemon keeps reading what it sends for a while instead of closing at once. */
TEST_F(Bounds, RefusedClientThatWritesFirstReadsTheLine) {
    Limits(1, 1, 60 * 1000, 10 * 1000);
    HangTestHolds();
    StartServer();
    TestClient a(SocketPath());
    ASSERT_TRUE(Hold(a, 1));
    for (int i = 0; i < 3; i++) {
        Silent refused(SocketPath());
        /* (A ping is answered even so: it needs no place.) */
        ASSERT_TRUE(zvam::wire::WriteAll(refused.Fd(),
                                         zvam::wire::MakeRequest("am_get_metrics", "", nullptr)))
            << strerror(errno);
        zvam::wire::LineReader reader(refused.Fd());
        std::string line, error;
        ASSERT_EQ(reader.ReadLine(&line, 10 * 1000), zvam::wire::LineReader::kLine);
        Reply r;
        ASSERT_TRUE(r.Parse(line, &error)) << error;
        EXPECT_EQ(r.error, "the daemon serves 1 clients already");
        /* then the end, not a reset */
        EXPECT_EQ(reader.ReadLine(&line, 10 * 1000), zvam::wire::LineReader::kEof) << strerror(errno);
    }
    m_release = true;
    EXPECT_NE(a.Read(), "");
}

/* A flood of refused requests of a permitted client (lines too long, watches over the
 * bound) once wrote a log line each: now at most one per second of each kind, with
 * the count of those not logged. */
TEST_F(Bounds, RefusalFloodsAreLoggedAtMostOncePerSecond) {
    Limits(64, 1, 60 * 1000, 10 * 1000);
    LogCapture log;
    StartServer();
    TestClient watcher(SocketPath());
    Subscribe(watcher);
    const auto start = std::chrono::steady_clock::now();
    const int kFlood = 20;
    const std::string huge = "{\"cmd\":\"ping\",\"x\":\"" + std::string(zvam::wire::kMaxLine, 'a') + "\"}\n";
    for (int i = 0; i < kFlood; i++) {
        TestClient w(SocketPath());
        Reply r;
        ASSERT_TRUE(w.Call(r, "subscribe"));
        EXPECT_EQ(r.error, "the daemon has 1 watchers already");
        Silent longer(SocketPath());
        zvam::wire::WriteAll(longer.Fd(), huge); /* the server may close before it has all */
        ASSERT_TRUE(WaitFor([&] { return longer.ClosedByServer(); }));
        EXPECT_NE(longer.Said().find("line too long"), std::string::npos);
    }
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "ping")); /* every line of the flood is in by now */
    const size_t seconds = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
    for (const char *kind : {"refused: 1 watchers already", "request line over"}) {
        EXPECT_GE(log.Count(kind), 1u) << kind;
        EXPECT_LE(log.Count(kind), seconds + 2) << kind;
    }
}

/* Listings were built whole before any bound (many clients asking for one each held
 * GBs): a listing now takes its room before it is built, or is answered busy before
 * any work, its command never called. */
TEST_F(Bounds, ListingsTakeTheirRoomBeforeTheyAreBuilt) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.max_queued_bytes = 2u << 20;
    l.max_queued_total = 3u << 20;
    l.send_timeout_ms = 60 * 1000;
    zvam_testing::SetChannelLimits(l);
    LogCapture log;
    StartServer();
    const std::string text(32 * 1024, 'e');
    for (int i = 0; i < 48; i++) /* a journal of 1.5 MB */
        zvam_agentSysEvent(text);
    const std::string journal = "{\"cmd\":\"journal\",\"args\":{\"max\":100000}}\n";
    std::unique_ptr<Silent> holder(new Silent(SocketPath()));
    ASSERT_TRUE(zvam::wire::WriteAll(holder->Fd(), journal));
    struct pollfd p = {holder->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60 * 1000), 1); /* its reply is held now */
    TestClient second(SocketPath());
    for (const char *cmd : {"journal", "quarantine_list", "zvam_get_notifications"}) {
        Reply r;
        ASSERT_TRUE(second.Call(r, cmd, "vm-1"));
        EXPECT_EQ(r.error, "busy: try again") << cmd;
    }
    EXPECT_EQ(fake_commands::Count("zvam_get_notifications"), 0u);
    EXPECT_TRUE(log.Contains("journal of pid")) << "the first refusal is logged";
    EXPECT_TRUE(log.Contains("listings being built"));
    Reply r;
    ASSERT_TRUE(second.Call(r, "ping"));
    EXPECT_FALSE(r.refused) << r.error;
    holder.reset();
    ASSERT_TRUE(WaitFor([&] {
        Reply again;
        return second.Call(again, "zvam_get_notifications", "vm-1") && !again.refused;
    }, 20 * 1000));
    EXPECT_EQ(fake_commands::Count("zvam_get_notifications"), 1u);
}

TEST_F(Bounds, NoListingIsBuiltBeyondTheBuildPlaces) {
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.max_builds = 0;
    zvam_testing::SetChannelLimits(l);
    StartServer();
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "zvam_get_notifications", "vm-1"));
    EXPECT_EQ(r.error, "busy: try again");
    EXPECT_EQ(fake_commands::Count("zvam_get_notifications"), 0u);
    ASSERT_TRUE(client.Call(r, "am_get_metrics")); /* no listing: served */
    EXPECT_FALSE(r.refused) << r.error;
}

/* A client writes its request after its connect returned, which may be well after the
 * accept: a connection accepted with nothing sent yet was closed to make room for the
 * next client at once, and its request, written a moment later, was lost. */
TEST_F(Bounds, AConnectionWhoseRequestIsLateIsKeptItsFirstSecond) {
    Limits(2, 1, 60 * 1000, 10 * 1000);
    HangTestHolds();
    StartServer();
    TestClient busy(SocketPath());
    ASSERT_TRUE(Hold(busy, 1));
    const std::string ping = zvam::wire::MakeRequest("ping", "", nullptr);
    Silent late(SocketPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); /* accepted, still silent */
    {
        Silent next(SocketPath()); /* finds every place taken */
        zvam::wire::WriteAll(next.Fd(), ping);
        zvam::wire::LineReader reader(next.Fd());
        std::string line;
        ASSERT_EQ(reader.ReadLine(&line, 10 * 1000), zvam::wire::LineReader::kLine);
        EXPECT_EQ(line, "{\"rc\":0,\"out\":{}}"); /* a ping to a full server is answered */
    }
    EXPECT_FALSE(late.ClosedByServer()) << late.Said();
    ASSERT_TRUE(zvam::wire::WriteAll(late.Fd(), ping));
    zvam::wire::LineReader reader(late.Fd());
    std::string line;
    ASSERT_EQ(reader.ReadLine(&line, 10 * 1000), zvam::wire::LineReader::kLine);
    EXPECT_EQ(line, "{\"rc\":0,\"out\":{}}");
    m_release = true;
    EXPECT_NE(busy.Read(), "");
}

/* The connection a ping has just opened, its request not read yet, was the one closed
 * to make room when every other place was busy or watching. */
TEST_F(Bounds, AJustAcceptedConnectionIsNotTheOneClosedForRoom) {
    Limits(2, 1, 60 * 1000, 10 * 1000);
    HangTestHolds();
    StartServer();
    TestClient busy(SocketPath());
    ASSERT_TRUE(Hold(busy, 1));
    for (int i = 0; i < 30; i++) {
        /* Two pings one right after the other: the first is answered, whether the
         * second is refused or takes its place once it was answered. (The first may
         * find the place of the last round not yet given back: it then asks again.) */
        std::string line;
        ASSERT_TRUE(WaitFor([&] {
            const std::string ping = zvam::wire::MakeRequest("ping", "", nullptr);
            Silent first(SocketPath());
            zvam::wire::WriteAll(first.Fd(), ping); /* as a client does: at once */
            Silent second(SocketPath());
            zvam::wire::WriteAll(second.Fd(), ping);
            zvam::wire::LineReader reader(first.Fd()), after(second.Fd());
            std::string settled;
            if (reader.ReadLine(&line, 10 * 1000) != zvam::wire::LineReader::kLine ||
                after.ReadLine(&settled, 10 * 1000) != zvam::wire::LineReader::kLine)
                return false;
            return line.find("clients already") == std::string::npos;
        }, 10 * 1000)) << i;
        EXPECT_EQ(line, "{\"rc\":0,\"out\":{}}") << i;
    }
    m_release = true;
    EXPECT_NE(busy.Read(), "");
}

/* A connection whose answer's last byte is on its way counts as answered for the room
 * checks, and one picked to make room then is closed by its thread after that byte: the
 * answer reaches its client whole, then the words, and no send of an answer is made
 * under the lock every answer takes. */
TEST_F(Bounds, AConnectionPickedForRoomAsItsAnswerEndsGetsItWhole) {
    Limits(2, 1, 60 * 1000, 10 * 1000);
    HangTestHolds();
    std::atomic<bool> held{false}, release{false};
    zvam_testing::ServerPauses pauses;
    pauses.before_last_byte = [&](int) {
        if (!held.exchange(true))
            WaitFor([&] { return release.load(); }, 30 * 1000);
    };
    zvam_testing::SetServerPauses(pauses);
    LogCapture log;
    StartServer();
    TestClient busy(SocketPath());
    ASSERT_TRUE(Hold(busy, 1));
    const std::string ping = zvam::wire::MakeRequest("ping", "", nullptr);
    Silent answering(SocketPath());
    ASSERT_TRUE(zvam::wire::WriteAll(answering.Fd(), ping));
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    {
        Silent next(SocketPath()); /* every place taken: the answered one makes room */
        zvam::wire::WriteAll(next.Fd(), ping);
        zvam::wire::LineReader reader(next.Fd());
        std::string line;
        ASSERT_EQ(reader.ReadLine(&line, 10 * 1000), zvam::wire::LineReader::kLine);
        EXPECT_EQ(line, "{\"rc\":0,\"out\":{}}");
    }
    EXPECT_TRUE(log.Contains("clients already: the one idle longest"));
    EXPECT_FALSE(answering.ClosedByServer()) << "closed before its answer's end";
    release = true;
    EXPECT_TRUE(WaitFor([&] { return answering.ClosedByServer(); }));
    EXPECT_EQ(answering.Said(), "{\"rc\":0,\"out\":{}}\n"
                                "{\"rc\":-1,\"error\":\"closed to make room for another client\"}\n");
    m_release = true;
    EXPECT_NE(busy.Read(), "");
}

/* Waits of the room checks counted the daemon's own lateness as its clients': a
 * refused client's ping that came in time was refused when the accept loop looked at it
 * late, and a connection whose request had come whole, its thread not yet reading it,
 * was closed to make room once its first second had passed. */
TEST_F(Bounds, ARequestThatCameInTimeIsNotRefusedForTheDaemonsLateness) {
    Limits(1, 0, 60 * 1000, 10 * 1000);
    HangTestHolds();
    std::atomic<bool> hold_loop{false}, hold_first_read{false}, first_read_held{false};
    zvam_testing::ServerPauses pauses;
    pauses.after_accept = [&](int) {
        if (hold_loop.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    };
    pauses.before_first_read = [&](int) {
        if (!hold_first_read.exchange(false))
            return;
        first_read_held = true;
        WaitFor([this] { return m_release.load(); }, 30 * 1000);
    };
    zvam_testing::SetServerPauses(pauses);
    StartServer();
    Reply r;
    {
        /* The loop, held past the ping's wait right after it refused the client. */
        TestClient busy(SocketPath());
        ASSERT_TRUE(Hold(busy, 1));
        hold_loop = true;
        TestClient late(SocketPath());
        ASSERT_TRUE(late.Call(r, "ping"));
        EXPECT_FALSE(r.refused) << r.error;
        EXPECT_EQ(r.rc, 0);
        m_release = true;
        EXPECT_NE(busy.Read(), "");
    }
    m_release = false;
    /* The only place: a connection whose thread is held before it reads its ping (once
     * the connections above are gone: till then a ping is answered as refused). */
    const std::string ping = zvam::wire::MakeRequest("ping", "", nullptr);
    std::unique_ptr<TestClient> waiting;
    ASSERT_TRUE(WaitFor([&] {
        hold_first_read = true;
        waiting.reset(new TestClient(SocketPath()));
        if (waiting->Send(ping) &&
            WaitFor([&] { return first_read_held.load(); }, 2000))
            return true;
        hold_first_read = false;
        return false;
    }, 20 * 1000));
    /* Past its first second, so that only its waiting request keeps it. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    {
        TestClient other(SocketPath());
        ASSERT_TRUE(other.Call(r, "journal"));
        EXPECT_EQ(r.error, "the daemon serves 1 clients already");
    }
    m_release = true;
    std::string error;
    ASSERT_TRUE(r.Parse(waiting->Read(LoadScaledMs(10 * 1000)), &error)) << error;
    EXPECT_FALSE(r.refused) << r.error;
    EXPECT_EQ(r.rc, 0);
}

/* With the busy share taken (synchronous scans holding the engine), the daemon's stop
 * and the global configuration were refused "busy: try again" like any command. They
 * have places of their own now: taken when the share is full, and waited for (never
 * refused) when those are taken too; other commands are still refused, pings answered,
 * and what the places hold stays fixed however many come. */
TEST_F(Bounds, StopAndGlobalConfigurationAreNeverRefusedForRoom) {
    Limits(64, 4, 60 * 1000, 10 * 1000); /* busy connections leave four places: 60 */
    HangTestHolds();
    HangTestHolds("am_stop_process");
    HangTestHolds("am_set_global_config");
    LogCapture log;
    StartServer();
    std::vector<std::unique_ptr<TestClient>> scans;
    for (int i = 0; i < 60; i++) {
        scans.emplace_back(new TestClient(SocketPath()));
        ASSERT_TRUE(Hold(*scans.back(), i + 1)) << i;
    }
    Reply r;
    /* A busy machine may hold the thread that answered this client before it waits for
     * its next request (until the end here): its client has the answer and leaves, and
     * the connection must no more count as busy, or the last stop below finds all 64
     * places taken and none to free. */
    std::atomic<bool> paused{false};
    zvam_testing::ServerPauses pauses;
    pauses.after_reply = [&](int) {
        if (!paused.exchange(true))
            WaitFor([this] { return m_release.load(); }, 30 * 1000);
    };
    zvam_testing::SetServerPauses(pauses);
    {
        TestClient other(SocketPath());
        ASSERT_TRUE(other.Call(r, "am_ipc_hang_test"));
        EXPECT_EQ(r.error, "busy: try again");
    }
    ASSERT_TRUE(WaitFor([&] { return paused.load(); }));
    /* Three stops: two held in the daemon, the third waits for a place; and a global
     * configuration. */
    const std::string stop = zvam::wire::MakeRequest("am_stop_process", "", nullptr);
    cJSON *config = cJSON_Parse("{\"config\":{\"NumWorker\":1}}");
    const std::string global = zvam::wire::MakeRequest("am_set_global_config", "", config);
    cJSON_Delete(config);
    std::vector<std::unique_ptr<TestClient>> admins;
    for (const std::string *line : {&stop, &stop, &global, &stop}) {
        admins.emplace_back(new TestClient(SocketPath()));
        ASSERT_TRUE(admins.back()->Send(*line));
    }
    ASSERT_TRUE(WaitFor([&] { return m_inside.load() == 60 + 3; }));
    EXPECT_TRUE(log.Contains("takes a place of its own"));
    {
        TestClient other(SocketPath());
        ASSERT_TRUE(other.Call(r, "ping"));
        EXPECT_FALSE(r.refused) << r.error;
    }
    EXPECT_EQ(m_inside.load(), 60 + 3) << "no more than two stops at once";

    m_release = true;
    for (size_t i = 0; i < admins.size(); i++) {
        std::string error;
        ASSERT_TRUE(r.Parse(admins[i]->Read(10 * 1000), &error)) << i << ": " << error;
        EXPECT_FALSE(r.refused) << i << ": " << r.error;
        EXPECT_EQ(r.rc, 0) << i;
    }
    EXPECT_EQ(fake_commands::Count("am_stop_process"), 3u);
    EXPECT_EQ(fake_commands::Count("am_set_global_config"), 1u);
    for (auto &scan : scans)
        EXPECT_NE(scan->Read(), "");
}
