/* zv_channel_load SOCKET WATCHERS IDLE
 *
 * Load on the daemon's channel for the end-to-end cases: WATCHERS connections that
 * subscribe and then never read, and IDLE connections that never send a byte. Prints
 * "ready W I" (the watchers the daemon took and the idle connections it had not closed
 * yet) once all are made, then holds them until standard input ends. Only the given
 * Unix-domain socket is ever used. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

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

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: zv_channel_load SOCKET WATCHERS IDLE\n");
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
