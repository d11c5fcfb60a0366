/* The server under many clients at once (ctest label concurrency). */
#include <atomic>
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
