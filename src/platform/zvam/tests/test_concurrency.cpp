/* The server under many clients at once (ctest label concurrency). */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_stop_gate.h"
#include "zvam_internal.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;
using Server = ServerFixture;

/* The reply is written before the next request is read; commands of two clients run
 * at once. */
TEST_F(Server, CommandsOfTwoClientsRunAtOnce) {
    StartServer();
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    fake_commands::SetHook("am_ipc_hang_test", [&] {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        WaitFor([&] { return most.load() >= 2; }, 2000);
        --inside;
    });
    TestClient a(SocketPath()), b(SocketPath());
    ASSERT_TRUE(a.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    ASSERT_TRUE(b.Send(zvam::wire::MakeRequest("am_ipc_hang_test", "", nullptr)));
    EXPECT_NE(a.Read(), "");
    EXPECT_NE(b.Read(), "");
    EXPECT_EQ(most.load(), 2);
}

TEST_F(Server, HundredClientsAtOnce) {
    StartServer();
    const int kClients = 100, kCalls = 20;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        threads.emplace_back([&, i] {
            TestClient client(SocketPath());
            for (int k = 0; k < kCalls; k++) {
                Reply r;
                std::string vm = "vm-" + std::to_string(i);
                if (client.Call(r, k % 2 ? "ping" : "am_scan_cancel", vm) && r.rc == 0 &&
                    !r.refused)
                    good++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good.load(), kClients * kCalls);
    EXPECT_EQ(fake_commands::Count("am_scan_cancel"), static_cast<size_t>(kClients * kCalls / 2));
}

/* Clients send configurations of one VM at once while every command asks for a reload:
 * the daemon is given them one at a time, and a replay only ever sends again the one it
 * was given last, never an older one over a newer one. */
TEST_F(Server, ReplaysAmongConcurrentConfigurationsNeverGoBack) {
    StartServer();
    fake_commands::SetHook("am_set_vm_config", [] { zvam_reload(); });
    const int kClients = 6, kCalls = 15;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        threads.emplace_back([&, i] {
            TestClient client(SocketPath());
            for (int k = 0; k < kCalls; k++) {
                Reply r;
                std::string args = "{\"config\":{\"ScanCacheTenant\":" +
                                   std::to_string(i * 1000 + k + 1) + "}}";
                EXPECT_TRUE(client.Call(r, "am_set_vm_config", "vm-c", args) && r.rc == 0);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    StopServer(); /* no replay runs after this */
    std::vector<std::string> applied;
    for (const fake_commands::FakeCall &c : fake_commands::Calls())
        if (c.name == "am_set_vm_config")
            applied.push_back(c.args);
    ASSERT_GE(applied.size(), static_cast<size_t>(kClients * kCalls));
    std::set<std::string> seen;
    for (size_t i = 0; i < applied.size(); i++) {
        if (seen.insert(applied[i]).second)
            continue; /* a command's own configuration */
        EXPECT_EQ(applied[i], applied[i - 1]) << "a replay at " << i << " went back";
    }
}

/* Every watcher place held by watchers, and more clients repeating commands than the
 * places left: a ping on a connection of its own was refused or its connection closed
 * to make room (1 of 142 answered). Busy connections and watchers now leave the others
 * a share, and a connection just accepted is never the one closed: every ping is
 * answered. */
TEST_F(Server, PingsAreAnsweredUnderWatchersAndRepeatingClients) {
    struct Restore {
        ~Restore() { zvam_testing::SetChannelLimits(zvam_testing::DefaultChannelLimits()); }
    } restore;
    zvam_testing::ChannelLimits l = zvam_testing::DefaultChannelLimits();
    l.max_clients = 32;
    l.max_watchers = 28;
    zvam_testing::SetChannelLimits(l);
    fake_commands::SetHook("am_ipc_hang_test", [] { WaitFor([] { return false; }, 20); });
    StartServer();
    std::vector<std::unique_ptr<TestClient>> watchers;
    for (size_t i = 0; i < l.max_watchers; i++) {
        watchers.emplace_back(new TestClient(SocketPath()));
        Reply r;
        ASSERT_TRUE(watchers.back()->Call(r, "subscribe"));
        ASSERT_FALSE(r.refused) << r.error;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, busy{0};
    std::vector<std::thread> repeaters;
    for (int i = 0; i < 12; i++)
        repeaters.emplace_back([&, i] {
            const std::string request =
                zvam::wire::MakeRequest(i % 2 ? "quarantine_list" : "am_ipc_hang_test", "", nullptr);
            std::unique_ptr<TestClient> c;
            while (!stop.load()) {
                if (!c)
                    c.reset(new TestClient(SocketPath()));
                Reply r;
                std::string error;
                if (!c->Send(request) || !r.Parse(c->Read(10 * 1000), &error) ||
                    (r.refused && r.error != "busy: try again")) {
                    c.reset(); /* refused or closed for room: a new connection */
                    WaitFor([] { return false; }, 5);
                    continue;
                }
                (r.refused ? busy : served)++;
                if (r.refused) /* as it is told: again, a little later */
                    WaitFor([] { return false; }, 5);
            }
        });
    int answered = 0;
    std::vector<std::string> refusals;
    for (int i = 0; i < 40; i++) {
        TestClient ping(SocketPath());
        Reply r;
        std::string error;
        if (ping.Send(zvam::wire::MakeRequest("ping", "", nullptr)) &&
            r.Parse(ping.Read(10 * 1000), &error) && !r.refused && r.rc == 0)
            answered++;
        else
            refusals.push_back(r.error);
        WaitFor([] { return false; }, 25);
    }
    stop = true;
    for (std::thread &t : repeaters)
        t.join();
    EXPECT_EQ(answered, 40) << (refusals.empty() ? "" : refusals.front());
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(busy.load(), 0) << "the busy share was never full";
}

/* The journal was read under the lock every event's publishing takes; it is read now
 * from what the files held when it was opened, and a rotation meanwhile neither loses
 * nor repeats a line. */
TEST_F(Server, JournalReadWhileEventsArePublishedSeesEveryLineOnce) {
    StartServer();
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        const std::string text(4000, 'j');
        while (!stop.load())
            zvam_agentSysEvent(text);
    });
    for (int read = 0; read < 30; read++) {
        std::vector<std::string> lines;
        std::string error;
        ASSERT_TRUE(zvam::Journal::Get().ReadLines(&lines, &error)) << error;
        uint64_t last = 0;
        for (const std::string &text : lines) {
            zvam::wire::EventLine line;
            ASSERT_TRUE(line.Parse(text, &error)) << error;
            if (last != 0) {
                ASSERT_EQ(line.seq, last + 1) << "read " << read;
            }
            last = line.seq;
        }
    }
    stop = true;
    publisher.join();
}

/* A global configuration inside a daemon call that did not return held the order lock;
 * the configuration commands of other clients queued behind it waited for the lock with
 * no end, also once the daemon's stop had begun: the server gave them up with the
 * holder, and their clients were cut with no answer. Each queued command is refused "the
 * daemon is stopping" as the stop begins, with the holder still inside its call, and
 * reaches neither the store nor the daemon. */
TEST_F(Server, CommandsQueuedOnTheOrderLockAreRefusedWhenTheStopBegins) {
    const struct {
        const char *cmd;
        const char *vm;
        const char *args;
    } queued[] = {
        {"am_set_global_config", "", "{\"config\":{\"NumWorker\":9}}"},
        {"am_set_vm_config", "vm-1", "{\"config\":{\"BmFlag\":1}}"},
        {"am_delete_vm", "vm-1", ""},
        {"scan_path", "vm-1", "{\"path\":\"/srv/other\"}"},
    };
    const size_t kQueued = sizeof(queued) / sizeof(queued[0]);
    StartServer();
    {
        TestClient setup(SocketPath());
        Reply r;
        ASSERT_TRUE(setup.Call(r, "am_set_vm_config", "vm-1", "{\"config\":{\"BmFlag\":0}}"));
        ASSERT_EQ(r.rc, 0);
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    fake_commands::Reset();
    fake_commands::SetHook("am_set_global_config", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
    });
    TestClient holder(SocketPath());
    cJSON *am_on = cJSON_Parse(
        "{\"config\":{\"NumWorker\":1,\"Features\":[{\"Id\":1,\"Name\":\"AM\",\"State\":1}]}}");
    ASSERT_TRUE(holder.Send(zvam::wire::MakeRequest("am_set_global_config", "", am_on)));
    cJSON_Delete(am_on);
    ASSERT_TRUE(WaitFor([] { return fake_commands::Count("am_set_global_config") == 1; }));
    const std::string store_path = SocketPath().substr(0, SocketPath().rfind('/')) + "/config.store";
    const std::string store = ReadFile(store_path);

    std::vector<std::unique_ptr<TestClient>> clients;
    for (const auto &q : queued) {
        clients.emplace_back(new TestClient(SocketPath()));
        cJSON *args = *q.args ? cJSON_Parse(q.args) : nullptr;
        ASSERT_TRUE(clients.back()->Send(zvam::wire::MakeRequest(q.cmd, q.vm, args)));
        cJSON_Delete(args);
    }
    ASSERT_TRUE(WaitFor([&] { return zvam::ConfigCommandsQueued() == static_cast<int>(kQueued); }));
    const int32_t left_before = kesp_stop_gate_left_behind();
    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE); /* the stop begins */
    for (size_t i = 0; i < kQueued; i++) {
        SCOPED_TRACE(queued[i].cmd);
        Reply r;
        std::string error;
        ASSERT_TRUE(r.Parse(clients[i]->Read(), &error)) << error;
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.error, "the daemon is stopping");
    }
    /* Only the holder reached the daemon; the store holds its configuration alone. */
    EXPECT_EQ(fake_commands::Calls().size(), 1u);
    EXPECT_EQ(ReadFile(store_path), store);
    EXPECT_EQ(zvam::ConfigCommandsQueued(), 0);
    /* The holder alone is left behind by the server, named by its command. */
    EXPECT_NE(zvam::CommandsRunning().find("am_set_global_config (thread "), std::string::npos)
        << zvam::CommandsRunning();
    StopServer();
    EXPECT_EQ(kesp_stop_gate_left_behind(), left_before + 1);
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    EXPECT_NE(holder.Read().find("\"rc\":0"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return kesp_stop_gate_left_behind() == left_before; }));
    fake_commands::SetHook("am_set_global_config", nullptr);
}
