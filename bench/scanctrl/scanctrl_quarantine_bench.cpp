// Throughput of the quarantine store and of the clean write-back, side by side with cp of
// the same files: host quarantine (encoding the file by name, syncing the backup) of 1,
// 64 and 256 MiB files, the plain clean variant (copy through the io-plugin, engine
// clean, write-back through setsize, seek and write) of the same sizes, and /bin/cp.
// The figure to read is bytes_per_second (real time: cp runs in a child). Runs in a
// scratch tree under TMPDIR.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "brenic/brenic.h"
#include "kespcommon/kesp_scan_payload.h"
#include "scanctrl_internal.h"

extern char **environ;

namespace {

struct Tree {
    std::string root;
    std::string data;
    std::string patterns;
    KXHANDLE engine = nullptr;

    Tree()
    {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp rewrites the trailing six X's in place, so the template must be a writable
        // buffer ending in exactly those six characters; &templ[0] hands it the string's own
        // storage, and root then holds the real folder name.
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/qtnbench.XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr)
            abort();
        root = templ;
        // Parents come before children because mkdir creates one level only; any failure,
        // including a folder that already exists, aborts. BM_HostQuarantine removes its .qtn
        // output from the quarantined folder of this guest.
        for (const char *sub : {"/am", "/am/telvex", "/am/telvex/tmp", "/guests",
                                "/guests/0000-0000-0000", "/guests/0000-0000-0000/quarantined",
                                "/data", "/patterns"})
            if (mkdir((root + sub).c_str(), 0755) != 0)
                abort();
        data = root + "/data";
        patterns = root + "/patterns";
        // From here on, relative paths opened by this process resolve inside root/am of the
        // scratch tree.
        if (chdir((root + "/am").c_str()) != 0)
            abort();
        // A one-signature pattern file whose signature text is the same marker that MakeFile
        // writes into every MiB block of the data files.
        FILE *f = fopen((patterns + "/bch345").c_str(), "w");
        if (f == nullptr)
            abort();
        fputs("BRENIC-PATTERN 1\nversion 1234567\nsig text:VIRUSMARK1 Virus_One 0 Virus 3 2\n", f);
        fclose(f);
        // The three engine calls are chained with ||, so the first nonzero status skips the rest
        // and aborts; no benchmark runs with a partly set-up engine.
        if (KXInit(0, "bench", nullptr, &engine) != 0 ||
            KXSetPatternPath(engine, patterns.c_str()) != 0 ||
            KXReadVirusPattern(engine, nullptr, "bch", nullptr) != 0)
            abort();
        // The configuration is zeroed and only the two quarantine limits are raised: INT32_MAX
        // bytes per file and 1 << 30 MiB of space, both above the largest 256 MiB (268435456 byte)
        // file.
        kesp_global_config config;
        memset(&config, 0, sizeof(config));
        config.max_quarantined_file_size_b = INT32_MAX;
        config.max_quarantined_space_mb = 1 << 30;
        quarantine_set_config(&config);
    }
};

// A function-local static is built once, on the first call, and C++11 makes that first
// construction thread-safe; main calls this before the benchmarks so setup and its aborts happen
// outside any timing.
Tree &TheTree()
{
    static Tree tree;
    return tree;
}

/* A file of size bytes with a marker every MiB; its path. */
std::string MakeFile(size_t size)
{
    // Files are cached by size: 64 MiB gives f67108864. An existing file of exactly that size is
    // reused, so each size is written once per run and shared by all three benchmarks.
    std::string path = TheTree().data + "/f" + std::to_string(size);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (size_t)st.st_size == size)
        return path;
    // One 1 MiB block, repeated: 'a' filler, the marker at offset 512, then every 97th byte
    // replaced by (i * 31) cut to a char. The marker survives because no multiple of 97 falls in
    // 512..521 (485 and 582 are the nearest).
    std::string block(1 << 20, 'a');
    memcpy(&block[512], "VIRUSMARK1", 10);
    for (size_t i = 0; i < block.size(); i += 97)
        block[i] = (char)(i * 31);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Whole blocks are written, with the last one trimmed by std::min, so a size that is not a
    // multiple of 1 MiB still comes out exact; a 1 MiB file takes one write.
    for (size_t done = 0; done < size; done += block.size())
        if (write(fd, block.data(), std::min(block.size(), size - done)) < 0)
            abort();
    close(fd);
    return path;
}

/* An io-plugin over a descriptor; replace without a resource only counts. */
struct FdFile {
    int fd;
    // Incremented by Replace each time it is called.
    int replaced = 0;
};
// The size comes from fstat and is narrowed to int32_t. Like every callback here, it returns -1 on
// failure and 0 on success.
int GetSize(void *p, int32_t *size)
{
    struct stat st;
    if (fstat(static_cast<FdFile *>(p)->fd, &st) != 0)
        return -1;
    *size = (int32_t)st.st_size;
    return 0;
}
// whence goes straight to lseek, so it takes SEEK_SET, SEEK_CUR and SEEK_END; the new position is
// reported only when the caller passes a pointer for it.
int Seek(void *p, int64_t offset, int32_t *position, int whence)
{
    off_t at = lseek(static_cast<FdFile *>(p)->fd, offset, whence);
    if (at < 0)
        return -1;
    if (position != nullptr)
        *position = (int32_t)at;
    return 0;
}
// A single read call, so count can be less than length, and it is 0 at end of file.
int Read(void *p, char *buffer, uint32_t length, uint32_t *count)
{
    ssize_t n = read(static_cast<FdFile *>(p)->fd, buffer, length);
    if (n < 0)
        return -1;
    *count = (uint32_t)n;
    return 0;
}
int Write(void *p, char *buffer, uint32_t length, uint32_t *count)
{
    ssize_t n = write(static_cast<FdFile *>(p)->fd, buffer, length);
    if (n < 0)
        return -1;
    *count = (uint32_t)n;
    return 0;
}
// ftruncate already returns 0 on success and -1 on failure, which matches the other callbacks.
int SetSize(void *p, int32_t size) { return ftruncate(static_cast<FdFile *>(p)->fd, size); }
// Only counts the call; the descriptor and the file stay as they were.
int Replace(void *p, void *)
{
    static_cast<FdFile *>(p)->replaced++;
    return 0;
}

// memset leaves every callback that is not set here null. priv points at the caller's FdFile,
// which must outlive the returned struct.
KXIOPlugIn Plugin(FdFile *file)
{
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    io.priv = file;
    io.cf_GetSize = GetSize;
    io.cf_Seek = Seek;
    io.cf_Read = Read;
    io.cf_Write = Write;
    io.cf_SetSize = SetSize;
    io.cf_Replace = Replace;
    return io;
}

// The result is made for the host VM with two 20-byte zeroed hash buffers from calloc and a strdup
// copy of the path; each benchmark frees it with kesp_event_free_scan_result when it ends.
kesp_scan_result *NewResult(const std::string &path)
{
    kesp_scan_result *r = kesp_event_new_scan_result();
    kesp_vm_id_copy(r->vm_id, SCTRL_QTN_HOST_VM);
    r->target = strdup(path.c_str());
    r->file_sha1 = static_cast<unsigned char *>(calloc(20, 1));
    r->path_sha1 = static_cast<unsigned char *>(calloc(20, 1));
    return r;
}

void BM_HostQuarantine(benchmark::State &state)
{
    // The argument is in MiB and the shift by 20 turns it into bytes: Arg(64) gives 67108864.
    const size_t size = (size_t)state.range(0) << 20;
    std::string path = MakeFile(size);
    FdFile file{open(path.c_str(), O_RDWR)};
    KXIOPlugIn io = Plugin(&file);
    kesp_scan_result *r = NewResult(path);
    std::string folder = TheTree().root + "/guests/0000-0000-0000/quarantined/";
    for (auto _ : state) {
        // id is zeroed on every pass; quarantine_file fills it, and it names the .qtn file deleted
        // below.
        char id[SCTRL_QTN_ID_SIZE] = {0};
        int64_t qsize = 0;
        if (quarantine_file(&io, r, id, &qsize, SCTRL_QTN_MODE_QUARANTINE) != 0) {
            state.SkipWithError("quarantine failed");
            break;
        }
        // The deletion is untimed and keeps the quarantined folder from growing across iterations.
        state.PauseTiming();
        unlink((folder + id + ".qtn").c_str());
        state.ResumeTiming();
    }
    // bytes_per_second is iterations times file size over real time; for example, 10 iterations of
    // 64 MiB in 2 s is 320 MiB/s.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    kesp_event_free_scan_result(r);
    close(file.fd);
}

void BM_CleanWriteBack(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0) << 20;
    std::string source = MakeFile(size);
    std::string path = source + ".clean";
    kesp_scan_result *r = NewResult(path);
    r->scan_origin = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pid_t pid;
        // Each pass makes a fresh untimed copy of the source, because the clean rewrites path in
        // place.
        char *argv[] = {(char *)"cp", (char *)source.c_str(), (char *)path.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, nullptr, 0) != pid)
            abort();
        FdFile file{open(path.c_str(), O_RDWR)};
        KXIOPlugIn io = Plugin(&file);
        // Both action fields are reset before every call, since the call writes its outcome back
        // into r and each iteration must start from the same request.
        r->first_action = 3;
        r->second_action = 0;
        // Only sctrl_engine_take_action_local is timed; the copy, the open and the close stay
        // outside.
        state.ResumeTiming();
        sctrl_engine_take_action_local(&io, TheTree().engine, r);
        state.PauseTiming();
        close(file.fd);
        // The result is checked while timing is paused; on failure the run is marked skipped and
        // the loop ends.
        if (r->first_action_result != 0) {
            state.SkipWithError("clean failed");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    kesp_event_free_scan_result(r);
    // Removes the .clean copy left by the last iteration.
    unlink(path.c_str());
}

// Here the spawn and the wait are both timed, process start included. Real time is used because
// cp's work happens in a child and never shows in this process's CPU time.
void BM_Cp(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0) << 20;
    std::string source = MakeFile(size);
    std::string target = source + ".cp";
    char *argv[] = {(char *)"cp", (char *)source.c_str(), (char *)target.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, nullptr, 0) != pid)
            abort();
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

// Each Arg is a file size in MiB, as turned into bytes at the top of each benchmark.
BENCHMARK(BM_HostQuarantine)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CleanWriteBack)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // Builds the tree and the engine before Initialize, so any abort happens before a benchmark
    // starts.
    TheTree();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the whole scratch tree; the exit status is 1 if that removal fails.
    std::string cmd = "rm -rf '" + TheTree().root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
