/* The LRU cache template and the top-N scanned-files cache: eviction between the two
 * oldest entries by cache type, recency, flush with free callbacks, listings and the
 * file dump. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kesp_lrucache.h"
#include "zv_test_support.h"

namespace {

typedef KESPTopNCache<std::string, int> IntCache;
typedef KESPTopNScannedFilesCache<std::string, KESPTopNScannedFilesValue> FilesCache;

/* A cache of the given type and capacity. */
class SmallCache : public IntCache {
public:
    SmallCache(int type, uint32_t capacity)
    {
        m_type = type;
        m_capacity = capacity;
    }
};

/* The folder's path with no link in it: a listing is written only along such a path. */
std::string RealPath(const ScratchDir &dir)
{
    char *real = realpath(dir.Path().c_str(), nullptr);
    std::string path = real != nullptr ? real : dir.Path();
    free(real);
    return path;
}

int g_freed = 0;
void CountFree(std::string &, int &) { g_freed++; }

KESPTopNScannedFilesValue File(const std::string &name, uint64_t size, int open_event)
{
    KESPTopNScannedFilesValue v;
    v.file_name = name;
    v.size = size;
    v.open_count = open_event ? 1 : 0;
    v.close_count = open_event ? 0 : 1;
    return v;
}

TEST(LruCache, EvictionBetweenTheTwoOldest)
{
    struct Case {
        int type;
        const char *adds; /* keys added in order; processed time = position */
        const char *touch; /* a key tested for existence before the last add, or "" */
        const char *evicted;
    } cases[] = {
        /* A twice (count 2), B, C: B has the smaller count. */
        {KESP_LRUCACHE_TYPE_COUNT, "AABC", "", "B"},
        /* Equal counts: the oldest goes. */
        {KESP_LRUCACHE_TYPE_COUNT, "ABC", "", "A"},
        /* Plain LRU ignores the count. */
        {KESP_LRUCACHE_TYPE_LRU, "AABC", "", "A"},
        /* Existence test protects A. */
        {KESP_LRUCACHE_TYPE_LRU, "ABC", "A", "B"},
        /* By processed time: A's time 0 is the smaller one of A and B... */
        {KESP_LRUCACHE_TYPE_TIME, "ABC", "", "A"},
        /* ...and after re-adding A (time 3) B (time 1) is smaller. */
        {KESP_LRUCACHE_TYPE_TIME, "ABAC", "", "B"},
    };
    for (const Case &c : cases) {
        SmallCache cache(c.type, 2);
        std::string adds = c.adds;
        for (size_t i = 0; i < adds.size(); i++) {
            if (i + 1 == adds.size() && c.touch[0] != '\0') {
                EXPECT_TRUE(cache.IsCacheExist(c.touch));
            }
            EXPECT_EQ(cache.AddCacheNode(std::string(1, adds[i]), (int)i, nullptr, nullptr, i), 1);
        }
        EXPECT_EQ(cache.Size(), 2u) << c.adds;
        EXPECT_FALSE(cache.IsCacheExist(c.evicted)) << c.adds;
    }
}

TEST(LruCache, ValuesFlushResize)
{
    SmallCache cache(KESP_LRUCACHE_TYPE_COUNT, 10);
    g_freed = 0;
    for (int i = 0; i < 5; i++)
        cache.AddCacheNode("k" + std::to_string(i), i, nullptr, CountFree, 0);
    int value = -1;
    EXPECT_TRUE(cache.GetCacheValue("k3", value));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(cache.GetCacheValue("none", value));
    cache.AddCacheNode("k3", 33, nullptr, CountFree, 0);
    EXPECT_TRUE(cache.GetCacheValue("k3", value));
    EXPECT_EQ(value, 33);

    cache.Resize(3); /* evicts at once */
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(g_freed, 2);
    EXPECT_TRUE(cache.IsCacheExist("k3"));

    cache.FlushCache();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(g_freed, 5);
    EXPECT_FALSE(cache.IsCacheExist("k3"));
    cache.AddCacheNode("again", 1, nullptr, nullptr, 0);
    EXPECT_EQ(cache.Size(), 1u);
}

TEST(LruCache, TopNSorted)
{
    SmallCache plain(KESP_LRUCACHE_TYPE_LRU, 10);
    plain.AddCacheNode("a", 1, nullptr, nullptr, 0);
    uint32_t count = 7;
    TopNResult<int> *array = nullptr;
    EXPECT_FALSE(plain.GetTopN(&count, &array));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(array, nullptr);

    SmallCache empty(KESP_LRUCACHE_TYPE_COUNT, 10);
    count = 7;
    EXPECT_FALSE(empty.GetTopN(&count, &array));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(empty.GetTopN(nullptr, &array));

    SmallCache by_time(KESP_LRUCACHE_TYPE_TIME, 10);
    const uint64_t times[] = {5, 50, 1, 20};
    for (int i = 0; i < 4; i++)
        by_time.AddCacheNode("t" + std::to_string(i), i, nullptr, nullptr, times[i]);
    ASSERT_TRUE(by_time.GetTopN(&count, &array));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(array[0].value, 1);
    EXPECT_EQ(array[1].value, 3);
    EXPECT_EQ(array[3].processed_time, 1u);
    delete[] array;
}

TEST(TopNScannedFiles, MergingAddAndMetrics)
{
    FilesCache cache;
    EXPECT_EQ(cache.GetCacheType(), KESP_LRUCACHE_TYPE_COUNT);
    cache.AddCacheNode("/a", File("/a", 10, 1), KESPTopNScannedFilesValue::Dump, nullptr, 100);
    cache.AddCacheNode("/a", File("/a", 12, 0), KESPTopNScannedFilesValue::Dump, nullptr, 7);
    KESPTopNScannedFilesValue v;
    ASSERT_TRUE(cache.GetCacheValue("/a", v));
    EXPECT_EQ(v.open_count, 1u);
    EXPECT_EQ(v.close_count, 1u);
    EXPECT_EQ(v.size, 12u);
    uint32_t count = 0;
    TopNResult<KESPTopNScannedFilesValue> *array = nullptr;
    ASSERT_TRUE(cache.GetTopN(&count, &array));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(array[0].use_count, 2u);
    EXPECT_EQ(array[0].processed_time, 7u);
    delete[] array;

    std::string text;
    v.size = 5000000000ull; /* above 32 bits: printed whole */
    KESPTopNScannedFilesValue::Dump("/a", v, text);
    EXPECT_EQ(text, "file[/a] size[5000000000] openCount[1] closeCount[1]");

    cJSON *object = cJSON_CreateObject();
    cache.GetTopNMetadataMetrics(object, v);
    char *json = cJSON_PrintUnformatted(object);
    EXPECT_STREQ(json, "{\"size\":5000000000,\"openCount\":1,\"closeCount\":1}");
    free(json);
    cJSON_Delete(object);
}

TEST(TopNScannedFiles, CapacityThousand)
{
    FilesCache cache;
    for (int i = 0; i < 1005; i++)
        cache.AddCacheNode(std::to_string(i), File(std::to_string(i), 1, 1), nullptr, nullptr, 1);
    EXPECT_EQ(cache.Size(), 1000u);
}

TEST(TopNScannedFiles, DumpToFile)
{
    ScratchDir scratch;
    const std::string dir = RealPath(scratch);
    FilesCache cache;
    const std::string empty_path = dir + "/empty.txt";
    DumpTopNToFile(cache, "Scanned File", empty_path.c_str());
    EXPECT_TRUE(FileExists(empty_path));
    EXPECT_EQ(ReadFile(empty_path), "");

    for (int i = 0; i < 15; i++)
        for (int n = 0; n <= i; n++)
            cache.AddCacheNode("/f" + std::to_string(i), File("/f" + std::to_string(i), 3, 1),
                               nullptr, nullptr, 9);
    const std::string path = dir + "/top.txt";
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", path.c_str()), 0);
    std::string text = ReadFile(path);
    EXPECT_EQ(text.find("Top 10 Scanned File [1]:\n Name                 = /f14\n"
                        " Count                = 15\n LastScanDuration(us) = 9\n"
                        " Size                 = 3\n OpenCount            = 15\n"
                        " CloseCount           = 0\n"),
              0u);
    EXPECT_NE(text.find("Top 10 Scanned File [10]:\n Name                 = /f5\n"),
              std::string::npos);
    EXPECT_EQ(text.find("[11]"), std::string::npos);
    size_t blocks = 0;
    for (size_t at = text.find("Top 10 "); at != std::string::npos; at = text.find("Top 10 ", at + 1))
        blocks++;
    EXPECT_EQ(blocks, 10u);

    /* A planted link is not followed; an unopenable path writes nothing. */
    const std::string target = dir + "/target.txt";
    ASSERT_TRUE(WriteFile(target, "keep"));
    const std::string link = dir + "/link.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", link.c_str()), ELOOP);
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", (dir + "/no/such/dir/x").c_str()), ENOENT);
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", nullptr), EINVAL);
}

/* Sets or clears the immutable flag of path; false with errno where the file system or
 * the process cannot. */
bool SetImmutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int err = errno;
    close(fd);
    errno = err;
    return done;
}

/* A path named by a caller is written only where it says from "/": a folder on the way
 * that a user made a link (to a folder of root's), a relative path (the daemon's working
 * folder holds the quarantine's key), a link, a FIFO or a second hard link at its end,
 * and an immutable file are refused with why, and nothing there is opened or changed. */
TEST(TopNScannedFiles, DumpRefusesWhatThePathDoesNotSay)
{
    ScratchDir scratch;
    const std::string dir = RealPath(scratch);
    FilesCache cache;
    cache.AddCacheNode("/f", File("/f", 3, 1), nullptr, nullptr, 9);
    const std::string root_dir = dir + "/root";
    ASSERT_EQ(mkdir(root_dir.c_str(), 0700), 0);
    const std::string victim = root_dir + "/victim.conf";
    ASSERT_TRUE(WriteFile(victim, "keep", 0600));
    ASSERT_EQ(symlink(root_dir.c_str(), (dir + "/out").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(victim.c_str(), (dir + "/second").c_str()), 0);
    const std::string work = dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(work + "/qtn.key", "keep", 0600));
    const std::string frozen = dir + "/frozen";
    ASSERT_TRUE(WriteFile(frozen, "keep", 0644));
    std::string immutable_skipped;
    if (!SetImmutable(frozen, true))
        immutable_skipped = std::string("the file system of ") + dir +
                            " cannot make a file immutable: " + strerror(errno);

    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0) << "the daemon's working folder";
    const struct {
        const char *name;
        std::string path;
        int err;
        std::string kept; /* a file that must still say "keep" */
        std::string absent; /* a name that must not appear */
    } cases[] = {
        {"link at a folder on the way", dir + "/out/victim.conf", KESP_FILE_LINK_ON_WAY, victim, ""},
        {"link at a folder on the way, new name", dir + "/out/planted.txt", KESP_FILE_LINK_ON_WAY,
         victim, root_dir + "/planted.txt"},
        {"relative path", "qtn.key", KESP_FILE_NOT_FULL_PATH, work + "/qtn.key", ""},
        {"relative path upwards", "../work/qtn.key", KESP_FILE_NOT_FULL_PATH, work + "/qtn.key", ""},
        {"dot-dot inside a full path", dir + "/root/../work/qtn.key", KESP_FILE_NOT_FULL_PATH,
         work + "/qtn.key", ""},
        {"a file on the way", dir + "/fifo/x", KESP_FILE_NOT_FOLDER_ON_WAY, "", ""},
        {"link at the end", dir + "/link", ELOOP, victim, ""},
        {"FIFO", dir + "/fifo", EINVAL, "", ""},
        {"second hard link", dir + "/second", EMLINK, victim, ""},
        {"immutable file", frozen, EPERM, frozen, ""},
    };
    alarm(10); /* an open that waits for the FIFO's reader ends the program */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.err == EPERM && !immutable_skipped.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << immutable_skipped << std::endl;
            continue;
        }
        bool opened = true;
        int err = DumpTopNToFile(cache, "Scanned File", c.path.c_str(), &opened);
        EXPECT_EQ(err, c.err) << kesp_file_strerror(err);
        EXPECT_TRUE(kesp_file_refused(err) || err == EPERM) << kesp_file_strerror(err);
        EXPECT_FALSE(opened) << "nothing there is opened";
        if (!c.kept.empty()) {
            EXPECT_EQ(ReadFile(c.kept), "keep");
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(FileExists(c.absent));
        }
    }
    alarm(0);
    EXPECT_EQ(chdir(here), 0);
    if (immutable_skipped.empty()) {
        EXPECT_TRUE(SetImmutable(frozen, false)) << strerror(errno);
    }
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    /* The same names without the link on the way are written. */
    bool opened = false;
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", (root_dir + "/planted.txt").c_str(), &opened), 0);
    EXPECT_TRUE(opened);
    EXPECT_NE(ReadFile(root_dir + "/planted.txt").find(" Name                 = /f\n"),
              std::string::npos);
}

TEST(TopNScannedFiles, ManyWritersWhileListing)
{
    FilesCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; i++) {
                std::string key = std::to_string((t * 7 + i) % 1500);
                cache.AddCacheNode(key, File(key, 1, i & 1), nullptr, nullptr, i);
            }
        });
    for (int i = 0; i < 50; i++) {
        uint32_t count = 0;
        TopNResult<KESPTopNScannedFilesValue> *array = nullptr;
        if (cache.GetTopN(&count, &array))
            delete[] array;
        if (i % 10 == 0)
            cache.FlushCache();
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_LE(cache.Size(), 1000u);
}

}  // namespace
