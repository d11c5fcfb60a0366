/* Exclusion matching: one table of targets against lists that reaches every test of the
 * order, each deciding case and the log lines that tell them apart; drive-form entries
 * with a fake get_volume_name; the process-found event at a stand-in dispatcher; the
 * small helpers (folder rule, MIME patterns, separator positions); the corpus of the
 * exclusion fuzz target replayed. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "kespcommon/kesp_ids.h"
#include "scanctrl_test_util.h"

namespace {

using Field = char *kesp_am_config::*;

// The scan id shows in every per-scan log line as the 7 in "[SCAN/7]".
constexpr uint32_t kScanId = 0x7;
constexpr int kDebug = KESP_LOG_DEBUG;
constexpr int kInfo = KESP_LOG_INFO;
constexpr int kError = KESP_LOG_ERR;

/* The fake drive-name callback: what it answers and what it saw. */
enum class Volume { kNone, kDriveC, kDriveD, kFails };
// Check resets this before each case. So calls counts only that case, and priv and size hold the
// arguments of the last call.
struct VolumeFake {
    Volume mode = Volume::kNone;
    int calls = 0;
    void *priv = nullptr;
    uint32_t size = 0;
};
VolumeFake g_volume;

// Answers -5 in kFails mode. Otherwise it fills four bytes, a drive name plus padding, and reports
// a size of 3. The offered size is recorded before it is overwritten, so Check can assert that the
// caller gave a 4-byte buffer.
int FakeVolumeName(void *priv, char *name, uint32_t *size, uint32_t *type)
{
    g_volume.calls++;
    g_volume.priv = priv;
    g_volume.size = *size;
    if (g_volume.mode == Volume::kFails)
        return -5;
    /* The whole buffer it was given: a drive name and two bytes of padding. */
    memcpy(name, g_volume.mode == Volume::kDriveC ? "C:\0\0" : "D:\0\0", 4);
    *size = 3;
    *type = 0;
    return 0;
}

/* A log line as the frame shows it: severity and text. */
struct Line {
    int severity;
    std::string text;
};

// Builds the text a captured line must contain. For example, {kDebug, "x"} gives "[zv_am/", then
// kDebug's number, then "] | x | ".
std::string Framed(const Line &line)
{
    return "[zv_am/" + std::to_string(line.severity) + "] | " + line.text + " | ";
}

/* One target against one configuration. */
struct Case {
    // Each setter returns the case itself, so a table row is one chained expression. Set may be
    // called once per list, and the lists are applied in order.
    Case(std::string n, std::string t) : name(std::move(n)), target(std::move(t)) {}
    Case &Set(Field field, const char *value)
    {
        lists.push_back({field, value});
        return *this;
    }
    Case &Procs(std::vector<std::string> p)
    {
        procs = std::move(p);
        return *this;
    }
    Case &Engine(int32_t value)
    {
        engine_value = value;
        return *this;
    }
    Case &Blanks()
    {
        allow_blank = true;
        return *this;
    }
    Case &Origin(uint16_t o, uint16_t p)
    {
        origin = o;
        profile = p;
        return *this;
    }
    Case &VolumeType(uint8_t t)
    {
        volume_type = t;
        return *this;
    }
    Case &Drive(uint32_t offset, Volume mode)
    {
        volume_offset = offset;
        volume = mode;
        return *this;
    }
    Case &Known(char letter)
    {
        known = letter;
        return *this;
    }
    Case &Process(const char *p)
    {
        process = p;
        return *this;
    }
    // rc is what file_in_exclude_table must return. Each line given must appear framed in the
    // captured log.
    Case &Expect(int rc, std::vector<Line> l = {})
    {
        expected = rc;
        lines = std::move(l);
        return *this;
    }
    Case &Ext(const char *e)
    {
        ext = e;
        return *this;
    }
    // Check reads a null file_ext as an empty string. So this asserts that file_ext is null or
    // empty after the call.
    Case &NoExt()
    {
        ext = std::string();
        return *this;
    }
    // Text that must not appear anywhere in the log, framed or not.
    Case &Absent(std::string text)
    {
        absent.push_back(std::move(text));
        return *this;
    }

    std::string name;
    std::string target;
    std::vector<std::pair<Field, const char *>> lists;
    std::vector<std::string> procs;
    // With engine_value 1 the table expects list patterns to be taken as plain text. With 2 or 3,
    // * and ? act as wildcards.
    int32_t engine_value = 1;
    bool allow_blank = false;
    uint16_t origin = 0;
    // Real-time by default. Under real-time, the rows show that even the product's own scans
    // (origin 1) must lie inside the scan folders.
    uint16_t profile = SCTRL_PROFILE_REALTIME;
    uint8_t volume_type = 0;
    uint32_t volume_offset = 0;
    Volume volume = Volume::kNone;
    char known = 0;
    const char *process = nullptr;
    int expected = 0;
    std::vector<Line> lines;
    std::optional<std::string> ext; /* unchecked unless set; empty: file_ext stays unset */
    std::vector<std::string> absent;
};

/* The scan result of a case; freed with the scope. */
struct Result {
    // Copies the case into a fresh scan result. get_volume_name is set only for a mode other than
    // kNone, so kNone stands for a missing callback. Known marks only the first letter of
    // volume_name as already known.
    explicit Result(const Case &c) : r(kesp_event_new_scan_result())
    {
        r->target = strdup(c.target.c_str());
        r->scan_id = kScanId;
        r->scan_origin = c.origin;
        r->profile_type = c.profile;
        r->volume_type = c.volume_type;
        r->volume_offset = c.volume_offset;
        if (c.volume != Volume::kNone)
            r->get_volume_name = FakeVolumeName;
        if (c.known != 0) {
            r->volume_name_known = 1;
            r->volume_name[0] = c.known;
        }
        if (c.process != nullptr)
            r->proc_img_path = strdup(c.process);
    }
    ~Result() { kesp_event_free_scan_result(r); }
    // Copying is removed so each result is freed exactly once, by its own destructor.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    kesp_scan_result *r;
};

/* An info with the case's lists and process wildcards. */
struct CaseInfo {
    // The case's lists go into a Config, whose Release hands it to am_config_info_new. Process
    // wildcards are appended to the info afterwards, as no config list carries them here.
    explicit CaseInfo(const Case &c)
    {
        Config config;
        for (const auto &list : c.lists)
            config.Set(list.first, list.second);
        config.c->engine_value = c.engine_value;
        config.c->list_allow_blank_item = c.allow_blank ? 1 : 0;
        info = am_config_info_new(config.Release());
        for (const auto &p : c.procs)
            am_config_strv_append(&info->exception_proc_list_array_wildcard,
                                  &info->exception_proc_list_array_wildcard_count, p.c_str());
    }
    ~CaseInfo() { am_config_info_delete(info); }
    CaseInfo(const CaseInfo &) = delete;
    CaseInfo &operator=(const CaseInfo &) = delete;
    scanctrl_am_config_info_t *info = nullptr;
};

char g_io_priv; /* the io-plugin's private data as the scan path hands it on */

// Runs one case with fresh options, the process wildcard and sap switches off, a reset fake and
// every severity captured. It checks the return code, file_ext when the case asks, the present and
// absent lines, and, only when the fake was called, that it got the io-plugin data and a 4-byte
// buffer.
void Check(const Case &c)
{
    SCOPED_TRACE(c.name + ": " + c.target.substr(0, 80));
    Options options;
    sctrl_process_wildcard_exclusion_enable = 0; /* the case's own wildcard list only */
    sctrl_sap_enable = 0;
    CaseInfo info(c);
    ASSERT_NE(info.info, nullptr);
    Result result(c);
    // Reset before the call, so DriveNameAskedOnce can read this case's call count right after
    // Check returns.
    g_volume = VolumeFake();
    g_volume.mode = c.volume;

    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(file_in_exclude_table(&g_io_priv, info.info, result.r), c.expected);
    if (c.ext.has_value()) {
        const char *ext = result.r->file_ext;
        EXPECT_EQ(ext != nullptr ? std::string(ext) : std::string(), *c.ext);
    }
    for (const Line &line : c.lines)
        EXPECT_TRUE(log.Contains(Framed(line))) << "missing line: " << Framed(line);
    for (const std::string &text : c.absent)
        EXPECT_FALSE(log.Contains(text)) << "unexpected line: " << text;
    if (g_volume.calls > 0) {
        EXPECT_EQ(g_volume.priv, &g_io_priv);
        EXPECT_EQ(g_volume.size, 4u);
    }
}

// A device path whose drive-relative part "\dir\f.txt" starts at kDeviceOffset. The drive rows
// pair it with a fake drive name to match entries such as "C:\dir".
const char kDevicePath[] = "\\Device\\HarddiskVolume1\\dir\\f.txt";
/* Where "\dir\f.txt" begins: the drive-relative part. */
const uint32_t kDeviceOffset = 23;
const uint32_t kDeviceFolderLength = 27; /* "\Device\HarddiskVolume1\dir" */

// length must be at least 5: 1 + (length - 5) + 4 bytes. So Sized(1023) is 1023 bytes, the longest
// target the table still expects to be tested.
std::string Sized(size_t length)
{
    /* "/" + name + ".txt", length bytes in all */
    return "/" + std::string(length - 5, 'a') + ".txt";
}

// Rows follow the order the tests run in: splitting, scan folders, excluded and blocked
// extensions, wildcards, excluded files and folders, the stream rule with included extensions,
// then drive-form entries. The expected codes are 0 to scan, 5 for an excluded or not included
// extension, 6 for a folder outside the scan folders or excluded, 7 for an excluded file, 9 for a
// blocked extension and 15 for a process wildcard.
std::vector<Case> Table()
{
    // Member pointers that let Case::Set name which config list a row fills.
    const Field dirs = &kesp_am_config::scan_dir_list;
    const Field ext_exclude = &kesp_am_config::extlist_ProcessExclude;
    const Field ext_block = &kesp_am_config::extlist_ProcessBlock;
    const Field ext_process = &kesp_am_config::extlist_Process;
    const Field files = &kesp_am_config::exception_file_list;
    const Field folders = &kesp_am_config::exception_dir_list;
    // A 1024-byte target fails the split. It is logged as an error, no parts are logged, file_ext
    // stays unset and the answer is 0, so the file is scanned. A drive offset of 0, past the path
    // or wrapped negative also leaves drive entries unmatched.
    return {
        /* Splitting the target. */
        Case("1023 bytes are tested", Sized(1023)).Set(ext_exclude, "txt").Expect(5).Ext("txt"),
        Case("1024 bytes are scanned untested", Sized(1024))
            .Set(ext_exclude, "txt")
            .Expect(0, {{kError, "[SCAN/7] i >= PATH_MAX"},
                        {kError, "[SCAN] file_in_exclude_table() failed."}})
            .Absent("dir:[")
            .NoExt(),
        Case("parts", "/d/e/f.txt").Expect(0, {{kDebug, "[SCAN/7] dir:[/d/e], file:[f], ext:[txt] ads:[]"}}).Ext("txt"),
        Case("no separator", "f.txt").Expect(0, {{kDebug, "[SCAN/7] dir:[\\], file:[f], ext:[txt] ads:[]"}}).Ext("txt"),
        Case("leading slash only", "/f.txt").Expect(0, {{kDebug, "[SCAN/7] dir:[/], file:[f], ext:[txt] ads:[]"}}).Ext("txt"),
        Case("leading backslash only", "\\f.txt").Expect(0, {{kDebug, "[SCAN/7] dir:[], file:[f], ext:[txt] ads:[]"}}).Ext("txt"),
        Case("dot in a folder only", "/d/a.b/f").Set(ext_process, "b").Expect(5, {{kDebug, "[SCAN/7] dir:[/d/a.b], file:[f], ext:[] ads:[]"}}).NoExt(),
        Case("hidden file", "/d/.rc").Expect(0).Ext("rc"),
        Case("last dot wins", "/d/f.tar.gz").Set(ext_exclude, "tar").Expect(0).Ext("gz"),
        Case("drive colon before any separator", "C:\\d\\f.txt")
            .Expect(0, {{kDebug, "[SCAN/7] file in disk C (1)"},
                        {kDebug, "[SCAN/7] dir:[C:\\d], file:[f], ext:[txt] ads:[]"}})
            .Ext("txt"),
        Case("stream", "/d/f.txt:s:t")
            .Expect(0, {{kDebug, "[SCAN/7] ADS pos=8"},
                        {kDebug, "[SCAN/7] dir:[/d], file:[f], ext:[txt] ads:[s:t]"},
                        {kInfo, "[SCAN/7] [/d/f.txt:s:t] FOUND: ADS stream "}})
            .Ext("txt"),
        Case("bytes that are not UTF-8", "/d\xff/f\xfe.T\xe9XT").Set(ext_exclude, "t\xe9xt")
            .Expect(5, {{kDebug, "[SCAN/7] dir:[/d\xff], file:[f\xfe], ext:[T\xe9XT] ads:[]"}})
            .Ext("T\xe9XT"),
        Case("bytes that are not UTF-8 in a wildcard", "/d\xff/f.txt").Set(folders, "/d?/").Expect(6),
        Case("dot of a stream name", "/d/f:s.x").Expect(0, {{kDebug, "[SCAN/7] dir:[/d], file:[f], ext:[] ads:[s.x]"}}).NoExt(),

        /* Scan folders. */
        Case("inside a scan folder", "/data/x").Set(dirs, "/data")
            .Expect(0, {{kDebug, "[SCAN/7] (0)scan_dir_array: [/data]"},
                        {kDebug, "[SCAN/7] scan_dir_array  FOUND: /data continue to check!"}}),
        Case("a longer name is not inside", "/database/x").Set(dirs, "/data")
            .Expect(6, {{kInfo, "[SCAN/7] Not in the scan_dir_array [/database]"}}),
        Case("entry with separator", "/data/x").Set(dirs, "/data/").Expect(0),
        Case("the folder itself is not inside", "/data").Set(dirs, "/data")
            .Expect(6, {{kInfo, "[SCAN/7] Not in the scan_dir_array [/]"}}),
        Case("folder case ignored", "/DATA/x").Set(dirs, "/x,/data").Expect(0),
        Case("wildcard entries only", "/elsewhere/x").Set(dirs, "/da*,*")
            .Expect(0, {{kDebug, "[SCAN/7] scan_dir_array /da* has wildcard, ignore."},
                        {kDebug, "[SCAN/7] scan_dir_array * has wildcard, ignore."}}),
        Case("a plain entry beside a wildcard", "/elsewhere/x").Set(dirs, "/da*,/data").Expect(6),
        Case("own manual task follows its folders", "/database/x").Set(dirs, "/data")
            .Origin(1, SCTRL_PROFILE_MANUAL).Expect(0),
        Case("own scheduled task", "/database/x").Set(dirs, "/data").Origin(1, SCTRL_PROFILE_SCHEDULED).Expect(0),
        Case("own real-time scan", "/database/x").Set(dirs, "/data").Origin(1, SCTRL_PROFILE_REALTIME).Expect(6),
        Case("outside manual scan", "/database/x").Set(dirs, "/data").Origin(0, SCTRL_PROFILE_MANUAL).Expect(6),
        Case("blank entry holds every absolute path", "/database/x").Blanks().Set(dirs, ",/data").Expect(0),

        /* Excluded and blocked extensions. */
        Case("excluded, case ignored", "/d/f.TXT").Set(ext_exclude, "doc,txt")
            .Expect(5, {{kDebug, "[SCAN] extlist_ProcessExclude_array:(1)[txt]"},
                        {kDebug, "[SCAN] extlist_ProcessExclude  FOUND: TXT"}})
            .Ext("TXT"),
        Case("pattern is text with engine_value 1", "/d/f.txt").Set(ext_exclude, "t*").Expect(0),
        Case("pattern with engine_value 2", "/d/f.txt").Set(ext_exclude, "t*").Engine(2).Expect(5),
        Case("pattern with engine_value 3", "/d/f.txt").Set(ext_exclude, "T?T").Engine(3).Expect(5),
        Case("blocked", "/d/f.txt").Set(ext_block, "txt")
            .Expect(9, {{kDebug, "[SCAN] extlist_ProcessBlock_array:(0)[txt]"},
                        {kDebug, "[SCAN] extlist_ProcessBlock  FOUND: txt"}}),
        Case("excluded before blocked", "/d/f.txt").Set(ext_exclude, "txt").Set(ext_block, "txt").Expect(5),
        Case("star blocks a file without extension", "/d/f").Set(ext_block, "*").Engine(2).Expect(9).NoExt(),
        Case("star is a text with engine_value 1", "/d/f").Set(ext_block, "*").Expect(0),
        Case("no extension tests for a stream", "/d/f.txt:s").Set(ext_exclude, "txt").Set(ext_block, "txt")
            .Expect(0).Ext("txt"),
        Case("scan folder decides before extensions", "/x/f.txt").Set(dirs, "/d").Set(ext_exclude, "txt").Expect(6),

        /* Wildcards. */
        Case("folder wildcard", "/tmp/a/f.txt").Set(folders, "/var/*,/tmp/*")
            .Expect(6, {{kDebug, "[SCAN] /tmp/a/ - dir string for matching"},
                        {kDebug, "[SCAN] exception_list_array:(1)[/tmp/*]"},
                        {kDebug, "MATCH - target string /tmp/a/, filter /tmp/*"},
                        {kDebug, "[SCAN] exception_dir_list FOUND: /tmp/a/"}}),
        Case("root folder is two slashes", "/f.txt").Set(folders, "//")
            .Expect(6, {{kDebug, "[SCAN] exception_dir_list FOUND: //"}}),
        Case("folder text without separator", "f.txt").Set(folders, "\\").Expect(6),
        Case("file-name wildcard in any folder", "/q/r/s/A.LOG").Set(files, "*.log")
            .Expect(7, {{kDebug, "[SCAN] A.LOG - filename for matching."},
                        {kDebug, "[SCAN] exception_file_list FOUND: A.LOG"}}),
        Case("backslash names", "\\q\\r/a.log").Set(files, "r/a.log").Expect(7),
        Case("slash names after the last slash", "/q\\r/a.log").Set(files, "a.log").Expect(7),
        Case("no file name", "/q/").Set(files, "*").Expect(0).Absent("filename for matching"),
        Case("process wildcard", "/d/f.txt").Procs({"/usr/bin/*"}).Process("/usr/bin/foo")
            .Expect(15, {{kDebug, "[SCAN] /usr/bin/foo - process name for matching"},
                         {kDebug, "[SCAN] exception_proc_list FOUND: /usr/bin/foo"}}),
        Case("no process name", "/d/f.txt").Procs({"*"}).Expect(0),
        Case("process that does not match", "/d/f.txt").Procs({"/usr/bin/*"}).Process("/opt/x").Expect(0),
        Case("network volume gets wildcards", "/tmp/a/f.txt").Set(folders, "/tmp/*").VolumeType(2).Expect(6),
        Case("other volume types get none", "/tmp/a/f.txt").Set(folders, "/tmp/*").Set(files, "*.txt")
            .Procs({"*"}).Process("/bin/x").VolumeType(1).Expect(0),

        /* Excluded files and folders. */
        Case("whole path, case ignored", "/d/F.txt").Set(files, "/x,/D/f.TXT")
            .Expect(7, {{kDebug, "[SCAN] exception_file_list_array:(1)[/D/f.TXT]"},
                        {kDebug, "[SCAN/7] compare path(/d/F.txt,/D/f.TXT): matched"},
                        {kDebug, "[SCAN] exception_file_list  FOUND: /d/F.txt"}}),
        Case("excluded file with a stream", "/d/f.txt:s").Set(files, "/d/f.txt:s").Expect(7),
        Case("inside an excluded folder", "/d/e/f.txt").Set(folders, "/d")
            .Expect(6, {{kDebug, "[SCAN] exception_dir_list_array:(0)[/d]"},
                        {kDebug, "[SCAN] exception_dir_list  FOUND: /d/e"}}),
        Case("a longer name is not excluded", "/dd/f.txt").Set(folders, "/d")
            .Expect(0, {{kDebug, "[SCAN/7] compare path(/dd/f.txt,/d): not matched"}}),

        /* The stream rule and included extensions. */
        Case("stream skips included extensions", "/d/f.txt:s").Set(ext_process, "doc").Expect(0).Ext("txt"),
        Case("included", "/d/f.txt").Set(ext_process, "doc,TXT")
            .Expect(0, {{kDebug, "[SCAN] extlist_Process_array:(1)[TXT]"},
                        {kDebug, "[SCAN] extlist_Process_array  FOUND: txt"}})
            .Ext("txt"),
        Case("not included", "/d/f.exe").Set(ext_process, "doc,txt").Expect(5).Ext("exe"),
        Case("no extension, not included", "/d/f").Set(ext_process, "doc").Expect(5),
        Case("no extension, blank entry", "/d/f").Blanks().Set(ext_process, ",doc").Expect(0),
        Case("no extension, star pattern", "/d/f").Set(ext_process, "*").Engine(2).Expect(0),
        Case("star is a text with engine_value 1", "/d/f.txt").Set(ext_process, "*").Expect(5),

        /* Drive-form entries. */
        Case("drive entry, name asked", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kDriveC)
            .Expect(0, {{kDebug, "[SCAN/7] compare path(\\dir\\f.txt,\\dir): matched"},
                        {kDebug, "[SCAN/7] compare dos_volume(C:,C:): matched"}}),
        Case("drive entry, case ignored", kDevicePath).Set(dirs, "c:\\DIR").Drive(kDeviceOffset, Volume::kDriveC).Expect(0),
        Case("drive entry, other drive", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kDriveD)
            .Expect(6, {{kDebug, "[SCAN/7] compare dos_volume(D:,C:): not matched"}}),
        Case("drive entry, other folder", kDevicePath).Set(dirs, "C:\\other").Drive(kDeviceOffset, Volume::kDriveC)
            .Expect(6, {{kDebug, "[SCAN/7] compare path(\\dir\\f.txt,\\other): not matched"}}),
        Case("drive entry, failing callback", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kFails).Expect(6),
        Case("drive entry, no callback", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kNone).Expect(6),
        Case("drive entry, name known", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kNone).Known('c')
            .Expect(0, {{kDebug, "[SCAN/7] compare dos_volume(c:,C:): matched"}}),
        Case("drive entry, not a local file", kDevicePath).Set(dirs, "C:\\dir").Drive(kDeviceOffset, Volume::kDriveC)
            .VolumeType(2).Expect(6),
        Case("drive entry, no offset", kDevicePath).Set(dirs, "C:\\dir").Drive(0, Volume::kDriveC)
            .Expect(6, {{kDebug, "[SCAN/7] compare path(\\Device\\HarddiskVolume1\\dir\\f.txt,C:\\dir): not matched"}}),
        Case("drive entry, negative offset", kDevicePath).Set(dirs, "C:\\dir").Drive(0xFFFFFFF0u, Volume::kDriveC)
            .Expect(6, {{kDebug, "[SCAN/7] compare path(\\Device\\HarddiskVolume1\\dir\\f.txt,C:\\dir): not matched"}}),
        Case("drive entry, offset past the path", kDevicePath).Set(dirs, "C:\\dir").Drive(1000, Volume::kDriveC)
            .Expect(6).Absent("compare path("),
        Case("drive entry, offset at the end", kDevicePath).Set(dirs, "C:").Drive(sizeof(kDevicePath) - 1, Volume::kDriveC)
            .Expect(6),
        Case("a backslash first is no drive", "\\:dir\\f.txt").Set(dirs, "\\:dir").Drive(1, Volume::kDriveC).Expect(0),
        Case("drive file entry", kDevicePath).Set(files, "C:\\DIR\\F.TXT").Drive(kDeviceOffset, Volume::kDriveC).Expect(7),
        Case("drive folder wildcard", kDevicePath).Set(folders, "C:\\dir\\").Drive(kDeviceOffset, Volume::kDriveC)
            .Expect(6, {{kDebug, "[SCAN] C:\\dir\\ - dir string for matching"},
                        {kDebug, "[SCAN] exception_dir_list FOUND: C:\\dir\\"}}),
        Case("drive folder wildcard, name known", kDevicePath).Set(folders, "C:\\dir\\").Drive(kDeviceOffset, Volume::kNone)
            .Known('C').Expect(6),
        Case("drive folder wildcard, failing callback", kDevicePath).Set(folders, "C:\\dir\\")
            .Drive(kDeviceOffset, Volume::kFails)
            .Expect(0, {{kDebug, "[SCAN] \\Device\\HarddiskVolume1\\dir\\f.txt - Can't get the dos name"},
                        {kDebug, "[SCAN] \\Device\\HarddiskVolume1\\dir - dir string for matching"}}),
        Case("folder text for an offset past the folder", kDevicePath).Set(folders, "\\Device\\HarddiskVolume1\\dir\\")
            .Drive(kDeviceFolderLength + 1, Volume::kDriveC)
            .Expect(6, {{kDebug, "[SCAN] exception_dir_list FOUND: \\Device\\HarddiskVolume1\\dir\\"}}),
        Case("folder text for an oversized offset", kDevicePath).Set(folders, "\\Device\\HarddiskVolume1\\dir\\")
            .Drive(0x7FFFFFFF, Volume::kDriveC).Expect(6),
        Case("folder text for an offset of 1", kDevicePath).Set(folders, "\\Device\\HarddiskVolume1\\dir\\")
            .Drive(1, Volume::kDriveC).Expect(6),
    };
}

// Each row runs as its own scoped trace, so a failure names the row and the start of its target.
TEST(Exclude, TableOfTargets)
{
    for (const Case &c : Table())
        Check(c);
}

// Even with no info the target is split first, so file_ext is set. The errors are logged and the
// answer is 0, which scans the file.
TEST(Exclude, MissingInfoScansTheFile)
{
    Case c("no info", "/d/f.txt");
    Result result(c);
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(file_in_exclude_table(nullptr, nullptr, result.r), 0);
    EXPECT_TRUE(log.Contains(Framed({kError, "[SCAN/7] pam_config_info == NULL"})));
    EXPECT_TRUE(log.Contains(Framed({kError, "[SCAN] file_in_exclude_table() failed."})));
    ASSERT_NE(result.r->file_ext, nullptr) << "the path is split before the tests";
    EXPECT_STREQ(result.r->file_ext, "txt");

    /* No result or no target: nothing to test, the file is scanned. */
    EXPECT_EQ(file_in_exclude_table(nullptr, nullptr, nullptr), 0);
    // The target is freed and nulled so that the next call tests a result without a target.
    free(result.r->target);
    result.r->target = nullptr;
    EXPECT_EQ(file_in_exclude_table(nullptr, nullptr, result.r), 0);
}

/* A file without extension leaves file_ext as it was; one with an extension replaces it. */
TEST(Exclude, FileExtLeftAloneWithoutExtension)
{
    // A config with every list empty, so each target answers 0 and only file_ext can change.
    Options options;
    Config config;
    Info info(config.c);
    Case c("ext", "/d/f");
    Result result(c);
    result.r->file_ext = strdup("old");
    EXPECT_EQ(file_in_exclude_table(nullptr, info.i, result.r), 0);
    EXPECT_STREQ(result.r->file_ext, "old");
    free(result.r->target);
    result.r->target = strdup("/d/f.new");
    EXPECT_EQ(file_in_exclude_table(nullptr, info.i, result.r), 0);
    EXPECT_STREQ(result.r->file_ext, "new");
}

/* The drive name is asked once per scan: after the first answer it is known. */
TEST(Exclude, DriveNameAskedOnce)
{
    // Three lists hold four drive-form entries for one device path. The callback is asked only
    // once, and later entries reuse the name it gave.
    Case c("once", kDevicePath);
    c.Set(&kesp_am_config::scan_dir_list, "C:\\x,C:\\dir")
        .Set(&kesp_am_config::exception_dir_list, "C:\\other")
        .Set(&kesp_am_config::exception_file_list, "C:\\dir\\g.txt")
        .Drive(kDeviceOffset, Volume::kDriveC)
        .Expect(0);
    Check(c);
    EXPECT_EQ(g_volume.calls, 1);

    // Repeated outside Check to read the result afterwards. The answer is stored as known, while
    // the volume type and offset stay as they were set.
    Options options;
    CaseInfo info(c);
    Result result(c);
    g_volume = VolumeFake();
    g_volume.mode = Volume::kDriveC;
    EXPECT_EQ(file_in_exclude_table(&g_io_priv, info.info, result.r), 0);
    EXPECT_EQ(result.r->volume_name_known, 1);
    EXPECT_EQ(result.r->volume_name[0], 'C');
    EXPECT_EQ(result.r->volume_type, 0);
    EXPECT_EQ(result.r->volume_offset, kDeviceOffset) << "the callback never reaches the offset";
}

/* A matched process wildcard sends one synchronous event to the dispatcher with the
 * process name on the sender's stack, and gives 15. */
TEST(Exclude, ProcessWildcardTellsTheDispatcher)
{
    StandinModule dispatcher(KESP_EVENT_DISPATCHER);
    std::set<std::string> seen;
    uint32_t count = 0;
    // Copies count and names while the event is being delivered, because the names live on the
    // sender's stack.
    dispatcher.on_event = [&](kesp_event *event) {
        auto *payload = static_cast<scanctrl_proc_found_payload *>(event->payload);
        ASSERT_NE(payload, nullptr);
        ASSERT_EQ(event->payload_size, sizeof(*payload));
        count = payload->count;
        seen = payload->names;
    };
    Case c("process", "/d/f.txt");
    c.Procs({"/opt/*", "*/zv_*"}).Process("/usr/bin/zv_tool");
    c.Expect(15, {{kDebug, "MATCH - target string /usr/bin/zv_tool, filter */zv_*"}});
    Check(c);

    ASSERT_EQ(dispatcher.Calls(), 1);
    StandinRecord record = dispatcher.Last();
    EXPECT_EQ(record.type, static_cast<uint32_t>(KESP_EVENT_DISPATCHER_EXCEPTION_PROC_FOUND));
    EXPECT_EQ(record.target, static_cast<uint32_t>(KESP_EVENT_DISPATCHER));
    EXPECT_EQ(record.source, static_cast<uint32_t>(KESP_EVENT_SCANENGINE));
    EXPECT_EQ(record.sync, 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(seen, std::set<std::string>{"/usr/bin/zv_tool"});

    /* A process that no pattern matches sends nothing. */
    Case quiet("no match", "/d/f.txt");
    // With no matching pattern no event is sent, so the call count stays at 1.
    quiet.Procs({"/opt/*"}).Process("/usr/bin/zv_tool").Expect(0);
    Check(quiet);
    EXPECT_EQ(dispatcher.Calls(), 1);
}

TEST(Exclude, FolderRule)
{
    const struct {
        const char *path;
        const char *entry;
        int expected;
    } cases[] = {
        {"/data/x", "/data", 0},    {"/database/x", "/data", 1}, {"/data/x", "/data/", 0},
        {"/data", "/data", 1},      {"/data/", "/data", 0},      {"/DATA/x", "/data", 0},
        {"\\data\\x", "\\data", 0}, {"/data\\x", "/data", 0},    {"/dat", "/data", 1},
        {"/x", "", 0},              {"x", "", 1},                {"", "", 1},
        {"/data/x", "/data\\", 1}, {"/data\\x", "/data\\", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_in_dir(c.path, c.entry), c.expected) << c.path << " in " << c.entry;
    EXPECT_EQ(path_in_dir(nullptr, "/d"), 1);
    EXPECT_EQ(path_in_dir("/d/x", nullptr), 1);
}

// Patterns are tried in order and letter case is ignored. "A?C" matches "abc" and ends the loop,
// so "*" is never logged. The index and text of each tried pattern are logged. A null target or a
// null list answers 0.
TEST(Exclude, ExclusionMatchingTakesTheFirstPattern)
{
    gchar *patterns[] = {const_cast<gchar *>("*.doc"), const_cast<gchar *>("A?C"),
                         const_cast<gchar *>("*"), nullptr};
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(exclusion_matching("abc", patterns), 1);
    EXPECT_TRUE(log.Contains(Framed({kDebug, "MATCH - target string abc, filter A?C"})));
    EXPECT_FALSE(log.Contains("filter *"));
    EXPECT_TRUE(log.Contains(Framed({kDebug, "[SCAN] exception_list_array:(0)[*.doc]"})));
    gchar *none[] = {const_cast<gchar *>("x*"), nullptr};
    EXPECT_EQ(exclusion_matching("abc", none), 0);
    EXPECT_EQ(exclusion_matching(nullptr, patterns), 0);
    EXPECT_EQ(exclusion_matching("abc", nullptr), 0);
}

// MIME patterns also ignore letter case and take wildcards. An empty list or a null on either side
// answers 0.
TEST(Exclude, MimeTypeMatching)
{
    gchar *patterns[] = {const_cast<gchar *>("text/*"), const_cast<gchar *>("APPLICATION/PDF"),
                         nullptr};
    EXPECT_EQ(scanctrl_mime_type_matching("text/html", patterns), 1);
    EXPECT_EQ(scanctrl_mime_type_matching("application/pdf", patterns), 1);
    EXPECT_EQ(scanctrl_mime_type_matching("image/png", patterns), 0);
    gchar *empty[] = {nullptr};
    EXPECT_EQ(scanctrl_mime_type_matching("text/html", empty), 0);
    EXPECT_EQ(scanctrl_mime_type_matching(nullptr, patterns), 0);
    EXPECT_EQ(scanctrl_mime_type_matching("text/html", nullptr), 0);
}

// Positions count from 1: the last separator of either kind, the last dot and the colon. An
// out-parameter with nothing to report keeps its old value. For example, "C:\d\f.tar.gz" gives 5,
// 11 and 2. The return value points at the terminating NUL.
TEST(Exclude, SeparatorPositionsAreOneBased)
{
    const struct {
        const char *path;
        int separator, dot, colon; /* -9: left alone */
    } cases[] = {
        {"/d/f.txt", 3, 5, -9},
        {"C:\\d\\f.tar.gz", 5, 11, 2},
        {"f", -9, -9, -9},
        {"/d/f.txt:s", 3, 5, 9},
        {"", -9, -9, -9},
        {"a/b\\c", 4, -9, -9},
    };
    for (const auto &c : cases) {
        int separator = -9, dot = -9, colon = -9;
        const char *end = scanctrl_get_fname_offset(c.path, &separator, &dot, &colon);
        EXPECT_EQ(end, c.path + strlen(c.path)) << c.path;
        EXPECT_EQ(separator, c.separator) << c.path;
        EXPECT_EQ(dot, c.dot) << c.path;
        EXPECT_EQ(colon, c.colon) << c.path;
    }
    // Null out-parameters are allowed. "/a.b:c" still returns its end, six bytes on, and a null
    // path returns null.
    const char *path = "/a.b:c";
    EXPECT_EQ(scanctrl_get_fname_offset(path, nullptr, nullptr, nullptr), path + 6);
    EXPECT_EQ(scanctrl_get_fname_offset(nullptr, nullptr, nullptr, nullptr), nullptr);
}

// The folder text can hold at most 1022 bytes. With 1022 the "*" entry matches and the answer is
// 6. With 1023, matching is skipped, logged and answers 0, as it is for a null folder.
TEST(Exclude, WildcardFolderTextLimit)
{
    Options options;
    Config config;
    config.Set(&kesp_am_config::exception_dir_list, "*");
    Info info(config.c);
    Case c("limit", "/x");
    Result result(c);
    LogMask mask(0xff);
    LogCapture log;
    std::string folder(1022, 'a');
    EXPECT_EQ(wildcard_folder_matching(nullptr, "/x", folder.c_str(), info.i, result.r), 6);
    folder += 'a';
    EXPECT_EQ(wildcard_folder_matching(nullptr, "/x", folder.c_str(), info.i, result.r), 0);
    EXPECT_TRUE(log.Contains(
        Framed({kError, "target length 1023 >= PATH_MAX, skip wildcard matching."})));
    EXPECT_EQ(wildcard_folder_matching(nullptr, "/x", nullptr, info.i, result.r), 0);
}

// Replays every file of the exclusion fuzz target's corpus folder. Fewer than four files fails the
// test, so an emptied corpus is caught.
TEST(Exclude, FuzzCorpusReplays)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_EXCLUDE_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzExclude(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    EXPECT_GE(count, 4);
}

}  // namespace
