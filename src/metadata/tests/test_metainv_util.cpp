/* The query client against a module that lives inside this test program: it sees
 * exactly what the client sends and answers what each test scripts. */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kesp_test_support.h"
#include "kesp_utilMetaInv/metainv_util.h"
#include "kespcommon/module_mgr.h"

namespace {

// Script for the fake module, run on each delivered event to check it and write an answer. It is
// cleared in both SetUp and TearDown, so no script outlives its test.
std::function<void(kesp_event *)> g_answer;
// Only the event struct is copied. Its payload and result fields are pointer values, which the
// tests compare but never follow.
std::vector<kesp_event> g_seen; /* copies of the records as they arrived */

// Records the event before running the script, so the event is counted even when an assertion
// inside the script ends it early. Always returns 0.
int FakeReceive(void *, kesp_event *event, void **, unsigned long *)
{
    g_seen.push_back(*event);
    if (g_answer)
        g_answer(event);
    return 0;
}
// The context handed back is &g_seen; the other callbacks ignore their context.
void *FakeInit(const char *) { return &g_seen; }
void FakeDestroy(void *) {}
int FakeStart(void *) { return 0; }
int FakeStop(void *) { return 0; }
// Both report KESP_EVENT_METAINV, the target id the client stamps on its events.
uint32_t FakeInterested(void *) { return KESP_EVENT_METAINV; }
uint32_t FakeId() { return KESP_EVENT_METAINV; }

// The operations table is positional; its last two entries are left null.
kesp_module_ope g_fake_ope = {FakeInit, FakeDestroy, FakeStart, FakeStop, FakeInterested,
                              FakeReceive, FakeId, nullptr, nullptr};

/* The fake module entered into the module map, started, for one test. */
class Client : public ::testing::Test {
protected:
    // Each test starts with no recorded events and no script. It then places record in the module
    // map under the inventory id, marked started, so the client's synchronous sends are delivered
    // to FakeReceive.
    void SetUp() override
    {
        g_seen.clear();
        g_answer = nullptr;
        record.module_id = KESP_EVENT_METAINV;
        record.path = "fake_metainv";
        record.ope = &g_fake_ope;
        record.handle = &record;
        record.context = g_fake_ope.init("");
        record.started = true;
        ModuleMgr::GetInstance()->Modules()[KESP_EVENT_METAINV] = &record;
    }
    void TearDown() override
    {
        // The map entry is removed because record is destroyed with the fixture. FIPS mode is
        // switched off so that a test which enables it cannot change the next one.
        ModuleMgr::GetInstance()->Modules().erase(KESP_EVENT_METAINV);
        g_answer = nullptr;
        kesp_fips_mode_on = 0;
    }
    _kesp_module record;
};

MetaInvQueryData_t *QueryOf(kesp_event *event)
{
    // The client's payload is read and written in place through this cast, as the module would.
    return static_cast<MetaInvQueryData_t *>(event->payload);
}

/* Fills every item of an answer with recognisable bytes. */
void FillAll(metadata_output_s *out)
{
    // Flags are OR-ed in, so items set earlier stay. The byte patterns make every digest distinct:
    // SHA1 runs A0 to B3, SHA256 steps by 7 from 00, MD5 runs F0 to FF, and path SHA1 runs 00 to
    // 13.
    out->queryFlags |= ZVINV_QUERY_SIZE | ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 |
                       ZVINV_QUERY_MD5 | ZVINV_QUERY_PATH_SHA1 | ZVINV_QUERY_FILE_TYPE;
    out->size = 12345;
    for (int i = 0; i < ZVINV_SHA1_SIZE; ++i)
        out->fileSHA1[i] = static_cast<uint8_t>(0xa0 + i);
    for (int i = 0; i < ZVINV_SHA256_SIZE; ++i)
        out->fileSHA256[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < ZVINV_MD5_SIZE; ++i)
        out->fileMD5[i] = static_cast<uint8_t>(0xf0 | i);
    for (int i = 0; i < ZVINV_SHA1_SIZE; ++i)
        out->filePathSHA1[i] = static_cast<uint8_t>(i);
    // A negative major checks that the signed value survives the copy to the caller.
    out->fileTypeMajor = -1;
    out->fileTypeMinor = 10;
}

}  // namespace

TEST_F(Client, FreshObjectAnswersNothing)
{
    MetaInvUtil util;
    // Pins the versions and record sizes the constructor stamps.
    EXPECT_EQ(util.Input().version, 1u);
    EXPECT_EQ(util.Input().recordSize, 72u);
    EXPECT_EQ(util.Output().version, 1u);
    EXPECT_EQ(util.Output().recordSize, 160u);
    unsigned char bytes[64];
    char text[128];
    uint64_t size;
    int32_t major, minor;
    std::list<std::string> signers;
    // The output is zeroed, so every getter answers 1, the NOT_FOUND code, even with ample room.
    // The MD5 getters take the same path because FIPS mode is off.
    EXPECT_EQ(util.GetFileSize(&size), 1u);
    EXPECT_EQ(util.GetFileType(&major, &minor), 1u);
    EXPECT_EQ(util.GetFileSHA1(bytes, sizeof(bytes)), 1u);
    EXPECT_EQ(util.GetFileSHA256(bytes, sizeof(bytes)), 1u);
    EXPECT_EQ(util.GetFileMD5(bytes, sizeof(bytes)), 1u);
    EXPECT_EQ(util.GetFilePathSHA1(bytes, sizeof(bytes)), 1u);
    EXPECT_EQ(util.GetFileSHA1String(text, sizeof(text)), 1u);
    EXPECT_EQ(util.GetFileSHA256String(text, sizeof(text)), 1u);
    EXPECT_EQ(util.GetFileMD5String(text, sizeof(text)), 1u);
    EXPECT_EQ(util.GetFilePathSHA1String(text, sizeof(text)), 1u);
    EXPECT_EQ(util.GetFileSignerList(signers), 1u);
    EXPECT_EQ(util.GetCacheExistence(), 1u);
}

TEST(ClientHashFlags, AntiMalwareBitsToItems)
{
    // Each case traces the mapping. 1 gives MD5 alone (0x8), 2 gives SHA1 with path SHA1 (0x22), 4
    // gives SHA256 (0x4), and 7 gives their union 0x2e. 8 and 0xfffffff8 show that the other bits
    // are dropped, and 0xffffffff still yields only 0x2e.
    const struct {
        uint32_t am;
        uint32_t items;
    } cases[] = {{0, 0}, {1, 0x8}, {2, 0x22}, {4, 0x4}, {7, 0x2e}, {8, 0}, {0xfffffff8u, 0},
                 {0xffffffffu, 0x2e}};
    for (const auto &c : cases)
        EXPECT_EQ(MetaInvUtil::AMHashFlagToMetaInvHashFlag(c.am), c.items) << c.am;
}

TEST_F(Client, QueryCarriesTheObjectsRecordsAndReadsTheAnswerInPlace)
{
    MetaInvUtil util;
    // The checks below read queryFlags 0x2e, invOperation 3, option 1, the two strings, and size,
    // mtime, device and file id 10, 20, 30 and 40 back out of this positional initializer.
    MetaUtilQueryOption_t option = {99, 0x2e, 0x3, 0x1, "vm-1", "/x/y", 10, 20, 30, 40};
    util.SetQueryOption(&option);
    util.SetFileChangeTime(50);
    // These addresses are only compared, never dereferenced.
    KXIOPlugIn *plugin = reinterpret_cast<KXIOPlugIn *>(0x1000);
    void *engine = reinterpret_cast<void *>(0x2000);
    MetaUtilUserData_t user = {plugin, engine};
    util.SetPrivateUserData(&user);

    g_answer = [&](kesp_event *event) {
        MetaInvQueryData_t *q = QueryOf(event);
        // The payload size is pinned, so a change in the query layout shows up here; ASSERT ends
        // the script early if it differs.
        ASSERT_EQ(event->payload_size, 40u);
        EXPECT_EQ(q->rc, 0);
        // The module must receive the object's own records, not copies; that is what makes the
        // answer appear in util once the send returns.
        EXPECT_EQ(q->metaIn, &util.Input());
        EXPECT_EQ(q->metaOut, &util.Output());
        EXPECT_EQ(q->userData->ioPlugin, plugin);
        EXPECT_EQ(q->userData->engineContext, engine);
        EXPECT_EQ(*q->option, 1u);
        FillAll(q->metaOut);
        q->metaOut->cacheExistence = 1;
    };
    // QueryMeta returns 0, the OK code, after the script has answered.
    ASSERT_EQ(util.QueryMeta(), 0u);
    ASSERT_EQ(g_seen.size(), 1u);
    // The routing ids and the event type are pinned to fixed values.
    EXPECT_EQ(g_seen[0].target_module_id, 0x419000u);
    EXPECT_EQ(g_seen[0].source_module_id, 0x100400u);
    EXPECT_EQ(g_seen[0].event_type, 0x419001u);
    // The event reaches the module marked synchronous.
    EXPECT_EQ(g_seen[0].sync, 1u);

    const metadata_input_s &in = util.Input();
    EXPECT_EQ(in.queryFlags, 0x2eu);
    EXPECT_EQ(in.invOperation, 0x3u);
    EXPECT_STREQ(in.vmId, "vm-1");
    EXPECT_STREQ(in.path, "/x/y");
    EXPECT_EQ(in.size, 10u);
    EXPECT_EQ(in.mtime, 20u);
    EXPECT_EQ(in.deviceID, 30u);
    EXPECT_EQ(in.fileID, 40u);
    EXPECT_EQ(in.ctime, 50u);
    /* Path, size and mtime, and the device, inode and change time that no owner sets. */
    EXPECT_EQ(in.fileOperation, 0x3fu);

    uint64_t size = 0;
    int32_t major = 0, minor = 0;
    EXPECT_EQ(util.GetFileSize(&size), 0u);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(util.GetFileType(&major, &minor), 0u);
    EXPECT_EQ(major, -1);
    EXPECT_EQ(minor, 10);
    // 5 is the CACHE_EXISTS code, returned because the script set cacheExistence to 1.
    EXPECT_EQ(util.GetCacheExistence(), 5u);

    /* Buffers: exact size works, one byte less gives 2 and writes nothing. */
    struct {
        const char *name;
        std::function<uint32_t(char *, int32_t)> get;
        int32_t digits;
        std::string expect;
    } texts[] = {
        {"sha1", [&](char *t, int32_t n) { return util.GetFileSHA1String(t, n); }, 40,
         "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"},
        {"md5", [&](char *t, int32_t n) { return util.GetFileMD5String(t, n); }, 32,
         "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"},
        {"path sha1", [&](char *t, int32_t n) { return util.GetFilePathSHA1String(t, n); }, 40,
         "000102030405060708090A0B0C0D0E0F10111213"},
        {"sha256", [&](char *t, int32_t n) { return util.GetFileSHA256String(t, n); }, 64,
         "00070E151C232A31383F464D545B626970777E858C939AA1A8AFB6BDC4CBD2D9"},
    };
    for (const auto &c : texts) {
        char buffer[80];
        memset(buffer, '#', sizeof(buffer));
        // A length equal to the digit count leaves no room for the terminator. The call fails with
        // 2, and the first byte keeps its '#'.
        EXPECT_EQ(c.get(buffer, c.digits), 2u) << c.name;
        EXPECT_EQ(buffer[0], '#') << c.name;
        // A null buffer and a negative length are both rejected with 2.
        EXPECT_EQ(c.get(nullptr, 80), 2u) << c.name;
        EXPECT_EQ(c.get(buffer, -1), 2u) << c.name;
        // digits plus one is the exact size. The std::string comparison relies on the terminator
        // being written, since the rest of the buffer is still '#'.
        EXPECT_EQ(c.get(buffer, c.digits + 1), 0u) << c.name;
        EXPECT_EQ(std::string(buffer), c.expect) << c.name;
    }
    struct {
        const char *name;
        std::function<uint32_t(unsigned char *, int32_t)> get;
        int32_t size;
        const uint8_t *expect;
    } bytes[] = {
        {"sha1", [&](unsigned char *b, int32_t n) { return util.GetFileSHA1(b, n); }, 20,
         util.Output().fileSHA1},
        {"sha256", [&](unsigned char *b, int32_t n) { return util.GetFileSHA256(b, n); }, 32,
         util.Output().fileSHA256},
        {"md5", [&](unsigned char *b, int32_t n) { return util.GetFileMD5(b, n); }, 16,
         util.Output().fileMD5},
        {"path sha1", [&](unsigned char *b, int32_t n) { return util.GetFilePathSHA1(b, n); },
         20, util.Output().filePathSHA1},
    };
    for (const auto &c : bytes) {
        unsigned char buffer[40];
        memset(buffer, 0x55, sizeof(buffer));
        // One byte short of the digest size fails with 2 and writes nothing.
        EXPECT_EQ(c.get(buffer, c.size - 1), 2u) << c.name;
        EXPECT_EQ(buffer[0], 0x55) << c.name;
        EXPECT_EQ(c.get(nullptr, c.size), 2u) << c.name;
        EXPECT_EQ(c.get(buffer, c.size), 0u) << c.name;
        EXPECT_EQ(memcmp(buffer, c.expect, c.size), 0) << c.name;
        // The byte just past the digest keeps its 0x55 fill, showing that only the digest size is
        // copied.
        EXPECT_EQ(buffer[c.size], 0x55) << c.name << ": only the digest is written";
    }
}

TEST_F(Client, FailedStatusGives4AndKeepsWhatTheModuleWrote)
{
    LogCapture log;
    MetaInvUtil util;
    g_answer = [](kesp_event *event) {
        // The module flags SHA1 in the answer but reports a failure status.
        QueryOf(event)->rc = ZVINV_STATUS_FAILURE;
        QueryOf(event)->metaOut->queryFlags |= ZVINV_QUERY_SHA1;
    };
    // Status 1 with a transport rc of 0 still gives 4, and the logged line shows both values.
    EXPECT_EQ(util.QueryMeta(), 4u);
    EXPECT_TRUE(log.Contains("[zv_am/3] | MetaInvUtilQueryMeta: send_kesp_event_sync() failed, "
                             "rc=0, query_rc=1, ZVINV_STATUS_OK=0 | "));
    unsigned char sha1[20];
    // The SHA1 item written before the failure stays readable, while SHA256, never flagged, still
    // answers 1.
    EXPECT_EQ(util.GetFileSHA1(sha1, sizeof(sha1)), 0u);
    EXPECT_EQ(util.GetFileSHA256(sha1, sizeof(sha1)), 1u);
}

TEST_F(Client, QueryWithoutAStartedModuleSucceedsEmpty)
{
    // With the module not started, the send returns 0 but delivers nothing. QueryMeta therefore
    // answers 0, no event is seen, and the output stays empty.
    record.started = false;
    MetaInvUtil util;
    EXPECT_EQ(util.QueryMeta(), 0u);
    EXPECT_TRUE(g_seen.empty());
    unsigned char sha1[20];
    EXPECT_EQ(util.GetFileSHA1(sha1, sizeof(sha1)), 1u);
}

TEST_F(Client, FipsModeHidesMd5)
{
    MetaInvUtil util;
    g_answer = [](kesp_event *event) { FillAll(QueryOf(event)->metaOut); };
    ASSERT_EQ(util.QueryMeta(), 0u);
    // FIPS mode is switched on after the query, so the MD5 item exists in the answer but is
    // hidden.
    kesp_fips_mode_on = 1;
    char text[41];
    memset(text, '#', sizeof(text));
    EXPECT_EQ(util.GetFileMD5String(text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");
    unsigned char bytes[24];
    memset(bytes, 0x55, sizeof(bytes));
    // All 24 given bytes are zeroed, although an MD5 digest has only 16.
    EXPECT_EQ(util.GetFileMD5(bytes, sizeof(bytes)), 0u);
    for (unsigned char b : bytes)
        EXPECT_EQ(b, 0) << "the whole given length is zeroed";
    EXPECT_EQ(util.GetFileMD5(nullptr, 16), 2u);
    EXPECT_EQ(util.GetFileMD5(bytes, -1), 2u);
    EXPECT_EQ(util.GetFileMD5String(nullptr, 40), 2u);
    // A length of 0 is rejected because not even the terminator fits.
    EXPECT_EQ(util.GetFileMD5String(text, 0), 2u);
    EXPECT_EQ(util.GetFileSHA1String(text, sizeof(text)), 0u) << "other digests stay";

    /* An object whose answer lacks MD5 answers the same in FIPS mode. */
    MetaInvUtil empty;
    // Passes because the FIPS branch never looks at the answer's flags.
    EXPECT_EQ(empty.GetFileMD5String(text, sizeof(text)), 0u);
}

TEST_F(Client, SignersAreAppendedAndOwnedByTheObject)
{
    // Created on the heap so the delete can be placed explicitly after the reads.
    auto *util = new MetaInvUtil();
    g_answer = [](kesp_event *event) {
        metadata_output_s *out = QueryOf(event)->metaOut;
        out->queryFlags |= ZVINV_QUERY_SIGNERS;
        out->signerCount = 2;
        // Allocated with new[] to match the delete[] in the destructor, which takes ownership of
        // the array.
        out->signers = new zvinv_signer_name_t[2];
        strcpy(out->signers[0], "First Signer");
        memset(out->signers[1], 'z', ZVINV_SIGNER_NAME_SIZE); /* no terminator in its slot */
    };
    ASSERT_EQ(util->QueryMeta(), 0u);
    // The list starts non-empty to show that names are appended after existing entries.
    std::list<std::string> names = {"kept"};
    EXPECT_EQ(util->GetFileSignerList(names), 0u);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names.front(), "kept");
    EXPECT_EQ(*std::next(names.begin()), "First Signer");
    // The unterminated slot is cut at its size by strnlen, giving exactly ZVINV_SIGNER_NAME_SIZE
    // copies of 'z'.
    EXPECT_EQ(names.back(), std::string(ZVINV_SIGNER_NAME_SIZE, 'z'));
    delete util; /* frees the array; the sanitizer build reports a leak otherwise */

    /* The item present without names: nothing appended, still 0. */
    MetaInvUtil bare;
    g_answer = [](kesp_event *event) {
        QueryOf(event)->metaOut->queryFlags |= ZVINV_QUERY_SIGNERS;
    };
    ASSERT_EQ(bare.QueryMeta(), 0u);
    std::list<std::string> none;
    EXPECT_EQ(bare.GetFileSignerList(none), 0u);
    EXPECT_TRUE(none.empty());
}

TEST_F(Client, CredentialOptionIsLentNotGiven)
{
    // Entry 7 is not touched by the script; it checks that other entries survive.
    std::map<int32_t, std::string> users = {{0, ""}, {7, "old"}};
    MetaUtilQueryCredentialOption_t option = {&users, nullptr};
    g_answer = [](kesp_event *event) {
        auto *o = static_cast<MetaUtilQueryCredentialOption_t *>(event->payload);
        (*o->uidMap)[0] = "root";
    };
    MetaInvUtil util;
    EXPECT_EQ(util.QueryCredential(&option), 0u);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].event_type, 0x419002u);
    // The payload is the caller's own option, and the script's change to uid 0 is visible through
    // the caller's map afterwards.
    EXPECT_EQ(g_seen[0].payload, &option);
    EXPECT_EQ(users[0], "root");
    EXPECT_EQ(users[7], "old");
    /* Rejected by the module or not: the send itself succeeded. */
    record.started = false;
    // With no started module nothing is delivered, yet the call still reports 0.
    EXPECT_EQ(util.QueryCredential(&option), 0u);
}

TEST_F(Client, ProcessInfoTableProbe)
{
    MetaInvUtil util;
    bool enabled = false;
    // No script writes a result, so the probe fails with 4 while still reporting enabled as true.
    EXPECT_EQ(util.IsProcessInfoTableEnable(&enabled), 4u);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(g_seen.back().event_type, 0x419005u);

    g_answer = [](kesp_event *event) {
        // The result carries 0 in a separately allocated int; since only 1 means enabled, the
        // probe returns 0 with enabled false.
        int32_t *value = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        *value = 0;
        event->result = value;
        event->result_size = sizeof(*value);
    };
    EXPECT_EQ(util.IsProcessInfoTableEnable(&enabled), 0u);
    EXPECT_FALSE(enabled);
}

TEST_F(Client, ProcessQueriesSendTheirKindAndDescriptor)
{
    MetaInvUtil util;
    uint32_t kind = 0xffffffffu;
    process_info_descriptor_t seen = {};
    bool answer = false;
    g_answer = [&](kesp_event *event) {
        auto *q = static_cast<MetaInvProcessQueryData_t *>(event->payload);
        // The process query payload size is pinned.
        EXPECT_EQ(event->payload_size, 24u);
        EXPECT_TRUE(q->result->empty()) << "the vector is emptied before the send";
        kind = q->kind;
        // The descriptor pointer may be null, so it is copied only when present.
        if (q->descriptor != nullptr)
            seen = *q->descriptor;
        if (answer) {
            MetaUtilProcessData_t p;
            p.number1 = 4242;
            p.text1 = "proc";
            q->result->push_back(p);
            q->result->push_back(p);
        }
    };
    // The test expects pid 55, first 1 and second 2 to be read from this descriptor.
    process_info_descriptor_t d = {0, 55, 1, 2};
    MetaUtilProcessData_t data;
    // One element beforehand, so a vector the client failed to empty would be caught by the
    // script.
    std::vector<MetaUtilProcessData_t> tree = {MetaUtilProcessData_t()};
    const struct {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t kind;
        int32_t pid;
        uint64_t first, second;
    } cases[] = {
        {"active", [&] { return util.GetActiveProcessMeta(9, &data); }, 0, 9, 0, 0},
        {"past", [&] { return util.GetPastMeta(&d, &data); }, 1, 55, 1, 2},
        {"parent", [&] { return util.GetParentMeta(&d, &data); }, 2, 55, 1, 2},
        {"past tree", [&] { return util.GetPastTree(&d, &tree); }, 3, 55, 1, 2},
        {"parent tree", [&] { return util.GetParentTree(&d, &tree); }, 4, 55, 1, 2},
        {"active parent", [&] { return util.GetActiveProcessParent(8, &data); }, 5, 8, 0, 0},
        {"active parent tree", [&] { return util.GetActiveProcessParentTree(7, &tree); }, 6, 7, 0,
         0},
        {"active past", [&] { return util.GetActiveProcessPast(6, &data); }, 7, 6, 0, 0},
        {"active past tree", [&] { return util.GetActiveProcessPastTree(5, &tree); }, 8, 5, 0, 0},
        {"by id", [&] { return util.GetProcess(4, 11, 12, &data); }, 9, 4, 11, 12},
    };
    // On the first pass the script adds nothing, so every call returns 1, NOT_FOUND, including the
    // single-entry calls, which pass the tree code through. On the second pass two entries come
    // back and every call returns 0. The kinds run 0 to 9, and only the by-id case carries first
    // and second.
    for (bool with_answer : {false, true}) {
        answer = with_answer;
        for (const auto &c : cases) {
            kind = 0xffffffffu;
            EXPECT_EQ(c.call(), with_answer ? 0u : 1u) << c.name;
            EXPECT_EQ(kind, c.kind) << c.name;
            EXPECT_EQ(seen.pid, c.pid) << c.name;
            EXPECT_EQ(seen.first, c.first) << c.name;
            EXPECT_EQ(seen.second, c.second) << c.name;
            EXPECT_EQ(g_seen.back().event_type, 0x419003u) << c.name;
        }
    }
    // data holds the first entry of the last single-entry call.
    EXPECT_EQ(data.number1, 4242);
    EXPECT_EQ(data.text1, "proc");
    // tree keeps both entries appended by the last tree call.
    EXPECT_EQ(tree.size(), 2u);

    // A module status of 1 gives 4 even though the send itself succeeded.
    g_answer = [](kesp_event *event) { static_cast<MetaInvProcessQueryData_t *>(event->payload)->rc = 1; };
    EXPECT_EQ(util.GetPastTree(&d, &tree), 4u);
}
