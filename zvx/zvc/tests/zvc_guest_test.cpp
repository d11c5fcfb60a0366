// Guest mode: runs serialised on the lock file /tmp/zvc.lck. Every case runs under a
// private root with a fresh tmpfs on /tmp, so the machine's /tmp is never touched; the
// program and its input are in the scratch /opt/zv_agent, which stays visible there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zv_test_support.h"
#include "zvc_test_util.h"

using namespace zvctest;

namespace {

const char kDocument[] = "<fset>\n<InterfaceConfig interface=\"0\"/>\n</fset>\n";

class ZvcGuest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string opt = dir_.Path() + "/opt/zv_agent";
        ASSERT_EQ(system(("mkdir -p '" + opt + "/work' && cp '" + ZVC_BIN + "' '" + opt + "/zvc'").c_str()), 0);
        WriteFile(opt + "/work/a.xml", kDocument);
    }
    /* The script runs in /opt/zv_agent/work with a private /tmp; "$Z" is the program. */
    ProgramRun InRoot(const std::string &script)
    {
        return RunProgram({"/usr/bin/timeout", "120", "/bin/bash", ZV_PRIVATE_ROOT, dir_.Path(), "/bin/sh", "-c",
                           "mount -t tmpfs zvc-tmp /tmp && cd /opt/zv_agent/work && Z=/opt/zv_agent/zvc && " +
                               script});
    }
    ScratchDir dir_;
};

TEST_F(ZvcGuest, TheLockFileIsMadeAsARegularFile)
{
    const ProgramRun run = InRoot("$Z -g -r -c a.xml >/dev/null && stat -c '%F %h %s' /tmp/zvc.lck");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "regular empty file 1 0\n");
}

TEST_F(ZvcGuest, UnsafeLockFilesAreRefused)
{
    struct {
        const char *prepare;
        const char *err;
    } const cases[] = {
        {"ln -s /opt/zv_agent/work/target /tmp/zvc.lck",
         "/opt/zv_agent/zvc: can't open lock file /tmp/zvc.lck: Too many levels of symbolic links\n"},
        {"touch /tmp/other && ln /tmp/other /tmp/zvc.lck",
         "/opt/zv_agent/zvc: refusing lock file /tmp/zvc.lck: it has more than one link\n"},
        {"mkfifo /tmp/zvc.lck", "/opt/zv_agent/zvc: refusing lock file /tmp/zvc.lck: not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prepare);
        const ProgramRun run = InRoot(std::string(c.prepare) + " && $Z -g -r -c a.xml");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(FileExists(dir_.Path() + "/opt/zv_agent/work/target"));
        EXPECT_FALSE(FileExists(dir_.Path() + "/opt/zv_agent/work/a.qkf"));
    }
}

TEST_F(ZvcGuest, ALockFileOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file away needs root";
    const ProgramRun run = InRoot("touch /tmp/zvc.lck && chown 65534 /tmp/zvc.lck && $Z -g -r -c a.xml");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "/opt/zv_agent/zvc: refusing lock file /tmp/zvc.lck: owned by another user\n");
}

// The first run takes the lock and then opens its input, a FIFO: once the shell's
// open of the FIFO for writing returns, the first run holds the lock. The second run
// ("-g" before "-v" waits before it prints) must print nothing until the first ends.
TEST_F(ZvcGuest, ASecondGuestRunWaitsForTheFirst)
{
    const ProgramRun run = InRoot("mkfifo in.fifo && { $Z -g -r -c in.fifo -o first.qkf >first.out 2>&1 & }"
                                  " && exec 3>in.fifo"
                                  " && { $Z -g -v >second.out 3>&- & }"
                                  " && sleep 0.3 && ! [ -s second.out ]"
                                  " && cat a.xml >&3 && exec 3>&- && wait && cat second.out");
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(run.out, "12.6.0.4123\n");
    EXPECT_GT(FileSize(dir_.Path() + "/opt/zv_agent/work/first.qkf"), 4352u);
}

} // namespace
