/* zv_channel_load SOCKET WATCHERS IDLE
 * zv_channel_load SOCKET slow CLIENTS RATE SECONDS PID
 *
 * Load on the daemon's channel for the end-to-end cases and for measuring. Only the
 * given Unix-domain socket is ever used.
 *
 * The first form: WATCHERS connections that subscribe and then never read, and IDLE
 * connections that never send a byte. Prints "ready W I" (the watchers the daemon took
 * and the idle connections it had not closed yet) once all are made, then holds them
 * until standard input ends.
 *
 * The slow form: CLIENTS connections that each ask for three large listings at once
 * (the quarantine list twice and the journal) and then read RATE bytes a second; one
 * that is closed or refused connects again at once, for SECONDS. Meanwhile a ping on a
 * connection of its own every 250 ms is timed, and the resident memory of process PID
 * (the daemon's worker) is read from /proc. Then every connection is closed and, once
 * the worker's descriptors are back to their count before the load (at most 180 s), the
 * memory and a ping are read again. Prints the figures as lines of "key value".
 *
 * zv_channel_load SOCKET mix WATCHERS REPEATERS STILL RATE SECONDS PID
 *
 * The mixes of clients that once grew the worker without bound or locked pings out:
 * WATCHERS connections that subscribe and read every event; REPEATERS clients that
 * ask for the quarantine list, read it whole and ask again (a new connection when cut
 * or refused); STILL clients that ask for the journal once and then read RATE bytes a
 * second (0: never). Pings, memory and descriptors as in the slow form; the pings
 * refused are counted by why.
 *
 * zv_channel_load SOCKET send
 *
 * Sends what standard input holds (request lines, any bytes) on one connection and
 * prints the first 300 bytes of each reply line (a reply in parts: its part lines
 * counted, then its last), one for each request line. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <time.h>

namespace {

int Connect(const char *path) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The first line the daemon sends, within timeout_ms; empty when none. */
std::string FirstLine(int fd, int timeout_ms) {
    std::string line;
    char c;
    while (line.size() < 4096) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1)
            return std::string();
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

bool ClosedByPeer(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

double NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long RssKb(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

int FdCount(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

/* Round trip of a ping on a new connection in ms; < 0 when refused or failed. */
double PingMs(const char *path) {
    double start = NowMs();
    int fd = Connect(path);
    if (fd < 0)
        return -1;
    const char request[] = "{\"cmd\":\"ping\"}\n";
    bool ok = write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1);
    std::string line = ok ? FirstLine(fd, 60000) : std::string();
    close(fd);
    if (line.compare(0, 7, "{\"rc\":0") != 0)
        return -1;
    return NowMs() - start;
}

/* A slow client: connected, its three requests sent. */
int SlowClient(const char *path) {
    int fd = Connect(path);
    if (fd < 0)
        return -1;
    const char requests[] = "{\"cmd\":\"quarantine_list\"}\n{\"cmd\":\"quarantine_list\"}\n"
                            "{\"cmd\":\"journal\",\"args\":{\"max\":100000}}\n";
    if (write(fd, requests, sizeof requests - 1) != static_cast<ssize_t>(sizeof requests - 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

int SlowLoad(const char *path, int clients, long rate, int seconds, int pid) {
    /* A connection the daemon closes is connected again, never the end of the load. */
    signal(SIGPIPE, SIG_IGN);
    const int fd_before = FdCount(pid);
    const long rss_before = RssKb(pid);
    const double ping_before = PingMs(path);
    std::atomic<bool> stop{false};
    std::vector<double> pings;
    int ping_failed = 0;
    std::thread pinger([&] {
        while (!stop.load()) {
            double ms = PingMs(path);
            if (ms < 0)
                ping_failed++;
            else
                pings.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::vector<int> fds(static_cast<size_t>(clients), -1);
    long rss_max = rss_before;
    long reconnects = 0, taken_bytes = 0;
    const double end = NowMs() + seconds * 1000.0;
    const long per_tick = rate / 10 > 0 ? rate / 10 : 1;
    std::vector<char> buf(static_cast<size_t>(per_tick));
    while (NowMs() < end) {
        double tick = NowMs();
        for (int &fd : fds) {
            if (fd < 0) {
                fd = SlowClient(path);
                reconnects++;
                continue;
            }
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                taken_bytes += n;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
        }
        rss_max = std::max(rss_max, RssKb(pid));
        double left = tick + 100 - NowMs();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(left * 1000)));
    }
    const long rss_during = RssKb(pid);
    stop = true;
    pinger.join();
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    /* The daemon has let every connection go once its descriptors are back. */
    const double wait_end = NowMs() + 180000;
    while (FdCount(pid) > fd_before && NowMs() < wait_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd_after = FdCount(pid);
    const double ping_after = PingMs(path);
    const long rss_after = RssKb(pid);
    std::sort(pings.begin(), pings.end());
    double median = pings.empty() ? -1 : pings[pings.size() / 2];
    double max = pings.empty() ? -1 : pings.back();
    printf("clients %d\nrate_bytes_per_s %ld\nseconds %d\n", clients, rate, seconds);
    printf("ping_ms_before %.1f\nping_ms_median %.1f\nping_ms_max %.1f\nping_answered %zu\n"
           "ping_failed %d\nping_ms_after %.1f\n",
           ping_before, median, max, pings.size(), ping_failed, ping_after);
    printf("rss_kb_before %ld\nrss_kb_max %ld\nrss_kb_end_of_load %ld\nrss_kb_after %ld\n",
           rss_before, rss_max, rss_during, rss_after);
    printf("fds_before %d\nfds_after %d\nconnections %ld\nbytes_taken %ld\n", fd_before,
           fd_after, reconnects, taken_bytes);
    fflush(stdout);
    return 0;
}

/* Reads the lines of one reply (its parts included); false when the connection ends. */
bool ReadWholeReply(int fd, std::string *pending, std::string *last, long *bytes, long *parts) {
    std::string line;
    char buf[65536];
    for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            *bytes += static_cast<long>(line.size() + 1);
            if (line.compare(0, 8, "{\"part\":") == 0 &&
                line.find("\"last\":true") == std::string::npos) {
                (*parts)++;
                continue;
            }
            *last = line.size() > 300 ? line.substr(0, 300) : line;
            return true;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending->append(buf, static_cast<size_t>(n));
    }
}

int Send(const char *path) {
    signal(SIGPIPE, SIG_IGN);
    std::string input;
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        input.append(buf, static_cast<size_t>(n));
    int fd = Connect(path);
    if (fd < 0) {
        fprintf(stderr, "zv_channel_load: connect: %s\n", strerror(errno));
        return 1;
    }
    const long requests = static_cast<long>(std::count(input.begin(), input.end(), '\n'));
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t w = write(fd, input.data() + done, input.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    });
    std::string pending;
    for (long i = 0; i < requests; i++) {
        std::string last;
        long bytes = 0, parts = 0;
        if (!ReadWholeReply(fd, &pending, &last, &bytes, &parts)) {
            printf("closed\n");
            break;
        }
        if (parts > 0)
            printf("parts %ld bytes %ld ", parts, bytes);
        printf("%s\n", last.c_str());
        fflush(stdout);
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    return 0;
}

int Mix(const char *path, int watchers, int repeaters, int still, long rate, int seconds, int pid) {
    signal(SIGPIPE, SIG_IGN);
    const int fd_before = FdCount(pid);
    const long rss_before = RssKb(pid);
    std::atomic<bool> stop{false};
    std::atomic<long> listings{0}, refused_busy{0}, event_bytes{0};
    /* The watchers: subscribed, every event read. */
    std::vector<int> watching;
    for (int i = 0; i < watchers; i++) {
        int fd = Connect(path);
        const char request[] = "{\"cmd\":\"subscribe\"}\n";
        if (fd >= 0 && write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1) &&
            FirstLine(fd, 10000) == "{\"rc\":0}")
            watching.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    const size_t watchers_taken = watching.size();
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (!stop.load()) {
            std::vector<struct pollfd> polled;
            for (int fd : watching)
                polled.push_back({fd, POLLIN, 0});
            if (poll(polled.data(), polled.size(), 100) <= 0)
                continue;
            for (const struct pollfd &p : polled)
                if (p.revents) {
                    ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0)
                        event_bytes += n;
                }
        }
    });
    std::vector<std::thread> repeating;
    for (int i = 0; i < repeaters; i++)
        repeating.emplace_back([&] {
            int fd = -1;
            std::string pending;
            while (!stop.load()) {
                if (fd < 0)
                    pending.clear();
                if (fd < 0 && (fd = Connect(path)) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                const char request[] = "{\"cmd\":\"quarantine_list\"}\n";
                std::string last;
                long bytes = 0, parts = 0;
                if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1) ||
                    !ReadWholeReply(fd, &pending, &last, &bytes, &parts) ||
                    last.find("\"error\"") != std::string::npos) {
                    if (last.find("busy: try again") != std::string::npos) {
                        refused_busy++;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                listings++;
            }
            if (fd >= 0)
                close(fd);
        });
    std::atomic<int> ping_ok{0}, ping_full{0}, ping_room{0}, ping_busy{0}, ping_other{0};
    std::vector<double> pings;
    std::thread pinger([&] {
        while (!stop.load()) {
            double start = NowMs();
            int fd = Connect(path);
            std::string line;
            const char request[] = "{\"cmd\":\"ping\"}\n";
            if (fd >= 0 && write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1))
                line = FirstLine(fd, 60000);
            if (fd >= 0)
                close(fd);
            if (line.compare(0, 7, "{\"rc\":0") == 0) {
                ping_ok++;
                pings.push_back(NowMs() - start);
            } else if (line.find("clients already") != std::string::npos) {
                ping_full++;
            } else if (line.find("make room") != std::string::npos) {
                ping_room++;
            } else if (line.find("busy") != std::string::npos) {
                ping_busy++;
            } else {
                ping_other++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::vector<int> stills(static_cast<size_t>(still), -1);
    long rss_max = rss_before;
    const double end = NowMs() + seconds * 1000.0;
    const long per_tick = rate / 10;
    std::vector<char> buf(static_cast<size_t>(per_tick > 0 ? per_tick : 1));
    while (NowMs() < end) {
        double tick = NowMs();
        for (int &fd : stills) {
            if (fd < 0) {
                fd = Connect(path);
                const char request[] = "{\"cmd\":\"journal\",\"args\":{\"max\":100000}}\n";
                if (fd >= 0 && write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
                    close(fd);
                    fd = -1;
                }
                continue;
            }
            if (per_tick <= 0)
                continue;
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
        }
        rss_max = std::max(rss_max, RssKb(pid));
        double left = tick + 100 - NowMs();
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(left * 1000)));
    }
    stop = true;
    pinger.join();
    for (std::thread &t : repeating)
        t.join();
    reader.join();
    for (int fd : stills)
        if (fd >= 0)
            close(fd);
    for (int fd : watching)
        close(fd);
    const double wait_end = NowMs() + 180000;
    while (FdCount(pid) > fd_before && NowMs() < wait_end) {
        rss_max = std::max(rss_max, RssKb(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int fd_after = FdCount(pid);
    const double ping_after = PingMs(path);
    const long rss_after = RssKb(pid);
    std::sort(pings.begin(), pings.end());
    printf("watchers %zu\nrepeaters %d\nstill %d\nrate_bytes_per_s %ld\nseconds %d\n",
           watchers_taken, repeaters, still, rate, seconds);
    printf("ping_answered %d\nping_refused_full %d\nping_closed_for_room %d\nping_busy %d\n"
           "ping_other %d\nping_ms_median %.1f\nping_ms_max %.1f\nping_ms_after %.1f\n",
           ping_ok.load(), ping_full.load(), ping_room.load(), ping_busy.load(), ping_other.load(),
           pings.empty() ? -1.0 : pings[pings.size() / 2], pings.empty() ? -1.0 : pings.back(),
           ping_after);
    printf("listings %ld\nrefused_busy %ld\nevent_bytes %ld\n", listings.load(),
           refused_busy.load(), event_bytes.load());
    printf("rss_kb_before %ld\nrss_kb_max %ld\nrss_kb_after %ld\nrss_ratio_max %.2f\n",
           rss_before, rss_max, rss_after,
           rss_before > 0 ? static_cast<double>(rss_max) / static_cast<double>(rss_before) : -1.0);
    printf("fds_before %d\nfds_after %d\n", fd_before, fd_after);
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[2], "send") == 0)
        return Send(argv[1]);
    if (argc == 9 && strcmp(argv[2], "mix") == 0)
        return Mix(argv[1], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atol(argv[6]),
                   atoi(argv[7]), atoi(argv[8]));
    if (argc == 7 && strcmp(argv[2], "slow") == 0)
        return SlowLoad(argv[1], atoi(argv[3]), atol(argv[4]), atoi(argv[5]), atoi(argv[6]));
    if (argc != 4) {
        fprintf(stderr, "usage: zv_channel_load SOCKET WATCHERS IDLE\n"
                        "       zv_channel_load SOCKET slow CLIENTS RATE SECONDS PID\n"
                        "       zv_channel_load SOCKET mix WATCHERS REPEATERS STILL RATE "
                        "SECONDS PID\n"
                        "       zv_channel_load SOCKET send\n");
        return 2;
    }
    const char *path = argv[1];
    int watchers = atoi(argv[2]), idle = atoi(argv[3]);
    std::vector<int> fds;
    int taken = 0;
    const char request[] = "{\"cmd\":\"subscribe\"}\n";
    for (int i = 0; i < watchers; i++) {
        int fd = Connect(path);
        if (fd < 0) {
            fprintf(stderr, "zv_channel_load: connect: %s\n", strerror(errno));
            return 1;
        }
        if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
            fprintf(stderr, "zv_channel_load: subscribe: %s\n", strerror(errno));
            return 1;
        }
        /* Only the answer to the subscription is read, never an event. */
        if (FirstLine(fd, 10000) == "{\"rc\":0}")
            taken++;
        fds.push_back(fd);
    }
    std::vector<int> silent;
    for (int i = 0; i < idle; i++) {
        int fd = Connect(path);
        if (fd < 0) {
            fprintf(stderr, "zv_channel_load: connect: %s\n", strerror(errno));
            return 1;
        }
        silent.push_back(fd);
    }
    int open_idle = 0;
    for (int fd : silent)
        open_idle += ClosedByPeer(fd) ? 0 : 1;
    printf("ready %d %d\n", taken, open_idle);
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : fds)
        close(fd);
    for (int fd : silent)
        close(fd);
    return 0;
}
