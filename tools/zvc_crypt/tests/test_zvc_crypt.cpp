/* zvc_crypt run as a program: new key files, encryption that decrypts back, and its
 * refusals. That zvc reads what it writes is tested with zvc. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_run_command.h"
#include "zv_test_support.h"

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun RunTool(const std::vector<std::string> &args)
{
    std::string command = ZVC_CRYPT;
    for (const auto &arg : args)
        command += " '" + arg + "'";
    command += " 2>&1";
    ToolRun run{-1, ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ZvcCrypt, NewKeyFilesArePrivateAndNeverReplaceAFile)
{
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    ToolRun made = RunTool({"-g", key});
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(ModeOf(key), 0600u);
    const std::string text = ReadFile(key);
    ASSERT_EQ(text.size(), 65u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(text[64], '\n');

    ToolRun again = RunTool({"-g", key});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(ReadFile(key), text);
    EXPECT_NE(ReadFile(dir / "other.key"), text);
}

TEST(ZvcCrypt, EncryptedDocumentsDecryptBackWithTheSameKeyOnly)
{
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    const std::string other = dir / "other.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    ASSERT_EQ(RunTool({"-g", other}).status, 0);
    const std::string plain = dir.Write("rules.xml", "<fset>\n<SystemSetting name=\"debugMode\" value=\"true\"/>\n</fset>\n");

    EXPECT_EQ(RunTool({"-k", key, plain, dir / "one.enc"}).status, 0);
    EXPECT_EQ(RunTool({"-k", key, plain, dir / "two.enc"}).status, 0);
    const std::string one = ReadFile(dir / "one.enc");
    EXPECT_EQ(one.substr(0, 8), "Salted__");
    EXPECT_EQ(one.size(), 24u + (ReadFile(plain).size() / 16 + 1) * 16);
    EXPECT_NE(one, ReadFile(dir / "two.enc")); // a new salt every time
    EXPECT_EQ(ModeOf(dir / "one.enc"), 0600u);

    EXPECT_EQ(RunTool({"-k", key, "-d", dir / "one.enc", dir / "back.xml"}).status, 0);
    EXPECT_EQ(ReadFile(dir / "back.xml"), ReadFile(plain));
    /* CBC without a MAC: a wrong key is caught by the padding check only most of the
     * time (about 1 in 256 wrong keys still ends in valid padding). Either way the plain
     * document never comes out, and a refused decryption leaves no file. */
    const ToolRun wrong = RunTool({"-k", other, "-d", dir / "one.enc", dir / "wrong.xml"});
    if (wrong.status == 1)
        EXPECT_FALSE(FileExists(dir / "wrong.xml"));
    else
        EXPECT_NE(ReadFile(dir / "wrong.xml"), ReadFile(plain));
    const ToolRun notours = RunTool({"-k", key, "-d", plain, dir / "x.xml"});
    EXPECT_EQ(notours.status, 1);
    EXPECT_NE(notours.output.find("is not an encrypted rule document"), std::string::npos);
}

TEST(ZvcCrypt, RefusalsAndUsage)
{
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const std::string plain = dir.Write("rules.xml", "<fset/>\n");
    const ToolRun loose = RunTool({"-k", key, plain, dir / "out.enc"});
    EXPECT_EQ(loose.status, 1);
    EXPECT_EQ(loose.output, "Zvc key file " + key + " refused: mode 0644 gives access to group or others\n");
    EXPECT_FALSE(FileExists(dir / "out.enc"));

    EXPECT_EQ(RunTool({}).status, 2);
    EXPECT_EQ(RunTool({"-g", key, "extra"}).status, 2);
    EXPECT_EQ(RunTool({"-x"}).status, 2);
    EXPECT_EQ(RunTool({"--nosuch"}).status, 2);
    EXPECT_EQ(RunTool({"only-one"}).status, 2);
}

// Help asked for is no failure: the usage on standard output, exit 0 (it was exit 2).
TEST(ZvcCrypt, HelpGoesToStandardOutput)
{
    for (const char *option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const CommandResult r = RunCommand({ZVC_CRYPT, option});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind("usage: zvc_crypt [-k KEYFILE] INPUT OUTPUT", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const CommandResult bad = RunCommand({ZVC_CRYPT, "-x"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("usage: zvc_crypt"), std::string::npos) << bad.err;
}

} // namespace

// Regression: an output that named the input (any name for the same file) replaced it.
// It is refused, the input stays; a good run leaves no temporary file beside it.
TEST(ZvcCrypt, AnOutputThatIsTheInputIsRefused)
{
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    const std::string plain = dir.Write("rules.xml", "<fset/>\n");
    ASSERT_EQ(symlink("rules.xml", (dir / "soft").c_str()), 0);
    ASSERT_EQ(link(plain.c_str(), (dir / "hard").c_str()), 0);
    for (const std::string &out : {plain, dir / "./rules.xml", dir / "soft", dir / "hard"}) {
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(out + (decrypt ? " -d" : ""));
            std::vector<std::string> args = {"-k", key, plain, out};
            if (decrypt)
                args.insert(args.begin() + 2, "-d");
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, "zvc_crypt: refusing to write " + out + ": it is the input file " + plain + "\n");
            EXPECT_EQ(ReadFile(plain), "<fset/>\n");
        }
    }
    ASSERT_EQ(RunTool({"-k", key, plain, dir / "out.enc"}).status, 0);
    ASSERT_EQ(RunTool({"-k", key, plain, dir / "out.enc"}).status, 0); // over an old output
    const CommandResult listing = RunCommand({"/bin/ls", "-A", dir.Path()});
    EXPECT_EQ(listing.out, "hard\nout.enc\nrules.xml\nsoft\nzvc.key\n");
}

// The outputs are written the way zv_feature_crypt writes its read-back: a symbolic link
// at OUTPUT is refused with why (it and what it points to stay as they are), a regular
// file there, another user's too, is replaced by a new private file, never written into.
TEST(ZvcCrypt, OutputsAreNeverWrittenThroughALinkOrIntoAnotherUsersFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root hands the files to another user";
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    const std::string plain = dir.Write("rules.xml", "<fset/>\n");
    const std::string enc = dir / "rules.enc";
    ASSERT_EQ(RunTool({"-k", key, plain, enc}).status, 0);
    for (bool decrypt : {false, true}) {
        SCOPED_TRACE(decrypt ? "-d" : "encrypt");
        const std::string users = dir.Write("users.txt", "the user's own\n");
        ASSERT_EQ(chmod(users.c_str(), 0644), 0);
        ASSERT_EQ(chown(users.c_str(), kZvUnprivilegedUid, kZvUnprivilegedUid), 0);
        const std::string out = dir / "out";
        ASSERT_EQ(symlink(users.c_str(), out.c_str()), 0);
        std::vector<std::string> args = {"-k", key, decrypt ? enc : plain, out};
        if (decrypt)
            args.insert(args.begin() + 2, "-d");
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output,
                  "zvc_crypt: refusing to write " + out + ": it is a symbolic link, which is not followed\n");
        EXPECT_EQ(ReadFile(users), "the user's own\n");
        EXPECT_EQ(ModeOf(users), 0644u);

        ASSERT_EQ(unlink(out.c_str()), 0);
        ASSERT_EQ(rename(users.c_str(), out.c_str()), 0);
        run = RunTool(args);
        EXPECT_EQ(run.status, 0) << run.output;
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u & ~CurrentUmask());
        EXPECT_EQ(ReadFile(out).substr(0, 8), decrypt ? "<fset/>\n" : "Salted__");
        ASSERT_EQ(unlink(out.c_str()), 0);
    }
}

// Regression: the input was opened with a blocking open, so a FIFO there held the tool
// until someone wrote to it, for ever when no one did. Only a regular file is read: a
// FIFO or a folder is refused at once, either way, and nothing is written. Each run is
// bounded, so a wait fails the case instead of holding the test.
TEST(ZvcCrypt, AnInputThatIsNoRegularFileIsRefusedAtOnce)
{
    ScratchDir dir;
    const std::string key = dir / "zvc.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string out = dir / "out";
    const struct {
        std::string input;
        std::string reason;
    } cases[] = {
        {fifo, "not a regular file"},
        {folder, "Is a directory"},
        {dir / "missing", "No such file or directory"},
    };
    for (const auto &c : cases) {
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(c.input + (decrypt ? " -d" : ""));
            std::vector<std::string> argv = {ZVC_CRYPT, "-k", key, c.input, out};
            if (decrypt)
                argv.insert(argv.begin() + 3, "-d");
            const CommandResult r = RunCommand(argv, {}, std::string(), 10000);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "zvc_crypt: cannot read " + c.input + ": " + c.reason + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(FileExists(out));
        }
    }
}
