/* Round trips per second of a no-op command ("ping") through libzvam's command server
 * (request line parsed, command table, command-thread map entry, reply built), from 1
 * and 8 clients at once, beside a bare Unix-socket echo server that sends back lines
 * of the request's size. The goal: the command server reaches at least half the echo
 * rate. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zvam/zvam.h"
#include "zvam/zvam_testing.h"
#include "zvam_wire.h"

namespace {

std::string g_dir;
std::string g_zvam_socket;
std::string g_echo_socket;
const std::string kPing = zvam::wire::MakeRequest("ping", "", nullptr);

/* The echo server: a thread per client that writes each line back. */
void EchoClient(int fd) {
    zvam::wire::LineReader reader(fd);
    std::string line;
    while (reader.ReadLine(&line) == zvam::wire::LineReader::kLine) {
        line += '\n';
        if (!zvam::wire::WriteAll(fd, line))
            break;
    }
    close(fd);
}

void EchoServer(int listen_fd) {
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        std::thread(EchoClient, fd).detach();
    }
}

void RoundTrips(benchmark::State &state, const std::string &path, const std::string &line) {
    std::string error;
    int fd = zvam::wire::Connect(path, &error);
    if (fd < 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    zvam::wire::LineReader reader(fd);
    std::string reply;
    for (auto _ : state) {
        if (!zvam::wire::WriteAll(fd, line) ||
            reader.ReadLine(&reply) != zvam::wire::LineReader::kLine) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    close(fd);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ZvamPing(benchmark::State &state) { RoundTrips(state, g_zvam_socket, kPing); }
void BM_UnixEcho(benchmark::State &state) {
    /* A line of the ping request's size. */
    RoundTrips(state, g_echo_socket, std::string(kPing.size() - 1, 'x') + "\n");
}

BENCHMARK(BM_ZvamPing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnixEcho)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/bench_zvam.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    zvam_testing::SetIpcFolder(g_dir + "/ipc");
    g_zvam_socket = g_dir + "/ipc/zvam.sock";
    g_echo_socket = g_dir + "/echo.sock";
    std::thread server([] { am_cmd_handler(); });

    int echo = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_echo_socket.c_str());
    if (echo < 0 || bind(echo, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(echo, 64) != 0)
        return 1;
    std::thread(EchoServer, echo).detach();
    for (int i = 0; i < 500 && access(g_zvam_socket.c_str(), F_OK) != 0; i++)
        usleep(10000);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    __atomic_store_n(&am_cmd_handler_stop, 1, __ATOMIC_RELEASE);
    server.join();
    shutdown(echo, SHUT_RDWR);
    close(echo);
    std::string rm = "rm -rf '" + g_dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
