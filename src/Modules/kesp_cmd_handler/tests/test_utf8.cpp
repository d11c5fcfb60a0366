/* The lossy UTF-8 decoder of file names: a few fixed cases, then the fuzz corpus, each
 * compared with the C library's C.UTF-8 converter. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmdh_utf8.h"
#include "fuzz_utf8.h"
#include "zv_test_support.h"

namespace {

TEST(CmdhUtf8, InvalidBytesBecomeQuestionMarksOneByOne)
{
    EXPECT_EQ(cmdh_utf8_to_wide("a\xc3\xa9z", 4), L"a\u00e9z");
    EXPECT_EQ(cmdh_utf8_to_wide("\xe2\x82", 2), L"??");
    EXPECT_EQ(cmdh_utf8_to_wide("\xe2\x82\xac", 3), L"\u20ac");
    EXPECT_EQ(cmdh_utf8_to_wide("\xf0\x9f\x98\x80", 4), std::wstring(1, static_cast<wchar_t>(0x1F600)));
    EXPECT_EQ(cmdh_utf8_to_wide("\xf4\x90\x80\x80", 4), L"????");
    EXPECT_EQ(cmdh_utf8_to_wide("", 0), L"");
}

TEST(CmdhUtf8, CorpusMatchesTheCLibraryConverter)
{
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(CMDH_UTF8_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        EXPECT_EQ(FuzzUtf8(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0);
}

} // namespace
