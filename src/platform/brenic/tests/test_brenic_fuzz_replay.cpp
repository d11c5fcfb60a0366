/* Replays the fuzz corpora through the fuzz entries (which abort on a broken rule). */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz/brenic_fuzz.h"
#include "zv_test_support.h"

namespace {

// Lists the entries of one corpus directory as full paths. Any name starting with a dot is
// skipped, which drops "." and "..". readdir gives no fixed order, so the inputs replay in
// whatever order the directory returns. A missing directory yields an empty list, which the count
// check in the test then reports.
std::vector<std::string> CorpusFiles(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            files.push_back(dir + "/" + e->d_name);
    closedir(d);
    return files;
}

} // namespace

TEST(BrenicFuzzReplay, EveryCorpusInputPasses)
{
    struct {
        const char *corpus;
        int (*entry)(const uint8_t *, size_t);
    } targets[] = {
        {"pattern_corpus", BrenicFuzzPattern},
        {"container_corpus", BrenicFuzzContainer},
        {"backup_corpus", BrenicFuzzBackup},
    };
    ScratchDir tmp; /* the entries' scratch files go here */
    const char *old = getenv("TMPDIR");
    // Whether TMPDIR was set is kept in old, apart from its text in saved, so an unset variable is
    // unset again at the end rather than left set to an empty string.
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", tmp.Path().c_str(), 1);
    for (const auto &t : targets) {
        std::vector<std::string> files = CorpusFiles(std::string(BRENIC_FUZZ_DIR) + "/" + t.corpus);
        // At least four inputs per corpus, so a wrong or empty corpus path fails instead of
        // passing with nothing replayed.
        EXPECT_GE(files.size(), 4u) << t.corpus;
        for (const std::string &file : files) {
            std::string bytes = ReadFile(file);
            SCOPED_TRACE(file);
            EXPECT_EQ(t.entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
        }
    }
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
