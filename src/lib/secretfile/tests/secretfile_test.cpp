/* The reader of secret files: a table of files it must read and of files it must
 * refuse (with the code and the words of its reason), read without creating or
 * changing anything, and reasons that never hold content. */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "secretfile/secretfile.h"
#include "zv_test_support.h"

namespace {

const char kSecret[] = "token=9f8e7d6c5b4a";

struct Outcome {
    int rc;
    std::string content;
    std::string reason;
};

Outcome Read(const std::string &path, size_t capacity = SECRETFILE_MAX_BYTES,
             const char *label = "test key file")
{
    // The buffer holds capacity + 1 bytes, each 0xAA, but only capacity is handed to the reader,
    // and the content is taken from the first length bytes only.
    std::vector<unsigned char> buffer(capacity + 1, 0xAA);
    // The start value of 77 is not zero, so the failure check below shows that the reader itself
    // sets length to 0.
    size_t length = 77;
    char reason[SECRETFILE_REASON_SIZE];
    // The reason is filled with 'x' and has no terminator, so out.reason = reason is only sound
    // because the reader clears reason[0] first and then writes a terminated line on every path.
    memset(reason, 'x', sizeof(reason));
    Outcome out;
    out.rc = secretfile_read(path.c_str(), label, buffer.data(), capacity, &length, reason,
                             sizeof(reason));
    out.content.assign(reinterpret_cast<char *>(buffer.data()), length);
    out.reason = reason;
    if (out.rc != SECRETFILE_OK) {
        EXPECT_EQ(length, 0u);
    }
    return out;
}

TEST(SecretFile, ReadsOrRefusesByTheTable)
{
    ScratchDir dir;
    const std::string good = dir.Write("good", kSecret, 0600);
    dir.Write("readonly", kSecret, 0400);
    dir.Write("empty", "", 0600);
    // The file "full" is exactly SECRETFILE_MAX_BYTES and must be read; "big" has one byte more
    // and is refused, because the check is st_size > limit (4097 > 4096).
    dir.Write("full", std::string(SECRETFILE_MAX_BYTES, 'k'), 0600);
    dir.Write("big", std::string(SECRETFILE_MAX_BYTES + 1, 'k'), 0600);
    for (const char *name : {"g_read", "g_write", "g_exec", "o_read", "o_write", "o_exec"})
        dir.Write(name, kSecret, 0600);
    // Each file is written 0600 and then given a single group or other bit, so each forbidden bit
    // is refused on its own; the reason prints st_mode & 07777, for example 0640.
    chmod((dir / "g_read").c_str(), 0640);
    chmod((dir / "g_write").c_str(), 0620);
    chmod((dir / "g_exec").c_str(), 0610);
    chmod((dir / "o_read").c_str(), 0604);
    chmod((dir / "o_write").c_str(), 0602);
    chmod((dir / "o_exec").c_str(), 0601);
    ASSERT_EQ(symlink(good.c_str(), (dir / "link").c_str()), 0);
    // O_NOFOLLOW makes a dangling link fail with ELOOP just like a live link, so it gives
    // SECRETFILE_ERR_LINK rather than SECRETFILE_ERR_OPEN.
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    // The FIFO has no writer; O_NONBLOCK lets the open return, and fstat then refuses it as not a
    // regular file.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct {
        std::string path;
        int rc;
        std::string content; /* when read */
        const char *reason;  /* words of the reason when refused */
    } cases[] = {
        {good, SECRETFILE_OK, kSecret, nullptr},
        {dir / "readonly", SECRETFILE_OK, kSecret, nullptr},
        {dir / "empty", SECRETFILE_OK, "", nullptr},
        {dir / "full", SECRETFILE_OK, std::string(SECRETFILE_MAX_BYTES, 'k'), nullptr},
        {dir / "big", SECRETFILE_ERR_SIZE, "", "refused: larger than 4096 bytes"},
        {dir / "g_read", SECRETFILE_ERR_MODE, "", "refused: mode 0640 gives access to group or others"},
        {dir / "g_write", SECRETFILE_ERR_MODE, "", "mode 0620"},
        {dir / "g_exec", SECRETFILE_ERR_MODE, "", "mode 0610"},
        {dir / "o_read", SECRETFILE_ERR_MODE, "", "mode 0604"},
        {dir / "o_write", SECRETFILE_ERR_MODE, "", "mode 0602"},
        {dir / "o_exec", SECRETFILE_ERR_MODE, "", "mode 0601"},
        {dir / "link", SECRETFILE_ERR_LINK, "", "refused: it is a symbolic link"},
        {dir / "dangling", SECRETFILE_ERR_LINK, "", "refused: it is a symbolic link"},
        {dir / "folder", SECRETFILE_ERR_TYPE, "", "refused: not a regular file"},
        {dir / "fifo", SECRETFILE_ERR_TYPE, "", "refused: not a regular file"},
        {"/dev/null", SECRETFILE_ERR_TYPE, "", "refused: not a regular file"},
        {dir / "missing", SECRETFILE_ERR_OPEN, "", "Open test key file "},
        {dir / "folder/missing", SECRETFILE_ERR_OPEN, "", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto begin = std::chrono::steady_clock::now();
        Outcome out = Read(c.path);
        // If any open or read blocked, as on the FIFO, the case would exceed two seconds here.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2))
            << "never blocks";
        EXPECT_EQ(out.rc, c.rc) << out.reason;
        if (c.reason == nullptr) {
            EXPECT_EQ(out.content, c.content);
            EXPECT_EQ(out.reason, "");
            continue;
        }
        // Refusals use "refused:" wording from Refused, while failed opens use "Open <label>
        // <path> failed: <error>" from Failed.
        EXPECT_NE(out.reason.find(c.reason), std::string::npos) << out.reason;
        EXPECT_NE(out.reason.find(c.path), std::string::npos) << "the reason names the file";
        // This text is a prefix of kSecret, so finding it would mean file content leaked into the
        // reason.
        EXPECT_EQ(out.reason.find("9f8e7d6c"), std::string::npos) << "no content in the reason";
        EXPECT_EQ(out.content, "");
    }
    // The open carries no O_CREAT, so a missing path or a link target must still be absent
    // afterwards.
    EXPECT_FALSE(FileExists(dir / "missing")) << "nothing is created";
    EXPECT_FALSE(FileExists(dir / "gone")) << "a link target is never created";
}

TEST(SecretFile, ReasonsStartWithTheLabel)
{
    ScratchDir dir;
    const std::string path = dir.Write("key", kSecret, 0644);
    // Refused upper-cases the label's first letter because the label opens the line; in Failed the
    // verb comes first, so the label stays lower-case.
    Outcome out = Read(path, SECRETFILE_MAX_BYTES, "content key file");
    EXPECT_EQ(out.reason, "Content key file " + path +
                              " refused: mode 0644 gives access to group or others");
    out = Read(dir / "none", SECRETFILE_MAX_BYTES, "content key file");
    EXPECT_EQ(out.reason, "Open content key file " + (dir / "none") +
                              " failed: No such file or directory");
}

/* The caller's buffer bounds the file too. */
TEST(SecretFile, CapacityBoundsTheFile)
{
    ScratchDir dir;
    const std::string path = dir.Write("eleven", "0123456789a", 0600);
    // The limit is the smaller of capacity and SECRETFILE_MAX_BYTES: 11 bytes fit a capacity of
    // 11, but with capacity 10 the st_size of 11 exceeds the limit and the reason reports 10.
    EXPECT_EQ(Read(path, 11).rc, SECRETFILE_OK);
    Outcome out = Read(path, 10);
    EXPECT_EQ(out.rc, SECRETFILE_ERR_SIZE);
    EXPECT_NE(out.reason.find("larger than 10 bytes"), std::string::npos) << out.reason;
}

TEST(SecretFile, BadArguments)
{
    unsigned char buffer[8];
    size_t length = 5;
    char reason[SECRETFILE_REASON_SIZE];
    EXPECT_EQ(secretfile_read(nullptr, "k", buffer, sizeof(buffer), &length, reason, sizeof(reason)),
              SECRETFILE_ERR_ARGUMENT);
    EXPECT_EQ(length, 0u);
    // Only this call passes a reason buffer; the others pass nullptr and 0, which Reason skips.
    EXPECT_NE(std::string(reason).find("refused"), std::string::npos) << reason;
    EXPECT_EQ(secretfile_read("/x", "k", nullptr, 8, &length, nullptr, 0), SECRETFILE_ERR_ARGUMENT);
    EXPECT_EQ(secretfile_read("/x", "k", buffer, 0, &length, nullptr, 0), SECRETFILE_ERR_ARGUMENT);
    EXPECT_EQ(secretfile_read("/x", "k", buffer, 8, nullptr, nullptr, 0), SECRETFILE_ERR_ARGUMENT);
    /* a reason buffer too small for the line is cut, never overrun */
    ScratchDir dir;
    char tiny[12];
    EXPECT_EQ(secretfile_read((dir / "none").c_str(), "content key file", buffer, sizeof(buffer),
                              &length, tiny, sizeof(tiny)),
              SECRETFILE_ERR_OPEN);
    // snprintf keeps 11 characters of "Open content key file ..." plus the terminator in the 12
    // bytes.
    EXPECT_EQ(std::string(tiny), "Open conten");
}

TEST(SecretFile, AnotherOwnerIsRefused)
{
    // Handing a file to another uid with chown needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    ScratchDir dir;
    const std::string path = dir.Write("key", kSecret, 0600);
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    Outcome out = Read(path);
    EXPECT_EQ(out.rc, SECRETFILE_ERR_OWNER);
    EXPECT_NE(out.reason.find("owner uid 4242 is neither root nor the running user"),
              std::string::npos)
        << out.reason;
    /* root's own file is the daemon's own */
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    // Owner uid 0 passes the owner check whatever the effective uid is.
    EXPECT_EQ(Read(path).rc, SECRETFILE_OK);
}

TEST(SecretFile, WipeClearsEveryByte)
{
    unsigned char bytes[33];
    memset(bytes, 0x5c, sizeof(bytes));
    secretfile_wipe(bytes, sizeof(bytes));
    // The volatile stores in secretfile_wipe reach every byte.
    for (unsigned char b : bytes)
        EXPECT_EQ(b, 0);
    // With size 0 the loop never runs, so a null pointer is never written.
    secretfile_wipe(nullptr, 0);
}

} // namespace
