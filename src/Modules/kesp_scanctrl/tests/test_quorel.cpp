/* Quorel list files: big-endian counts and entries read into the engine's record (seen in
 * the debug dump and the size the engine is given), the missing-file rule, empty and
 * short files, counts below 0 or beyond what the file holds, an entry cut by the end of
 * the file, a path that cannot be read, the engine's refusal, and the fuzz corpus. */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "fuzz_targets.h"

namespace {

std::string Be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff),
                       static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

/* One 64-byte file entry; the bytes that are never read are filled. */
std::string FileEntry(uint32_t crc, uint32_t action, unsigned char sha1_start, const std::string &name)
{
    std::string e(64, '\xee');
    e.replace(0, 4, Be32(crc));
    e.replace(8, 4, Be32(action));
    for (int i = 0; i < 20; i++)
        e[24 + i] = static_cast<char>(sha1_start + i);
    std::string n = name.substr(0, 20);
    n.resize(20, '\0');
    e.replace(44, 20, n);
    return e;
}

std::string Sha1Text(unsigned char start)
{
    std::string out;
    char hex[3];
    for (int i = 0; i < 20; i++) {
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(start + i));
        out += hex;
    }
    return out;
}

/* A bare engine of the stand-in, quit with the scope. */
struct Engine {
    Engine() { EXPECT_EQ(KXInit(0, "KES", nullptr, &h), 0); }
    ~Engine() { KXQuit(h); }
    KXHANDLE h = nullptr;
};

struct QuorelCase {
    const char *name;
    std::optional<std::string> content; /* none: no file */
    int source;
    int rc;
    long long loaded_size; /* -1: nothing handed to the engine */
    std::vector<std::string> lines;
};

TEST(Quorel, FileLayoutAndRules)
{
    const std::string one = FileEntry(0x12345678, 2, 0x00, "CDF_Sample_Name_Longer");
    const std::string second = FileEntry(0xA0B0C0D0, 7, 0x40, "UDF_x");
    const QuorelCase cases[] = {
        {"missing", std::nullopt, SCTRL_QUOREL_CDF, 0, -1,
         {"[load_quorel_list] No CDF rules configured."}},
        {"missing UDF", std::nullopt, SCTRL_QUOREL_UDF, 0, -1,
         {"[load_quorel_list] No UDF rules configured."}},
        {"empty", std::string(), SCTRL_QUOREL_CDF, 0, -1,
         {"[load_quorel_list] Read quorel list count failed: rc=0, Success(0)"}},
        {"short count", std::string("\0\1", 2), SCTRL_QUOREL_CDF, 0, -1,
         {"[load_quorel_list] Read quorel list count failed: rc=0"}},
        {"no entries", Be32(0), SCTRL_QUOREL_CDF, 0, 12,
         {"[load_quorel_list] Total CDF entries is 0",
          "[dump_quorel_list] QuorelList Header: sourceType=CDF_TYPE count: 0",
          "KXLoadQuorelList() succeeded, rc=0"}},
        {"one", Be32(1) + one, SCTRL_QUOREL_CDF, 0, 60,
         {"[dump_quorel_list][000000] VirusName=CDF_Sample_Name_L, FilterCRC=0x12345678, SHA1=" +
              Sha1Text(0x00) + ", DetectedAction=2"}},
        {"two UDF", Be32(2) + one + second, SCTRL_QUOREL_UDF, 0, 108,
         {"[load_quorel_list] Total UDF entries is 2",
          "[dump_quorel_list] QuorelList Header: sourceType=UDF_TYPE count: 2",
          "[dump_quorel_list][000001] VirusName=UDF_x, FilterCRC=0xA0B0C0D0, SHA1=" +
              Sha1Text(0x40) + ", DetectedAction=7"}},
        {"third cut", Be32(3) + one + second + std::string(30, '\x01'), SCTRL_QUOREL_CDF, 0, 156,
         {"[LOAD SOLIST] Read QuorelList entry failed: rc=0, Success(0)",
          "[dump_quorel_list][000002] VirusName=, FilterCRC=0x00000000, SHA1=" +
              std::string(40, '0') + ", DetectedAction=0"}},
        {"negative count", Be32(0xFFFFFFFFu) + one, SCTRL_QUOREL_CDF, -EINVAL, -1,
         {"[load_quorel_list] CDF entry count -1 refused"}},
        {"huge count", Be32(0x7FFFFFFF) + one, SCTRL_QUOREL_CDF, -EINVAL, -1,
         {"entry count 2147483647 refused: ./list.dat holds at most 1 entries"}},
        {"one too many", Be32(3) + one + second, SCTRL_QUOREL_CDF, -EINVAL, -1,
         {"entry count 3 refused: ./list.dat holds at most 2 entries"}},
    };
    for (const QuorelCase &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFolder f;
        Engine engine;
        if (c.content)
            f.dir.Write("list.dat", *c.content);
        f.ClearTrace();
        EXPECT_EQ(load_quorel_list(engine.h, "./list.dat", c.source), c.rc);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(f.log.Contains(line)) << line;
        std::vector<TraceCall> loads;
        for (const TraceCall &call : f.Trace())
            if (call.function == "KXLoadQuorelList")
                loads.push_back(call);
        if (c.loaded_size < 0) {
            EXPECT_TRUE(loads.empty());
        } else {
            ASSERT_EQ(loads.size(), 1u);
            EXPECT_EQ(loads[0].value, c.loaded_size);
            EXPECT_EQ(loads[0].result, 0);
        }
    }
}

TEST(Quorel, UnreadablePathAndRefusingEngine)
{
    EngineFolder f;
    Engine engine;
    /* Only a regular file is read: a folder or a FIFO at the name is refused at once. */
    ASSERT_EQ(mkdir((f.dir / "folder.dat").c_str(), 0755), 0);
    EXPECT_EQ(load_quorel_list(engine.h, "folder.dat", SCTRL_QUOREL_CDF), -EINVAL);
    EXPECT_TRUE(f.log.Contains("[load_quorel_list] Open folder.dat failed: rc=-22, not a regular file(22)"));
    ASSERT_EQ(mkfifo((f.dir / "fifo.dat").c_str(), 0600), 0);
    alarm(10); /* an open that waits for the FIFO's writer ends the program */
    EXPECT_EQ(load_quorel_list(engine.h, "fifo.dat", SCTRL_QUOREL_CDF), -EINVAL);
    alarm(0);

    f.dir.Write("list.dat", Be32(0));
    ASSERT_EQ(brenic_standin_set_failure("KXLoadQuorelList", -99, 1), 0);
    EXPECT_EQ(load_quorel_list(engine.h, "list.dat", SCTRL_QUOREL_CDF), -99);
    EXPECT_TRUE(f.log.Contains("KXLoadQuorelList() failed, rc=-99"));
    brenic_standin_clear_failures();

    if (geteuid() != 0) {
        f.dir.Write("closed.dat", Be32(0), 0);
        EXPECT_EQ(load_quorel_list(engine.h, "closed.dat", SCTRL_QUOREL_UDF), -EACCES);
        EXPECT_TRUE(f.log.Contains("[load_quorel_list] Open closed.dat failed: rc=-13"));
    }
}

TEST(Quorel, FuzzCorpusReplays)
{
    EngineFolder f;
    Engine engine;
    LogMask quiet(0);
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_QUOREL_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzQuorelList(reinterpret_cast<const uint8_t *>(data.data()), data.size(), engine.h);
        count++;
    }
    EXPECT_GE(count, 6);
    /* The stand-in refuses a record shorter than its count: no load was refused. */
    for (const TraceCall &call : f.Trace()) {
        if (call.function == "KXLoadQuorelList") {
            EXPECT_EQ(call.result, 0);
        }
    }
}

}  // namespace
