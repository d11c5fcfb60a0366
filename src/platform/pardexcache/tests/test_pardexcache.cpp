/*
 * Drives query_copy_file through a fixture with a fixed clock of 1000000, one scratch folder and
 * fixed digests. Ask pre-fills the name with "untouched" to show when the library writes it. The
 * tests cover miss, hit and expiry, an entry without its copy, damaged index lines, argument
 * checks and injected failures. A last test replays the fuzz corpus through PardexFuzzIndex.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "pardexcache/pardexcache.h"
#include "zv_test_support.h"

namespace {

struct Query {
    uint32_t status;
    std::string name;
};

class PardexCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first also keeps the environment variable from applying later in the process.
        pardexcache_standin_clear_failures();
        pardexcache_standin_set_time(1000000);
        folder_ = dir_.Path() + "/";
        memset(file_, 0x11, sizeof(file_));
        memset(path_, 0x22, sizeof(path_));
    }
    void TearDown() override
    {
        // Puts the real clock back so later code is not left at 1000000.
        pardexcache_standin_set_time(0);
        pardexcache_standin_clear_failures();
    }
    Query Ask(uint64_t ttl = 100)
    {
        char name[64] = "untouched";
        uint32_t size = sizeof(name);
        uint32_t status =
            query_copy_file(folder_.c_str(), file_, path_, 2, "Virus_One", ttl, &size, name);
        return {status, name};
    }
    // Creates the .qtn file that the library checks for, turning the next query on that name into
    // a hit.
    void Store(const std::string &name) { ASSERT_TRUE(WriteFile(folder_ + name + ".qtn", "q")); }

    ScratchDir dir_;
    std::string folder_;
    unsigned char file_[20];
    unsigned char path_[20];
};

TEST_F(PardexCache, MissThenHitThenExpired)
{
    Query miss = Ask();
    ASSERT_EQ(miss.status, PARDEX_STATUS_MISS);
    ASSERT_EQ(miss.name.size(), 40u);
    EXPECT_EQ(miss.name.find_first_not_of("0123456789abcdef"), std::string::npos);
    Store(miss.name);

    Query hit = Ask();
    EXPECT_EQ(hit.status, PARDEX_STATUS_HIT);
    EXPECT_EQ(hit.name, "untouched");

    // Age 100 is not below the ttl of 100, so the entry is expired.
    pardexcache_standin_set_time(1000000 + 100);
    Query expired = Ask();
    EXPECT_EQ(expired.status, PARDEX_STATUS_EXPIRED);
    EXPECT_EQ(expired.name, miss.name);
    /* The expired entry was renewed: fresh again. */
    EXPECT_EQ(Ask().status, PARDEX_STATUS_HIT);

    /* Another path of the same content is another object. */
    path_[0] ^= 1;
    // The path digest changed by one bit, so the key is new.
    Query other = Ask();
    EXPECT_EQ(other.status, PARDEX_STATUS_MISS);
    EXPECT_NE(other.name, miss.name);
}

TEST_F(PardexCache, AnEntryWithoutItsCopyIsAMissUnderTheSameName)
{
    Query first = Ask();
    ASSERT_EQ(first.status, PARDEX_STATUS_MISS);
    /* The caller failed to store it: asking again must not answer a hit. */
    Query again = Ask();
    EXPECT_EQ(again.status, PARDEX_STATUS_MISS);
    EXPECT_EQ(again.name, first.name);
}

TEST_F(PardexCache, DamagedIndexLinesAreDropped)
{
    ASSERT_TRUE(WriteFile(folder_ + PARDEX_INDEX_NAME,
                                   "garbage\n../../etc x 1 y 2\n" + std::string(300, 'a') +
                                       "\nunfinished"));
    // None of the written lines parses: "../../etc x 1 y 2" has fields that are not 40 hex digits,
    // the 300-character line exceeds the length limit, and the last line has no newline.
    Query q = Ask();
    EXPECT_EQ(q.status, PARDEX_STATUS_MISS);
    Store(q.name);
    EXPECT_EQ(Ask().status, PARDEX_STATUS_HIT);
    // The rewrite at the miss dropped every unparsed line.
    std::string index = ReadFile(folder_ + PARDEX_INDEX_NAME);
    EXPECT_EQ(index.find("garbage"), std::string::npos);
}

TEST_F(PardexCache, BadArgumentsAndInjectedFailures)
{
    char name[64];
    uint32_t size = 40; /* no room for the NUL */
    EXPECT_EQ(query_copy_file(folder_.c_str(), file_, path_, 2, "v", 100, &size, name),
              PARDEX_STATUS_BAD_PARAMETER);
    size = sizeof(name);
    std::string no_slash = dir_.Path();
    EXPECT_EQ(query_copy_file(no_slash.c_str(), file_, path_, 2, "v", 100, &size, name),
              PARDEX_STATUS_BAD_PARAMETER);
    EXPECT_EQ(query_copy_file(folder_.c_str(), nullptr, path_, 2, "v", 100, &size, name),
              PARDEX_STATUS_BAD_PARAMETER);
    std::string missing = dir_.Path() + "/none/";
    EXPECT_EQ(query_copy_file(missing.c_str(), file_, path_, 2, "v", 100, &size, name),
              PARDEX_STATUS_IO);

    // The counter already includes the calls above, so n = 2 lets the next Ask through and fails
    // every one after it.
    pardexcache_standin_set_failure(0xE0000042u, 2);
    EXPECT_EQ(Ask().status, PARDEX_STATUS_MISS);
    EXPECT_EQ(Ask().status, 0xE0000042u);
    EXPECT_EQ(Ask().status, 0xE0000042u);
    pardexcache_standin_clear_failures();
    // The entry from the first Ask still has no copy, so this is a miss again.
    EXPECT_EQ(Ask().status, PARDEX_STATUS_MISS);
}

}  // namespace

#include <dirent.h>

#include "fuzz_index.h"

// Replays every file in PARDEX_INDEX_CORPUS_DIR except dot entries, and expects at least 8 of
// them.
TEST(PardexFuzzReplay, EveryCorpusInputPasses)
{
    DIR *dir = opendir(PARDEX_INDEX_CORPUS_DIR);
    ASSERT_NE(dir, nullptr);
    int replayed = 0;
    while (struct dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        std::string data = ReadFile(std::string(PARDEX_INDEX_CORPUS_DIR) + "/" + de->d_name);
        EXPECT_EQ(PardexFuzzIndex(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0)
            << de->d_name;
        replayed++;
    }
    closedir(dir);
    EXPECT_GE(replayed, 8);
}
