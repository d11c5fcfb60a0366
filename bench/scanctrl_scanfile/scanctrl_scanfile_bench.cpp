// Scans per second of 4 KiB clean files through am_engine_scanfile_local with the
// stand-in engine, at 1, 8 and 32 threads, side by side with reading the same files
// through the same in-memory io-plugin (the peer), and the clone of the configured
// engine alone (KXInit, KXReadVirusPattern and KXQuit under the engine mutex), whose
// time over a scan's is the clone's share of the per-file cost. Read items_per_second
// (real time). Runs in a scratch working folder under TMPDIR.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_scan_payload.h"
#include "scanctrl_internal.h"

namespace {

constexpr size_t kFileSize = 4096;
constexpr int kFilesPerThread = 16;

/* One in-memory file behind an io-plugin. */
struct MemoryFile {
    std::string data;
    size_t pos = 0;
};

int GetSize(void *p, int32_t *size)
{
    *size = static_cast<int32_t>(static_cast<MemoryFile *>(p)->data.size());
    return 0;
}
int Seek(void *p, int64_t offset, int32_t *position, int whence)
{
    auto *f = static_cast<MemoryFile *>(p);
    int64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                   : whence == SEEK_END ? static_cast<int64_t>(f->data.size())
                                        : -1;
    if (base < 0 || base + offset < 0 || base + offset > static_cast<int64_t>(f->data.size()))
        return -1;
    f->pos = static_cast<size_t>(base + offset);
    if (position != nullptr)
        *position = static_cast<int32_t>(f->pos);
    return 0;
}
int Read(void *p, char *buffer, uint32_t length, uint32_t *count)
{
    auto *f = static_cast<MemoryFile *>(p);
    size_t n = std::min<size_t>(length, f->data.size() - f->pos);
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

KXIOPlugIn Plugin(MemoryFile *file)
{
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    io.priv = file;
    io.cf_GetSize = GetSize;
    io.cf_Seek = Seek;
    io.cf_Read = Read;
    return io;
}

/* The working folder with a pattern family, a configured engine over it. */
struct Setup {
    am_eng_info_t *manager = nullptr;
    scanctrl_am_config_info_t *info = nullptr;
    scanctrl_am_engine_t *engine = nullptr;

    Setup()
    {
        KESP_LOG_MASK_SET(0);
        const char *tmp = getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/scanfilebench.XXXXXX";
        if (mkdtemp(&folder[0]) == nullptr || chdir(folder.c_str()) != 0)
            abort();
        FILE *f = fopen("qrd$kfm.345", "w");
        if (f == nullptr)
            abort();
        fputs("BRENIC-PATTERN 1\nversion 1234567\n", f);
        for (int i = 0; i < 200; i++)
            fprintf(f, "sig text:VIRUSMARK%03d Virus_%03d 0 Virus 3 2\n", i, i);
        fclose(f);
        manager = am_engine_manager_new(0, nullptr);
        info = am_config_info_new(kesp_event_new_am_config());
        if (manager == nullptr || info == nullptr)
            abort();
        engine = am_engine_new(manager, info);
        if (engine == nullptr)
            abort();
    }
};

Setup &TheSetup()
{
    static Setup setup;
    return setup;
}

std::vector<MemoryFile> MakeFiles(int seed)
{
    std::vector<MemoryFile> files(kFilesPerThread);
    for (int i = 0; i < kFilesPerThread; i++) {
        files[i].data.resize(kFileSize);
        for (size_t j = 0; j < kFileSize; j++)
            files[i].data[j] = static_cast<char>('a' + (j * 7 + i + seed) % 26);
    }
    return files;
}

void BM_ScanFile(benchmark::State &state)
{
    scanctrl_am_engine_t *engine = TheSetup().engine;
    std::vector<MemoryFile> files = MakeFiles(state.thread_index());
    size_t next = 0;
    for (auto _ : state) {
        MemoryFile &file = files[next++ % files.size()];
        file.pos = 0;
        KXIOPlugIn io = Plugin(&file);
        kesp_scan_result *result = kesp_event_new_scan_result();
        result->target = strdup("/bench/file.txt");
        result->options = 1;
        int rc = am_engine_scanfile_local(&io, engine, result->target, result);
        if (rc != 0 || result->scan_rc != 1) {
            state.SkipWithError("scan did not find the file clean");
            kesp_event_free_scan_result(result);
            break;
        }
        kesp_event_free_scan_result(result);
    }
    state.SetItemsProcessed(state.iterations());
}

/* The peer: the same files read whole through the same io-plugin. */
void BM_ReadThroughPlugin(benchmark::State &state)
{
    TheSetup();
    std::vector<MemoryFile> files = MakeFiles(state.thread_index());
    size_t next = 0;
    char buffer[kFileSize];
    uint64_t sum = 0;
    for (auto _ : state) {
        MemoryFile &file = files[next++ % files.size()];
        KXIOPlugIn io = Plugin(&file);
        int32_t pos = -1;
        if (io.cf_Seek(io.priv, 0, &pos, SEEK_SET) != 0)
            abort();
        uint32_t got = 0;
        do {
            if (io.cf_Read(io.priv, buffer, sizeof(buffer), &got) != 0)
                abort();
            sum += got != 0 ? static_cast<unsigned char>(buffer[got - 1]) : 0;
        } while (got != 0);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

/* The clone of one scan alone: made, given the patterns, quit, under the engine mutex as
 * a scan does it. */
void BM_CloneOnly(benchmark::State &state)
{
    KXHANDLE configured = TheSetup().engine->engine;
    for (auto _ : state) {
        KXHANDLE clone = nullptr;
        pthread_mutex_lock(&am_engine_mutex);
        int rc = KXInit(0, "KES", configured, &clone);
        if (rc >= 0)
            rc = KXReadVirusPattern(clone, configured, nullptr, nullptr);
        pthread_mutex_unlock(&am_engine_mutex);
        pthread_mutex_lock(&am_engine_mutex);
        if (clone != nullptr)
            KXQuit(clone);
        pthread_mutex_unlock(&am_engine_mutex);
        if (rc != 0) {
            state.SkipWithError("clone failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ScanFile)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_ReadThroughPlugin)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_CloneOnly)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
