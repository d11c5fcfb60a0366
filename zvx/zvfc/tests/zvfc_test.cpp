// zvfc as a whole program: the build that links the driver stand-in runs with the
// stand-in set up through its environment; its standard output, standard error, exit
// status and the requests the stand-in recorded are checked. The real build is run once,
// where no driver exists, for the open failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zv_run_command.h"
#include "zv_test_support.h"
#include "zvx_filefmt.h"

using namespace zvx;

namespace {

using bytes = std::vector<uint8_t>;

// The usage text as expected: on standard output for a help request, and on standard error after a
// bad command line.
const char kHelp[] =
    "zvfc - Zorvan Filter Control\n\nzvfc [-h | -c | -l <file.bin>]\n\n"
    "  -h               print this help\n"
    "  -c               clear configuration\n"
    "  -l               load configuration file\n\n"
    "Example:\n  zvfc -l  /var/opt/zv_agent/config.bin\n";

// Turns file bytes into a string so that WriteFile and byte-for-byte comparisons can use them.
std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

/* A valid compiled file with every table empty but the fixed ones. */
bytes smallest_file()
{
    // Builds a zeroed header whose pattern_dir and packet_dir pointers lead to zeroed blocks. The
    // pattern_dir in turn points to two zeroed 8192-byte one-byte tables. zvx_write_filters then
    // serialises this into a temporary file, and the bytes are read back.
    filter_header *h = static_cast<filter_header *>(calloc(1, sizeof *h));
    uint8_t *pdp = static_cast<uint8_t *>(calloc(1, kPatternDirSize));
    uint8_t *kdp = static_cast<uint8_t *>(calloc(1, kPacketDirSize));
    uint8_t *a = static_cast<uint8_t *>(calloc(1, 8192));
    uint8_t *b = static_cast<uint8_t *>(calloc(1, 8192));
    if (h == nullptr || pdp == nullptr || kdp == nullptr || a == nullptr || b == nullptr)
        abort();
    const rec hr(h->bytes, kHeaderSize);
    hr.set_ptr(hdr::kPatternDir, pdp);
    hr.set_ptr(hdr::kPacketDir, kdp);
    const rec pdr(pdp, kPatternDirSize);
    pdr.set_ptr(pd::kOneByteA, a);
    pdr.set_ptr(pd::kOneByteB, b);
    FILE *f = tmpfile();
    if (f == nullptr)
        abort();
    // zvc_stdout is set to 0 only for the duration of the write and restored afterwards, so other
    // code sees its earlier value.
    const int saved = zvc_stdout;
    zvc_stdout = 0;
    const int rc = zvx_write_filters(h, f);
    zvc_stdout = saved;
    free(h);
    if (rc != 0 || fseek(f, 0, SEEK_END) != 0)
        abort();
    // The size comes from ftell after seeking to the end, so the returned vector is exactly the
    // written file.
    bytes out(static_cast<size_t>(ftell(f)));
    rewind(f);
    if (fread(out.data(), 1, out.size(), f) != out.size())
        abort();
    fclose(f);
    return out;
}

struct result {
    int status = -1;
    std::string out, err;
};

class Zvfc : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = scratch_.Path();
        record_ = scratch_ / "record";
        loaded_ = scratch_ / "loaded";
        valid_ = smallest_file();
        valid_path_ = scratch_.Write("config.bin", text(valid_));
    }

    /* Runs a build of zvfc with argv[0] "zvfc" (or `name`) and the stand-in's settings. */
    result run(const char *bin, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               const char *name = "zvfc")
    {
        // The record file is removed before each run. A run that never opens the device therefore
        // leaves recorded() returning an empty string.
        unlink(record_.c_str());
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        const pid_t pid = fork();
        if (pid == 0) {
            for (const char *v : {"ZVADRV_OPEN_ERRNO", "ZVADRV_CLEAR_RESULT", "ZVADRV_SET_RESULT", "ZVADRV_ERRNO"})
                unsetenv(v);
            setenv("ZVADRV_RECORD", record_.c_str(), 1);
            setenv("ZVADRV_LOADED", loaded_.c_str(), 1);
            for (const auto &kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Exit statuses 120 here and 121 below mark a failed redirect or exec in the child.
            // The parent reads these as ordinary exit statuses.
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(120);
            std::vector<char *> argv;
            // argv[0] is set from `name`, which lets a test pass a full path and check that help
            // shows only the base name.
            argv.push_back(const_cast<char *>(name));
            for (auto &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(bin, argv.data());
            _exit(121);
        }
        // The parent waits for the child and expects a normal exit. It then collects both output
        // files, even when the status check fails.
        result r;
        int st = 0;
        EXPECT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st));
        r.status = WEXITSTATUS(st);
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    result standin(std::vector<std::string> args, std::map<std::string, std::string> env = {})
    {
        return run(ZVFC_STANDIN_BIN, std::move(args), std::move(env));
    }

    std::string recorded() { return ReadFile(record_); }

    ScratchDir scratch_;
    std::string dir_, record_, loaded_, valid_path_;
    bytes valid_;
};

} // namespace

TEST_F(Zvfc, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Each row gives the arguments, exit status, standard output and standard error. A bare,
    // empty, combined or unknown-letter argument gives status 1 and the usage on standard error.
    // An unknown option after a dash gives 255 with an error line first.
    const Case cases[] = {
        {{}, 1, "", kHelp},
        {{"-h"}, 0, kHelp, ""},
        {{"-h", "ignored"}, 0, kHelp, ""},
        {{"-xy"}, 1, "", kHelp},
        {{"-hc"}, 1, "", kHelp},
        {{"-"}, 1, "", kHelp},
        {{"h"}, 1, "", kHelp},
        {{""}, 1, "", kHelp},
        {{"--help"}, 0, kHelp, ""},
        {{"-x"}, 255, "", std::string("ERROR: unknown option -x; try -h\n") + kHelp}, // the usage follows
        {{"-l"}, 255, "", "ERROR: need to specify a file to load\n"},
        {{"-l", "/nonexistent/config.bin"}, 255, "",
         "ERROR: open /nonexistent/config.bin failed\nERROR: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += "'" + a + "' ";
        const result r = standin(c.args);
        EXPECT_EQ(c.status, r.status) << joined;
        EXPECT_EQ(c.out, r.out) << joined;
        EXPECT_EQ(c.err, r.err) << joined;
    }
}

// A full path as argv[0] still yields help text with the bare program name.
TEST_F(Zvfc, HelpNamesTheProgramByItsBaseName)
{
    const result r = run(ZVFC_STANDIN_BIN, {"-h"}, {}, "/opt/zv_agent/bin/zvfc");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kHelp, r.out);
}

TEST_F(Zvfc, ClearResults)
{
    const std::string req = "request 0x0a000000 config=0 reserved=0 length=0 reserved2=0 rc=";
    struct Case {
        std::map<std::string, std::string> env;
        int status;
        std::string out, err, rc;
    };
    // Besides 0, an rc of -10017 also counts as success. Any other value exits 255, and an rc of
    // -1 reports the errno value and its strerror text instead.
    const Case cases[] = {
        {{}, 0, "success.\n", "", "0"},
        {{{"ZVADRV_CLEAR_RESULT", "-10017"}}, 0, "success.\n", "", "-10017"},
        {{{"ZVADRV_CLEAR_RESULT", "-5"}}, 255, "", "ERROR: ioctl ZVA_IOCTL_CLR_FILTER_CONFIG, rc=-5\n", "-5"},
        {{{"ZVADRV_CLEAR_RESULT", "3"}}, 255, "", "ERROR: ioctl ZVA_IOCTL_CLR_FILTER_CONFIG, rc=3\n", "3"},
        {{{"ZVADRV_CLEAR_RESULT", "-1"}, {"ZVADRV_ERRNO", "13"}},
         255,
         "",
         "ERROR: ioctl ZVA_IOCTL_CLR_FILTER_CONFIG, rc=13\nERROR: Permission denied\n",
         "-1"},
    };
    for (const Case &c : cases) {
        const result r = standin({"-c", "ignored"}, c.env);
        EXPECT_EQ(c.status, r.status) << c.rc;
        EXPECT_EQ(c.out, r.out) << c.rc;
        EXPECT_EQ(c.err, r.err) << c.rc;
        EXPECT_EQ("open\n" + req + c.rc + "\n", recorded());
    }
}

TEST_F(Zvfc, UnopenableDevice)
{
    const std::string err = "ERROR: open /dev/zva failed\nERROR: No such file or directory\n";
    result r = standin({"-c"}, {{"ZVADRV_OPEN_ERRNO", "2"}});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(err, r.err);
    // When loading, the header line is printed before the device is opened, so it appears even
    // though the open fails.
    r = standin({"-l", valid_path_}, {{"ZVADRV_OPEN_ERRNO", "2"}});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ(err, r.err);
}

TEST_F(Zvfc, LoadsAValidFileUnchanged)
{
    const result r = standin({"-l", valid_path_, "ignored"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("open\nrequest 0x0100f800 config=set reserved=0 length=" + std::to_string(valid_.size()) +
                  " reserved2=0 read=0 rc=0\n",
              recorded());
    const std::string loaded = ReadFile(loaded_);
    EXPECT_EQ(text(valid_), loaded);
    /* the loader's own file is untouched */
    EXPECT_EQ(text(valid_), ReadFile(valid_path_));
}

TEST_F(Zvfc, SizeCheck)
{
    const std::string path = dir_ + "/small.bin";
    // Files of 4343 bytes are refused before the device is opened. Adding one more byte below
    // shows that 4344 bytes passes the size check.
    bytes b(valid_.begin(), valid_.begin() + 4343);
    ASSERT_TRUE(WriteFile(path, text(b)));
    result r = standin({"-l", path});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: " + path + " seems too small, 4343 bytes\n", r.err);
    EXPECT_EQ("", recorded()) << "the device is not opened";

    /* exactly a header passes the check; the driver then refuses it */
    b.push_back(valid_[4343]);
    ASSERT_TRUE(WriteFile(path, text(b)));
    r = standin({"-l", path});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ("ERROR: ioctl(ZVA_IOCTL_SET_FILTER_CONFIG) returned error 22.\n"
              "ERROR: driver R12.6.0.4123 didn't accept configuration.\n"
              "       The file " +
                  path +
                  " could be corrupt.\n"
                  "       Please reactivate your ZV Agent.\n\nERROR: Invalid argument\n",
              r.err);
    EXPECT_NE(std::string::npos, recorded().find("length=4344 reserved2=0 read=-28 rc=-1\n"));
}

TEST_F(Zvfc, DriverRefusalOfTheExpectedVersionIsFatal)
{
    // With the file's header matching what is expected, a driver refusal exits 255 with the
    // corruption message and no warning.
    const result r = standin({"-l", valid_path_}, {{"ZVADRV_SET_RESULT", "-3"}});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: ioctl(ZVA_IOCTL_SET_FILTER_CONFIG) returned error -3.\n"
              "ERROR: driver R12.6.0.4123 didn't accept configuration.\n"
              "       The file " +
                  valid_path_ +
                  " could be corrupt.\n"
                  "       Please reactivate your ZV Agent.\n\n",
              r.err);
}

TEST_F(Zvfc, OtherVersionIsHandedOverAndOnlyWarnsWhenRefused)
{
    struct Case {
        size_t at;
        uint32_t value;
        std::string out, version;
    };
    // Each case changes one header field: revision, build or minor. Only a changed revision
    // changes the "config revision" line. The warning names the release string read from the
    // file's own header.
    const Case cases[] = {
        {hdr::kRevision, 5057, "config revision 5057 (expected 5058)\n", "R12.6.0.4123"},
        {hdr::kBuild, 4122, "config revision 5058 (expected 5058)\n", "R12.6.0.4122"},
        {hdr::kMinor, 5, "config revision 5058 (expected 5058)\n", "R12.5.0.4123"},
    };
    const std::string path = dir_ + "/other.bin";
    for (const Case &c : cases) {
        bytes b = valid_;
        // Writes the case's value at that header offset in a copy of the valid file, leaving the
        // rest of the file unchanged.
        st32(&b[c.at], c.value);
        ASSERT_TRUE(WriteFile(path, text(b)));
        const result r = standin({"-l", path});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("WARNING: driver R12.6.0.4123 didn't accept " + c.version +
                      " configuration.\n"
                      "         It's normal to see this when upgrading ZVA.  The ZV Agent will\n"
                      "         start shortly and configure the driver.\n",
                  r.err);
        // The request is still sent, and the status stays 0 with only the warning.
        EXPECT_NE(std::string::npos, recorded().find("request 0x0100f800 config=set")) << "handed over";
    }
}

TEST_F(Zvfc, RealBuildWithoutDriver)
{
    struct stat st;
    // The real build is only run where the device node is absent, so the expected open failure is
    // certain.
    if (stat("/dev/zva", &st) == 0)
        GTEST_SKIP() << "a driver device exists here";
    const result r = run(ZVFC_BIN, {"-c"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("ERROR: open /dev/zva failed\nERROR: No such file or directory\n", r.err);
}

// Regression: "-l" of a FIFO waited for ever in its open (and whatever had started it with
// it). The file is opened without waiting and anything but a regular file is refused at
// once, naming what it is, before the device is opened. Each run is bounded, so a wait
// fails the case instead of holding the test.
TEST_F(Zvfc, OnlyARegularFileIsLoaded)
{
    const std::string fifo = dir_ + "/config.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string path;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {fifo, 255, "", "ERROR: " + fifo + " is a FIFO, not a regular file\n"},
        {dir_, 255, "", "ERROR: " + dir_ + " is a folder, not a regular file\n"},
        {"/dev/null", 255, "", "ERROR: /dev/null is a character device, not a regular file\n"},
        {valid_path_, 0, "R12.6.0.4123 (5058)\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        unlink(record_.c_str());
        const std::vector<std::string> env = {"ZVADRV_RECORD=" + record_, "ZVADRV_LOADED=" + loaded_,
                                              "-ZVADRV_OPEN_ERRNO", "-ZVADRV_CLEAR_RESULT", "-ZVADRV_SET_RESULT",
                                              "-ZVADRV_ERRNO"};
        const CommandResult r = RunCommand({ZVFC_STANDIN_BIN, "-l", c.path}, env, std::string(), LoadScaledMs(10000));
        EXPECT_EQ(c.status, r.exitCode);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        if (c.status == 0) {
            EXPECT_EQ(text(valid_), ReadFile(loaded_));
        } else {
            EXPECT_EQ("", recorded()) << "the device is not opened";
        }
    }
}
