/* The synchronous manual scan: request parsing, reply printing and the command's
 * error codes against a stand-in AM scan module. */
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmdh_test_util.h"
#include "fuzz_sync_json.h"
#include "kespcommon/kesp_ids.h"
#include "zvam/zvam_commands.h"

namespace {

// This is the tail of every reply that has no scan response: zero counts and an empty list,
// printed after errorCode and any ids.
const char kEmptyTail[] = "\"numOfFileScanned\":0,\"numOfFileInfected\":0,\"infectedFiles\":[]}";

// Values are concatenated unescaped. `action` is inserted raw, so cases can pass strings,
// exponents or negative numbers.
std::string Request(const std::string &batch, const std::string &trace, const std::string &action,
                    const std::vector<std::string> &files)
{
    std::string text = "{\"batchID\":\"" + batch + "\",\"traceID\":\"" + trace +
                       "\",\"action\":" + action + ",\"fileLists\":[";
    for (size_t i = 0; i < files.size(); ++i)
        text += (i ? ",\"" : "\"") + files[i] + "\"";
    return text + "]}";
}

// This wrapper owns one request record for its scope and frees it on exit. Convert parses JSON
// text into that record.
struct SyncRequest {
    kesp_ods_sync_request *r = kesp_event_new_ods_sync_request();
    ~SyncRequest() { kesp_event_free_ods_sync_request(r); }
    int Convert(const std::string &text) { return convert_ods_sync_request(r, text.c_str()); }
};

std::string Utf8(const wxString &text) { return std::string(text.utf8_str().data()); }

// Runs the command for "vm-1" and returns the reply as UTF-8. The return value is always expected
// to be 0; failures show only in the reply's errorCode.
std::string RunSync(const std::string &request)
{
    ZvAm_VmId vm = "vm-1";
    wxString in = wxString::FromUTF8(request.c_str());
    wxString out;
    EXPECT_EQ(am_scan_sync_manual(vm, in, out), 0) << "the outcome is in the reply";
    return Utf8(out);
}

} // namespace

// The agent's actions map as 1→25, 2→4, 3→2, 4→3 and 5→0. Any other number, including 0, 7, -1 and
// the out-of-range 1e300, maps to 255, which equals KESP_ODS_SYNC_ACTION_NONE.
TEST(CmdhSyncRequest, ParsesMembersAndMapsTheAction)
{
    SyncRequest req;
    ASSERT_EQ(req.Convert(Request("b-1", "t-1", "2", {"/a", "/b/c"})), 0);
    EXPECT_STREQ(req.r->batchID, "b-1");
    EXPECT_STREQ(req.r->traceID, "t-1");
    EXPECT_EQ(req.r->action, 4);
    ASSERT_EQ(req.r->file_count, 2);
    EXPECT_STREQ(req.r->files[0], "/a");
    EXPECT_STREQ(req.r->files[1], "/b/c");

    const struct {
        const char *action;
        int16_t mapped;
    } actions[] = {{"1", 25}, {"2", 4},    {"3", 2},    {"4", 3},
                   {"5", 0},  {"7", 255}, {"0", 255}, {"-1", 255}, {"1e300", 255}};
    for (const auto &c : actions) {
        SyncRequest one;
        ASSERT_EQ(one.Convert(Request("b", "t", c.action, {"/x"})), 0) << c.action;
        EXPECT_EQ(one.r->action, c.mapped) << c.action;
        EXPECT_EQ(one.r->action == KESP_ODS_SYNC_ACTION_NONE, c.mapped == 255);
    }
}

TEST(CmdhSyncRequest, RefusesBadRequests)
{
    // A 1024-byte path is refused, while 1023 bytes is accepted by the last check below.
    const std::string long_path(1024, 'p');
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"invalid JSON", "{\"batchID\":"},
        {"empty text", ""},
        {"not an object", "[1,2]"},
        {"no fileLists", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1}"},
        {"no batchID", "{\"traceID\":\"t\",\"action\":1,\"fileLists\":[]}"},
        {"key case", "{\"batchid\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[]}"},
        {"batchID a number", "{\"batchID\":5,\"traceID\":\"t\",\"action\":1,\"fileLists\":[]}"},
        {"traceID null", "{\"batchID\":\"b\",\"traceID\":null,\"action\":1,\"fileLists\":[]}"},
        {"action a string", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":\"1\",\"fileLists\":[]}"},
        {"fileLists a string", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":\"/a\"}"},
        {"a number among the files",
         "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[\"/a\",7]}"},
        {"a 1024-byte path", Request("b", "t", "1", {"/a", long_path})},
    };
    for (const auto &c : cases) {
        SyncRequest req;
        EXPECT_EQ(req.Convert(c.text), -1) << c.what;
    }
    // A null record or null text returns -1 without parsing.
    EXPECT_EQ(convert_ods_sync_request(nullptr, "{}"), -1);
    SyncRequest req;
    EXPECT_EQ(convert_ods_sync_request(req.r, nullptr), -1);
    EXPECT_EQ(req.Convert(Request("b", "t", "1", {std::string(1023, 'p')})), 0) << "1023 is fine";
}

// At most 48 bytes of the trace id are kept, and a UTF-8 character is never split. 47 'a' plus é
// (2 bytes) would end at byte 49, so é is dropped. 45 'a' plus € (3 bytes) fills 48 exactly, so €
// stays and "z" is cut.
TEST(CmdhSyncRequest, TraceIdIsCutAtAWholeCharacter)
{
    const std::string a47(47, 'a');
    const struct {
        std::string in;
        std::string kept;
    } cases[] = {
        {a47, a47},
        {std::string(48, 'b'), std::string(48, 'b')},
        {std::string(60, 'c'), std::string(48, 'c')},
        {a47 + "\xc3\xa9", a47},                      /* é would end at byte 49 */
        {std::string(46, 'a') + "\xc3\xa9", std::string(46, 'a') + "\xc3\xa9"},
        {std::string(45, 'a') + "\xe2\x82\xac" + "z", std::string(45, 'a') + "\xe2\x82\xac"},
        {std::string(46, 'a') + "\xe2\x82\xac", std::string(46, 'a')},
    };
    for (const auto &c : cases) {
        SyncRequest req;
        ASSERT_EQ(req.Convert(Request("b", c.in, "1", {"/x"})), 0);
        // A full 48-byte id has no NUL inside the field, so the length is bounded by the field
        // size.
        EXPECT_EQ(std::string(req.r->traceID, strnlen(req.r->traceID, sizeof(req.r->traceID))), c.kept);
        // The reply must echo the cut id and still decode as UTF-8.
        std::string reply = convert_ods_sync_report(0, req.r, nullptr);
        EXPECT_NE(reply.find("\"traceID\":\"" + c.kept + "\""), std::string::npos) << reply;
        EXPECT_TRUE(wxString::FromUTF8(reply.c_str()).length() > 0) << "valid UTF-8";
    }
}

TEST(CmdhSyncReport, PrintsMembersInOrder)
{
    // With no request record the reply has no ids, only errorCode and the empty tail.
    EXPECT_EQ(convert_ods_sync_report(247, nullptr, nullptr),
              std::string("{\"errorCode\":247,") + kEmptyTail);

    SyncRequest req;
    ASSERT_EQ(req.Convert(Request("b-9", "t-9", "1", {"/a"})), 0);
    kesp_ods_sync_response *resp = kesp_event_new_ods_sync_response();
    resp->numOfFileScanned = 3;
    resp->numOfFileInfected = 2;
    kesp_ods_sync_infected_file *first = kesp_event_new_ods_sync_infected_file();
    first->path = strdup("/a");
    first->virus_name = strdup("V1");
    first->major_type = 4;
    first->action = 2;
    first->quarantine_id = strdup("q1");
    first->error_code = 2;
    kesp_ods_sync_infected_file *second = kesp_event_new_ods_sync_infected_file();
    second->action = 25;
    second->error_code = 7;
    first->next = second;
    resp->infected = first;
    // Null strings print as empty. Action 2 prints as 3 and 25 prints as 1. A quarantine id gets
    // ".qtn" appended. Error 2 beside the non-empty id "q1" prints as 0, while error 7 is kept.
    EXPECT_EQ(convert_ods_sync_report(0, req.r, resp),
              "{\"errorCode\":0,\"batchID\":\"b-9\",\"traceID\":\"t-9\",\"numOfFileScanned\":3,"
              "\"numOfFileInfected\":2,\"infectedFiles\":["
              "{\"eventType\":\"am\",\"event\":{\"path\":\"/a\",\"virusName\":\"V1\","
              "\"virusMajorType\":4,\"action\":3,\"quarantineID\":\"q1.qtn\",\"errorCode\":0}},"
              "{\"eventType\":\"am\",\"event\":{\"path\":\"\",\"virusName\":\"\","
              "\"virusMajorType\":0,\"action\":1,\"quarantineID\":\"\",\"errorCode\":7}}]}");

    /* The verdict's action to the agent's value. */
    const uint32_t in[] = {0, 1, 2, 3, 4, 5, 25, 6, 99};
    // Each input action in `in` is expected to print as the value at the same index of `out`.
    // Unknown actions (6 and 99) print as 0.
    const int out[] = {1, 0, 3, 4, 2, 6, 1, 0, 0};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) {
        second->action = in[i];
        std::string reply = convert_ods_sync_report(0, nullptr, resp);
        std::string want = "\"action\":" + std::to_string(out[i]) + ",\"quarantineID\":\"\"";
        EXPECT_NE(reply.find(want), std::string::npos) << in[i] << " " << reply;
    }
    /* 2 is done only beside its quarantine id: without one (a quarantine refused over
     * the hash size limit) it is reported as the failure it is. */
    second->action = 2;
    second->error_code = 2;
    EXPECT_NE(convert_ods_sync_report(0, nullptr, resp).find("\"quarantineID\":\"\",\"errorCode\":2}"),
              std::string::npos);
    // An empty quarantine id still gets ".qtn" and keeps error 2. So error 2 is cleared only
    // beside a non-empty id.
    second->quarantine_id = strdup("");
    EXPECT_NE(convert_ods_sync_report(0, nullptr, resp).find("\"quarantineID\":\".qtn\",\"errorCode\":2}"),
              std::string::npos);
    // The test frees nothing else. This call frees both linked files and their duplicated strings.
    kesp_event_free_ods_sync_response(resp);

    /* A record without a batch id still echoes an empty trace id. */
    kesp_ods_sync_request *empty = kesp_event_new_ods_sync_request();
    EXPECT_EQ(convert_ods_sync_report(254, empty, nullptr),
              std::string("{\"errorCode\":254,\"traceID\":\"\",") + kEmptyTail);
    kesp_event_free_ods_sync_request(empty);
}

class CmdhSyncCommand : public CmdhTest {};

// Closed commands give 247 with no ids, since nothing was parsed yet. A missing AM scan module
// gives 251 with the ids. A parse failure gives 254. A module answering without a result gives
// 255.
TEST_F(CmdhSyncCommand, ErrorCodes)
{
    const std::string good = Request("b-1", "t-1", "1", {"/a"});
    {
        cmdh_close_commands();
        EXPECT_EQ(RunSync(good), std::string("{\"errorCode\":247,") + kEmptyTail);
        EXPECT_TRUE(log.Contains("return with response"));
        cmdh_open_commands();
    }
    /* No AM scan module. */
    EXPECT_EQ(RunSync(good),
              std::string("{\"errorCode\":251,\"batchID\":\"b-1\",\"traceID\":\"t-1\",") + kEmptyTail);
    /* Bad requests: a missing member leaves the record empty; a long path keeps the ids. */
    EXPECT_EQ(RunSync("{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1}"),
              std::string("{\"errorCode\":254,\"traceID\":\"\",") + kEmptyTail);
    // The ids are parsed before the path fails its length check, so they stay in the record and
    // are echoed.
    EXPECT_EQ(RunSync(Request("b-2", "t-2", "1", {std::string(1024, 'p')})),
              std::string("{\"errorCode\":254,\"batchID\":\"b-2\",\"traceID\":\"t-2\",") + kEmptyTail);
    EXPECT_EQ(RunSync(""), std::string("{\"errorCode\":254,\"traceID\":\"\",") + kEmptyTail);
    EXPECT_TRUE(log.Contains("convert_ods_sync_request() failed"));

    /* A module that answers without a result. */
    StandinModule amscan(KESP_EVENT_AMSCAN);
    // Although the request parsed, this reply carries no ids, because the command takes them from
    // the result, and there is none.
    EXPECT_EQ(RunSync(good), std::string("{\"errorCode\":255,") + kEmptyTail);
    EXPECT_TRUE(log.Contains("convert_ods_sync_result is NULL"));
    ASSERT_EQ(amscan.Calls(), 1);
    EXPECT_EQ(amscan.Last().type, static_cast<uint32_t>(KESP_EVENT_AMSCAN_MS_SYNC));
    EXPECT_EQ(amscan.Last().source, 0x132000u);
    EXPECT_EQ(amscan.Last().sync, 1u);
    /* The request states its size: the AM scan module reads no shorter record. */
    EXPECT_EQ(amscan.Last().payload_size, sizeof(kesp_ods_sync_request));
    EXPECT_TRUE(log.Contains("cmd_handler - start_am_scan_sync(0000-0000-0000)  failed: 255"));
}

/* The responder's two ways of handing the request back: taking it off the event, or
 * leaving it there too (the command must not let it be freed twice). */
TEST_F(CmdhSyncCommand, ResultCarriesTheRequestBack)
{
    // The responder is run once each way. Both ways must print the same reply, and the request
    // must be freed once.
    for (bool take_over : {true, false}) {
        StandinModule amscan(KESP_EVENT_AMSCAN);
        // The result carries rc 3 and the event's own request record. When the result takes the
        // request over, clearing the payload leaves the result as its only owner.
        amscan.on_event = [take_over](kesp_event *event) {
            auto *result = kesp_event_new_convert_ods_sync_result();
            result->rc = 3;
            result->request = static_cast<kesp_ods_sync_request *>(event->payload);
            if (take_over) {
                event->payload = nullptr;
                event->payload_free = nullptr;
            }
            auto *response = kesp_event_new_ods_sync_response();
            auto *request = result->request;
            response->numOfFileScanned = static_cast<uint32_t>(request->file_count);
            response->numOfFileInfected = 1;
            response->infected = kesp_event_new_ods_sync_infected_file();
            response->infected->path = strdup(request->files[0]);
            response->infected->quarantine_id = strdup("q");
            response->infected->error_code = 2;
            result->response = response;
            event->result = result;
            event->result_size = sizeof(*result);
            event->result_free = kesp_event_free_convert_ods_sync_result;
        };
        std::vector<std::string> files;
        for (int i = 0; i < 10000; ++i)
            files.push_back("/data/f" + std::to_string(i));
        // Action "3" maps to 2. The scanned count comes from file_count, so all 10000 paths must
        // reach the responder.
        std::string reply = RunSync(Request("b-3", "t-3", "3", files));
        // errorCode is the result's rc. The ids come from the request that the result carries
        // back.
        EXPECT_EQ(reply, "{\"errorCode\":3,\"batchID\":\"b-3\",\"traceID\":\"t-3\","
                         "\"numOfFileScanned\":10000,\"numOfFileInfected\":1,\"infectedFiles\":["
                         "{\"eventType\":\"am\",\"event\":{\"path\":\"/data/f0\",\"virusName\":\"\","
                         "\"virusMajorType\":0,\"action\":1,\"quarantineID\":\"q.qtn\","
                         "\"errorCode\":0}}]}")
            << take_over;
        EXPECT_TRUE(log.Contains("cmd_handler - start_am_scan_sync(0000-0000-0000)  done"));
        EXPECT_TRUE(log.Contains("am_scan_sync_manual('vm-1') end with response"));
    }
}

// Every file in the corpus directory is replayed through the fuzz body, which must return 0. At
// least five files must be found, so a wrong or empty directory fails the test.
TEST(CmdhSyncRequest, CorpusReplays)
{
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(CMDH_SYNC_JSON_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        EXPECT_EQ(FuzzSyncJson(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        ++files;
    }
    EXPECT_GE(files, 5);
}
