// zvc as a whole program: command line, output names and modes, failed outputs,
// statistics, encrypted input with the installed key file (under a private root, where
// /opt/zv_agent is a scratch folder), and the loader taking what it wrote.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_run_command.h"
#include "zv_test_support.h"
#include "zvc_test_util.h"

using namespace zvctest;

namespace {

const std::string kZvc = ZVC_BIN;
const char kUsageTail[] = ": [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";
const char kHelp[] = "\nOptions:\n"
                     "  -h               print this help\n"
                     "  -v               print version\n"
                     "  -r               raw mode, no BIO (compression or encryption)\n"
                     "  -s               dump statistics to zvc.stats\n"
                     "  -g               guest mode\n"
                     "  -o <outfile>     specify output file\n"
                     "  -c <infile>      specify input file\n"
                     "\nversion: 12.6.0.4123\n";
const char kDocument[] = "<fset>\n<InterfaceConfig interface=\"0\"/>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                         "<conType ctype=\"1000\" name=\"web\" tcp=\"1\" port=\"80\"/>\n"
                         "<conType ctype=\"1001\" name=\"www\" tcp=\"1\" port=\"80\"/>\n</fset>\n";

std::string Usage() { return kZvc + kUsageTail; }

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class ZvcProgram : public testing::Test {
protected:
    void SetUp() override { dir_.Write("a.xml", kDocument); }
    ProgramRun Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), kZvc);
        return RunProgram(args, dir_.Path());
    }
    ScratchDir dir_;
};

TEST_F(ZvcProgram, CommandLines)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        // help asked for: all of it on standard output
        {{"-h"}, 0, Usage() + kHelp, ""},
        {{"--help"}, 0, Usage() + kHelp, ""},
        {{"-r", "-h", "-c", "a.xml"}, 0, Usage() + kHelp, ""},
        {{"--nosuch"}, 1, "", kZvc + ": invalid option '--nosuch'\n\n" + Usage()},
        {{"-v"}, 0, "12.6.0.4123\n", ""},
        {{"-v", "-c", "/nonexistent/x.xml"}, 0, "12.6.0.4123\n", ""},
        {{"-x", "-c", "a.xml"}, 1, "", kZvc + ": invalid option '-x'\n\n" + Usage()},
        {{"-rc", "a.xml"}, 1, "", kZvc + ": invalid option '-rc'\n\n" + Usage()},
        {{}, 1, "", Usage()},
        {{"-r"}, 1, "", Usage()},
        {{"-r", "-c"}, 1, "", Usage()},
        {{"-r", "-c", "a.xml", "-o"}, 1, "", Usage()},
        {{"-r", "-c", "/nonexistent/x.xml"}, 1, "", "can't open /nonexistent/x.xml\n"},
        {{"-c", "a.xml"}, 1, "",
         "Error reading salt from encrypted input file - invalid magic number\n" + kZvc + ": error setting up bio\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(FileExists(dir_ / "a.qkf"));
    }
}

// Regression: the name was cut at the last dot of the whole path, so "./rules" wrote
// the hidden "./.qkf" and "dir.old/rules" wrote "dir.qkf".
TEST_F(ZvcProgram, OutputNamesComeFromTheLastDotOfTheFilesOwnName)
{
    ASSERT_EQ(mkdir((dir_ / "dir.old").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
    dir_.Write("dir.old/rules", kDocument);
    dir_.Write("rules", kDocument);
    dir_.Write("up", kDocument);
    struct {
        const char *input;
        const char *output;
    } const cases[] = {{"a.xml", "a.qkf"},
                       {"dir.old/rules", "dir.old/rules.qkf"},
                       {"rules", "rules.qkf"},
                       {"./rules", "rules.qkf"},
                       {"sub/../up", "up.qkf"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const ProgramRun run = Run({"-r", "-c", c.input});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("hash: ", 0), 0u) << run.out;
        EXPECT_EQ(ModeOf(dir_ / c.output), 0600u);
    }
    EXPECT_EQ(ReadFile(dir_ / "a.qkf"), ReadFile(dir_ / "rules.qkf")); // the same document, the same bytes
    EXPECT_FALSE(FileExists(dir_ / ".qkf"));
    EXPECT_FALSE(FileExists(dir_ / "dir.qkf"));
}

// Regression: paths were built in 1024 bytes, so a long one was cut into another name.
TEST_F(ZvcProgram, LongPathsAreNeverCut)
{
    std::string folder = dir_.Path();
    for (int i = 0; i < 6; i++) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }
    WriteFile(folder + "/rules.xml", kDocument);
    const ProgramRun run = Run({"-r", "-c", folder + "/rules.xml"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(FileSize(folder + "/rules.qkf"), 4352u);
}

TEST_F(ZvcProgram, TheLastOutputOptionCountsAndAnOldFileLosesItsLooseMode)
{
    dir_.Write("y.bin", "old", 0644);
    const ProgramRun run = Run({"-o", "x.bin", "-r", "-c", "a.xml", "-o", "y.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(FileExists(dir_ / "x.bin"));
    EXPECT_GT(FileSize(dir_ / "y.bin"), 4352u);
    EXPECT_EQ(ModeOf(dir_ / "y.bin"), 0600u);
}

TEST_F(ZvcProgram, AnOutputThatCannotBeMadeOrWrittenLeavesNoFile)
{
    const ProgramRun missing = Run({"-r", "-c", "a.xml", "-o", "nodir/out.qkf"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(WithoutPreloadLine(missing.err),
              "total subops 1\ncan't open nodir/out.qkf for writing: No such file or directory\n");

    // a file size limit makes the writer's output come short
    const ProgramRun cut = RunProgram({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" -r -c a.xml -o big.qkf",
                                       kZvc},
                                      dir_.Path());
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("zvx_write_filters failed, deleting big.qkf\n"), std::string::npos) << cut.err;
    EXPECT_FALSE(FileExists(dir_ / "big.qkf"));

    // an old output is written through a temporary file: a short write leaves it whole
    dir_.Write("big.qkf", "old");
    const ProgramRun again = RunProgram(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" -r -c a.xml -o big.qkf", kZvc}, dir_.Path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(ReadFile(dir_ / "big.qkf"), "old");
    EXPECT_EQ(RunProgram({"/bin/ls", "-A"}, dir_.Path()).out, "a.xml\nbig.qkf\n");
}

// Regression: "-o X -c X" replaced the rule document with the compiled file. An output
// that is the input, by any name, is refused before anything is read or written.
TEST_F(ZvcProgram, AnOutputThatIsTheInputIsRefused)
{
    dir_.Write("r.qkf", kDocument);
    ASSERT_EQ(symlink("a.xml", (dir_ / "soft").c_str()), 0);
    ASSERT_EQ(link((dir_ / "a.xml").c_str(), (dir_ / "hard").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::string input;
    } cases[] = {
        {{"-r", "-o", "a.xml", "-c", "a.xml"}, "a.xml", "a.xml"},
        {{"-r", "-c", "a.xml", "-o", "./a.xml"}, "./a.xml", "a.xml"},
        {{"-r", "-c", "a.xml", "-o", "soft"}, "soft", "a.xml"},
        {{"-r", "-c", "hard", "-o", "a.xml"}, "a.xml", "hard"},
        {{"-r", "-c", "r.qkf"}, "r.qkf", "r.qkf"}, // the default output name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        const ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, kZvc + ": refusing to write " + c.output + ": it is the input file " + c.input + "\n");
        EXPECT_EQ(ReadFile(dir_ / "a.xml"), kDocument);
        EXPECT_EQ(ReadFile(dir_ / "r.qkf"), kDocument);
    }
}

// Regression: "-o OUT" followed a symbolic link at OUT: root's compiled file went into
// whatever the link named (another user's file, which became root's with mode 0600;
// a file made where a dangling link pointed). A link at OUT is refused with why, and
// neither it nor what it points to changes; nothing else is left in the folder.
TEST_F(ZvcProgram, ASymbolicLinkAtTheOutputIsRefusedAndNotFollowed)
{
    const std::string users = dir_.Write("users.txt", "the user's own\n", 0644);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(users.c_str(), kZvUnprivilegedUid, kZvUnprivilegedUid), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(users.c_str(), &before), 0);
    ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0755), 0);
    const std::string out = dir_ / "out.qkf";
    const struct {
        const char *what;
        std::string target;
    } cases[] = {
        {"a link to another user's file", users},
        {"a dangling link", dir_ / "nowhere.qkf"},
        {"a link to a folder", dir_ / "folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(symlink(c.target.c_str(), out.c_str()), 0);
        const ProgramRun run = Run({"-r", "-c", "a.xml", "-o", "out.qkf"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(WithoutPreloadLine(run.err),
                  "total subops 1\n" + kZvc +
                      ": refusing to write out.qkf: it is a symbolic link, which is not followed\n");
        char link[4096];
        const ssize_t n = readlink(out.c_str(), link, sizeof link);
        EXPECT_EQ(std::string(link, n > 0 ? static_cast<size_t>(n) : 0), c.target);
        struct stat after;
        ASSERT_EQ(stat(users.c_str(), &after), 0);
        EXPECT_TRUE(ReadFile(users) == "the user's own\n") << "the compiled file went into the user's file";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(FileExists(dir_ / "nowhere.qkf"));
        EXPECT_EQ(RunProgram({"/bin/ls", "-A", "folder"}, dir_.Path()).out, "");
        EXPECT_EQ(RunProgram({"/bin/ls", "-A"}, dir_.Path()).out, "a.xml\nfolder\nout.qkf\nusers.txt\n");
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

// Regression: a failed write deleted whatever the output named, devices included.
TEST_F(ZvcProgram, AFailedWriteNeverRemovesADevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    const std::string full = dir_ / "full";
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0); // like /dev/full
    const ProgramRun run = Run({"-r", "-c", "a.xml", "-o", "full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("zvx_write_filters failed, deleting full\n"), std::string::npos) << run.err;
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(ZvcProgram, AReadErrorEndsTheRunWithTheCryptoLibrarysLines)
{
    ASSERT_EQ(mkdir((dir_ / "folder.xml").c_str(), 0700), 0); // opens, but cannot be read
    const ProgramRun run = Run({"-r", "-c", "folder.xml"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(WithoutPreloadLine(run.err).rfind("Error reading input data:\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Is a directory"), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(dir_ / "folder.qkf"));
}

TEST_F(ZvcProgram, ADocumentWithErrorsWritesNothing)
{
    dir_.Write("bad.xml", "<fset>\n<conType ctype=\"1\" tcp=\"1\"/>\n</fset>\n");
    const ProgramRun run = Run({"-r", "-c", "bad.xml"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(WithoutPreloadLine(run.err), "2: error: invalid port range\n1 errors during parsing\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(FileExists(dir_ / "bad.qkf"));

    std::string many = "<fset>\n";
    for (int i = 0; i < 11; i++)
        many += "<nope/>\n";
    dir_.Write("many.xml", many + "</fset>\n");
    const ProgramRun eleven = Run({"-r", "-c", "many.xml"});
    EXPECT_EQ(eleven.status, 1);
    EXPECT_NE(eleven.err.find("12: error: unrecognised element\nexit after 11 errs\n"), std::string::npos);
    EXPECT_FALSE(FileExists(dir_ / "many.qkf"));
}

// An input without a root element is an error that names the file and the line, and
// leaves no output: neither a new one nor an old one of the same name.
TEST_F(ZvcProgram, AnInputWithoutARootElementWritesNothing)
{
    const struct {
        const char *file;
        const char *text;
        const char *error;
    } cases[] = {
        {"e.xml", "", "1: error: XML syntax error: no element found: e.xml ends before its root element\n"},
        {"c.xml", "<?xml version=\"1.0\"?>\n<!-- rules -->\n<fs",
         "3: error: XML syntax error: unclosed token: c.xml ends before its root element\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        dir_.Write(c.file, c.text);
        const std::string output = std::string(c.file, strlen(c.file) - 4) + ".qkf";
        dir_.Write(output, "old");
        const ProgramRun run = Run({"-r", "-c", c.file});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(WithoutPreloadLine(run.err), std::string(c.error) + "1 errors during parsing\n");
        EXPECT_EQ(ReadFile(dir_ / output), "old");
        ASSERT_EQ(unlink((dir_ / output).c_str()), 0);
        EXPECT_EQ(Run({"-r", "-c", c.file}).status, 1);
        EXPECT_FALSE(FileExists(dir_ / output));
    }
}

// The example document of etc/examples compiles without an error, warning or note,
// and prints what its documents say it prints (they once said "without a message").
TEST_F(ZvcProgram, TheExampleDocumentCompiles)
{
    dir_.Write("zvc_rules.xml", ReadFile(ZVC_EXAMPLE));
    const ProgramRun run = Run({"-r", "-c", "zvc_rules.xml"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char *kind : {": error: ", ": warning: ", ": note: "})
        EXPECT_EQ(run.err.find(kind), std::string::npos) << run.err;
    EXPECT_GT(FileSize(dir_ / "zvc_rules.qkf"), 0u);
    EXPECT_EQ(run.err, "can't open preload file - ignored preload.qkf\ntotal subops 1\n");
    EXPECT_EQ(run.out.size(), std::string("hash: 01234567\n").size()) << run.out;
    EXPECT_EQ(run.out.rfind("hash: ", 0), 0u) << run.out;
    EXPECT_EQ(run.out.find_first_not_of("0123456789abcdef", 6), run.out.size() - 1) << run.out;
}

// Regression: a preload.qkf beside the document that was a FIFO held zvc in its open
// for ever. The preload file is opened without waiting; one that is not a regular file
// is ignored at once with a line that says so, and the document compiles without it.
// Each run is bounded, so a wait fails the case instead of holding the test.
TEST_F(ZvcProgram, APreloadFileThatIsNoRegularFileIsIgnoredAtOnce)
{
    const std::string preload = dir_ / "preload.qkf";
    struct Case {
        const char *name;
        int (*make)(const char *);
    } const cases[] = {
        {"a FIFO", [](const char *path) { return mkfifo(path, 0600); }},
        {"a folder", [](const char *path) { return mkdir(path, 0700); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(preload.c_str()), 0);
        const CommandResult r = RunCommand({kZvc, "-r", "-c", "a.xml"}, {}, dir_.Path(), LoadScaledMs(10000));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.rfind("preload file preload.qkf is not a regular file - ignored\n", 0), 0u) << r.err;
        EXPECT_GT(FileSize(dir_ / "a.qkf"), 0u);
        ASSERT_EQ(remove(preload.c_str()), 0);
        ASSERT_EQ(unlink((dir_ / "a.qkf").c_str()), 0);
    }
}

TEST_F(ZvcProgram, StatisticsGoToAPrivateFileAndNeverThroughALink)
{
    const ProgramRun run = Run({"-s", "-r", "-c", "a.xml"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "zvc.stats"), "mapping zvm_ctype 1000 to internal ctype 0 (internal)\n"
                                            "compressing zvm_ctype 1001 to equivalent ctype 0 (internal)\n");
    EXPECT_EQ(ModeOf(dir_ / "zvc.stats"), 0600u);

    ASSERT_EQ(chmod((dir_ / "zvc.stats").c_str(), 0644), 0);
    ASSERT_EQ(Run({"-s", "-r", "-c", "a.xml"}).status, 0);
    EXPECT_EQ(ModeOf(dir_ / "zvc.stats"), 0600u); // an old file loses its loose mode

    ASSERT_EQ(unlink((dir_ / "zvc.stats").c_str()), 0);
    dir_.Write("target", "keep");
    ASSERT_EQ(symlink("target", (dir_ / "zvc.stats").c_str()), 0);
    const ProgramRun linked = Run({"-s", "-r", "-c", "a.xml"});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(ReadFile(dir_ / "target"), "keep");
}

TEST_F(ZvcProgram, TheLoaderTakesTheCompiledFile)
{
    ASSERT_EQ(Run({"-r", "-c", "a.xml"}).status, 0);
    const std::string record = dir_ / "requests";
    ASSERT_EQ(setenv("ZVADRV_RECORD", record.c_str(), 1), 0);
    const ProgramRun load = RunProgram({ZVFC_STANDIN_BIN, "-l", dir_ / "a.qkf"});
    unsetenv("ZVADRV_RECORD");
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_NE(ReadFile(record).find("read=0 rc=0"), std::string::npos) << ReadFile(record);

    // a document with application types, type definitions, payload filters and counters
    for (const char *name : {"payload_typedefs.xml", "payload_counters.xml"}) {
        SCOPED_TRACE(name);
        const std::string doc = ReadFile(std::string(ZVC_FUZZ_CORPUS_DIR) + "/" + name);
        ASSERT_FALSE(doc.empty());
        dir_.Write("p.xml", doc);
        ASSERT_EQ(Run({"-r", "-c", "p.xml"}).status, 0);
        ASSERT_EQ(setenv("ZVADRV_RECORD", record.c_str(), 1), 0);
        const ProgramRun payload = RunProgram({ZVFC_STANDIN_BIN, "-l", dir_ / "p.qkf"});
        unsetenv("ZVADRV_RECORD");
        EXPECT_EQ(payload.status, 0) << payload.err;
        const std::string requests = ReadFile(record);
        EXPECT_EQ(requests.rfind("read=0 rc=0\n"), requests.size() - 12) << requests;
    }
}

// ---- the installed key file: runs under a private root ----

class ZvcInstalled : public testing::Test {
protected:
    void SetUp() override
    {
        opt_ = dir_.Path() + "/opt/zv_agent";
        ASSERT_EQ(system(("mkdir -p '" + opt_ + "/work'").c_str()), 0);
        WriteFile(opt_ + "/zvc.key", KeyHex() + "\n", 0400);
        WriteFile(opt_ + "/work/a.xml", kDocument);
    }
    /* zvc_crypt with the key file, outside the private root. */
    ProgramRun Crypt(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {ZVC_CRYPT_BIN, "-k", opt_ + "/zvc.key"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }
    ProgramRun InRoot(const std::string &script)
    {
        return RunProgram({"/bin/bash", ZV_PRIVATE_ROOT, dir_.Path(), "/bin/sh", "-c", script});
    }
    ScratchDir dir_;
    std::string opt_;
};

TEST_F(ZvcInstalled, AnEncryptedDocumentCompilesToTheSameFileAsThePlainOne)
{
    ASSERT_EQ(Crypt({opt_ + "/work/a.xml", opt_ + "/work/a.enc"}).status, 0);
    const ProgramRun run = InRoot("'" + kZvc + "' -c /opt/zv_agent/work/a.enc && '" + kZvc +
                                  "' -r -c /opt/zv_agent/work/a.xml -o /opt/zv_agent/work/plain.qkf");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(ReadFile(opt_ + "/work/a.qkf").size(), 4352u);
    EXPECT_EQ(ReadFile(opt_ + "/work/a.qkf"), ReadFile(opt_ + "/work/plain.qkf"));
}

TEST_F(ZvcInstalled, BadKeysAndDamagedInputAreRefused)
{
    ASSERT_EQ(Crypt({opt_ + "/work/a.xml", opt_ + "/work/a.enc"}).status, 0);
    std::string cut = ReadFile(opt_ + "/work/a.enc");
    WriteFile(opt_ + "/work/cut.enc", cut.substr(0, cut.size() - 7));

    const ProgramRun truncated = InRoot("'" + kZvc + "' -c /opt/zv_agent/work/cut.enc");
    EXPECT_EQ(truncated.status, 1);
    EXPECT_EQ(WithoutPreloadLine(truncated.err).rfind("Error reading input data:\n", 0), 0u) << truncated.err;
    EXPECT_FALSE(FileExists(opt_ + "/work/cut.qkf"));

    ASSERT_EQ(chmod((opt_ + "/zvc.key").c_str(), 0644), 0);
    const ProgramRun loose = InRoot("'" + kZvc + "' -c /opt/zv_agent/work/a.enc");
    EXPECT_EQ(loose.status, 1);
    EXPECT_EQ(loose.err, "Zvc key file /opt/zv_agent/zvc.key refused: mode 0644 gives access to group or others\n" +
                             kZvc + ": error setting up bio\n");
    EXPECT_FALSE(FileExists(opt_ + "/work/a.qkf"));

    // another password: the text fails as XML (or its padding does not check)
    std::string other = KeyHex();
    other[5] = other[5] == '0' ? '1' : '0';
    WriteFile(opt_ + "/zvc.key", other, 0400);
    const ProgramRun wrong = InRoot("'" + kZvc + "' -c /opt/zv_agent/work/a.enc");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_FALSE(FileExists(opt_ + "/work/a.qkf"));
}

} // namespace
