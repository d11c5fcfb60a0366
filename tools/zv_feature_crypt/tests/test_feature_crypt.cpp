/* The tool run as a program: key file creation, encryption of a mapping document that
 * the feature manager then reads, and its refusals. */
#include <gtest/gtest.h>

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kespcommon/content_mgr.h"
#include "kespcommon/feature_mgr.h"
#include "zv_run_command.h"
#include "zv_test_support.h"

namespace {

struct ToolRun {
    int status;
    std::string output; /* standard output and error together */
};

ToolRun RunTool(const std::vector<std::string> &args)
{
    std::string command = ZV_FEATURE_CRYPT;
    for (const auto &arg : args)
        command += " '" + arg + "'";
    command += " 2>&1";
    ToolRun run{-1, ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        run.output.append(chunk, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Scratch {
public:
    Scratch()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zv_fc_XXXXXX";
        if (mkdtemp(&templ[0]) != nullptr)
            m_path = templ;
    }
    ~Scratch()
    {
        nftw(m_path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

void Write(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class MappingReader : public FeatureMgr {
public:
    MappingReader(const std::string &mapping, ContentMgr *cipher)
        : FeatureMgr("/opt/zv_agent/lib/", mapping, cipher)
    {
    }
};

const char *const kMapping =
    "<mapping>\n"
    "  <platform platform=\"1\">\n"
    "    <feature name=\"CORE\"><module name=\"libkesp_event_dispatcher.so\" id=\"0x119000\" args=\"\"/></feature>\n"
    "    <feature name=\"AV\"><module name=\"libkesp_scanctrl.so\" id=\"0x47d000\" args=\"x=1\"/></feature>\n"
    "  </platform>\n"
    "</mapping>\n";

}  // namespace

TEST(FeatureCrypt, NewKeyEncryptAndTheDaemonReaderAgree)
{
    Scratch dir;
    std::string key = dir / "zv_am.key";
    ToolRun made = RunTool({"-g", key});
    ASSERT_EQ(made.status, 0) << made.output;
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Read(key).size(), 64u + 1 + 24 + 1);

    ToolRun again = RunTool({"-g", key});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("cannot create key file"), std::string::npos) << again.output;

    std::string plain = dir / "mapping.xml";
    std::string cfg = dir / "feature_set_mapping.cfg";
    Write(plain, kMapping);
    ToolRun enc = RunTool({"-k", key, plain, cfg});
    ASSERT_EQ(enc.status, 0) << enc.output;
    EXPECT_EQ(Read(cfg).size(), strlen(kMapping));
    EXPECT_NE(Read(cfg), kMapping);

    ContentMgr cipher(key);
    MappingReader reader(cfg, &cipher);
    reader.Init(ZVA_RUNNING_PLATFORM_LINUX, false);
    ASSERT_TRUE(reader.LoadFeatureSetMappingFile());
    std::vector<KESPModuleInfo_t> modules;
    reader.GetModuleInfoList(modules);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].path, "/opt/zv_agent/lib/libkesp_event_dispatcher.so");
    EXPECT_EQ(modules[1].args, "x=1");

    std::string back = dir / "back.xml";
    ToolRun dec = RunTool({"-k", key, "-d", cfg, back});
    ASSERT_EQ(dec.status, 0) << dec.output;
    EXPECT_EQ(Read(back), kMapping);
    /* The plain mapping is what the key keeps from others: readable by its owner only
     * (the encrypted file as before). */
    ASSERT_EQ(stat(back.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 07777);
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << std::oct << (st.st_mode & 07777);
}

TEST(FeatureCrypt, RefusalsLeaveNoOutput)
{
    Scratch dir;
    std::string key = dir / "zv_am.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    std::string open_key = dir / "open.key";
    Write(open_key, Read(key));
    chmod(open_key.c_str(), 0644);
    std::string good = dir / "good.xml";
    Write(good, kMapping);
    std::string broken = dir / "broken.xml";
    Write(broken, "<mapping><platform></mapping>");
    std::string out = dir / "out.cfg";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-k", key, broken, out}, 1, "is not a well-formed XML document"},
        {{"-k", key, dir / "missing.xml", out}, 1, "cannot read " + (dir / "missing.xml") + ": No such file or directory"},
        {{"-k", open_key, good, out}, 1, "gives access to group or others"},
        {{"-k", dir / "none.key", good, out}, 1, "Open content key file"},
        {{"-k", key, good}, 2, "usage:"},
        {{"-x"}, 2, "usage:"},
        {{"-g", dir / "k2", "extra"}, 2, "usage:"},
    };
    for (const auto &c : cases) {
        ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(Exists(out));
        /* The tool's own lines, not the daemon log's frame around the cipher's texts. */
        EXPECT_EQ(run.output.find("[zv_am/"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(".cpp:"), std::string::npos) << run.output;
    }
    /* The key never appears in what the tool prints. */
    ToolRun run = RunTool({"-k", open_key, good, out});
    std::string key_text = Read(key);
    EXPECT_EQ(run.output.find(key_text.substr(0, 16)), std::string::npos);
}

/* -h and --help are asked for: the help on standard output, exit status 0. A wrong
 * command line gets it on standard error with exit status 2. */
TEST(FeatureCrypt, HelpOnStandardOutputAndUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
    } cases[] = {
        {{"-h"}, 0, true},
        {{"--help"}, 0, true},
        {{"-k", "/no/key", "--help", "in", "out"}, 0, true},
        {{"--helpme"}, 2, false},
        {{"-x"}, 2, false},
        {{}, 2, false},
        {{"-d", "only-input"}, 2, false},
        {{"-k"}, 2, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{ZV_FEATURE_CRYPT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
        CommandResult r = RunCommand(argv);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        const std::string &help = c.on_stdout ? r.out : r.err;
        const std::string &other = c.on_stdout ? r.err : r.out;
        /* Asked for, the help is all there is; after a mistake a line names it first. */
        size_t usage = help.find("usage: zv_feature_crypt [-k KEYFILE] INPUT OUTPUT");
        if (c.on_stdout) {
            EXPECT_EQ(usage, 0u) << help;
        } else {
            EXPECT_NE(usage, std::string::npos) << help;
            EXPECT_EQ(help.find("zv_feature_crypt: "), 0u) << help;
        }
        EXPECT_NE(help.find("-h | --help"), std::string::npos) << help;
        EXPECT_EQ(other, "");
    }
}

/* The cipher authenticates nothing, so -d of a file that was not made by this tool under
 * this key "decrypts" to meaningless bytes: that is refused, and nothing is written
 * (an output that is there already keeps its content). */
TEST(FeatureCrypt, DecryptRefusesWhatItDidNotEncrypt)
{
    Scratch dir;
    std::string key = dir / "zv_am.key";
    std::string other_key = dir / "other.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    ASSERT_EQ(RunTool({"-g", other_key}).status, 0);
    std::string plain = dir / "mapping.xml";
    Write(plain, kMapping);
    std::string under_other = dir / "other.cfg";
    ASSERT_EQ(RunTool({"-k", other_key, plain, under_other}).status, 0);
    std::string empty = dir / "empty.cfg";
    Write(empty, "");
    std::string noise = dir / "noise.bin";
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>((i * 37 + 11) & 0xff);
    Write(noise, bytes);

    const std::string out = dir / "out.xml";
    for (const std::string &input : {plain, under_other, empty, noise}) {
        SCOPED_TRACE(input);
        Write(out, "kept");
        CommandResult r = RunCommand({ZV_FEATURE_CRYPT, "-k", key, "-d", input, out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.find("zv_feature_crypt: " + input +
                             " is not a feature mapping file encrypted with key file " + key),
                  0u)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Read(out), "kept");
        unlink(out.c_str());
        r = RunCommand({ZV_FEATURE_CRYPT, "-k", key, "-d", input, out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_FALSE(Exists(out));
    }
    /* Its own file under the right key still decrypts. */
    std::string cfg = dir / "feature_set_mapping.cfg";
    ASSERT_EQ(RunTool({"-k", key, plain, cfg}).status, 0);
    CommandResult r = RunCommand({ZV_FEATURE_CRYPT, "-k", key, "-d", cfg, out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Read(out), kMapping);
}

/* An input that cannot be read is named with the reason the system gave (or that it
 * is no regular file), for either direction; nothing is written. Root reads every file, so the permission case runs as
 * an ordinary user. */
TEST(FeatureCrypt, UnreadableInputIsReportedWithItsReason)
{
    Scratch dir;
    std::string key = dir / "zv_am.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    std::string closed = dir / "closed.xml";
    Write(closed, kMapping);
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    std::string folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    /* A FIFO that no one writes to: refused at once, not waited on in the open. */
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string out = dir / "out.cfg";

    struct Case {
        std::string input;
        std::string reason;
    } cases[] = {
        {dir / "missing.xml", "No such file or directory"},
        {folder, "Is a directory"},
        {closed, "Permission denied"},
        {fifo, "not a regular file"},
    };
    RunUnprivileged({dir.Path()}, [&] {
        for (const auto &c : cases) {
            for (bool decrypt : {false, true}) {
                SCOPED_TRACE(c.input + (decrypt ? " -d" : ""));
                std::vector<std::string> argv{ZV_FEATURE_CRYPT, "-k", key};
                if (decrypt)
                    argv.push_back("-d");
                argv.insert(argv.end(), {c.input, out});
                CommandResult r = RunCommand(argv, {}, std::string(), 10000);
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_EQ(r.err, "zv_feature_crypt: cannot read " + c.input + ": " + c.reason + "\n");
                EXPECT_FALSE(Exists(out));
            }
        }
    });
}

/* Regression: an output that named the input (any name for the same file) replaced it.
 * It is refused, the input stays; a good run leaves no temporary file beside it. */
TEST(FeatureCrypt, AnOutputThatIsTheInputIsRefused)
{
    Scratch dir;
    const std::string key = dir / "zv_am.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    const std::string plain = dir / "map.xml";
    Write(plain, kMapping);
    ASSERT_EQ(symlink("map.xml", (dir / "soft").c_str()), 0);
    ASSERT_EQ(link(plain.c_str(), (dir / "hard").c_str()), 0);
    for (const std::string &out : {plain, dir / "./map.xml", dir / "soft", dir / "hard"}) {
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(out + (decrypt ? " -d" : ""));
            std::vector<std::string> args = {"-k", key, plain, out};
            if (decrypt)
                args.insert(args.begin() + 2, "-d");
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, "zv_feature_crypt: refusing to write " + out + ": it is the input file " + plain + "\n");
            EXPECT_EQ(Read(plain), kMapping);
        }
    }
    ASSERT_EQ(RunTool({"-k", key, plain, dir / "out.cfg"}).status, 0);
    ASSERT_EQ(RunTool({"-k", key, plain, dir / "out.cfg"}).status, 0); /* over an old output */
    const CommandResult listing = RunCommand({"/bin/ls", "-A", dir.Path()});
    EXPECT_EQ(listing.out, "hard\nmap.xml\nout.cfg\nsoft\nzv_am.key\n");
}

/* Regression: -d wrote the plain mapping through a user's symbolic link at OUTPUT into
 * the user's own file, which stayed the user's and readable by all. The plain mapping
 * lands only in a new file of root's with mode 0600: a link, a FIFO or a device at
 * OUTPUT is refused with why and left as it is (a FIFO no longer holds the tool until
 * someone reads it), and a regular file there, another user's too, is replaced rather
 * than written into. */
TEST(FeatureCrypt, DecryptOutputIsOnlyEverANewPrivateFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root hands the files to another user";
    Scratch dir;
    const std::string key = dir / "zv_am.key";
    ASSERT_EQ(RunTool({"-g", key}).status, 0);
    const std::string plain = dir / "mapping.xml";
    Write(plain, kMapping);
    const std::string cfg = dir / "feature_set_mapping.cfg";
    ASSERT_EQ(RunTool({"-k", key, plain, cfg}).status, 0);
    const uid_t user = kZvUnprivilegedUid;
    const mode_t private_mode = 0600 & ~CurrentUmask();

    enum class At { Nothing, UsersLink, UsersFile, RootsFile, UsersFifo, DevNull };
    struct Case {
        const char *name;
        At at;
        std::string refusal; /* empty: decrypted */
    } cases[] = {
        {"a link to the user's file", At::UsersLink, "it is a symbolic link, which is not followed"},
        {"another user's 0644 file", At::UsersFile, ""},
        {"root's 0644 file", At::RootsFile, ""},
        {"nothing", At::Nothing, ""},
        {"the user's FIFO", At::UsersFifo, "it is a FIFO, not a regular file"},
        {"a character device", At::DevNull, "it is a character device, not a regular file"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir / ("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::string out = folder + "/back.xml";
        const std::string users = folder + "/users.xml";
        Write(users, "the user's own\n");
        ASSERT_EQ(chmod(users.c_str(), 0644), 0);
        ASSERT_EQ(chown(users.c_str(), user, user), 0);
        switch (c.at) {
        case At::Nothing:
            break;
        case At::UsersLink:
            ASSERT_EQ(symlink(users.c_str(), out.c_str()), 0);
            ASSERT_EQ(lchown(out.c_str(), user, user), 0);
            break;
        case At::UsersFile:
            ASSERT_EQ(rename(users.c_str(), out.c_str()), 0);
            break;
        case At::RootsFile:
            Write(out, "root's old read-back\n");
            ASSERT_EQ(chmod(out.c_str(), 0644), 0);
            break;
        case At::UsersFifo:
            ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
            ASSERT_EQ(chown(out.c_str(), user, user), 0);
            break;
        case At::DevNull:
            out = "/dev/null";
            break;
        }
        struct stat before;
        ASSERT_EQ(lstat(out.c_str(), &before) == 0, c.at != At::Nothing);

        const CommandResult r =
            RunCommand({ZV_FEATURE_CRYPT, "-k", key, "-d", cfg, out}, {}, std::string(), 10000);
        struct stat after;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "zv_feature_crypt: decrypted " + cfg + " to " + out + "\n");
            EXPECT_EQ(r.err, "");
            ASSERT_EQ(lstat(out.c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_uid, 0u);
            EXPECT_EQ(after.st_mode & 07777, private_mode) << std::oct << (after.st_mode & 07777);
            EXPECT_EQ(Read(out), kMapping);
            if (c.at != At::Nothing) {
                EXPECT_NE(after.st_ino, before.st_ino) << "written into the file that was there";
            }
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "zv_feature_crypt: refusing to write " + out + ": " + c.refusal + "\n");
            ASSERT_EQ(lstat(out.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        if (c.at == At::UsersLink) {
            char target[PATH_MAX] = {};
            ASSERT_GT(readlink(out.c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(std::string(target), users);
        }
        if (c.at != At::UsersFile) {
            /* the user's file, linked to or beside: as it was */
            ASSERT_EQ(stat(users.c_str(), &after), 0);
            EXPECT_EQ(after.st_uid, user);
            EXPECT_EQ(after.st_mode & 07777, 0644u);
            EXPECT_EQ(Read(users), "the user's own\n");
        }
        /* no temporary file left beside it */
        const CommandResult listing = RunCommand({"/bin/ls", "-A", folder});
        EXPECT_EQ(listing.out, c.at == At::UsersFile ? "back.xml\n"
                               : c.at == At::DevNull ? "users.xml\n"
                                                     : "back.xml\nusers.xml\n");
    }
}
