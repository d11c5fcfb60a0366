/* Writers killed at random moments. A child process rewrites a configuration over and
 * over (open, change, flush, close, with and without backup) until it is killed with
 * SIGKILL; afterwards the file must give one whole document, the one before the
 * flush or the one being written, to every kind of open. The documents differ in
 * length, so a rewrite cut anywhere leaves a file that either does not load or mixes
 * two documents, and each document is made of one letter only, with that letter's
 * own length, so a mix is seen.
 *
 * The number of kills is KVCFG_CRASH_KILLS from the environment (default below). */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kvcfg_test_hooks.h"
#include "kvcfg_test_util.h"

namespace {

/* Kills of a normal test run; a longer run by hand sets KVCFG_CRASH_KILLS. */
constexpr int kDefaultKills = 50;
/* Letters used in turn; letter k's value is kValueLength[k] bytes long. */
constexpr int kLetters = 6;
constexpr size_t kValueLength[kLetters] = {300000, 20000, 180000, 60000, 500000, 3000};
/* Flushes through one handle before it is closed and opened again. */
constexpr int kFlushesPerOpen = 4;
/* Longest wait between the child's first flush and its kill. */
constexpr int kMaxDelayUs = 60000;

std::string document_of(int letter)
{
    char c = static_cast<char>('A' + letter);
    return "<cfg>\n\t<head>" + std::string(1, c) + "</head>\n\t<v>" +
           std::string(kValueLength[letter], c) + "</v>\n\t<tail n=\"" + std::string(1, c) +
           "\"/>\n</cfg>\n";
}

/* The rewriting child: never returns. Writes one byte to `ready` after its first
 * flush. */
[[noreturn]] void rewrite_forever(const std::string &conf, int type, int ready)
{
    for (int i = 0;; ) {
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
        if (cfg == nullptr)
            _exit(2);
        for (int n = 0; n < kFlushesPerOpen; n++, i++) {
            if (kvcfg_load(cfg, document_of(i % kLetters).c_str()) != 0 ||
                kvcfg_flush(cfg) != 0)
                _exit(3);
            if (i == 0) {
                char c = 'r';
                (void)!write(ready, &c, 1);
            }
        }
        kvcfg_close(cfg);
    }
}

/* What an open of type `type` sees: the letter of a whole document, or a fault. */
struct Seen {
    int letter = -1;
    std::string fault;
};

Seen check_open(const std::string &conf, int type)
{
    Seen seen;
    kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
    if (cfg == nullptr) {
        seen.fault = "does not load";
        return seen;
    }
    const char *head = nullptr, *v = nullptr, *tail = nullptr;
    if (kvcfg_get(cfg, &head, 0, "head") != 0 || kvcfg_get(cfg, &v, 0, "v") != 0 ||
        kvcfg_get(cfg, &tail, 0, "tail/@n") != 0 || strlen(head) != 1) {
        seen.fault = "a part is missing";
    } else {
        int letter = head[0] - 'A';
        std::string text = v;
        if (letter < 0 || letter >= kLetters)
            seen.fault = "unknown letter";
        else if (text.size() != kValueLength[letter] ||
                 text.find_first_not_of(head[0]) != std::string::npos || strcmp(tail, head) != 0)
            seen.fault = "mixed";
        else
            seen.letter = letter;
    }
    kvcfg_close(cfg);
    return seen;
}

/* Names in the folder, sorted. */
std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/* Runs fn in a child process armed to die at crash point `point`; true when the
 * child was killed there, false when it finished first. */
template <typename Fn>
bool killed_at(int point, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        ArmCrashPoint(point);
        _exit(fn());
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer ended with status " << status;
    return false;
}

int kills_wanted()
{
    const char *env = getenv("KVCFG_CRASH_KILLS");
    int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? n : kDefaultKills;
}

}  // namespace

TEST(KvcfgCrash, KilledFlushesLeaveAWholeDocument)
{
    ScratchDir dir;
    std::string conf = dir / "conf.xml";
    ASSERT_TRUE(WriteFile(conf, document_of(0)));
    std::mt19937 rng(18);
    std::uniform_int_distribution<int> delay(0, kMaxDelayUs);
    const int kills = kills_wanted();
    int torn = 0, mixed = 0, other = 0;
    for (int run = 0; run < kills; run++) {
        const int type = run % 2 == 0 ? KVCFG_OPEN_NOBACKUP : KVCFG_OPEN_BACKUP;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            rewrite_forever(conf, type, p[1]);
        }
        close(p[1]);
        struct pollfd pfd = {p[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "run " << run << ": the writer never flushed";
        close(p[0]);
        usleep(static_cast<useconds_t>(delay(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << ": writer ended with "
                                         << WEXITSTATUS(status);

        /* A reader first (it may not repair the file), then a writer, which does. */
        std::string first;
        for (int check_type : {KVCFG_OPEN_READONLY, KVCFG_OPEN_NOBACKUP, KVCFG_OPEN_READONLY}) {
            std::string what = check_open(conf, check_type).fault;
            if (what.empty() || !first.empty())
                continue;
            first = what;
            ADD_FAILURE() << "run " << run << ", open type " << check_type << ": " << what;
        }
        if (!first.empty()) {
            (first == "does not load" ? torn : first == "mixed" ? mixed : other)++;
            /* Start the next run from a whole document. */
            unlink((conf + ".bak").c_str());
            ASSERT_TRUE(WriteFile(conf, document_of(0)));
        }
    }
    std::cout << kills << " killed writers: " << torn << " torn, " << mixed << " mixed, "
              << other << " other\n";
    EXPECT_EQ(torn + mixed + other, 0);
}

/* Every crash point of a writer's life (open, change, flush, close), once from a
 * whole document each time and once from whatever the previous kill left, so that
 * interrupted repairs are killed too. After each kill a reader sees the document
 * before or the one being written, whole; a writer's open leaves the file itself
 * whole and nothing beside it but the backup. */
TEST(KvcfgCrash, EveryCrashPointLeavesTheOldOrTheNewDocument)
{
    for (int type : {KVCFG_OPEN_NOBACKUP, KVCFG_OPEN_BACKUP}) {
        for (bool carry_over : {false, true}) {
            SCOPED_TRACE(std::string("open type ") + std::to_string(type) +
                         (carry_over ? ", carried over" : ", from whole"));
            ScratchDir dir;
            std::string conf = dir / "conf.xml";
            ASSERT_TRUE(WriteFile(conf, document_of(0)));
            int last = 0;
            for (int point = 1;; point++) {
                if (!carry_over) {
                    for (const std::string &name : folder_names(dir.Path()))
                        ASSERT_EQ(::unlink((dir / name).c_str()), 0);
                    ASSERT_TRUE(WriteFile(conf, document_of(0)));
                    last = 0;
                }
                const int next = (last + 1) % kLetters;
                bool killed = killed_at(point, [&] {
                    kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
                    if (cfg == nullptr)
                        return 1;
                    int rc = kvcfg_load(cfg, document_of(next).c_str()) == 0 &&
                                     kvcfg_flush(cfg) == 0
                                 ? 0
                                 : 2;
                    kvcfg_close(cfg);
                    return rc;
                });
                Seen seen = check_open(conf, KVCFG_OPEN_READONLY);
                if (!seen.fault.empty() || (seen.letter != last && seen.letter != next)) {
                    ADD_FAILURE() << "killed at point " << point << ": " << seen.fault
                                  << " (letter " << seen.letter << " after " << last
                                  << ", writing " << next << ")";
                    break;
                }
                last = seen.letter;
                if (!killed) {
                    EXPECT_EQ(seen.letter, next);
                    EXPECT_GT(point, 6) << "fewer changing calls than a writer makes";
                    break;
                }
                ASSERT_LT(point, 1000) << "the writer never finishes";
            }
            /* A writer's open repairs the file itself. */
            EXPECT_TRUE(check_open(conf, KVCFG_OPEN_NOBACKUP).fault.empty());
            EXPECT_NE(reprint(ReadFile(conf)), "") << "the file itself does not load";
            std::vector<std::string> left = folder_names(dir.Path());
            left.erase(std::remove(left.begin(), left.end(), "conf.xml.bak"), left.end());
            EXPECT_EQ(left, std::vector<std::string>{"conf.xml"});
        }
    }
}

/* The journal a killed writer leaves beside a cut file: a reader takes its document
 * and changes nothing, a writer puts it into the file and removes it; both say so.
 * A journal that does not load, or is not a regular file, is left out. */
TEST(KvcfgCrash, JournalOfAnInterruptedWriteIsTakenAtOpen)
{
    const std::string whole = "<cfg>\n\t<b/>\n</cfg>\n";
    const std::string cut = "<cfg>\n\t<b/>\n</cfg>\n>\n</cfg>\n"; /* shorter text over longer */
    ScratchDir dir;
    std::string conf = dir / "conf.xml";
    std::string journal = dir / "conf.xml.journal";
    ASSERT_TRUE(WriteFile(conf, cut));
    ASSERT_TRUE(WriteFile(journal, whole));
    {
        SyslogCapture log;
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), KVCFG_OPEN_READONLY);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(printed(cfg), whole);
        kvcfg_close(cfg);
        EXPECT_EQ(ReadFile(conf), cut);
        EXPECT_TRUE(FileExists(journal));
        EXPECT_EQ(log.Count("was cut by an interrupted write: read from " + journal), 1)
            << log.All();
    }
    for (int type : {KVCFG_OPEN_NOBACKUP, KVCFG_OPEN_BACKUP}) {
        ASSERT_TRUE(WriteFile(conf, cut));
        ASSERT_TRUE(WriteFile(journal, whole));
        SyslogCapture log;
        kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
        ASSERT_NE(cfg, nullptr) << "type " << type;
        EXPECT_EQ(printed(cfg), whole);
        EXPECT_EQ(cfg->dirty, 0);
        kvcfg_close(cfg);
        EXPECT_EQ(ReadFile(conf), whole);
        EXPECT_FALSE(FileExists(journal));
        EXPECT_EQ(log.Count("was cut by an interrupted write: restored from " + journal), 1)
            << log.All();
    }

    /* Unusable journals: not loaded, not followed, removed by a writer only when
     * they are the library's own kind of file. */
    std::string foreign = dir / "foreign.xml";
    ASSERT_TRUE(WriteFile(foreign, "<cfg><foreign/></cfg>"));
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool writer_removes;
        const char *reason; /* the parser's log line on the journal, or NULL */
    } cases[] = {
        {"does not load", [&] { WriteFile(journal, "<cfg><b/"); }, true, "refused at line 1: a name expected"},
        {"empty", [&] { WriteFile(journal, ""); }, true, "refused at line 1: no root element"},
        {"a link", [&] { ASSERT_EQ(symlink(foreign.c_str(), journal.c_str()), 0); }, false, nullptr},
        {"a fifo", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int type : {KVCFG_OPEN_READONLY, KVCFG_OPEN_NOBACKUP}) {
            ASSERT_TRUE(WriteFile(conf, whole));
            ::unlink(journal.c_str());
            c.plant();
            SyslogCapture log;
            alarm(10); /* an open that blocks on the fifo ends the program */
            kvcfg_t *cfg = kvcfg_open(conf.c_str(), type);
            alarm(0);
            ASSERT_NE(cfg, nullptr);
            EXPECT_EQ(printed(cfg), whole);
            kvcfg_close(cfg);
            EXPECT_EQ(ReadFile(conf), whole);
            EXPECT_EQ(ReadFile(foreign), "<cfg><foreign/></cfg>");
            EXPECT_EQ(log.Count(journal), c.reason != nullptr ? 2 : 1) << log.All();
            if (c.reason != nullptr) {
                EXPECT_EQ(log.Count(journal + " " + c.reason), 1) << log.All();
            }
            EXPECT_EQ(FileExists(journal), type == KVCFG_OPEN_READONLY || !c.writer_removes);
        }
    }
    ::unlink(journal.c_str());
}
