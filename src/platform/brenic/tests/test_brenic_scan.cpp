/* Scanning through the io-plugin: markers across chunk ends, the own container format,
 * callbacks and member actions, limits and tables, quorel lists, cloud rows, cleaning,
 * backups and bad input. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "brenic/brenic.h"
#include "brenic_test_util.h"
#include "kespcommon/kesp_ioplugin.h"
#include "kesp_test_support.h"

using namespace brenic_test;

namespace {

/* MemFile with the write and set-size slots, for actions inside containers. */
int MemWrite(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    // The buffer grows whenever a write runs past its end, so a rewritten member may end beyond
    // the old data. A position already beyond the end is refused with -1 rather than leaving a gap
    // of undefined bytes.
    MemFile *f = static_cast<MemFile *>(priv);
    if (f->pos > f->data.size())
        return -1;
    if (f->pos + length > f->data.size())
        f->data.resize(f->pos + length);
    memcpy(&f->data[f->pos], buffer, length);
    f->pos += length;
    *count = length;
    return 0;
}
// Shrinks or extends the buffer to exactly size bytes; an extension is filled with zero bytes by
// std::string::resize. A negative size fails without touching the data.
int MemSetSize(void *priv, int32_t size)
{
    MemFile *f = static_cast<MemFile *>(priv);
    if (size < 0)
        return -1;
    f->data.resize((size_t)size);
    return 0;
}

// Starts from the read-only plugin of the same MemFile and fills in the write and set-size slots,
// so actions that rewrite a container change file.data itself.
KXIOPlugIn WritablePlugin(MemFile &file)
{
    KXIOPlugIn io = file.Plugin();
    io.cf_Write = MemWrite;
    io.cf_SetSize = MemSetSize;
    return io;
}

// Each row gives a text or hex marker, a rule name and further fields. The trailing words pick the
// behaviours the tests check: uncleanable makes a clean fail, unscannable=-91 and error=-5 give
// those statuses, short gives the short record size, and cloud asks the query handle.
const char kRows[] =
    "sig text:VIRUSMARK1 Virus_One 0 Virus 3 2\n"
    "sig hex:00ff00ff00ff Hex_Two 2 Trojan_XYZ 4 2\n"
    "sig text:KEEPMEMARK Stubborn 0 Virus 3 2 uncleanable\n"
    "sig text:UNSCANMARK Odd_Unscan 0 Other 25 25 unscannable=-91\n"
    "sig text:ERRORMARKX Odd_Error 0 Other 25 25 error=-5\n"
    "sig text:SHORTMARKX Short_One 0 Virus 3 2 short\n"
    "sig text:CLOUDMARKX Cloud_One 0 Virus 3 2 cloud\n";

// Every test gets a fresh scratch directory and its own engine, built in SetUp and quit in
// TearDown. Settings changed inside one test still carry over between its blocks, which is why
// blocks put them back before ending.
class BrenicScan : public ::testing::Test {
protected:
    ScratchDir dir;
    KXHANDLE engine = nullptr;

    void SetUp() override
    {
        // The pattern is loaded by the prefix "qrd$kfm.", so the file name must keep that prefix.
        // The pattern text is the header line, a version line and then the rows.
        dir.Write("qrd$kfm.001", std::string("BRENIC-PATTERN 1\nversion 100\n") + kRows);
        ASSERT_EQ(KXInit(0, "KES", nullptr, &engine), 0);
        ASSERT_EQ(KXSetPatternPath(engine, dir.Path().c_str()), 0);
        ASSERT_EQ(KXReadVirusPattern(engine, nullptr, "qrd$kfm.", nullptr), 0);
        RegisterRecorder(engine);
    }
    void TearDown() override { EXPECT_EQ(KXQuit(engine), 0); }

    /* Scans file through its io-plugin (writable when asked). */
    int Scan(MemFile &file, Recorder &rec, bool writable = false)
    {
        // A writable scan needs both the extended plugin and the writable flag on the open. A
        // read-only one gets neither, so member actions that must rewrite the data fail, as the
        // last block of the member-action test expects.
        KXIOPlugIn io = writable ? WritablePlugin(file) : file.Plugin();
        RESOURCE *res = nullptr;
        int rc = KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, writable, 0, 0, &res);
        // An open failure is returned as is, with no scan and nothing to close.
        if (rc != 0)
            return rc;
        KXSCANTARGET target = {"/target", "/target", res, KX_RESOURCE_IOPLUGIN};
        rc = KXScanResource(engine, &target, &rec);
        // The resource is closed whatever the scan returned, and the scan's own code is what the
        // caller sees.
        EXPECT_EQ(KXCloseResource(res), 0);
        return rc;
    }
    // Shortcut for plain content: a read-only scan with the MemFile's default read size.
    int Scan(const std::string &content, Recorder &rec)
    {
        MemFile file;
        file.data = content;
        return Scan(file, rec);
    }
};

} // namespace

TEST_F(BrenicScan, MarkersAreFoundAtEveryOffsetAndChunkSize)
{
    // The hex marker is built with an explicit length of 6 because it holds NUL bytes, and a plain
    // literal would end at the first one.
    const std::string markers[] = {"VIRUSMARK1", std::string("\x00\xff\x00\xff\x00\xff", 6),
                                   Eicar()};
    const char *names[] = {"Virus_One", "Hex_Two", BRENIC_STANDIN_EICAR_NAME};
    /* Offsets around the 64 KiB chunk end, and read sizes that split markers. */
    for (int m = 0; m < 3; ++m)
        for (size_t offset : {size_t(0), size_t(1), size_t(65530), size_t(65536 - 3),
                              size_t(65536), size_t(200000)})
            for (size_t chunk : {size_t(1), size_t(7), size_t(4096), SIZE_MAX}) {
                // One-byte reads run only for offsets up to 70000, so the 200000 offset is tried
                // with the larger read sizes alone.
                if (chunk == 1 && offset > 70000)
                    continue;
                MemFile file;
                // Filler before the marker and 100 bytes after it, so the marker never ends at the
                // last byte of the file.
                file.data = std::string(offset, 'a') + markers[m] + std::string(100, 'b');
                file.chunk = chunk;
                Recorder rec;
                ASSERT_EQ(Scan(file, rec), 0);
                auto found = rec.Detections();
                // Exactly one detection, reported at layer 0 under the target's own name.
                ASSERT_EQ(found.size(), 1u) << names[m] << " at " << offset << " chunk " << chunk;
                EXPECT_EQ(found[0].virus, names[m]);
                EXPECT_EQ(found[0].layer, 0);
                EXPECT_EQ(found[0].name, "/target");
            }
    Recorder clean;
    // "VIRUSMARK" lacks the last byte of VIRUSMARK1, so a marker cut short at the end of the file
    // gives no hit. A clean file gets a single call with status 0 and action -1.
    ASSERT_EQ(Scan(std::string(300000, 'x') + "VIRUSMARK", clean), 0);
    ASSERT_EQ(clean.calls.size(), 1u);
    EXPECT_EQ(clean.calls[0].status, 0);
    EXPECT_EQ(clean.calls[0].action, -1);
}

TEST_F(BrenicScan, SpecialRowsGiveTheirStatuses)
{
    struct {
        const char *content;
        int scan_rc;
        int status;
        int32_t action;
        int record_size;
    } cases[] = {
        {"..UNSCANMARK..", 0, -91, -1, 0},
        {"..ERRORMARKX..", -5, -5, 0, 0},
        {"..SHORTMARKX..", 0, 1, -1, KX_VIRUS_RECORD_SHORT},
        {"..VIRUSMARK1..", 0, 1, -1, KX_VIRUS_RECORD_FULL},
        {"..CLOUDMARKX..", 0, 0, -1, 0}, /* no cloud handle: nothing */
    };
    // Each special row leads to one call. The error row also makes the scan itself return -5,
    // while the unscannable row only sets the status to -91 and the scan still returns 0.
    for (const auto &c : cases) {
        Recorder rec;
        EXPECT_EQ(Scan(c.content, rec), c.scan_rc) << c.content;
        ASSERT_EQ(rec.calls.size(), 1u) << c.content;
        EXPECT_EQ(rec.calls[0].status, c.status) << c.content;
        EXPECT_EQ(rec.calls[0].action, c.action) << c.content;
        EXPECT_EQ(rec.calls[0].record_size, c.record_size) << c.content;
    }
    Recorder rec;
    // Excluding a rule by its name through the config makes the same content come back with status
    // 0.
    ASSERT_EQ(KXSetConfigEx(engine, KXCFG_BRENIC_RULE_EXCLUSION, (void *)"Virus_One", 0), 0);
    ASSERT_EQ(Scan("..VIRUSMARK1..", rec), 0);
    EXPECT_EQ(rec.calls[0].status, 0) << "an excluded rule detects nothing";
}

TEST_F(BrenicScan, ContainerMembersAreReportedWithTheirChainAndCallbacks)
{
    std::string inner = Pack({{"deep.txt", "zz VIRUSMARK1 zz"}});
    std::string doc = Embed({{"macro.js", "KEEPMEMARK"}});
    std::string outer = Pack({{"a.txt", "clean"}, {"b.pak", inner}, {"c.doc", doc}});
    Recorder rec;
    ASSERT_EQ(Scan(outer, rec), 0);
    std::vector<std::string> seen;
    // Each call is rendered as layer, the chain of member names and then status and virus name;
    // for example "2(b.pak)(deep.txt) 1 Virus_One" is deep.txt at layer 2 inside b.pak.
    for (const Call &c : rec.calls) {
        std::string chain;
        for (const std::string &n : c.chain)
            chain += "(" + n + ")";
        seen.push_back(std::to_string(c.layer) + chain + " " + std::to_string(c.status) + " " +
                       c.virus);
    }
    // Members are reported before the container that holds them, and the target itself comes last
    // at layer 0. Containers report status 0 even when a member inside them was detected.
    std::vector<std::string> expected = {
        "1(a.txt) 0 ",          "2(b.pak)(deep.txt) 1 Virus_One", "1(b.pak) 0 ",
        "2(c.doc)(macro.js) 1 Stubborn", "1(c.doc) 0 ", "0 0 ",
    };
    EXPECT_EQ(seen, expected);
    // Each member is wrapped in a pre event naming its parent and a post event carrying a data
    // type: the same 28 for both text members and the brenic types for the containers. The
    // embedded macro comes through an ole event instead of a pre/post pair.
    std::vector<std::string> events = {"pre /target a.txt", "post a.txt 28",
                                       "pre /target b.pak", "post b.pak " + std::to_string(KX_DT_BRENIC_PACK),
                                       "pre b.pak deep.txt", "post deep.txt 28",
                                       "pre /target c.doc", "post c.doc " + std::to_string(KX_DT_BRENIC_EMBED),
                                       "ole macro.js 2"};
    EXPECT_EQ(rec.events, events);

    KXDATATYPE type;
    MemFile file;
    file.data = outer;
    KXIOPlugIn io = file.Plugin();
    // Typing by content recognises the outer data as the pack format, without any scan.
    ASSERT_EQ(KXResourceDataType(engine, &io, KX_DATATYPE_BY_CONTENT, 0, 0, &type), 0);
    EXPECT_EQ(type.dt_Type, KX_DT_BRENIC_PACK);
}

TEST_F(BrenicScan, LayerLimitsTablesAndExtractLimitsAreHonoured)
{
    std::string inner = Pack({{"deep.txt", "VIRUSMARK1"}});
    std::string outer = Pack({{"a.txt", "VIRUSMARK1"}, {"b.pak", inner}, {"c.exe", "clean"}});
    // Builds a string of layer and name for each detection, for example "1a.txt;" for a hit on
    // a.txt at layer 1.
    auto layers_of_hits = [&](Recorder &rec) {
        std::string out;
        for (const Call &c : rec.Detections())
            out += std::to_string(c.layer) + c.name + ";";
        return out;
    };
    {
        Recorder rec;
        // With one layer allowed, the inner pack is not opened and is matched as one blob. Its
        // marker is then found under the name b.pak. The layer is set back to 20 before the next
        // block runs.
        ASSERT_EQ(KXSetDecompressLayer(engine, 1), 0);
        ASSERT_EQ(Scan(outer, rec), 0);
        EXPECT_EQ(layers_of_hits(rec), "1a.txt;1b.pak;") << "the inner pack is scanned whole";
        ASSERT_EQ(KXSetDecompressLayer(engine, 20), 0);
    }
    {
        Recorder rec;
        // The excluded extension is given as "TXT", in upper case and without a dot. It still
        // drops both a.txt and deep.txt, and the clean c.exe leaves no detection at all.
        ASSERT_EQ(KXAddArchProcessExcludeExtName(engine, "TXT"), 1);
        ASSERT_EQ(Scan(outer, rec), 0);
        EXPECT_EQ(layers_of_hits(rec), "") << "excluded members are not even opened";
        ASSERT_EQ(KXClearArchProcessExcludeExtNameTable(engine), 0);
    }
    {
        Recorder rec;
        // With processing of all members switched off and only ".pak" listed, only b.pak is
        // opened. deep.txt and a.txt are skipped, so nothing is found.
        ASSERT_EQ(KXSetProcessAllFileInArcFlag(engine, 0), 0);
        ASSERT_EQ(KXAddArchProcessExtName(engine, ".pak"), 1);
        ASSERT_EQ(Scan(outer, rec), 0);
        EXPECT_EQ(layers_of_hits(rec), "") << "only .pak members, and deep.txt is none";
        ASSERT_EQ(KXSetProcessAllFileInArcFlag(engine, 1), 0);
    }
    {
        Recorder rec;
        // With a count limit of 2, only a.txt is reported as a hit. The top-level call ends with
        // KXERR_COUNT_LIMIT, and the limit goes back to 0 before the next block.
        ASSERT_EQ(KXSetExtractFileCountLimit(engine, 2, nullptr), 0);
        ASSERT_EQ(Scan(outer, rec), 0);
        EXPECT_EQ(layers_of_hits(rec), "1a.txt;");
        EXPECT_EQ(rec.calls.back().layer, 0);
        EXPECT_EQ(rec.calls.back().status, KXERR_COUNT_LIMIT);
        ASSERT_EQ(KXSetExtractFileCountLimit(engine, 0, nullptr), 0);
    }
    {
        Recorder rec;
        // A 12-byte size limit admits a.txt (10 bytes) but not the larger b.pak. b.pak is then the
        // second call, with KXERR_SIZE_LIMIT.
        ASSERT_EQ(KXSetExtractFileSizeLimit(engine, 12, nullptr), 0);
        ASSERT_EQ(Scan(outer, rec), 0);
        EXPECT_EQ(layers_of_hits(rec), "1a.txt;");
        EXPECT_EQ(rec.calls[1].name, "b.pak");
        EXPECT_EQ(rec.calls[1].status, KXERR_SIZE_LIMIT);
        ASSERT_EQ(KXSetExtractFileSizeLimit(engine, 0, nullptr), 0);
    }
}

TEST_F(BrenicScan, MemberActionsAreDoneInsideTheContainer)
{
    std::string inner = Pack({{"x.txt", "aa VIRUSMARK1 bb"}, {"y.txt", "tail"}});
    std::string outer = Pack({{"a.txt", "head"}, {"b.pak", inner}, {"c.txt", "VIRUSMARK1"}});
    {
        MemFile file;
        file.data = outer;
        Recorder rec;
        // Cleaning overwrites each marker with ten zero bytes in place, so the container length
        // never changes. The two ACTION1 calls, for x.txt and c.txt, both report status 0.
        rec.member_action = KX_ACTION_CLEAN;
        ASSERT_EQ(Scan(file, rec, true), 0);
        EXPECT_EQ(file.data.size(), outer.size());
        EXPECT_EQ(file.data.find("VIRUSMARK1"), std::string::npos);
        std::string cleaned = outer;
        for (size_t at; (at = cleaned.find("VIRUSMARK1")) != std::string::npos;)
            cleaned.replace(at, 10, std::string(10, '\0'));
        EXPECT_EQ(file.data, cleaned);
        int time2 = 0;
        for (const Call &c : rec.calls)
            if (c.time == KX_TIME_ACTION1) {
                ++time2;
                EXPECT_EQ(c.status, 0);
                EXPECT_EQ(c.action, KX_ACTION_CLEAN);
            }
        EXPECT_EQ(time2, 2);
    }
    {
        MemFile file;
        file.data = outer;
        Recorder rec;
        // Deleting removes x.txt from the inner pack and c.txt from the outer. The expected data
        // is simply the pack rebuilt from the members that remain.
        rec.member_action = KX_ACTION_DELETE;
        ASSERT_EQ(Scan(file, rec, true), 0);
        std::string expected =
            Pack({{"a.txt", "head"}, {"b.pak", Pack({{"y.txt", "tail"}})}});
        EXPECT_EQ(file.data, expected) << "lengths of the enclosing containers follow";
        std::vector<std::string> names;
        for (const Call &c : rec.calls)
            names.push_back(std::to_string(c.time) + c.name);
        // Each name carries its call time. A detected member gets its action call right after its
        // first report, before the next member is scanned, and the containers and the target
        // follow their members.
        std::vector<std::string> order = {"1a.txt", "1x.txt", "2x.txt", "1y.txt",
                                          "1b.pak", "1c.txt", "2c.txt", "1/target"};
        EXPECT_EQ(names, order);
    }
    {
        /* An uncleanable member: the clean fails; the answer 1 with delete makes time 3. */
        std::string pack = Pack({{"k.txt", "KEEPMEMARK"}, {"z.txt", "zz"}});
        // calls[0] is the first report of k.txt. Only z.txt remains once the delete requested in
        // the ACTION2 answer succeeds.
        MemFile file;
        file.data = pack;
        Recorder rec;
        rec.member_action = KX_ACTION_CLEAN;
        rec.answer_time2 = 1;
        rec.action_time2 = KX_ACTION_DELETE;
        ASSERT_EQ(Scan(file, rec, true), 0);
        ASSERT_GE(rec.calls.size(), 3u);
        EXPECT_EQ(rec.calls[1].time, KX_TIME_ACTION1);
        EXPECT_EQ(rec.calls[1].status, KXERR_UNCLEANABLE);
        EXPECT_EQ(rec.calls[2].time, KX_TIME_ACTION2);
        EXPECT_EQ(rec.calls[2].status, 0);
        EXPECT_EQ(file.data, Pack({{"z.txt", "zz"}}));
    }
    {
        /* -88 stops the file. */
        MemFile file;
        file.data = outer;
        Recorder rec;
        rec.member_action = KX_ACTION_BYPASS;
        // Answering KXERR_STOPPED ends the whole scan with that code right after the first member
        // action call.
        rec.answer_time2 = KXERR_STOPPED;
        EXPECT_EQ(Scan(file, rec, true), KXERR_STOPPED);
        EXPECT_EQ(rec.calls.back().time, KX_TIME_ACTION1);
        EXPECT_EQ(file.data, outer) << "bypass changes nothing";
    }
    {
        /* A read-only resource cannot be changed: the action fails, the file stays. */
        MemFile file;
        file.data = outer;
        Recorder rec;
        rec.member_action = KX_ACTION_DELETE;
        // On a read-only resource the delete asked for x.txt (calls[2], after a.txt and x.txt's
        // first report) fails with KXERR_NOT_SUPPORTED. The scan still returns 0 and the bytes
        // stay unchanged.
        ASSERT_EQ(Scan(file, rec, false), 0);
        EXPECT_EQ(file.data, outer);
        EXPECT_EQ(rec.calls[2].status, KXERR_NOT_SUPPORTED);
    }
}

TEST_F(BrenicScan, QuorelListsAndMultipleDetections)
{
    {
        /* A UDF entry for the SHA-1 of "abc". */
        Recorder rec;
        // The record is a fixed header followed by one 48-byte entry. The hash sits at entry bytes
        // 4 to 23, the 32-bit action at 24 (reported back as de_Action) and the name from 28 to
        // 47.
        std::string record = U32(12) + U32(1) + U16(1) + U16(KX_QUOREL_UDF);
        std::string entry(48, '\0');
        const uint8_t abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
        memcpy(&entry[4], abc, 20);
        entry.replace(24, 4, U32(2));
        entry.replace(28, 10, "UDF_Abc_Is");
        record += entry;
        ASSERT_EQ(KXLoadQuorelList(engine, (uint32_t)record.size(), record.data()), 0);
        ASSERT_EQ(Scan("abc", rec), 0);
        // A loaded list is not consulted until the quorel flag is set, so the first scan reports
        // status 0.
        EXPECT_EQ(rec.calls[0].status, 0) << "lists count only with the quorel setting";
        ASSERT_EQ(KXSetConfig(engine, KXCFG_QUOREL_FLAG, 1, nullptr), 0);
        Recorder rec2;
        ASSERT_EQ(Scan("abc", rec2), 0);
        ASSERT_EQ(rec2.calls[0].status, 1);
        EXPECT_EQ(rec2.calls[0].virus, "UDF_Abc_Is");
        ASSERT_EQ(rec2.calls[0].entries, 1);
        EXPECT_EQ(rec2.calls[0].entry_list[0].de_Kind, KX_DETECT_UDF);
        EXPECT_EQ(rec2.calls[0].entry_list[0].de_Action, 2);
    }
    /* A CDF entry for the SHA-1 of the empty file, with a name of the full 20 bytes. */
    const uint8_t empty_sha[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                   0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
    std::string record = U32(12) + U32(1) + U16(1) + U16(KX_QUOREL_CDF);
    std::string entry(48, '\0');
    memcpy(&entry[4], empty_sha, 20);
    entry.replace(24, 4, U32(3));
    // The name fills all 20 bytes with no NUL after it, yet comes back whole, so the engine
    // terminates it itself.
    entry.replace(28, 20, "CDF_Name_Twenty_Long");
    record += entry;
    ASSERT_EQ(KXLoadQuorelList(engine, (uint32_t)record.size(), record.data()), 0);
    ASSERT_EQ(KXSetConfig(engine, KXCFG_QUOREL_FLAG, 1, nullptr), 0);
    Recorder rec;
    // Empty content is matched by the entry holding the empty file's hash.
    ASSERT_EQ(Scan("", rec), 0);
    ASSERT_EQ(rec.calls[0].status, 1);
    EXPECT_EQ(rec.calls[0].virus, "CDF_Name_Twenty_Long") << "all 20 bytes, terminated";
    EXPECT_EQ(rec.calls[0].entry_list[0].de_Kind, KX_DETECT_CDF);

    /* Multi-detection: the pattern hits come beside nothing else when unlisted. */
    ASSERT_EQ(KXSetConfig(engine, KXCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
    Recorder multi;
    ASSERT_EQ(Scan("VIRUSMARK1 then KEEPMEMARK", multi), 0);
    ASSERT_EQ(multi.calls[0].entries, 2);
    EXPECT_EQ(multi.calls[0].long_names[0], "Virus_One");
    EXPECT_EQ(multi.calls[0].long_names[1], "Stubborn");
    /* A listed file that holds a marker: the list alone, or with the pattern hit beside
     * it under multi-detection. */
    const uint8_t marker_sha[20] = {0xa5, 0x79, 0xc2, 0x9f, 0x15, 0x7f, 0x7d, 0xe4, 0x9a, 0xcd,
                                    0xc3, 0x0d, 0x67, 0x09, 0x0b, 0xfa, 0x1c, 0x5d, 0xd5, 0x30};
    std::string udf = U32(12) + U32(1) + U16(1) + U16(KX_QUOREL_UDF);
    std::string udf_entry(48, '\0');
    memcpy(&udf_entry[4], marker_sha, 20);
    // Action 25 is checked again as de_Action of the list entry below.
    udf_entry.replace(24, 4, U32(25));
    udf_entry.replace(28, 8, "UDF_Mine");
    udf += udf_entry;
    ASSERT_EQ(KXLoadQuorelList(engine, (uint32_t)udf.size(), udf.data()), 0);
    // With multi-detection on, the list entry comes first and the pattern entry second, and the
    // reported name is the pattern's. With it off, only the list entry and its name remain. The
    // loop ends with the flag off.
    for (int on : {1, 0}) {
        ASSERT_EQ(KXSetConfig(engine, KXCFG_ENABLE_MULTI_DETECTION_FLAG, on, nullptr), 0);
        Recorder both;
        ASSERT_EQ(Scan("VIRUSMARK1", both), 0);
        ASSERT_EQ(both.calls[0].entries, on ? 2 : 1) << on;
        EXPECT_EQ(both.calls[0].entry_list[0].de_Kind, KX_DETECT_UDF);
        EXPECT_EQ(both.calls[0].entry_list[0].de_Action, 25);
        ASSERT_NE(both.calls[0].entry_list[0].de_Sha1, nullptr);
        EXPECT_EQ(both.calls[0].virus, on ? "Virus_One" : "UDF_Mine");
        if (on) {
            EXPECT_EQ(both.calls[0].entry_list[1].de_Kind, KX_DETECT_PATTERN);
        }
    }
    // With multi-detection left off by the loop, two markers give a single entry.
    Recorder single;
    ASSERT_EQ(Scan("VIRUSMARK1 then KEEPMEMARK", single), 0);
    EXPECT_EQ(single.calls[0].entries, 1);
}

namespace {

// All state is static because the handle takes plain function pointers with no context. Query
// counts each call, checks for a SHA-1 query of 20 bytes and hands out the address of bucket. Free
// checks that the same bucket comes back.
struct CloudFake {
    static int32_t answer;
    static int queries;
    static int frees;
    static uint8_t bucket;
    static int32_t Query(void *, uint32_t kind, const uint8_t *, uint32_t length, uint8_t **,
                         uint32_t *, uint32_t, void **b)
    {
        ++queries;
        EXPECT_EQ(kind, KX_QUILM_QUERY_SHA1);
        EXPECT_EQ(length, 20u);
        *b = &bucket;
        return answer;
    }
    static int32_t Free(void *, void *b)
    {
        EXPECT_EQ(b, &bucket);
        ++frees;
        return 0;
    }
};
int32_t CloudFake::answer = 0;
int CloudFake::queries = 0;
int CloudFake::frees = 0;
uint8_t CloudFake::bucket = 0;

} // namespace

TEST_F(BrenicScan, CloudRowsAskTheQueryHandle)
{
    KX_QUILM_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    handle.qh_Size = 48;
    handle.qh_Query = CloudFake::Query;
    handle.qh_FreeBucket = CloudFake::Free;
    // The handle is installed through the config, after which cloud rows route through Query and
    // Free.
    ASSERT_EQ(KXSetConfigEx(engine, KXCFG_QUILM_HANDLE, &handle, 0), 0);
    // Each scan of the cloud row queries once and frees once. An answer of 0 gives a detection,
    // and -2 gives KXERR_CLOUD_UNSCANNABLE.
    for (int32_t answer : {0, -2}) {
        CloudFake::answer = answer;
        CloudFake::queries = CloudFake::frees = 0;
        Recorder rec;
        ASSERT_EQ(Scan("..CLOUDMARKX..", rec), 0);
        EXPECT_EQ(CloudFake::queries, 1);
        EXPECT_EQ(CloudFake::frees, 1);
        EXPECT_EQ(rec.calls[0].status, answer == 0 ? 1 : KXERR_CLOUD_UNSCANNABLE);
    }
    CloudFake::queries = 0;
    Recorder plain;
    ASSERT_EQ(Scan("..VIRUSMARK1..", plain), 0);
    EXPECT_EQ(CloudFake::queries, 0) << "only cloud rows ask";
}

TEST_F(BrenicScan, BadContainersAndFailingPluginsGiveErrorsNotCrashes)
{
    std::string good = Pack({{"a.txt", "VIRUSMARK1"}});
    std::string nested = "VIRUSMARK1";
    // 25 levels of packs wrapped one inside the next, with the marker in the innermost.
    for (int i = 0; i < 25; ++i)
        nested = Pack({{"n" + std::to_string(i), nested}});
    struct {
        const char *name;
        std::string content;
        int top_status;
    } cases[] = {
        {"truncated name", good.substr(0, 12), KXERR_CORRUPT_CONTAINER},
        {"truncated length", good.substr(0, 16), KXERR_CORRUPT_CONTAINER},
        {"length past the end", good.substr(0, good.size() - 1), KXERR_CORRUPT_CONTAINER},
        {"zero name length", std::string("BRNCPACK") + U16(0) + U32(0), KXERR_CORRUPT_CONTAINER},
        {"huge name length", std::string("BRNCPACK") + U16(60000) + "x", KXERR_CORRUPT_CONTAINER},
        {"NUL in name", std::string("BRNCPACK") + U16(2) + std::string("a\0", 2) + U32(0),
         KXERR_CORRUPT_CONTAINER},
        {"huge data length", std::string("BRNCPACK") + U16(1) + "a" + U32(0xFFFFFFFF),
         KXERR_CORRUPT_CONTAINER},
        {"nesting beyond 20", nested, 0},
        {"empty container", "BRNCPACK", 0},
    };
    // The hand-built cases follow the layout the others imply: an eight-byte magic, a 16-bit name
    // length, the name, then a 32-bit data length. Every malformed container still makes the scan
    // return 0, and the fault appears only as the status of the last, top-level call.
    for (const auto &c : cases) {
        Recorder rec;
        ASSERT_EQ(Scan(c.content, rec), 0) << c.name;
        ASSERT_FALSE(rec.calls.empty()) << c.name;
        EXPECT_EQ(rec.calls.back().layer, 0) << c.name;
        EXPECT_EQ(rec.calls.back().status, c.top_status) << c.name;
    }
    {
        Recorder rec;
        // Descent stops at KX_MAX_LAYER, and that layer reports KXERR_NESTING.
        ASSERT_EQ(Scan(nested, rec), 0);
        bool nesting = false;
        for (const Call &c : rec.calls)
            nesting = nesting || (c.status == KXERR_NESTING && c.layer == KX_MAX_LAYER);
        EXPECT_TRUE(nesting);
    }
    {
        /* Truncated inside a nested container: the inner one is corrupt, not the outer. */
        std::string inner = Pack({{"a", "x"}});
        // Three bytes are cut from the inner pack, so the error is charged to in.pak alone. b.txt
        // is still scanned and detected.
        inner.resize(inner.size() - 3);
        Recorder rec;
        ASSERT_EQ(Scan(Pack({{"in.pak", inner}, {"b.txt", "VIRUSMARK1"}}), rec), 0);
        EXPECT_EQ(rec.Detections().size(), 1u);
        EXPECT_EQ(rec.calls[0].name, "in.pak");
        EXPECT_EQ(rec.calls[0].status, KXERR_CORRUPT_CONTAINER);
    }
    {
        /* The size slot is not trusted (it holds 32 bits only): the file is read to its end
         * whatever it says. */
        for (int32_t reported : {-5, 0}) {
            // Static so that the captureless lambda, which must convert to a function pointer, can
            // still read it.
            static int32_t size_answer;
            size_answer = reported;
            MemFile file;
            file.data = Pack({{"a.txt", "VIRUSMARK1"}});
            KXIOPlugIn io = file.Plugin();
            io.cf_GetSize = [](void *, int32_t *size) {
                *size = size_answer;
                return 0;
            };
            RESOURCE *res = nullptr;
            ASSERT_EQ(KXOpenResource(&io, KX_RESOURCE_IOPLUGIN, 0, 0, 0, &res), 0);
            KXSCANTARGET target = {"/t", "/t", res, KX_RESOURCE_IOPLUGIN};
            Recorder rec;
            EXPECT_EQ(KXScanResource(engine, &target, &rec), 0);
            EXPECT_EQ(rec.Detections().size(), 1u) << reported;
            KXCloseResource(res);
        }
    }
    // Three failing plugins: reads fail at offset 70000, seeks fail from the start, or overrun is
    // set to 5. Each ends in a negative scan code and a single call with a negative status.
    for (int mode = 0; mode < 3; ++mode) {
        MemFile file;
        file.data = std::string(200000, 'q') + "VIRUSMARK1";
        if (mode == 0)
            file.fail_at = 70000;
        if (mode == 1)
            file.seek_fails_after = 0;
        if (mode == 2)
            file.overrun = 5;
        Recorder rec;
        int rc = Scan(file, rec);
        EXPECT_LT(rc, 0) << mode;
        ASSERT_EQ(rec.calls.size(), 1u) << mode;
        EXPECT_LT(rec.calls[0].status, 0) << mode;
    }
}

TEST_F(BrenicScan, CleanVirusOverwritesMarkersInPlace)
{
    // The second marker lies past the 64 KiB read boundary, so the clean has to reach beyond the
    // first chunk.
    std::string content = "a VIRUSMARK1 b " + std::string(70000, 'c') + "VIRUSMARK1";
    dir.Write("dirty", content);
    std::string path = dir / "dirty";
    // The cleaned file keeps its size and loses both markers, and a rescan by path with no
    // resource reports status 0.
    ASSERT_EQ(KXCleanVirus(engine, path.c_str(), 0, 0, 0), 0);
    std::string cleaned = ReadFile(path);
    ASSERT_EQ(cleaned.size(), content.size());
    EXPECT_EQ(cleaned.find("VIRUSMARK1"), std::string::npos);
    Recorder rec;
    KXSCANTARGET target = {path.c_str(), path.c_str(), nullptr, 0};
    ASSERT_EQ(KXScanResource(engine, &target, &rec), 0);
    EXPECT_EQ(rec.calls[0].status, 0);

    dir.Write("stubborn", "VIRUSMARK1 and KEEPMEMARK");
    std::string stubborn = dir / "stubborn";
    // One uncleanable marker makes the whole clean fail. The file is left untouched, even its
    // cleanable VIRUSMARK1.
    EXPECT_EQ(KXCleanVirus(engine, stubborn.c_str(), 0, 0, 0), KXERR_UNCLEANABLE);
    EXPECT_EQ(ReadFile(stubborn), "VIRUSMARK1 and KEEPMEMARK") << "left unchanged";
    EXPECT_EQ(KXCleanVirus(engine, (dir / "missing").c_str(), 0, 0, 0), KXERR_OPEN);

    /* The cleaned copy as a resource, read back as scan control's replace does. */
    RESOURCE *res = nullptr;
    ASSERT_EQ(KXOpenResource(path.c_str(), KX_RESOURCE_PATH, 0, 0, 0, &res), 0);
    // Seeking to 0 first; the loop then stops at the first read that returns no bytes, with the
    // count held in 16 bits.
    ASSERT_EQ(KXLseekResource(res, 0, SEEK_SET), 0);
    std::string back;
    char buffer[1024];
    uint16_t count;
    do {
        ASSERT_EQ(KXReadResource(res, buffer, sizeof(buffer), &count), 0);
        back.append(buffer, count);
    } while (count > 0);
    EXPECT_EQ(back, cleaned);
    EXPECT_EQ(KXCloseResource(res), 0);
}

TEST_F(BrenicScan, BackupRoundTripsAndHidesMarkers)
{
    // Besides the two markers the content ends with every byte value 0 to 255, so the round trip
    // must keep arbitrary bytes.
    std::string content = "head " + Eicar() + std::string(100000, '\x01') + "VIRUSMARK1";
    for (int i = 0; i < 256; ++i)
        content.push_back((char)i);
    dir.Write("orig", content, 0640);
    std::string orig = dir / "orig", qtn = dir / "x.qtn", restored = dir / "restored";
    ASSERT_EQ(KXEncBackupFile(orig.c_str(), qtn.c_str()), 0);
    std::string encoded = ReadFile(qtn);
    // The encoded backup contains neither marker in readable form.
    EXPECT_EQ(encoded.find("VIRUSMARK1"), std::string::npos);
    EXPECT_EQ(encoded.find(Eicar()), std::string::npos);
    KXBACKUPINFO info;
    ASSERT_EQ(KXGetBackupFileInfo(qtn.c_str(), &info), 0);
    EXPECT_STREQ(info.FileName, orig.c_str());
    EXPECT_STREQ(info.PlatformName, "stand-in");
    // The backup records the permission bits, and the restored file gets them back.
    EXPECT_EQ(info.FileAttrib & 0777, 0640u);
    EXPECT_EQ(info.IsUnicode, 0u);
    EXPECT_GT(info.backupTime, 0u);
    ASSERT_EQ(KXRestoreFile(qtn.c_str(), restored.c_str()), 0);
    EXPECT_EQ(ReadFile(restored), content);
    struct stat st;
    ASSERT_EQ(stat(restored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    /* Damaged backups are refused and leave no target behind. */
    struct {
        const char *name;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"head only", encoded.substr(0, 40)},
        {"truncated body", encoded.substr(0, encoded.size() - 1)},
        {"longer", encoded + "x"},
        {"flipped body byte", encoded.substr(0, encoded.size() - 5) + "\x55" +
                                  encoded.substr(encoded.size() - 4)},
        {"bad magic", "X" + encoded.substr(1)},
        {"path length past the head", encoded.substr(0, 12) + U32(5000) + encoded.substr(16)},
    };
    // Each damaged backup makes the restore fail and leaves no target file. Except for the flipped
    // body byte, whose head still parses, the info call also refuses with KXERR_BACKUP_FORMAT.
    for (const auto &b : bad) {
        std::string damaged = dir / "damaged.qtn", target = dir / "never";
        dir.Write("damaged.qtn", b.bytes);
        int info_rc = KXGetBackupFileInfo(damaged.c_str(), &info);
        int restore_rc = KXRestoreFile(damaged.c_str(), target.c_str());
        EXPECT_NE(restore_rc, 0) << b.name;
        if (std::string(b.name) != "flipped body byte") {
            EXPECT_EQ(info_rc, KXERR_BACKUP_FORMAT) << b.name;
        }
        EXPECT_FALSE(FileExists(target)) << b.name;
    }
    // A missing source file fails with KXERR_OPEN.
    EXPECT_EQ(KXEncBackupFile((dir / "missing").c_str(), qtn.c_str()), KXERR_OPEN);
}

/* A restored file never carries set-id or sticky bits while it is the restorer's:
 * the caller sets the owner and then the full mode. */
TEST_F(BrenicScan, RestoreLeavesSetIdBitsToTheCaller)
{
    dir.Write("setid", "#!/bin/sh\n", 0755);
    std::string orig = dir / "setid", qtn = dir / "s.qtn", restored = dir / "s.out";
    // 06755 adds the set-user-id and set-group-id bits on top of 0755.
    ASSERT_EQ(chmod(orig.c_str(), 06755), 0);
    ASSERT_EQ(KXEncBackupFile(orig.c_str(), qtn.c_str()), 0);
    KXBACKUPINFO info;
    ASSERT_EQ(KXGetBackupFileInfo(qtn.c_str(), &info), 0);
    EXPECT_EQ(info.FileAttrib & 07777, 06755u) << "the backup keeps the whole mode";
    ASSERT_EQ(KXRestoreFile(qtn.c_str(), restored.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(restored.c_str(), &st), 0);
    // Only the plain 0755 bits come back on the restored file.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

/* Blocks of zeros come back as holes: a large sparse file costs no disk to restore. */
TEST_F(BrenicScan, RestoreKeepsHoles)
{
    // 8 MiB: five bytes of text, then truncate extends the file with a hole.
    const off_t size = 8ll << 20;
    std::string orig = dir / "sparse", qtn = dir / "sp.qtn", restored = dir / "sp.out";
    dir.Write("sparse", "start", 0600);
    ASSERT_EQ(truncate(orig.c_str(), size), 0);
    ASSERT_EQ(KXEncBackupFile(orig.c_str(), qtn.c_str()), 0);
    ASSERT_EQ(KXRestoreFile(qtn.c_str(), restored.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(restored.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // Allocated space (512-byte blocks) must stay under a quarter of the size, which fails if the
    // zeros were written out.
    EXPECT_LT((off_t)st.st_blocks * 512, size / 4) << "zeros were written out";
    std::string back = ReadFile(restored);
    ASSERT_EQ(back.size(), (size_t)size);
    EXPECT_EQ(back.compare(0, 5, "start"), 0);
    // Every byte after the text must read back as zero.
    EXPECT_EQ(back.find_first_not_of('\0', 5), std::string::npos);
}
