/* VM ids as parts of file and folder names: which ids may become one, and the one
 * place where such a name is made. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kespcommon/kesp_ids.h"
#include "kesp_test_support.h"

namespace {

// Each row pairs an id with the 1 or 0 that kesp_vm_id_valid must return; dots are accepted except
// as the whole id "." or "..", while empty ids, slashes, backslashes, whitespace, control bytes,
// non-ASCII bytes, '*' and '%' are refused.
TEST(VmId, ValidTable)
{
    // 47 bytes is the longest id accepted and 48 the shortest refused, so the two strings pin the
    // length limit from both sides.
    const std::string longest(47, 'a');
    const std::string too_long(48, 'a');
    struct {
        std::string id;
        int valid;
    } cases[] = {
        {KESP_NO_VM_ID, 1},
        {"vm-1", 1},
        {"a", 1},
        {"A.b_c-9", 1},
        {"...", 1},
        {".hidden", 1},
        {"a..b", 1},
        {longest, 1},
        {too_long, 0},
        {std::string(100, 'a'), 0},
        {"", 0},
        {".", 0},
        {"..", 0},
        {"a/b", 0},
        {"/", 0},
        {"../x", 0},
        {"a b", 0},
        {"a\tb", 0},
        {"a\\b", 0},
        {"caf\xc3\xa9", 0},
        {"x\ny", 0},
        {"a*", 0},
        {"a%s", 0},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE adds the id to any failure message, naming the row that failed.
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kesp_vm_id_valid(c.id.c_str()), c.valid);
    }
    // A null id is refused with 0.
    EXPECT_EQ(kesp_vm_id_valid(nullptr), 0);
}

/* A field of 48 bytes without its NUL is refused, and no byte after it is read
 * (ASan sees a read past the block). */
TEST(VmId, UnterminatedFieldIsRefusedWithoutReadingPastIt)
{
    // A heap block of exactly KESP_VM_ID_SIZE bytes, all 'a' and with no NUL, turns any read one
    // byte beyond it into an ASan report.
    char *field = static_cast<char *>(malloc(KESP_VM_ID_SIZE));
    ASSERT_NE(field, nullptr);
    memset(field, 'a', KESP_VM_ID_SIZE);
    EXPECT_EQ(kesp_vm_id_valid(field), 0);
    // Preset to a non-empty string so the check below shows that the failed call wrote an empty
    // string.
    char path[256] = "unchanged";
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(kesp_vm_id_path(path, sizeof(path), "../guests/", field, "/quarantined"), -EINVAL);
    EXPECT_STREQ(path, "");
    // The refusal line quotes exactly KESP_VM_ID_SIZE characters followed by "...", so the quote
    // is cut at the field size and does not run on to a NUL; the streamed text shows the first
    // captured line when the check fails.
    EXPECT_TRUE(log.Contains("VM id '" + std::string(KESP_VM_ID_SIZE, 'a') + "...' refused"))
        << (log.Lines().empty() ? "" : log.Lines()[0]);
    // Terminating the last byte leaves 47 'a' characters, the longest valid id, so the same block
    // is then accepted.
    field[KESP_VM_ID_SIZE - 1] = '\0';
    EXPECT_EQ(kesp_vm_id_valid(field), 1);
    free(field);
}

TEST(VmId, PathTable)
{
    LogMask mask(0xff);
    struct {
        const char *prefix;
        std::string id;
        const char *suffix;
        // size is the buffer length handed to kesp_vm_id_path, independent of the expected path's
        // length.
        size_t size;
        int rc;
        // The buffer's contents up to its first NUL; every failing row expects "", so a failure
        // clears the first byte.
        std::string path;
        const char *line; /* part of the one log line of a failure */
    } cases[] = {
        {"../guests/", "vm-1", "/quarantined", 64, 0, "../guests/vm-1/quarantined", nullptr},
        {nullptr, "vm-1", nullptr, 5, 0, "vm-1", nullptr},
        {"zv_am-guest-", "vm-1", ".log", 64, 0, "zv_am-guest-vm-1.log", nullptr},
        {"../guests/", "..", "/quarantined", 64, -EINVAL, "", "VM id '..' refused"},
        {"../guests/", "a/../../etc", "", 64, -EINVAL, "", "VM id 'a/../../etc' refused"},
        {"../guests/", "", "", 64, -EINVAL, "", "VM id '' refused"},
        {"../guests/", std::string(48, 'b'), "", 256, -EINVAL, "", "refused as part of a path"},
        {"../guests/", "bad\x01id", "", 64, -EINVAL, "", "VM id 'bad\\x01id' refused"},
        {nullptr, "vm-1", nullptr, 4, -ENAMETOOLONG, "", "does not fit in 4 bytes"},
        {"../guests/", "vm-1", "/quarantined", 26, -ENAMETOOLONG, "", "Path of VM id 'vm-1'"},
        {"../guests/", "vm-1", "/quarantined", 27, 0, "../guests/vm-1/quarantined", nullptr},
    };
    // Sizes are exact: "../guests/" (10) + "vm-1" (4) + "/quarantined" (12) is 26 characters, so
    // 26 bytes leave no room for the NUL and give -ENAMETOOLONG while 27 succeed; "vm-1" alone
    // needs 5 bytes, so size 4 fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Filling exactly size bytes with 'x' makes a missing terminator show up as trailing 'x'
        // characters in the comparison.
        std::string out(c.size, 'x');
        LogCapture log;
        EXPECT_EQ(kesp_vm_id_path(&out[0], c.size, c.prefix, c.id.c_str(), c.suffix), c.rc);
        EXPECT_EQ(std::string(out.c_str()), c.path);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.Lines().empty());
        } else {
            // A failure logs exactly one line, and rfind at position 0 checks only that it starts
            // with the "[zv_am/3] | " prefix.
            ASSERT_EQ(log.Lines().size(), 1u);
            EXPECT_NE(log.Lines()[0].find(c.line), std::string::npos) << log.Lines()[0];
            EXPECT_EQ(log.Lines()[0].rfind("[zv_am/3] | ", 0), 0u) << log.Lines()[0];
        }
    }
    LogCapture log;
    EXPECT_EQ(kesp_vm_id_path(nullptr, 10, "", "vm", ""), -EINVAL);
    char one[1] = {'x'};
    // With size 0 there is no room even for a NUL, so the byte must stay 'x'.
    EXPECT_EQ(kesp_vm_id_path(one, 0, "", "vm", ""), -EINVAL);
    EXPECT_EQ(one[0], 'x') << "no room: nothing written";
    // With one byte of room a call that fails on its id still writes the terminator.
    EXPECT_EQ(kesp_vm_id_path(one, 1, "", nullptr, ""), -EINVAL);
    EXPECT_EQ(one[0], '\0');
    // Each of the three argument failures adds one log line.
    EXPECT_EQ(log.Lines().size(), 3u);
}

/* The quarantine folder of a VM is made on first use by every road that quarantines:
 * one level inside an existing "../guests/<vm>", never through a link, with the mode
 * asked. */
TEST(VmId, QuarantineFolderMadeOnFirstUse)
{
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char top_template[] = "/tmp/kesp_qtn_folder.XXXXXX";
    const char *top = mkdtemp(top_template);
    ASSERT_NE(top, nullptr);
    const std::string root(top);
    // The test runs from root/am, so a relative "../guests/<vm>" resolves to root/guests/<vm>.
    ASSERT_EQ(mkdir((root + "/am").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/guests").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/guests/vm-1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0700), 0);
    // A relative link from guests/vm-link to root/elsewhere; the folder maker must not pass
    // through it.
    ASSERT_EQ(symlink("../elsewhere", (root + "/guests/vm-link").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir((root + "/am").c_str()), 0);
    // A zero umask lets the requested mode reach the folder unchanged, as the 0700 check below
    // needs; the old mask is restored at the end.
    const mode_t mask = umask(0);

    const struct {
        const char *vm;
        int rc;
    } cases[] = {
        {"vm-1", 0},           /* made */
        {"vm-1", -EEXIST},     /* there already */
        {"vm-2", -ENOENT},     /* no guests/<vm>: nothing is made */
        {"vm-link", -ENOTDIR}, /* guests/<vm> a link: not followed */
        {"..", -EINVAL},       /* refused as part of a path */
    };
    // Rows run in order: the -EEXIST row relies on the first row having made vm-1's folder.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vm);
        EXPECT_EQ(kesp_vm_quarantine_folder_make(c.vm, 0700), c.rc);
    }
    struct stat st;
    ASSERT_EQ(lstat((root + "/guests/vm-1/quarantined").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 drops the file type so only permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The -ENOENT row leaves no guests/vm-2 behind, so missing parents are not created.
    EXPECT_NE(lstat((root + "/guests/vm-2").c_str(), &st), 0);
    // Nothing was made inside the link's target either.
    EXPECT_NE(lstat((root + "/elsewhere/quarantined").c_str(), &st), 0);

    umask(mask);
    ASSERT_EQ(chdir(cwd), 0);
    // Removal runs from the deepest entry up because remove fails on a non-empty directory;
    // "/guests/vm-link" removes the link itself and "" the top directory.
    for (const char *p : {"/guests/vm-1/quarantined", "/guests/vm-1", "/guests/vm-link", "/guests",
                          "/elsewhere", "/am", ""})
        EXPECT_EQ(remove((root + p).c_str()), 0) << p;
}

}  // namespace
