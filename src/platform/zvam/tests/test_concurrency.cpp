/* The server under many clients at once (ctest label concurrency). */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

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
