/*
 * Collects helpers shared by the tests. LogCapture swaps GLib's default log handler for one that
 * appends each message to a mutex-guarded list, so any thread may log while the test reads.
 * WaitFor polls a predicate about once a millisecond, and WaitForIdle uses it to watch the event
 * context's in-flight counter. PauseGuard stops the event thread and resumes it once. MakeTempDir,
 * RemoveTree and ScratchDir make and delete scratch folders. MemFile serves its string through
 * seek and read callbacks that count calls and inject failures.
 */
#include "kesp_test_support.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kespcommon/kesp_ctx.h"

// The handler receives this as its user data, so the capture must outlive every message logged
// while it is installed; the handler it displaced is kept for the destructor.
LogCapture::LogCapture() { m_previous = g_log_set_default_handler(&LogCapture::Handler, this); }

// Nested captures must be destroyed in reverse order, since each one puts back the handler it
// found, with null user data.
LogCapture::~LogCapture() { g_log_set_default_handler(m_previous, nullptr); }

// Domain and level are ignored, so every message of any level is kept; a null text is stored as an
// empty line.
void LogCapture::Handler(const char *, GLogLevelFlags, const char *text, void *self)
{
    LogCapture *capture = static_cast<LogCapture *>(self);
    // Messages can arrive on any logging thread, so appends take the same mutex as the readers.
    std::lock_guard<std::mutex> guard(capture->m_mutex);
    capture->m_lines.emplace_back(text != nullptr ? text : "");
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy, so the caller can iterate while other threads keep logging.
    return m_lines;
}

size_t LogCapture::Count(const std::string &needle)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the needle twice counts once, and an empty
    // needle matches every line.
    for (const auto &line : m_lines)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}

bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    // Each round sleeps at least 1 ms, so a false condition waits at least timeout_ms; with a
    // timeout of 0 the loop is skipped.
    for (int i = 0; i < timeout_ms; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last check after the budget catches a condition that became true during the final sleep.
    return cond();
}

bool WaitForIdle(int timeout_ms)
{
    /* The context changes its counter with atomic adds only. */
    return WaitFor(
        [] { return __atomic_load_n(&get_kesp_ctx()->in_flight, __ATOMIC_SEQ_CST) == 0; },
        timeout_ms);
}

PauseGuard::PauseGuard() : paused(true) { kesp_event_thread_stop(); }

PauseGuard::~PauseGuard() { Resume(); }

void PauseGuard::Resume()
{
    // Resume runs only once, so calling it explicitly and then destroying the guard resumes a
    // single time.
    if (paused) {
        kesp_event_thread_resume();
        paused = false;
    }
}

std::string MakeTempDir()
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR also falls back to /tmp; mkdtemp rewrites the six X in place, so templ ends
    // up as the folder's path.
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kesp_test_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Errors are ignored, and returning 0 lets the walk go on to the next entry.
static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

// FTW_DEPTH visits a folder's content before the folder, so remove() meets empty directories;
// FTW_PHYS removes a symlink itself instead of following it.
void RemoveTree(const char *path) { nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

ScratchDir::ScratchDir() : m_path(MakeTempDir()) {}

ScratchDir::~ScratchDir() { RemoveTree(m_path.c_str()); }

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

static int MemSeek(void *priv, uint64_t offset, int32_t *position, int whence)
{
    MemFile *f = static_cast<MemFile *>(priv);
    // The seek is counted before the failure check, so failed seeks count too: with
    // seek_fails_after 2, seeks one and two work and the third fails.
    ++f->seeks;
    if (f->seek_fails_after >= 0 && f->seeks > f->seek_fails_after)
        return -1;
    // Only absolute seeks are served; an offset equal to the size is allowed and places pos at the
    // end.
    if (whence != SEEK_SET || offset > f->data.size())
        return -1;
    f->pos = offset;
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

static int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    MemFile *f = static_cast<MemFile *>(priv);
    // The test is on the start position, so a read starting below fail_at succeeds even when it
    // runs past it.
    if (f->pos >= f->fail_at)
        return -1;
    // Example: 10 bytes, pos 8, length 4096, chunk 3 gives n = min(4096, 3, 2) = 2. At the end n
    // is 0 and the read still succeeds.
    size_t n = std::min({static_cast<size_t>(length), f->chunk, f->data.size() - f->pos});
    memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    f->bytes_read += n;
    *count = static_cast<uint32_t>(n) + f->overrun;
    return 0;
}

KXIOPlugIn MemFile::Plugin()
{
    KXIOPlugIn io;
    // Zeroing leaves every callback but seek and read null.
    memset(&io, 0, sizeof(io));
    io.size = KX_IOPLUGIN_ENGINE_SIZE;
    // priv points at this MemFile, so it must stay alive and unmoved while the plugin is used.
    io.priv = this;
    io.cf_Seek = MemSeek;
    io.cf_Read = MemRead;
    return io;
}
