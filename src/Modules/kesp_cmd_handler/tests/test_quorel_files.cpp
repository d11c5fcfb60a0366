/* Suspicious-object list files: entries from the agent's list split by source type and
 * written byte for byte; an unchanged list leaves its file alone; an emptied list
 * deletes its file; a left-over temporary file; write and open failures keep the old
 * file and remove the temporary one. */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdh_convert.h"
#include "cmdh_conv_test_util.h"
#include "kesp_test_support.h"

namespace {

using ZvaPluginAm::CSuspiciousObject;
using ZvaPluginAm::CZaVoziriZazuva;

void AddObject(CZaVoziriZazuva &g, const char *name, const char *crc, const std::string &sha1,
               uint32_t action, int32_t source, int64_t expire)
{
    CSuspiciousObject &o = g.SuspiciousObjects.Add();
    o.RuleName.Set(wxString::FromUTF8(name));
    o.FilterCRC.Set(wxString::FromUTF8(crc));
    o.SHA1.Set(wxString::FromUTF8(sha1.c_str()));
    o.Action.Set(action);
    o.SourceType.Set(source);
    o.ExpireTime.Set(expire);
}

struct Lists {
    std::vector<quorel_config *> cdf, udf;
    ~Lists()
    {
        quorel_free_entries(cdf);
        quorel_free_entries(udf);
    }
};

/* A working folder that is the process's for the test. */
struct Folder {
    ScratchDir dir;
    ScopedChdir cd{dir.Path()};
    std::string Read(const char *name) const { return ReadFile(dir / name); }
    bool Exists(const char *name) const { return FileExists(dir / name); }
};

int WriteBoth(Lists &l, int &changed)
{
    int rc = write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, l.cdf, changed);
    int rc2 = write_quorel_list_data(QUOREL_UDF_TMP, QUOREL_UDF_DAT, l.udf, changed);
    return rc != 0 ? rc : rc2;
}

TEST(CmdhQuorelFiles, SplitBySourceTypeByteForByte)
{
    Folder f;
    LogCapture log;
    LogMask all(0xff);
    CZaVoziriZazuva g;
    AddObject(g, "First_Rule", "0xA1B2C3D4", Sha1Digits(0x00), 2, 0, 1700000000);
    AddObject(g, "User_Rule_Longer_Than_16", "1234abcd", Sha1Digits(0x40), 3, 2, -1);
    AddObject(g, "Third", "FFFF", Sha1Digits(0x80), 6, 0, 0x7fffffffffffffffLL);
    Lists l;
    ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
    ASSERT_EQ(l.cdf.size(), 2u);
    ASSERT_EQ(l.udf.size(), 1u);
    int changed = 0;
    ASSERT_EQ(WriteBoth(l, changed), 0);
    EXPECT_EQ(changed, 1);

    EXPECT_EQ(f.Read(QUOREL_CDF_DAT),
              Be32(2) + EntryBytes(0xA1B2C3D4, 0, 4, 1700000000, Sha1Bytes(0x00), "First_Rule") +
                  EntryBytes(0xFFFF, 0, 255, 0x7fffffffffffffffLL, Sha1Bytes(0x80), "Third"));
    EXPECT_EQ(f.Read(QUOREL_UDF_DAT),
              Be32(1) + EntryBytes(0x1234abcd, 2, 2, -1, Sha1Bytes(0x40), "User_Rule_Longer"));
    EXPECT_FALSE(f.Exists(QUOREL_CDF_TMP));
    EXPECT_FALSE(f.Exists(QUOREL_UDF_TMP));
    EXPECT_TRUE(log.Contains("[convert_quorel_list_config] Total SuspiciousObjects entries is 3"));
    EXPECT_TRUE(log.Contains("[convert_quorel_list_config] RuleName=User_Rule_Longer FilterCRC=1234abcd, SHA1=" +
                             Sha1Digits(0x40) + ", DetectedAction=2, SourceType=2, ExpireTime=-1"));
    EXPECT_TRUE(log.Contains("[write_quorel_list_data] Write 2 entries successfully, move QuorelListCDF.tmp "
                             "to QuorelListCDF.dat"));
}

TEST(CmdhQuorelFiles, UnchangedListKeepsItsFile)
{
    Folder f;
    LogCapture log;
    LogMask all(0xff);
    CZaVoziriZazuva g;
    AddObject(g, "A", "1", Sha1Digits(1), 1, 0, 1);
    AddObject(g, "B", "2", Sha1Digits(2), 1, 5, 2);
    int changed = 0;
    {
        Lists l;
        ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
        ASSERT_EQ(WriteBoth(l, changed), 0);
    }
    ASSERT_EQ(changed, 1);
    SetMtime(f.dir / QUOREL_CDF_DAT, 1000000);
    SetMtime(f.dir / QUOREL_UDF_DAT, 1000000);
    struct stat before;
    ASSERT_EQ(stat(QUOREL_CDF_DAT, &before), 0);

    changed = 0;
    log.Clear();
    {
        Lists l;
        ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
        ASSERT_EQ(WriteBoth(l, changed), 0);
    }
    EXPECT_EQ(changed, 0);
    struct stat after;
    ASSERT_EQ(stat(QUOREL_CDF_DAT, &after), 0);
    EXPECT_EQ(after.st_mtime, 1000000);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(stat(QUOREL_UDF_DAT, &after), 0);
    EXPECT_EQ(after.st_mtime, 1000000);
    EXPECT_EQ(log.Count("[write_quorel_list_data] Write 1 entries successfully, but no update"), 2u);
    EXPECT_FALSE(f.Exists(QUOREL_CDF_TMP));

    /* One byte of one entry changes: only that file is replaced. */
    g.SuspiciousObjects.At(1)->ExpireTime.Set(3);
    changed = 0;
    {
        Lists l;
        ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
        ASSERT_EQ(WriteBoth(l, changed), 0);
    }
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(stat(QUOREL_CDF_DAT, &after), 0);
    EXPECT_EQ(after.st_mtime, 1000000);
    ASSERT_EQ(stat(QUOREL_UDF_DAT, &after), 0);
    EXPECT_NE(after.st_mtime, 1000000);
}

/* Lists around and past the compare's block size: the same entries leave the file
 * alone, and one changed byte anywhere (first entry, last entry) or one entry more or
 * less replaces it. */
TEST(CmdhQuorelFiles, ComparisonSeesEveryByteOfLongLists)
{
    Folder f;
    LogMask quiet(0);
    struct Case {
        int entries;
        const char *change; /* "same", "first", "last", "more", "fewer" */
        int changed;
    } cases[] = {
        {1023, "same", 0},  {1024, "same", 0},   {1025, "last", 1},  {2048, "first", 1},
        {2049, "more", 1},  {2050, "fewer", 1},  {5000, "same", 0},  {5000, "last", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.change);
        auto make = [](int n, int changed_at) {
            CZaVoziriZazuva g;
            for (int i = 0; i < n; i++)
                AddObject(g, "R", "1", Sha1Digits(i % 256), 1, 0, i == changed_at ? -7 : i);
            return g;
        };
        unlink(QUOREL_CDF_DAT);
        int changed = 0;
        {
            CZaVoziriZazuva g = make(c.entries, -1);
            Lists l;
            ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
            ASSERT_EQ(WriteBoth(l, changed), 0);
        }
        const std::string first = f.Read(QUOREL_CDF_DAT);
        ASSERT_EQ(first.size(), 4u + 64u * static_cast<size_t>(c.entries));
        const std::string change = c.change;
        const int n = change == "more" ? c.entries + 1 : change == "fewer" ? c.entries - 1 : c.entries;
        const int at = change == "first" ? 0 : change == "last" ? c.entries - 1 : -1;
        changed = 0;
        {
            CZaVoziriZazuva g = make(n, at);
            Lists l;
            ASSERT_TRUE(convert_quorel_list_config(g.SuspiciousObjects, l.cdf, l.udf));
            ASSERT_EQ(WriteBoth(l, changed), 0);
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(f.Read(QUOREL_CDF_DAT) == first, c.changed == 0);
        EXPECT_FALSE(f.Exists(QUOREL_CDF_TMP));
    }
}

TEST(CmdhQuorelFiles, EmptyListsAndLeftOvers)
{
    Folder f;
    LogCapture log;
    LogMask all(0xff);
    std::vector<quorel_config *> none;
    int changed = 0;

    /* No file before, none after. */
    ASSERT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, none, changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(log.Contains("Write 0 entries successfully, but no update"));

    /* A list that becomes empty: its file goes. */
    f.dir.Write(QUOREL_CDF_DAT, Be32(1) + std::string(64, 'x'));
    ASSERT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, none, changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(f.Exists(QUOREL_CDF_DAT));

    /* A temporary file left by a crash, and no list: reported as a change, removed. */
    changed = 0;
    f.dir.Write(QUOREL_CDF_TMP, "torn");
    ASSERT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, none, changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(f.Exists(QUOREL_CDF_TMP));

    /* A left-over before a real list is truncated and replaced. */
    changed = 0;
    f.dir.Write(QUOREL_CDF_TMP, std::string(1000, 'z'));
    Lists l;
    l.cdf.push_back(static_cast<quorel_config *>(calloc(1, sizeof(quorel_config))));
    quorel_make_entry(l.cdf[0], "R", "1", "", 1, 0, 0);
    ASSERT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, l.cdf, changed), 0);
    EXPECT_EQ(f.Read(QUOREL_CDF_DAT), Be32(1) + EntryBytes(1, 0, 25, 0, std::string(20, '\0'), "R"));
}

TEST(CmdhQuorelFiles, FailuresKeepTheOldFile)
{
    Folder f;
    LogCapture log;
    const std::string old = Be32(1) + std::string(64, 'o');
    Lists l;
    l.cdf.push_back(static_cast<quorel_config *>(calloc(1, sizeof(quorel_config))));
    quorel_make_entry(l.cdf[0], "R", "1", "", 1, 0, 0);

    /* The temporary file cannot be created (its name leads into a missing folder). */
    f.dir.Write(QUOREL_CDF_DAT, old);
    ASSERT_EQ(symlink("missing/QuorelListCDF.tmp", QUOREL_CDF_TMP), 0);
    int changed = 0;
    EXPECT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, l.cdf, changed), -ENOENT);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(f.Read(QUOREL_CDF_DAT), old);
    EXPECT_TRUE(log.Contains("[write_quorel_list_data] Open file QuorelListCDF.tmp failed: No such file or "
                             "directory(2)"));
    EXPECT_TRUE(log.Contains("[write_quorel_list_data] Write QuorelListCDF.tmp failed, delete it."));
    struct stat st;
    EXPECT_NE(lstat(QUOREL_CDF_TMP, &st), 0) << "the temporary name is removed";

    /* Writes fail (a full device). */
    log.Clear();
    ASSERT_EQ(symlink("/dev/full", QUOREL_CDF_TMP), 0);
    EXPECT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, l.cdf, changed), -ENOSPC);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(f.Read(QUOREL_CDF_DAT), old);
    EXPECT_TRUE(log.Contains("[write_quorel_list_data] Write count to file QuorelListCDF.tmp failed: No space "
                             "left on device(28)"));
    EXPECT_NE(lstat(QUOREL_CDF_TMP, &st), 0);
    EXPECT_TRUE(FileExists("/dev/full"));

    /* A read-only working folder (not for root, whom permissions do not stop). */
    if (geteuid() != 0) {
        log.Clear();
        ASSERT_EQ(chmod(f.dir.Path().c_str(), 0555), 0);
        EXPECT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, l.cdf, changed), -EACCES);
        ASSERT_EQ(chmod(f.dir.Path().c_str(), 0755), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(f.Read(QUOREL_CDF_DAT), old);
        EXPECT_FALSE(f.Exists(QUOREL_CDF_TMP));
    }
}

}  // namespace

namespace {

/* A read-only working folder (run by readonly_folder.sh; skipped elsewhere): the list
 * from before stays, no temporary file is left, the error comes back. */
TEST(CmdhQuorelReadOnly, OldListStays)
{
    const char *dir = getenv("CMDH_READONLY_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "needs the read-only folder of readonly_folder.sh";
    ScopedChdir cd(dir);
    LogCapture log;
    std::vector<quorel_config *> entries;
    entries.push_back(static_cast<quorel_config *>(calloc(1, sizeof(quorel_config))));
    quorel_make_entry(entries[0], "R", "1", "", 1, 0, 0);
    int changed = 0;
    EXPECT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, entries, changed), -EROFS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ReadFile(std::string(dir) + "/" QUOREL_CDF_DAT), "old list");
    EXPECT_FALSE(FileExists(std::string(dir) + "/" QUOREL_CDF_TMP));
    EXPECT_TRUE(log.Contains("[write_quorel_list_data] Open file QuorelListCDF.tmp failed: Read-only file system(30)"));
    /* An empty list cannot delete it either: the error, and no change reported. */
    std::vector<quorel_config *> none;
    EXPECT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, none, changed), -EROFS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(ReadFile(std::string(dir) + "/" QUOREL_CDF_DAT), "old list");
    quorel_free_entries(entries);
}

}  // namespace
