/* The committed fuzz corpora, replayed through the fuzz entry points (compiled into
 * this program under other names). */
#include <stdint.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "zv_test_support.h"

extern "C" int ZvaUnzipFuzzOne(const uint8_t *data, size_t size);
extern "C" int ZvaTextFuzzOne(const uint8_t *data, size_t size);

namespace {

int Replay(const char *dir, int (*entry)(const uint8_t *, size_t))
{
    int count = 0;
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        std::string data = ReadFile(file.path().string());
        entry(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    return count;
}

} // namespace

TEST(FuzzCorpus, UnzipReplaysEveryCommittedInput)
{
    EXPECT_GE(Replay(ZVA_UNZIP_CORPUS_DIR, ZvaUnzipFuzzOne), 8);
}

TEST(FuzzCorpus, TextReplaysEveryCommittedInput)
{
    EXPECT_GE(Replay(ZVA_TEXT_CORPUS_DIR, ZvaTextFuzzOne), 5);
}
