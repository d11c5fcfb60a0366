/* The LRU cache template and the top-N scanned-files cache: eviction between the two
 * oldest entries by cache type, recency, flush with free callbacks, listings and the
 * file dump. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ScratchDir dir;
    FilesCache cache;
    const std::string empty_path = dir / "empty.txt";
    DumpTopNToFile(cache, "Scanned File", empty_path.c_str());
    EXPECT_TRUE(FileExists(empty_path));
    EXPECT_EQ(ReadFile(empty_path), "");

    for (int i = 0; i < 15; i++)
        for (int n = 0; n <= i; n++)
            cache.AddCacheNode("/f" + std::to_string(i), File("/f" + std::to_string(i), 3, 1),
                               nullptr, nullptr, 9);
    const std::string path = dir / "top.txt";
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
    const std::string target = dir / "target.txt";
    ASSERT_TRUE(WriteFile(target, "keep"));
    const std::string link = dir / "link.txt";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", link.c_str()), ELOOP);
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", (dir / "no/such/dir/x").c_str()), ENOENT);
    EXPECT_EQ(DumpTopNToFile(cache, "Scanned File", nullptr), EINVAL);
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
