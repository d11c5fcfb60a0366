/* The plain parallel read that road_bench.sh sets against the scan road:
 *   road_read WORKERS LIST
 * LIST holds NUL-separated file paths. WORKERS processes are forked; each takes the next
 * path from a counter they share (so a large file holds up one reader only, as it holds
 * up one scan worker), opens it and reads it to the end with read(2) into a buffer of
 * its own, then takes the next. Prints "FILES BYTES CPU" (files and bytes read in all,
 * the readers' CPU seconds, user and system); exits 1 when a file could not be opened
 * or read (the count is then short too). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

const size_t kBuffer = 128 * 1024;

struct Shared {
    std::atomic<size_t> next;
    std::atomic<uint64_t> files;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> failures;
};

bool ReadList(const char *path, std::vector<std::string> *paths)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "road_read: %s: %s\n", path, strerror(errno));
        return false;
    }
    std::string item;
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == '\0') {
            if (!item.empty())
                paths->push_back(item);
            item.clear();
        } else {
            item.push_back((char)c);
        }
    }
    if (!item.empty())
        paths->push_back(item);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

void Reader(const std::vector<std::string> &paths, Shared *shared)
{
    std::vector<char> buffer(kBuffer);
    uint64_t files = 0, bytes = 0, failures = 0;
    for (;;) {
        size_t i = shared->next.fetch_add(1);
        if (i >= paths.size())
            break;
        int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++failures;
            continue;
        }
        bool ok = true;
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            bytes += (uint64_t)n;
        }
        close(fd);
        if (ok)
            ++files;
        else
            ++failures;
    }
    shared->files += files;
    shared->bytes += bytes;
    shared->failures += failures;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: road_read WORKERS LIST\n");
        return 2;
    }
    int workers = atoi(argv[1]);
    std::vector<std::string> paths;
    if (!ReadList(argv[2], &paths))
        return 1;
    void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED) {
        perror("road_read: mmap");
        return 1;
    }
    Shared *shared = new (map) Shared();
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters across processes");
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("road_read: fork");
            break;
        }
        if (pid == 0) {
            Reader(paths, shared);
            _exit(0);
        }
        children.push_back(pid);
    }
    int rc = children.size() == (size_t)workers ? 0 : 1;
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    struct rusage usage;
    double cpu = 0;
    if (getrusage(RUSAGE_CHILDREN, &usage) == 0)
        cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
              (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    printf("%llu %llu %.3f\n", (unsigned long long)shared->files.load(),
           (unsigned long long)shared->bytes.load(), cpu);
    if (shared->failures.load() != 0) {
        fprintf(stderr, "road_read: %llu files could not be read\n",
                (unsigned long long)shared->failures.load());
        rc = 1;
    }
    return rc;
}
