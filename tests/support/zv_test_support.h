/* Test helpers that need nothing of the framework: scratch folders, whole files
 * written and read, waiting for a condition, and values set for a scope. Every test
 * program may link them (library zv_test_support); the helpers that need
 * libkespcommon are in kesp_test_support.h. */
#ifndef ZV_TEST_SUPPORT_H
#define ZV_TEST_SUPPORT_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

/* A new folder under TMPDIR (or /tmp); throws when it cannot be made. */
std::string MakeTempDir();

/* Removes path and everything below it, following no links. Folders the owner
 * cannot write or search are opened up first, so read-only test trees go too. */
void RemoveTree(const std::string &path);

/* A folder under TMPDIR (or /tmp) that removes itself with its content. */
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }
    /* Writes content into the file name in this folder (see WriteFile) and returns
     * its path; throws when the file cannot be written. */
    std::string Write(const std::string &name, const std::string &content, int mode = -1) const;

private:
    std::string m_path;
};

/* Writes content as the whole file (created or truncated). With mode >= 0 the file
 * gets that mode; otherwise a new file gets the umask's default and an old one keeps
 * its mode. A failure is reported to GoogleTest and returns false. */
bool WriteFile(const std::string &path, const std::string &content, int mode = -1);

/* The whole content of a file; empty when it cannot be read. */
std::string ReadFile(const std::string &path);

/* True when an entry of that name exists (a dangling link counts). */
bool FileExists(const std::string &path);

/* Size of the file; throws when it cannot be read. */
uint64_t FileSize(const std::string &path);

/* Sets the file's modification and access time to seconds (and nanoseconds) since
 * the epoch; throws when it cannot. */
void SetMtime(const std::string &path, int64_t seconds, long nanoseconds = 0);

/* The process's umask, left unchanged. */
mode_t CurrentUmask();

/* Polls cond every millisecond for up to timeout_ms grown with the machine's load
 * (LoadScaledMs): a bound for a quiet machine. */
bool WaitFor(const std::function<bool()> &cond, int timeout_ms = 5000);

/* A wait's bound of ms on a quiet machine, grown with the machine's load: ms times
 * (1 + the load per processor, at most 10), the load being the larger of the
 * one-minute load average and the threads runnable now. Every wait of a test is bounded
 * by it (WaitFor, RunCommand and the stop-gate hold take their bounds through it). */
int LoadScaledMs(int ms);

/* Changes the working folder for its lifetime; throws when it cannot. */
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string &dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir &) = delete;
    ScopedChdir &operator=(const ScopedChdir &) = delete;

private:
    std::string m_previous;
};

/* Sets an int for its lifetime (a flag or limit of the code under test). */
struct ScopedInt {
    ScopedInt(int &target, int value) : m_target(target), m_saved(target) { target = value; }
    ~ScopedInt() { m_target = m_saved; }
    ScopedInt(const ScopedInt &) = delete;
    ScopedInt &operator=(const ScopedInt &) = delete;
    int &m_target;
    int m_saved;
};

/* Runs body as an ordinary user, so that checks which root passes by its privileges
 * (permission bits of files and folders) are really made. When the tests run as root,
 * the paths in give_away (files and folders, whole trees) are handed to the user
 * 65534 and body runs in a child process that has dropped to that user's uid and gid
 * with no supplementary groups; its GoogleTest failures are printed by the child, and
 * the test fails when the child had any. A child that cannot reach the first path
 * (a folder on the way is closed to others) skips the test, naming the path. Run by
 * an ordinary user, body simply runs. */
extern const uid_t kZvUnprivilegedUid;
void RunUnprivileged(const std::vector<std::string> &give_away, const std::function<void()> &body);

#endif
