/* The process-exclusion wildcard file, read from its fixed place in the daemon's working
 * folder (/var/opt/zv_agent/am/proc_exception_wildcard.ini). These cases run only inside
 * the private root of tests/helpers/zv_private_root.sh (ctest: kesp_scanctrl_private_root),
 * where that folder is a scratch folder; anywhere else they skip. */
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_prefix.h"
#include "scanctrl_test_util.h"

namespace {

using Strings = std::vector<std::string>;

const char kPrivateEnv[] = "SCANCTRL_PRIVATE_ROOT";

class WildcardPrivate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv(kPrivateEnv) == nullptr)
            GTEST_SKIP() << "runs inside the private root (kesp_scanctrl_private_root)";
        struct statfs fs;
        ASSERT_EQ(statfs("/var/opt", &fs), 0);
        ASSERT_EQ(fs.f_type, (decltype(fs.f_type))TMPFS_MAGIC) << "not in the private root";
        path = KESPPrefix::GetInstance()->GetProcExceptWildcardIni();
        ASSERT_EQ(path, "/var/opt/zv_agent/am/proc_exception_wildcard.ini");
        Remove();
        sctrl_process_wildcard_exclusion_enable = 1;
        sctrl_sap_enable = 1; /* on: the SAP defaults must not appear */
    }
    void TearDown() override
    {
        if (!path.empty())
            Remove();
    }
    void Remove()
    {
        rmdir(path.c_str());
        unlink(path.c_str());
    }
    /* The wildcard vector of an info built with the file content (none: no file). */
    Strings Build(const std::string *content, const char *proc_list, int32_t *count = nullptr)
    {
        if (content != nullptr) {
            EXPECT_TRUE(WriteFile(path, *content));
        }
        Config cfg;
        cfg.Set(&kesp_am_config::exception_proc_list, proc_list);
        Info info(cfg.c);
        EXPECT_NE(info.i, nullptr);
        if (info.i == nullptr)
            return {};
        if (count != nullptr)
            *count = info->exception_proc_list_array_wildcard_count;
        return Items(info->exception_proc_list_array_wildcard);
    }
    Options options;
    std::string path;
};

TEST_F(WildcardPrivate, FileFirstThenTheConfigurationOnceEach)
{
    std::string file = "  /opt/*/x  \r\n" /* leading blanks stay, trailing blanks and CR go */
                       "/no/star\n"       /* no '*': not a wildcard */
                       "/usr/bin/*\n"
                       "/usr/bin/*\n" /* once */
                       "\n"
                       "*"; /* last line without a line feed */
    int32_t count = 0;
    Strings got = Build(&file, "/srv/*,/usr/bin/*,/opt/app,*", &count);
    EXPECT_EQ(got, (Strings{"  /opt/*/x", "/usr/bin/*", "*", "/srv/*"}));
    EXPECT_EQ(count, 5);
}

TEST_F(WildcardPrivate, MissingFileLeavesTheConfigurationEntries)
{
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(Build(nullptr, "/a/*,/b"), Strings{"/a/*"});
    EXPECT_TRUE(log.Contains("[zv_am/3] | path " + path +
                             " doesn't exist. No such file or directory(2) | scanctrl_am_config:"));
    EXPECT_EQ(Build(nullptr, "/b,/c"), Strings{}); /* nothing with '*': absent */
}

TEST_F(WildcardPrivate, OptionDefersToTheConfiguration)
{
    sctrl_process_wildcard_exclusion_enable = -1;
    std::string file = "/f/*\n";
    ASSERT_TRUE(WriteFile(path, file));
    Config on;
    on.Set(&kesp_am_config::exception_proc_list, "/c/*");
    on.c->exception_proc_wildcard_enabled = 1;
    Info info_on(on.c);
    EXPECT_EQ(Items(info_on->exception_proc_list_array_wildcard), (Strings{"/f/*", "/c/*"}));
    Config off;
    off.Set(&kesp_am_config::exception_proc_list, "/c/*");
    off.c->exception_proc_wildcard_enabled = 0;
    Info info_off(off.c);
    EXPECT_EQ(Items(info_off->exception_proc_list_array_wildcard).size(), 3u); /* SAP defaults */
}

TEST_F(WildcardPrivate, LongLinesAreReadInPieces)
{
    std::string head(4095, 'a');  /* the first piece: no '*' */
    std::string tail = "bbb*ccc"; /* the rest of the line: a piece of its own */
    std::string file = head + tail + "\n" + std::string(4094, 'd') + "*\n";
    Strings got = Build(&file, nullptr);
    EXPECT_EQ(got, (Strings{tail, std::string(4094, 'd') + "*"}));
}

TEST_F(WildcardPrivate, HostileFiles)
{
    /* Binary: the text of each line up to its first NUL byte counts. */
    static const char raw[] = "/x/*\0/hidden/*\n\xff\xfe*\n\0\0\0";
    std::string binary(raw, sizeof(raw) - 1);
    EXPECT_EQ(Build(&binary, nullptr), (Strings{"/x/*", "\xff\xfe*"}));
    /* CR-only line ends: one line; only its trailing CR goes. */
    std::string cr_only = "/a/*\r/b/*\r";
    EXPECT_EQ(Build(&cr_only, nullptr), Strings{"/a/*\r/b/*"});
    /* A folder in the file's place. */
    Remove();
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(Build(nullptr, "/c/*"), Strings{"/c/*"});
}

}  // namespace
