/* Events to the agent side: detections, scan states with the hand-on of application-
 * control and integrity scans, and the other reports and notices. */
#include <vector>

#include "cmdh_test_util.h"
#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_ids.h"

namespace {

using zvam_testing::Call;
using zvam_testing::Sink;
using ZvaPluginAm::CSqlAmEvent;
using ZvaPluginAm::CSqlDrenskEvent;

// Copies the UTF-8 bytes of a record's wxString into a std::string. The buffer's length is used
// instead of stopping at a NUL, so the comparisons see exactly the bytes the record holds.
std::string Utf8(const wxString &text)
{
    wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

/* ---- detections ------------------------------------------------------------------------ */

kesp_scan_virus_info *Detection(const char *name, int32_t type)
{
    // Each detection gets the same actions and times, with only name and type differing. The times
    // come back in milliseconds: 5000000000 ns becomes Time1Ms 5000 and 7000000 ns becomes Time2Ms
    // 7, so nanoseconds are divided by one million.
    kesp_scan_virus_info *d = kesp_event_new_virus_info();
    snprintf(d->virus_name, sizeof(d->virus_name), "%s", name);
    d->malware_type = type;
    // Daemon action codes 2 and 4 come out as agent values 3 and 2 under profile 2, matching the
    // table in DaemonCodesToAgentValues.
    d->action_1st = 2;
    d->action_2nd = 4;
    // These per-detection results never reach the record in the plain case. The first test expects
    // FirstActionResult 1 and SecondActionResult 0, which are the scan result's own values.
    d->action_1st_result = 11;
    d->action_2nd_result = 12;
    d->time_1_ns = 5000000000ull;
    d->time_2_ns = 7000000ull;
    return d;
}

/* A reported scan result on the heap, with its event. */
struct ScanResult {
    // Allocated as the member is initialised. The constructor gives each field a distinct value so
    // the first test can tell which record member each one fed. The destructor releases the whole
    // result with kesp_event_free_scan_result.
    kesp_scan_result *r = kesp_event_new_scan_result();
    ScanResult()
    {
        snprintf(r->vm_id, sizeof(r->vm_id), "vm-1");
        r->profile_type = 2;
        r->scan_origin = 1;
        r->target = strdup("/srv/data/eicar.com");
        r->config_id = 4;
        r->first_action = 2;
        r->second_action = 4;
        r->first_action_result = 1;
        r->second_action_result = 0;
        r->scan_rc = KESP_SCAN_RC_VIRUS;
        r->error_code = -3;
        r->pid = 321;
        r->proc_img_path = strdup("/usr/bin/cp");
        r->quarantine_info = strdup("q-17");
        r->quarantine_size = 68;
        r->quarantine_type = 1;
        r->brenic_detection_level = 2;
        snprintf(r->engine_version, sizeof(r->engine_version), "1.2.3");
        snprintf(r->pattern_version, sizeof(r->pattern_version), "18.5");
        r->file_sha1_str = strdup("3395856ce81f2b7382dee72602f798b642f14140");
        r->extra_data = strdup("extra");
    }
    ~ScanResult() { kesp_event_free_scan_result(r); }
    // Wraps r in a fresh event for every call, so a test can send the same result again after
    // changing it. The payload pointer is cleared before the event is torn down, which leaves r to
    // this object and its destructor only.
    int Send()
    {
        OwnedEvent ev(KESP_EVENT_MGMT_SCAN_RESULT, r, sizeof(*r));
        int rc = handle_am_event(ev.get());
        ev->payload = nullptr;
        return rc;
    }
};

using CmdhDetections = CmdhTest;

// Two detections are appended, but only one call is expected: the detection whose name starts with
// PACP_ yields no record. The remaining one carries both its own fields and the result's.
TEST_F(CmdhDetections, OneRecordPerReportedDetectionWithEveryMemberMarkedPresent)
{
    ScanResult s;
    kesp_event_append_virus_info(s.r, Detection("PACP_hidden", 1));
    kesp_scan_virus_info *d = Detection("Eicar_test_file", 7);
    d->name_suffix = strdup("(inner.txt)");
    d->detail_text = strdup("detail");
    kesp_event_append_virus_info(s.r, d);
    ASSERT_EQ(s.Send(), 0);

    auto calls = sinks.Calls(Sink::AmEvent);
    ASSERT_EQ(calls.size(), 1u) << "the PACP_ detection is not reported";
    EXPECT_EQ(calls[0].vm, "vm-1");
    const CSqlAmEvent &e = RecordOf<CSqlAmEvent>(calls[0]);
    EXPECT_EQ(Utf8(e.VirusName), "Eicar_test_file");
    // FileName is the result's target followed by the detection's name_suffix, here
    // "/srv/data/eicar.com" plus "(inner.txt)".
    EXPECT_EQ(Utf8(e.FileName), "/srv/data/eicar.com(inner.txt)");
    EXPECT_EQ(Utf8(e.ExtraText), "extra");
    EXPECT_EQ(e.ConfigId.Get(), 4);
    // ScanKind 1 comes from profile_type 2 with scan_origin 1, the same pair cmdh_scan_kind(2, 1)
    // maps to 1.
    EXPECT_EQ(e.ScanKind.Get(), 1);
    EXPECT_EQ(e.FirstActionResult.Get(), 1);
    EXPECT_EQ(e.SecondActionResult.Get(), 0);
    EXPECT_EQ(e.FirstAction.Get(), 3);
    EXPECT_EQ(e.SecondAction.Get(), 2);
    EXPECT_EQ(e.ErrorCode.Get(), -3);
    EXPECT_EQ(Utf8(e.QuarantineInfo), "q-17");
    EXPECT_EQ(e.QuarantineSize.Get(), 68u);
    EXPECT_EQ(e.QuarantineType.Get(), 1u);
    EXPECT_EQ(e.DetectionType.Get(), 7);
    EXPECT_EQ(e.EngineType.Get(), 0u);
    EXPECT_EQ(Utf8(e.EngineVersion), "1.2.3");
    EXPECT_EQ(Utf8(e.PatternVersion), "18.5");
    // 5000000000 ns / 1000000 = 5000 ms, and 7000000 ns gives 7 ms.
    EXPECT_EQ(e.Time1Ms.Get(), 5000);
    EXPECT_EQ(e.Time2Ms.Get(), 7);
    EXPECT_EQ(Utf8(e.DetailText), "detail");
    EXPECT_EQ(Utf8(e.Sha1), "3395856ce81f2b7382dee72602f798b642f14140");
    EXPECT_EQ(e.BrenicDetectionLevel.Get(), 2u);
    EXPECT_EQ(e.ProcId.Get(), 321);
    EXPECT_EQ(Utf8(e.ProcImgPath), "/usr/bin/cp");
    // The event time is taken when the record is built, so only a positive value is checked.
    EXPECT_GT(e.EventTimeMs.Get(), 0);
    using Member = const ZvaCore::XMLAttributeBase *;
    // Every listed member must be marked present, including ones that hold zero such as
    // SecondActionResult and EngineType. A zero value still counts as set.
    for (Member member : std::vector<Member>{&e.EventTimeMs, &e.ConfigId, &e.VirusName, &e.FileName,
          &e.ExtraText, &e.ScanKind, &e.FirstActionResult, &e.SecondActionResult, &e.FirstAction, &e.SecondAction,
          &e.ErrorCode, &e.QuarantineInfo, &e.QuarantineSize, &e.DetectionType, &e.EngineType, &e.EngineVersion,
          &e.PatternVersion, &e.BrenicDetectionLevel, &e.Sha1, &e.QuarantineType, &e.Time1Ms, &e.Time2Ms,
          &e.DetailText, &e.ProcId, &e.ProcImgPath})
        EXPECT_FALSE(member->IsNull()) << member->Name();
    // The result has no MD5 or SHA-256 text, and such members are left unset rather than set to an
    // empty string.
    EXPECT_TRUE(e.Md5.IsNull()) << "absent hash texts stay unset";
    EXPECT_TRUE(e.Sha256.IsNull());
    EXPECT_TRUE(log.Contains("[zv_am/5] | zvam_amEvent(vm-1,'Eicar_test_file',7, 321, /usr/bin/cp)"));
}

// A result with no detections returns 0 and calls no sink. A failing agent call is only logged:
// the handler still returns 0, unlike the state and behaviour-monitoring handlers, which pass the
// sink's code back.
TEST_F(CmdhDetections, FailedAgentCallsAreLoggedAndResultsWithoutDetectionsSendNothing)
{
    ScanResult s;
    ASSERT_EQ(s.Send(), 0);
    EXPECT_TRUE(sinks.Calls().empty());

    // The pointer is nulled after free so the destructor's release does not free the path again.
    // The log then prints "(null)" in its place.
    free(s.r->proc_img_path);
    s.r->proc_img_path = nullptr;
    kesp_event_append_virus_info(s.r, Detection("Worm", 3));
    sinks.SetResult(Sink::AmEvent, -2);
    ASSERT_EQ(s.Send(), 0);
    EXPECT_TRUE(log.Contains("zvam_amEvent(vm-1,'Worm',3, 321, (null))"));
    EXPECT_TRUE(log.Contains("[zv_am/5] | zvam_amEvent(vm-1,'Worm',3) failed: -2"));
}

TEST_F(CmdhDetections, MissingOrShortPayloadsAndAbsentTextsAreHandled)
{
    // A null event, a null payload, and a 16-byte payload smaller than kesp_scan_result are all
    // refused with -1 before any sink call.
    EXPECT_EQ(handle_am_event(nullptr), -1);
    OwnedEvent none(KESP_EVENT_MGMT_SCAN_RESULT, nullptr);
    EXPECT_EQ(handle_am_event(none.get()), -1);
    OwnedEvent short_one(KESP_EVENT_MGMT_SCAN_RESULT, calloc(1, 16), 16);
    EXPECT_EQ(handle_am_event(short_one.get()), -1);
    EXPECT_TRUE(log.Contains("handle_am_event: invalid scan result event"));

    ZvAm_VmId vm;
    CSqlAmEvent record;
    // With a null result the conversion returns -1 and writes nothing into the record.
    EXPECT_EQ(convert_am_event(nullptr, nullptr, vm, record), -1);
    EXPECT_TRUE(record.ConfigId.IsNull()) << "nothing set for a null result";

    // This event owns the bare result through kesp_event_free_scan_result. Its declared size of 0
    // is accepted, whereas the 16-byte payload above was refused.
    kesp_scan_result *bare = kesp_event_new_scan_result(); /* no target, no texts */
    kesp_event_append_virus_info(bare, Detection("Bare", 1));
    OwnedEvent ev(KESP_EVENT_MGMT_SCAN_RESULT, bare, 0, kesp_event_free_scan_result);
    EXPECT_EQ(handle_am_event(ev.get()), 0);
    auto calls = sinks.Calls(Sink::AmEvent);
    ASSERT_EQ(calls.size(), 1u);
    const CSqlAmEvent &e = RecordOf<CSqlAmEvent>(calls[0]);
    // A null target leaves FileName unset rather than empty. The detection name is still filled
    // in.
    EXPECT_TRUE(e.FileName.IsNull());
    EXPECT_TRUE(e.QuarantineInfo.IsNull());
    EXPECT_TRUE(e.ProcImgPath.IsNull());
    EXPECT_FALSE(e.VirusName.IsNull());
}

// prefix's first byte goes into volume_name[0] and apply_offset into volume_name_known. want is
// the expected FileName, and logged says whether an "outside target" line is expected.
struct PathCase {
    const char *prefix;
    bool apply_offset;
    int32_t offset;
    const char *target;
    const char *suffix;
    const char *want;
    bool logged;
};

TEST_F(CmdhDetections, FileNameIsPrefixOffsetTargetAndSuffixDecodedAsUtf8)
{
    // Offsets are applied only when volume_name_known is set. Offset 4 on "/srv/a.txt" drops
    // "/srv" and leaves "/a.txt". With "C" and offset 2, "C:\dir\a.exe" becomes "C" + "\dir\a.exe"
    // + "(x)". A prefix without the known flag is ignored. Offset 10 equals the target's length
    // and gives an empty name. Offsets 11 and -1 (4294967295 as uint32_t) lie past the end, so the
    // whole target is kept and the problem is logged.
    const PathCase cases[] = {
        {"", false, 5, "/srv/a.txt", nullptr, "/srv/a.txt", false},
        {"", true, 4, "/srv/a.txt", nullptr, "/a.txt", false},
        {"C", true, 2, "C:\\dir\\a.exe", "(x)", "C\\dir\\a.exe(x)", false},
        /* The on-demand scan's requests carry a flag byte 1 where the drive name goes,
         * unmarked: it never reaches the file name. */
        {"\x01", false, 0, "/srv/a.txt", nullptr, "/srv/a.txt", false},
        {"C", false, 0, "/srv/a.txt", nullptr, "/srv/a.txt", false},
        {"", true, 10, "/srv/a.txt", nullptr, "", false},
        {"", true, 11, "/srv/a.txt", nullptr, "/srv/a.txt", true},
        {"", true, -1, "/srv/a.txt", nullptr, "/srv/a.txt", true},
        {"", false, 0, "/srv/\xc3\xbc\xe2\x82\xac.txt", nullptr, "/srv/\xc3\xbc\xe2\x82\xac.txt", false},
        {"", false, 0, "/srv/\xff\xc3(\xe2\x82.txt", nullptr, "/srv/?" "?(?" "?.txt", false},
        {"", false, 0, "/srv/\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf", nullptr, "/srv/\?\?\?\?\?\?\?\?\?", false},
    };
    for (const PathCase &c : cases) {
        log.Clear();
        sinks.Clear();
        ScanResult s;
        // Only the prefix's first byte is copied, so a one-character drive name is all a case can
        // set.
        s.r->volume_name[0] = c.prefix[0];
        s.r->volume_name_known = c.apply_offset ? 1 : 0;
        // A negative offset wraps to a huge unsigned value, which is what puts the -1 case outside
        // the target.
        s.r->volume_offset = static_cast<uint32_t>(c.offset);
        free(s.r->target);
        s.r->target = strdup(c.target);
        kesp_scan_virus_info *d = Detection("V", 1);
        if (c.suffix != nullptr)
            d->name_suffix = strdup(c.suffix);
        kesp_event_append_virus_info(s.r, d);
        ASSERT_EQ(s.Send(), 0);
        auto calls = sinks.Calls(Sink::AmEvent);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(Utf8(RecordOf<CSqlAmEvent>(calls[0]).FileName), c.want) << c.target;
        // "outside target" is logged only for the offsets past the end, never for the valid or
        // ignored ones.
        EXPECT_EQ(log.Contains("outside target"), c.logged) << c.target;
    }
}

struct ActionCase {
    uint32_t code;
    uint32_t profile;
    bool config_none;
    int32_t want;
};

// Code 0 maps to 5 under profile 1 but to 1 under profile 2, and back to 5 when the config says
// none. Code 5 maps to 6, or to 0 with none. Code 25 maps to 1 either way. Codes 255 and 7 fall to
// 0.
TEST(CmdhActions, DaemonCodesToAgentValues)
{
    const ActionCase cases[] = {
        {0, 1, false, 5}, {0, 2, false, 1}, {0, 2, true, 5}, {1, 2, false, 0}, {2, 2, false, 3},
        {3, 2, false, 4}, {4, 2, false, 2}, {5, 2, false, 6}, {5, 2, true, 0},  {25, 2, false, 1},
        {25, 2, true, 1}, {255, 2, false, 0}, {7, 1, true, 0},
    };
    for (const ActionCase &c : cases)
        EXPECT_EQ(cmdh_agent_action(c.code, c.profile, c.config_none), c.want)
            << c.code << " profile " << c.profile << " none " << c.config_none;
    // cmdh_scan_kind gives 1 for (2,1) and (5,3), 2 for (3,1), and 0 for (1,1), (4,3) and (2,3).
    EXPECT_EQ(cmdh_scan_kind(2, 1), 1);
    EXPECT_EQ(cmdh_scan_kind(3, 1), 2);
    EXPECT_EQ(cmdh_scan_kind(1, 1), 0);
    EXPECT_EQ(cmdh_scan_kind(5, 3), 1);
    EXPECT_EQ(cmdh_scan_kind(4, 3), 0);
    EXPECT_EQ(cmdh_scan_kind(2, 3), 0);
}

// The override holds only with virus code 2, content flag 1, content not done, and a non-null
// detection that cleaned. Cleaning means first action 3 succeeding (result 0), or, after a failed
// first action, second action 4 succeeding. Quarantine (action 2) never qualifies.
TEST(CmdhActions, ContentOverrideNeedsAWaitingContentAndACleaningDetection)
{
    kesp_scan_virus_info d{};
    d.action_1st = 3;
    d.action_1st_result = 0;
    EXPECT_TRUE(cmdh_content_override(2, 1, 0, &d));
    EXPECT_FALSE(cmdh_content_override(2, 0, 0, &d)) << "no content flag";
    EXPECT_FALSE(cmdh_content_override(2, 1, 1, &d)) << "content done";
    EXPECT_FALSE(cmdh_content_override(1, 1, 0, &d)) << "no virus";
    EXPECT_FALSE(cmdh_content_override(2, 1, 0, nullptr));
    d.action_1st = 2;
    EXPECT_FALSE(cmdh_content_override(2, 1, 0, &d)) << "quarantine is no cleaning";
    d.action_1st_result = 5;
    d.action_2nd = 4;
    d.action_2nd_result = 0;
    EXPECT_TRUE(cmdh_content_override(2, 1, 0, &d)) << "deleted after a failed first action";
    d.action_2nd_result = 1;
    EXPECT_FALSE(cmdh_content_override(2, 1, 0, &d));
}

/* The content fields come from the result scan control sent (they were read as constant
 * zeros, so the override never applied and the engine type was always 0). */
TEST_F(CmdhDetections, ContentFieldsOfTheResultDecideTheReportedActions)
{
    // Only the "content waiting" case meets cmdh_content_override. There the record takes the
    // detection's action 3, mapped to agent value 4, and its result 0. QuarantineInfo is also left
    // unset. The other cases keep the result's action 2, mapped to 3, its result 1 and its
    // quarantine text.
    const struct {
        const char *name;
        uint32_t flag, done, engine;
        int32_t first_action, first_result; /* the record's */
        bool quarantine_info;
    } cases[] = {
        /* the detection's own clean stands for the result's failed quarantine */
        {"content waiting", 1, 0, KESP_SCAN_ENGINE_PATTERN, 4, 0, false},
        {"content done", 1, 1, KESP_SCAN_ENGINE_ACTIVE_CONTENT, 3, 1, true},
        {"no content", 0, 0, KESP_SCAN_ENGINE_PATTERN, 3, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sinks.Clear();
        ScanResult s;
        s.r->content_flag = c.flag;
        s.r->content_done = c.done;
        s.r->engine_type = c.engine;
        kesp_scan_virus_info *d = Detection("Eicar_test_file", 7);
        d->action_1st = 3; /* cleaned inside the file */
        d->action_1st_result = 0;
        kesp_event_append_virus_info(s.r, d);
        ASSERT_EQ(s.Send(), 0);
        auto calls = sinks.Calls(Sink::AmEvent);
        ASSERT_EQ(calls.size(), 1u);
        const CSqlAmEvent &e = RecordOf<CSqlAmEvent>(calls[0]);
        // The result's engine_type reaches the record unchanged in all three cases.
        EXPECT_EQ(e.EngineType.Get(), static_cast<uint64_t>(c.engine));
        EXPECT_EQ(e.FirstAction.Get(), c.first_action);
        EXPECT_EQ(e.FirstActionResult.Get(), c.first_result);
        EXPECT_EQ(e.QuarantineInfo.IsNull(), !c.quarantine_info);
    }
}

/* ---- scan states ----------------------------------------------------------------------- */

struct StateCase {
    uint32_t type;
    uint32_t profile;
    uint32_t scan_type;
    uint32_t reason;
    int32_t rc;
    const char *want;
};

// The elapsed times and counts reappear in the state texts. For example, "9002|1|5|60|0|10|2"
// carries queue 5, run 60, pause 0, files 10 and detections 2, in that order.
kesp_scan_vm_state State(uint32_t profile, uint32_t scan_type, uint32_t reason, int32_t rc)
{
    kesp_scan_vm_state s{};
    snprintf(s.vm_id, sizeof(s.vm_id), "vm-7");
    s.profile_type = profile;
    s.scan_type = scan_type;
    s.reason = reason;
    // A negative rc is stored in the unsigned field. The texts print it back as signed, e.g.
    // rc=-5.
    s.rc = static_cast<uint32_t>(rc);
    s.task_alive = 1;
    s.queue_elapsed = 5;
    s.pause_elapsed = 0;
    s.run_elapsed = 60;
    s.files = 10;
    s.detections = 2;
    s.errors = 9;
    return s;
}

using CmdhStates = CmdhTest;

// For stopped events, the reason and rc choose the text. Reason 0 gives the full text with
// detections. Reason 1 with rc 0 drops the detection count, and a nonzero rc gives a failure text.
// Reason 2 with a failing rc gives the start-failure text, and any other reason gives the
// terminated text. Scan type 3 uses the 92xx codes instead of 90xx.
TEST_F(CmdhStates, EveryStateHasItsText)
{
    const StateCase cases[] = {
        {KESP_EVENT_MGMT_SCAN_STARTED, 2, 1, 0, 0, "9001|1|0"},
        {KESP_EVENT_MGMT_SCAN_STARTED, 3, 2, 0, 0, "9001|2|0"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 2, 1, 0, 0, "9002|1|5|60|0|10|2"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 2, 1, 1, 0, "9006|1|5|60|0|10"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 2, 1, 1, -5, "9007|1|cancelling vm scan failed(rc=-5,task_alive=1)"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 3, 1, 2, -1, "9008|2|5|starting vm scan failed(rc=-1,task_alive=1)"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 1, 1, 7, 3, "9003|0|5|60|0|10|vm scan terminated(reason=7,rc=3,task_alive=1)"},
        {KESP_EVENT_MGMT_SCAN_PAUSED, 2, 1, 0, 0, "9004|1|vm scan paused"},
        {KESP_EVENT_MGMT_SCAN_RESUMED, 2, 1, 0, 0, "9005|1|vm scan resumed"},
        {KESP_EVENT_MGMT_SCAN_STALLED, 2, 1, 0, 0, "9009|1|vm scan stalled"},
        {KESP_EVENT_MGMT_SCAN_STARTED, 5, 3, 0, 0, "9201|1|0"},
        {KESP_EVENT_MGMT_SCAN_STOPPED, 4, 3, 1, 0, "9206|0|5|60|0|10"},
    };
    for (const StateCase &c : cases) {
        sinks.Clear();
        kesp_scan_vm_state s = State(c.profile, c.scan_type, c.reason, c.rc);
        OwnedEvent ev(c.type, HeapCopy(s), sizeof(s));
        EXPECT_EQ(handle_agent_event(ev.get()), 0) << c.want;
        auto calls = sinks.Calls(Sink::AgentEvent);
        ASSERT_EQ(calls.size(), 1u) << c.want;
        EXPECT_EQ(calls[0].vm, "vm-7");
        EXPECT_EQ(calls[0].text, c.want);
        EXPECT_EQ(calls[0].source, "am");
        EXPECT_TRUE(log.Contains(std::string("convert_agent_event = '") + c.want + "'"));
    }
    EXPECT_TRUE(log.Contains("[zv_am/2] | zvam_agentEvent (vm-7, 9002|1|5|60|0|10|2), profile_type:2, scan_type:1, "
                             "reason:0 type:0x132004"));
    // The agent call's own result, here 9, becomes the handler's return value.
    sinks.SetResult(Sink::AgentEvent, 9);
    kesp_scan_vm_state s = State(2, 1, 0, 0);
    OwnedEvent ev(KESP_EVENT_MGMT_SCAN_PAUSED, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(ev.get()), 9) << "the agent call's result";
}

// The directory path sits after the scan kind. A null path is printed as "(null)" rather than
// refused.
TEST_F(CmdhStates, DepthReportNamesTheDirectory)
{
    const std::string tail = "|A directory was not scanned because the directory depth exceeded the maximum "
                             "directory depth limit.";
    kesp_scan_vm_state s = State(2, 1, KESP_SCAN_VM_RC_DEPTH_EXCEEDED, 0);
    s.path = "/deep/dir";
    OwnedEvent ev(KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(ev.get()), 0);
    s.path = nullptr;
    OwnedEvent no_path(KESP_EVENT_MGMT_SCAN_DEPTH_EXCEEDED, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(no_path.get()), 0);
    auto calls = sinks.Calls(Sink::AgentEvent);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "9019|1|/deep/dir" + tail);
    EXPECT_EQ(calls[1].text, "9019|1|(null)" + tail);
}

// A stop with profile 4, scan type 3 and reason 0 goes to the scan-complete sink instead of
// producing a text. Reason 1 with the same pair gives 9206 in the table above.
TEST_F(CmdhStates, IntegrityCompletionPriorityScansAndBadRecords)
{
    kesp_scan_vm_state s = State(4, 3, 0, 0);
    OwnedEvent done(KESP_EVENT_MGMT_SCAN_STOPPED, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(done.get()), 0);
    auto calls = sinks.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sink, Sink::ImScanComplete);
    EXPECT_EQ(calls[0].vm, "vm-7");

    sinks.Clear();
    s = State(2, 4, 0, 0);
    OwnedEvent priority(KESP_EVENT_MGMT_SCAN_STOPPED, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(priority.get()), 0);
    // The agent sink sees nothing for scan type 4, and an unknown event type returns 0 without a
    // call.
    EXPECT_TRUE(sinks.Calls().empty()) << "scan type 4: nothing";

    s = State(2, 1, 0, 0);
    OwnedEvent unknown(0x132007, HeapCopy(s), sizeof(s));
    EXPECT_EQ(handle_agent_event(unknown.get()), 0);
    EXPECT_TRUE(sinks.Calls().empty()) << "a type without a text sends nothing";

    OwnedEvent none(KESP_EVENT_MGMT_SCAN_STARTED, nullptr);
    EXPECT_EQ(handle_agent_event(none.get()), -1);
    // An 8-byte payload is smaller than kesp_scan_vm_state and is refused like a missing one.
    OwnedEvent short_one(KESP_EVENT_MGMT_SCAN_STARTED, calloc(1, 8), 8);
    EXPECT_EQ(handle_agent_event(short_one.get()), -1);
    EXPECT_TRUE(sinks.Calls().empty());
}

// Counts payload frees so the test can prove each forwarded payload is released once.
int g_state_frees = 0;
void CountingFree(void *p)
{
    ++g_state_frees;
    free(p);
}

TEST_F(CmdhStates, ApplicationControlAndIntegrityScansArePassedOnWithTheirPayload)
{
    StandinModule ac(KESP_EVENT_AC, "rc=3");
    StandinModule im(KESP_EVENT_IM);
    g_state_frees = 0;
    for (uint32_t profile : {6u, 7u}) {
        kesp_scan_vm_state s = State(profile, 1, 0, 0);
        OwnedEvent ev(KESP_EVENT_MGMT_SCAN_STOPPED, HeapCopy(s), sizeof(s), CountingFree);
        EXPECT_EQ(handle_agent_event(ev.get()), 0);
        EXPECT_EQ(ev->payload, nullptr) << "the new event owns the payload";
        EXPECT_EQ(ev->payload_free, nullptr);
        EXPECT_EQ(ev->payload_size, 0u);
    }
    EXPECT_EQ(g_state_frees, 2) << "each payload freed once, by the passed-on event";
    ASSERT_EQ(ac.Calls(), 1);
    EXPECT_EQ(ac.Last().type, static_cast<uint32_t>(KESP_EVENT_MGMT_SCAN_STOPPED));
    // The forwarded event carries source 0x132000, is synchronous, and keeps the full state size
    // and a free function.
    EXPECT_EQ(ac.Last().source, 0x132000u);
    EXPECT_EQ(ac.Last().sync, 1u);
    EXPECT_EQ(ac.Last().payload_size, sizeof(kesp_scan_vm_state));
    EXPECT_TRUE(ac.Last().payload_free_set);
    ASSERT_EQ(im.Calls(), 1);
    EXPECT_TRUE(sinks.Calls().empty());

    EXPECT_EQ(forward_agent_event(KESP_EVENT_AC, 0x132001, malloc(4), 4, nullptr), 3);
    EXPECT_EQ(forward_agent_event(KESP_EVENT_IM, 0x132001, malloc(4), 4, nullptr), 0);
}

/* ---- other events ------------------------------------------------------------------------- */

using CmdhOther = CmdhTest;

TEST_F(CmdhOther, QuarantineFullTexts)
{
    kesp_qtn_full_t full{};
    snprintf(full.vm_id, sizeof(full.vm_id), "vm-q");
    full.limit_kind = KESP_QTN_LIMIT_APPLIANCE;
    // used_kb 10485760 appears as 10240, so kilobytes are divided by 1024. The limit and file size
    // pass through unchanged.
    full.used_kb = 10485760;
    full.limit_mb = 500;
    full.file_size = 4096;
    OwnedEvent sys(KESP_EVENT_MGMT_QTN_FULL, HeapCopy(full), sizeof(full));
    EXPECT_EQ(handle_qtn_full_event(sys.get()), 0);
    full.limit_kind = KESP_QTN_LIMIT_VM;
    OwnedEvent vm(KESP_EVENT_MGMT_QTN_FULL, HeapCopy(full), sizeof(full));
    EXPECT_EQ(handle_qtn_full_event(vm.get()), 0);
    auto calls = sinks.Calls(Sink::AgentEvent);
    ASSERT_EQ(calls.size(), 2u);
    // The appliance limit gives 9011 and the per-VM limit gives 9010. A 40-byte payload is too
    // short and is refused.
    EXPECT_EQ(calls[0].text, "9011|10240|500|4096|appliance quarantine limit");
    EXPECT_EQ(calls[0].vm, "vm-q");
    EXPECT_EQ(calls[1].text, "9010|10240|500|4096|vm quarantine limit");

    OwnedEvent none(KESP_EVENT_MGMT_QTN_FULL, nullptr);
    EXPECT_EQ(handle_qtn_full_event(none.get()), -1);
    OwnedEvent short_one(KESP_EVENT_MGMT_QTN_FULL, calloc(1, 40), 40);
    EXPECT_EQ(handle_qtn_full_event(short_one.get()), -1);
}

TEST_F(CmdhOther, HealthCheckCategoryAndCloudScanConnectionTexts)
{
    // State 1 produces 9303, while states 0 and 2 both produce 9302. A missing text prints as
    // "(null)".
    for (int32_t state : {0, 1, 2}) {
        kesp_hc_cat_common_event *hc = kesp_event_new_hc_cat_common();
        hc->state = state;
        hc->text = strdup("cat|AM");
        OwnedEvent ev(KESP_EVENT_MGMT_HC_CAT_COMMON, hc, sizeof(*hc), kesp_event_free_hc_cat_common);
        EXPECT_EQ(handle_hc_cat_common_event(ev.get()), 0);
    }
    kesp_hc_cat_common_event *no_text = kesp_event_new_hc_cat_common();
    OwnedEvent ev(KESP_EVENT_MGMT_HC_CAT_COMMON, no_text, 0, kesp_event_free_hc_cat_common);
    EXPECT_EQ(handle_hc_cat_common_event(ev.get()), 0);

    // State 1 reports the connected text. State 0 wraps the error text into its message.
    for (int32_t state : {1, 0}) {
        kesp_quilm_connection_event *conn = kesp_event_new_quilm_connection();
        conn->state = state;
        conn->server = strdup("qs.example:443");
        if (state == 0)
            conn->error = strdup("timeout, 7[0x7](no route)");
        kesp_event *event = kesp_event_alloc(0);
        event->event_type = KESP_EVENT_MGMT_QUILM_CONNECTION;
        event->payload = conn;
        event->payload_free = kesp_event_free_quilm_connection;
        kesp_event_retain(event); /* the delivery's reference; the sender keeps none */
        EXPECT_EQ(handle_quilm_connection_event(event), 0);
        // One reference is taken for the delivery, so a final release returning 0 shows the
        // handler dropped exactly one reference. This holds in the payload-less failure case too.
        EXPECT_EQ(kesp_event_release(event), 0) << "the handler released exactly once";
    }
    kesp_event *empty = kesp_event_alloc(0);
    kesp_event_retain(empty);
    EXPECT_EQ(handle_quilm_connection_event(empty), -1);
    EXPECT_EQ(kesp_event_release(empty), 0) << "released once even without payload";

    auto calls = sinks.Calls(Sink::AgentSysEvent);
    std::vector<std::string> texts;
    for (const Call &c : calls)
        texts.push_back(c.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"9302|cat|AM", "9303|cat|AM", "9302|cat|AM", "9302|(null)",
                                               "9013|qs.example:443|Brisklane Server Connected",
                                               "9012|qs.example:443|Error message is timeout, 7[0x7](no route) ."}));
    EXPECT_TRUE(log.Contains("[zv_am/5] | zvam_agentSysEvent(9303|cat|AM)"));
}

// AC and RTIM payloads reach their sinks byte for byte, and the AC one uses VM "0". The four
// integrity types go through cmdh_receive_event to the same sink with codes 18 to 21, in table
// order.
TEST_F(CmdhOther, OpaqueReportsPassAsTheyAre)
{
    OwnedEvent ac(KESP_EVENT_MGMT_AC_EVENT, strdup("ac-bytes"), 8);
    EXPECT_EQ(handle_ac_event(ac.get()), 0);
    OwnedEvent rtim(KESP_EVENT_MGMT_RTIM_REPORT, strdup("rt"), 2);
    EXPECT_EQ(handle_rtim_report(rtim.get()), 0);
    const std::pair<uint32_t, ZvAmEvtHdr::EvtType> im_types[] = {
        {KESP_EVENT_MGMT_IM_BASELINE_SCAN_COMPLETED, ZvAmEvtHdr::EVT_IM_BASELINE_SCAN_COMPLETED},
        {KESP_EVENT_MGMT_IM_SCAN_FOR_CHANGES_COMPLETE, ZvAmEvtHdr::EVT_IM_SCAN_FOR_CHANGES_COMPLETE},
        {KESP_EVENT_MGMT_IM_EVENT_FQ, ZvAmEvtHdr::EVT_IM_EVENT_FQ},
        {KESP_EVENT_MGMT_IM_PARTIAL_BASELINE_SCAN_COMPLETED, ZvAmEvtHdr::EVT_IM_PARTIAL_BASELINE_SCAN_COMPLETED},
    };
    for (const auto &t : im_types) {
        OwnedEvent ev(t.first, strdup("im"), 3);
        EXPECT_EQ(cmdh_receive_event(ev.get()), 0);
    }
    auto calls = sinks.Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].sink, Sink::AcEvent);
    EXPECT_EQ(calls[0].vm, "0");
    EXPECT_EQ(calls[0].bytes, "ac-bytes");
    EXPECT_EQ(calls[1].sink, Sink::RtimEvent);
    EXPECT_EQ(calls[1].bytes, "rt");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[2 + i].sink, Sink::ImEvent2);
        EXPECT_EQ(calls[2 + i].vm, "0");
        EXPECT_EQ(calls[2 + i].code, 18u + i);
        // The declared size is 3, so the forwarded bytes include the terminating NUL of "im".
        EXPECT_EQ(calls[2 + i].bytes, std::string("im\0", 3));
    }
    for (auto handler : {handle_ac_event, handle_rtim_report}) {
        OwnedEvent none(0, nullptr);
        EXPECT_EQ(handler(none.get()), -1);
    }
    OwnedEvent none(0, nullptr);
    EXPECT_EQ(handle_im_event(none.get(), ZvAmEvtHdr::EVT_IM_EVENT_FQ), -1);
    // The null-payload calls add nothing, so the count stays at the six earlier calls.
    EXPECT_EQ(sinks.Calls().size(), 6u);
}

TEST_F(CmdhOther, InventoryReports)
{
    // A code followed by three 64-bit values. For code 12 the text lists them as second, first,
    // third: {1,2,3} gives "2|1|3". Code 7 sends no text at all.
    cmdh_ac_inv_report report{12, {1, 2, 3}};
    OwnedEvent twelve(KESP_EVENT_MGMT_AC_INV_REPORT, HeapCopy(report), sizeof(report));
    EXPECT_EQ(handle_ac_inv_report(twelve.get()), 0);
    report = {7, {1, 2, 3}};
    OwnedEvent seven(KESP_EVENT_MGMT_AC_INV_REPORT, HeapCopy(report), sizeof(report));
    EXPECT_EQ(handle_ac_inv_report(seven.get()), 0);
    report = {12, {INT64_MIN, INT64_MAX, -1}};
    OwnedEvent wide(KESP_EVENT_MGMT_AC_INV_REPORT, HeapCopy(report), sizeof(report));
    EXPECT_EQ(handle_ac_inv_report(wide.get()), 0);
    auto calls = sinks.Calls(Sink::AcInvReport);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].vm, "");
    EXPECT_EQ(calls[0].code, 12u);
    EXPECT_TRUE(calls[0].has_text);
    EXPECT_EQ(calls[0].text, "2|1|3");
    EXPECT_EQ(calls[1].code, 7u);
    EXPECT_FALSE(calls[1].has_text);
    // The extreme values show the full signed range is printed, in the same second, first, third
    // order.
    EXPECT_EQ(calls[2].text, "9223372036854775807|-9223372036854775808|-1");

    OwnedEvent none(KESP_EVENT_MGMT_AC_INV_REPORT, nullptr);
    EXPECT_EQ(handle_ac_inv_report(none.get()), -1);
    uint32_t code = 12;
    OwnedEvent code_only(KESP_EVENT_MGMT_AC_INV_REPORT, HeapCopy(code), sizeof(code));
    // A payload holding only the code is refused because code 12 needs its three values.
    EXPECT_EQ(handle_ac_inv_report(code_only.get()), -1) << "code 12 needs its three values";
    EXPECT_EQ(sinks.Calls(Sink::AcInvReport).size(), 3u);
}

// Each text is distinct so the test can trace which record field it lands in. index carries the
// daemon action code that cmdh_bm_action maps.
kesp_bm_report_event_t *BmReport(uint32_t action)
{
    kesp_bm_report_event_t *r = kesp_event_bm_report_new();
    r->kind = 77;
    snprintf(r->vm_id, sizeof(r->vm_id), "vm-bm");
    r->text_1 = strdup("t56");
    // Fills all 16 bytes without a terminator. Info2 still reads exactly these 16 characters, so
    // the copy is bounded by the field's width.
    memcpy(r->short_text_1, "sixteen-bytes-xx", 16); /* no NUL inside its width */
    snprintf(r->short_text_2, sizeof(r->short_text_2), "s84");
    r->text_2 = strdup("t104");
    snprintf(r->inline_text, sizeof(r->inline_text), "i112");
    r->text_3 = strdup("t128");
    r->text_4 = strdup("t136");
    r->text_5 = strdup("t144");
    r->value_1 = 152;
    r->index = action;
    r->value_2 = 160;
    r->value_3 = 164;
    r->number_1 = -168;
    r->number_2 = 172;
    const char *tails[] = {"t176", "t184", "t192", "t200", "t208", "t216", "t224"};
    for (int i = 0; i < KESP_BM_REPORT_TAIL_TEXTS; ++i)
        r->tail_text[i] = strdup(tails[i]);
    return r;
}

// kind 77 becomes RuleNumber and action 0 becomes Action 5. value_1, value_2 and value_3 land in
// Value3, Value1 and Value2 respectively. The two numbers become texts "-168" and "172", and
// Reserved is set to 0 rather than left unset.
TEST_F(CmdhOther, BehaviourMonitoringReportFillsItsRecord)
{
    OwnedEvent ev(KESP_EVENT_MGMT_BM_REPORT, BmReport(0), sizeof(kesp_bm_report_event_t), kesp_event_bm_report_free);
    EXPECT_EQ(handle_bm_report(ev.get()), 0);
    auto calls = sinks.Calls(Sink::BmEvent);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].vm, "vm-bm");
    const CSqlDrenskEvent &e = RecordOf<CSqlDrenskEvent>(calls[0]);
    EXPECT_GT(e.EventTimeMs.Get(), 0);
    EXPECT_EQ(e.RuleNumber.Get(), 77u);
    EXPECT_EQ(Utf8(e.EventName), "CV_MALWARE_BEHAVIOR");
    EXPECT_EQ(e.Reserved.Get(), 0);
    EXPECT_FALSE(e.Reserved.IsNull());
    EXPECT_EQ(e.Action.Get(), 5);
    EXPECT_EQ(e.Value1.Get(), 160u);
    EXPECT_EQ(e.Value2.Get(), 164u);
    EXPECT_EQ(e.Value3.Get(), 152u);
    const std::pair<const ZvaCore::XMLAttribute<wxString> *, const char *> texts[] = {
        {&e.Info1, "t128"}, {&e.Info2, "sixteen-bytes-xx"}, {&e.Info3, "s84"}, {&e.Info4, "t144"},
        {&e.Info5, "t104"}, {&e.Info6, "t56"}, {&e.Info7, "-168"}, {&e.Info8, "t200"}, {&e.Info9, "t192"},
        {&e.Info10, "t208"}, {&e.Info11, "i112"}, {&e.Info12, "t136"}, {&e.Info13, "t176"}, {&e.Info14, "t184"},
        {&e.Info15, "172"}, {&e.Info16, "t216"}, {&e.Info17, "t224"},
    };
    for (const auto &t : texts) {
        EXPECT_EQ(Utf8(t.first->Get()), t.second) << t.first->Name();
        EXPECT_FALSE(t.first->IsNull()) << t.first->Name();
    }
    EXPECT_TRUE(log.Contains("[zv_am/5] | Receive BM report: (vm-bm, 't128', 't144', t104, 152)"));
}

// Action code 25 becomes Action 1, and the sink's -4 is returned and logged at level 3. The freed
// texts leave Info1, Info4, Info5 and Info13 unset. Info14, from the second tail text, is still
// filled.
TEST_F(CmdhOther, BehaviourMonitoringAbsentTextsActionsAndFailures)
{
    kesp_bm_report_event_t *r = BmReport(25);
    free(r->text_3);
    free(r->text_5);
    free(r->text_2);
    free(r->tail_text[0]);
    // The pointers are nulled after free so kesp_event_bm_report_free does not free them again.
    r->text_3 = r->text_5 = r->text_2 = r->tail_text[0] = nullptr;
    OwnedEvent ev(KESP_EVENT_MGMT_BM_REPORT, r, 0, kesp_event_bm_report_free);
    sinks.SetResult(Sink::BmEvent, -4);
    EXPECT_EQ(handle_bm_report(ev.get()), -4);
    EXPECT_TRUE(log.Contains("Receive BM report: (vm-bm, '(null)', '(null)', (null), 152)"));
    EXPECT_TRUE(log.Contains("[zv_am/3] | zvam_bmEvent(vm-bm, '(null)', '(null)', (null), 152) failed: -4"));
    const CSqlDrenskEvent &e = RecordOf<CSqlDrenskEvent>(sinks.Calls(Sink::BmEvent).at(0));
    EXPECT_EQ(e.Action.Get(), 1);
    EXPECT_TRUE(e.Info1.IsNull());
    EXPECT_TRUE(e.Info4.IsNull());
    EXPECT_TRUE(e.Info5.IsNull());
    EXPECT_TRUE(e.Info13.IsNull());
    EXPECT_FALSE(e.Info14.IsNull());

    for (uint32_t code = 0; code < 40; ++code) {
        // Over codes 0 to 39, only 0, 2, 3, 4, 5 and 25 map to nonzero values; every other code,
        // including 1, gives 0.
        int32_t want = code == 0 ? 5 : code == 2 ? 3 : code == 3 ? 4 : code == 4 ? 2 : code == 5 ? 6 : code == 25 ? 1 : 0;
        EXPECT_EQ(cmdh_bm_action(code), want) << code;
    }

    OwnedEvent none(KESP_EVENT_MGMT_BM_REPORT, nullptr);
    EXPECT_EQ(handle_bm_report(none.get()), -1);
    OwnedEvent short_one(KESP_EVENT_MGMT_BM_REPORT, calloc(1, 64), 64);
    EXPECT_EQ(handle_bm_report(short_one.get()), -1);
    // A null payload and one shorter than the report each log the format error once.
    EXPECT_EQ(log.Count("[zv_am/3] | Receive BM report error: invalid event format"), 2u);
}

TEST_F(CmdhOther, IssueAgentEventCutsTheVmId)
{
    // A 60-character VM id reaches the sink cut to 47 characters. A null id or null text returns
    // -1 without a call.
    std::string long_id(60, 'x');
    EXPECT_EQ(issue_agent_event(long_id.c_str(), "9100|text"), 0);
    EXPECT_EQ(issue_agent_event(nullptr, "t"), -1);
    EXPECT_EQ(issue_agent_event("vm", nullptr), -1);
    auto calls = sinks.Calls(Sink::AgentEvent);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].vm, std::string(47, 'x'));
    EXPECT_EQ(calls[0].text, "9100|text");
}

} // namespace
