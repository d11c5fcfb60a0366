/* Replays the UTF-8 fuzz corpus through the fuzz entry (which aborts on a difference
 * from the reference decoder), then sweeps every short byte string. */
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/quilm_fuzz.h"
#include "zv_test_support.h"

namespace {

TEST(QuilmFuzzReplay, EveryCorpusInputPasses)
{
    std::string dir = std::string(QUILM_FUZZ_DIR) + "/utf8_corpus";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string data = ReadFile(dir + "/" + e->d_name);
        EXPECT_EQ(QuilmFuzzUtf8(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        ++files;
    }
    closedir(d);
    EXPECT_GE(files, 10);
}

/* Every one- and two-byte text, and three-byte texts over the lead bytes that matter. */
TEST(QuilmFuzzReplay, ShortTextSweep)
{
    uint8_t buf[4] = {4, 0, 0, 0};
    for (int a = 1; a < 256; ++a) {
        buf[1] = static_cast<uint8_t>(a);
        QuilmFuzzUtf8(buf, 2);
        for (int b = 1; b < 256; ++b) {
            buf[2] = static_cast<uint8_t>(b);
            QuilmFuzzUtf8(buf, 3);
        }
    }
    for (int a : {0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5})
        for (int b = 0x70; b < 0xD0; ++b)
            for (int c = 0x70; c < 0xD0; ++c) {
                uint8_t t[5] = {2, static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                static_cast<uint8_t>(c), 0x80};
                QuilmFuzzUtf8(t, 4);
                QuilmFuzzUtf8(t, 5);
            }
}

} // namespace
