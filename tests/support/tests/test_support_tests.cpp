/* Tests of the test-support library: the stand-in's configuration words, its
 * load-time configuration file, the stand-in in the module map, the log capture, the
 * removal of scratch trees and the in-memory io-plugin. */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kesp_test_support.h"

namespace {

// One text sets every field it names: spaces around words, a bare flag, flags given as 0 or 1, a
// '+'-joined list and a trailing CR LF are all accepted in a single call.
TEST(StandinConfig, WordsSetTheirFields)
{
    StandinConfig c;
    std::string error;
    ASSERT_TRUE(c.Apply(" id=0x7a0000, reply=low_byte,action=3,rc=-5,log ,register=0x119016+7,"
                        "state=/x/count,crash_starts=2,tpmode_starts=1,action_ms=20,"
                        "block_stop=1,fail_start=0,init_null,slow_receive=9\r\n",
                        false, &error))
        << error;
    EXPECT_EQ(c.id, 0x7a0000u);
    EXPECT_EQ(c.reply, StandinConfig::kReplyLowByte);
    EXPECT_EQ(c.action, 3u);
    EXPECT_TRUE(c.return_rc);
    EXPECT_EQ(c.rc, -5);
    EXPECT_TRUE(c.log);
    // The '+' list keeps its order, 0x119016 first and then 7.
    EXPECT_EQ(c.register_types, (std::vector<int32_t>{0x119016, 7}));
    EXPECT_EQ(c.state_path, "/x/count");
    EXPECT_EQ(c.crash_starts, 2);
    EXPECT_EQ(c.tpmode_starts, 1);
    EXPECT_EQ(c.action_ms, 20);
    EXPECT_TRUE(c.block_stop);
    EXPECT_FALSE(c.fail_start);
    EXPECT_TRUE(c.init_null);
    EXPECT_EQ(c.slow_receive, 9);

    /* Later words change what earlier texts set; empty texts change nothing. */
    ASSERT_TRUE(c.Apply("reply=scan,,", false, &error));
    // reply changes while id keeps its earlier value, and the two empty words after the comma are
    // skipped.
    EXPECT_EQ(c.reply, StandinConfig::kReplyScan);
    EXPECT_EQ(c.id, 0x7a0000u);
    // A null text is taken like an empty one and succeeds.
    ASSERT_TRUE(c.Apply(nullptr, false, &error));
    // The slot switches pass here only because load_time is true; the same words without it are
    // refused in the next test.
    ASSERT_TRUE(c.Apply("no_notify_stop,null_id_slot", true, &error));
    EXPECT_TRUE(c.no_notify_stop && c.null_id_slot);

    LifeProbe probe;
    // The probe's own argument text, with ",ask_in_stop" appended, names this probe, so probe ends
    // up holding its address.
    ASSERT_TRUE(c.Apply(probe.Args(",ask_in_stop").c_str(), false, &error));
    EXPECT_EQ(c.probe, &probe);
    EXPECT_TRUE(c.ask_in_stop);
}

// Each bad text is refused with an error quoting the whole offending word: unknown keys, empty or
// malformed values, IDs past 32 bits, rc past 2147483647, flags other than 0 or 1, an empty item
// between two '+', negative counts, and slot switches outside load time.
TEST(StandinConfig, BadWordsAreRefusedWithTheWord)
{
    const struct {
        const char *text;
        bool load_time;
        const char *error;
    } cases[] = {
        {"idd=1", false, "unknown word 'idd=1'"},
        {"id=0x1,colour=red", false, "unknown word 'colour=red'"},
        {"id=", false, "bad value in 'id='"},
        {"id=0x1z", false, "bad value in 'id=0x1z'"},
        {"id=0x100000000", false, "bad value in 'id=0x100000000'"},
        {"reply=loud", false, "bad value in 'reply=loud'"},
        {"rc=2147483648", false, "bad value in 'rc=2147483648'"},
        {"log=yes", false, "bad value in 'log=yes'"},
        {"register=1++2", false, "bad value in 'register=1++2'"},
        {"state=", false, "bad value in 'state='"},
        {"probe=zz", false, "bad value in 'probe=zz'"},
        {"crash_starts=-1", false, "bad value in 'crash_starts=-1'"},
        {"no_notify_stop", false, "'no_notify_stop' is read only when the library is loaded"},
        {"null_id_slot", false, "'null_id_slot' is read only when the library is loaded"},
        {"null_id_slot=2", true, "bad value in 'null_id_slot=2'"},
    };
    // A fresh config per case, so no earlier case leaves fields set.
    for (const auto &c : cases) {
        StandinConfig config;
        std::string error;
        EXPECT_FALSE(config.Apply(c.text, c.load_time, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

/* A copy of the loadable stand-in in a scratch folder, with or without its
 * load-time configuration file. */
std::string PlaceCopy(const ScratchDir &dir, const std::string &name, const char *config)
{
    // The copy keeps the ".so" ending, which the library strips to find "<name>.standin" in the
    // same folder.
    std::string path = dir / (name + ".so");
    // An empty read means the built library could not be read; that is reported as a non-fatal
    // failure.
    std::string library = ReadFile(ZV_STANDIN_PATH);
    EXPECT_FALSE(library.empty());
    WriteFile(path, library, 0755);
    // Without a side file the copy loads with the default configuration, so its ID is 0.
    if (config != nullptr)
        WriteFile(dir / (name + ".standin"), config);
    return path;
}

// Looks up the module entry point by name; null when the library exports none or when the entry
// answers null, as a copy with a bad side file does.
kesp_module_ope *Operations(void *handle)
{
    auto entry = reinterpret_cast<get_kesp_operations_func>(dlsym(handle, KESP_MODULE_ENTRY));
    return entry != nullptr ? entry() : nullptr;
}

TEST(StandinLibrary, EachCopyReadsItsOwnLoadTimeConfiguration)
{
    ScratchDir dir;
    std::string a = PlaceCopy(dir, "one", "id=0x7a0000\n");
    std::string b = PlaceCopy(dir, "two", "id=0x7b0000,no_notify_stop,null_id_slot");
    std::string none = PlaceCopy(dir, "none", nullptr);
    // Each path is a distinct library to dlopen, so each copy runs its own load constructor and
    // keeps its own operations table, which is why opa and opb differ.
    void *ha = dlopen(a.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *hb = dlopen(b.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *hn = dlopen(none.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(ha != nullptr && hb != nullptr && hn != nullptr) << dlerror();

    kesp_module_ope *opa = Operations(ha);
    kesp_module_ope *opb = Operations(hb);
    kesp_module_ope *opn = Operations(hn);
    ASSERT_TRUE(opa != nullptr && opb != nullptr && opn != nullptr);
    EXPECT_NE(opa, opb);
    // The trailing newline of the first side file does not spoil the ID.
    EXPECT_EQ(opa->module_id(), 0x7a0000u);
    EXPECT_NE(opa->notify_stop, nullptr);
    // The second copy's slot switches leave both slots null, so module_id must not be called
    // through opb.
    EXPECT_EQ(opb->module_id, nullptr);
    EXPECT_EQ(opb->notify_stop, nullptr);
    EXPECT_EQ(opn->module_id(), 0u);

    /* init adds its arguments; an ID that differs from the load-time one is refused. */
    LogMask mask(0xff);
    LogCapture log;
    // init lays "reply=scan" over the load-time configuration; the ID stays 0x7a0000.
    void *context = opa->init("reply=scan");
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(static_cast<Standin *>(context)->Config().reply, StandinConfig::kReplyScan);
    EXPECT_EQ(opa->interested_event(context), 0x7a0000u);
    opa->destroy(context);
    // An id word in init that differs from the load-time ID makes init return null and log both
    // values.
    EXPECT_EQ(opa->init("id=0x7b0000"), nullptr);
    EXPECT_TRUE(
        log.Contains("[STANDIN] argument id=0x7b0000 differs from the load-time id 0x7a0000"));
    // A bad word in the init argument also yields null, with the parse error in the log line.
    EXPECT_EQ(opa->init("loud"), nullptr);
    EXPECT_TRUE(log.Contains("[STANDIN] bad argument text 'loud': unknown word 'loud'"));

    dlclose(ha);
    dlclose(hb);
    dlclose(hn);
}

// A side file with an unknown word: the load constructor logs and returns before marking the
// library configured, so dlopen still succeeds yet get_kesp_operations answers null.
TEST(StandinLibrary, BadLoadTimeConfigurationOffersNoOperations)
{
    ScratchDir dir;
    std::string path = PlaceCopy(dir, "bad", "id=0x7a0000,colour=red");
    LogMask mask(0xff);
    LogCapture log;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_EQ(Operations(handle), nullptr);
    EXPECT_TRUE(log.Contains("[STANDIN] bad load-time configuration in " + dir.Path() +
                             "/bad.standin: unknown word 'colour=red'"));
    dlclose(handle);
}

TEST(StandinModule, RecordsAndAnswersWhatIsRoutedToIt)
{
    // Entered in the module map under the command handler's ID; rc=7 makes it hand a 4-byte 7 back
    // through the event's result.
    StandinModule cmd(KESP_EVENT_MGMT, "rc=7");
    EXPECT_THROW(StandinModule{KESP_EVENT_MGMT}, std::runtime_error);
    EXPECT_THROW(StandinModule(0x7a0000, "colour=red"), std::runtime_error);
    // The journal is emptied so DeliveredModules below sees only this test's event.
    ClearDeliveries();

    kesp_hc_cat_common_event payload = {};
    payload.state = 2;
    payload.text = const_cast<char *>("Varnis down");
    kesp_event *ev = kesp_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    ev->target_module_id = KESP_EVENT_MGMT;
    ev->source_module_id = 0x47d000;
    ev->event_type = KESP_EVENT_MGMT_HC_CAT_COMMON;
    ev->payload = &payload;
    ev->payload_size = sizeof(payload);
    // The synchronous send routes by target_module_id to cmd, whose answer becomes ev->result.
    EXPECT_EQ(send_kesp_event_sync(ev), 0);
    ASSERT_NE(ev->result, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(ev->result), 7);
    // The payload lives on the stack, so it is detached before release touches the event.
    ev->payload = nullptr;
    ev->payload_size = 0;
    kesp_event_release(ev);

    ASSERT_EQ(cmd.Calls(), 1);
    StandinRecord last = cmd.Last();
    EXPECT_EQ(last.module, KESP_EVENT_MGMT);
    EXPECT_EQ(last.source, 0x47d000u);
    EXPECT_EQ(last.type, static_cast<uint32_t>(KESP_EVENT_MGMT_HC_CAT_COMMON));
    // sync is 1 because the event went out through send_kesp_event_sync.
    EXPECT_EQ(last.sync, 1u);
    // For a health-check category event the record keeps the payload's state and a copy of its
    // text.
    EXPECT_EQ(last.state, 2);
    EXPECT_EQ(last.text, "Varnis down");
    ASSERT_EQ(cmd.Events().size(), 1u);
    EXPECT_EQ(DeliveredModules(KESP_EVENT_MGMT_HC_CAT_COMMON),
              (std::vector<uint32_t>{KESP_EVENT_MGMT}));
    ClearDeliveries();
}

// The answers the scan-task and command-handler tests script, one module each.
TEST(StandinModule, ScriptedAnswersAndPayloadBytes)
{
    StandinModule scan(0x332000, "typed=1,action=3,scan_rc=2,cpu_limit=40,scanned=1");
    StandinModule vm(0x525800, "typed=5,action=4");
    StandinModule buffer(0x596000, "buffer=300");
    StandinModule text(0x532000, "text=5");
    StandinModule filter(0x54b000, "filter");
    // typed accepts only 1 and 5, and ioplugin only read and delete; anything else makes
    // construction throw.
    EXPECT_THROW(StandinModule(0x564000, "typed=6"), std::runtime_error);
    EXPECT_THROW(StandinModule(0x564000, "ioplugin=write"), std::runtime_error);

    auto send = [](uint32_t target, kesp_event **out) {
        static uint8_t bytes[] = {1, 2, 3, 4, 5};
        kesp_event *ev = kesp_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        ev->target_module_id = target;
        ev->source_module_id = 0x600400;
        ev->event_type = target + 7;
        ev->payload = bytes;
        ev->payload_size = sizeof(bytes);
        ev->payload_free = [](void *) {};
        EXPECT_EQ(send_kesp_event_sync(ev), 0);
        *out = ev;
    };
    kesp_event *ev = nullptr;
    send(0x332000, &ev);
    auto *typed = static_cast<EventDispatchResult *>(ev->result);
    // The event had no result, so typed=1 made a new type-1 result carrying action and the three
    // body values.
    ASSERT_TRUE(IsValidEventDispatchResult(typed, KESP_DISPATCH_RESULT_TYPE_SCAN));
    EXPECT_EQ(typed->action, 3u);
    auto *body = static_cast<EventDispatchResultScan *>(typed->body);
    EXPECT_EQ(body->scan_rc, 2);
    EXPECT_EQ(body->cpu_limit, 40);
    EXPECT_EQ(body->scanned, 1);
    EXPECT_EQ(ev->result_free, EventDispatchResultFree);
    kesp_event_release(ev);
    StandinRecord last = scan.Last();
    EXPECT_EQ(last.source, 0x600400u);
    EXPECT_EQ(last.type, 0x332007u);
    // The record holds a copy of the payload bytes taken during delivery, so it stays readable
    // after release.
    EXPECT_EQ(last.payload, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    send(0x525800, &ev);
    typed = static_cast<EventDispatchResult *>(ev->result);
    ASSERT_TRUE(IsValidEventDispatchResult(typed, KESP_DISPATCH_RESULT_TYPE_QUERY_VM));
    EXPECT_EQ(typed->action, 4u);
    kesp_event_release(ev);

    send(0x596000, &ev);
    ASSERT_EQ(ev->result_size, 300u);
    // buffer=300 fills byte i with i & 0xff, so the last byte, 299, holds 43.
    EXPECT_EQ(static_cast<uint8_t *>(ev->result)[299], 299 & 0xff);
    kesp_event_release(ev);

    send(0x532000, &ev);
    // text=5 hands back five 'x' and a NUL, hence size 6.
    ASSERT_EQ(ev->result_size, 6u);
    EXPECT_STREQ(static_cast<char *>(ev->result), "xxxxx");
    kesp_event_release(ev);

    send(0x54b000, &ev);
    ASSERT_NE(ev->result, nullptr);
    EXPECT_EQ(ev->result_size, sizeof(kesp_rtscan_filter));
    EXPECT_EQ(ev->result_free, kesp_event_free_rtscan_filter);
    kesp_event_release(ev);
}

// A scan request's io-plugin read to the end, or asked to delete its file.
TEST(StandinModule, CallsIntoTheRequestsIoPlugin)
{
    StandinModule reader(0x564000, "ioplugin=read");
    StandinModule deleter(0x57d000, "ioplugin=delete");
    for (uint32_t id : {0x564000u, 0x57d000u}) {
        MemFile file;
        // Reads come back at most 777 bytes each, so reaching the end of 10000 bytes takes at
        // least 13 of them (12 × 777 = 9324, leaving 676).
        file.data = std::string(10000, 'q');
        file.chunk = 777;
        // The scan request takes the heap plug-in and frees it through its free slot when the
        // event's payload is freed.
        kesp_scan_request *req = kesp_event_new_scan_request();
        ASSERT_NE(req, nullptr);
        req->ioplugin = file.NewPlugin();
        kesp_event *ev = kesp_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        ev->target_module_id = id;
        ev->event_type = id + 1;
        ev->payload = req;
        ev->payload_size = sizeof(*req);
        ev->payload_free = kesp_event_free_scan_request;
        EXPECT_EQ(send_kesp_event_sync(ev), 0);
        kesp_event_release(ev);
        StandinRecord last = (id == 0x564000u ? reader : deleter).Last();
        EXPECT_TRUE(last.ioplugin_called);
        EXPECT_EQ(last.ioplugin_rc, 0);
        if (id == 0x564000u) {
            // The full size is reported, but only the first kPayloadKept (4096) bytes are kept in
            // the record.
            EXPECT_EQ(last.ioplugin_size, 10000);
            EXPECT_EQ(last.ioplugin_data, std::string(StandinRecord::kPayloadKept, 'q'));
        } else {
            // ioplugin=delete calls the replace slot without a resource, which MemFile treats as
            // deleting the file.
            EXPECT_TRUE(file.deleted);
        }
        // Read or delete, the plug-in is freed once, by the payload's free function.
        EXPECT_EQ(file.frees, 1);
    }
}

std::string g_kept_line;

// Default log handler that keeps only the last line it is given.
void KeepText(const char *, GLogLevelFlags, const char *text, void *) { g_kept_line = text; }

TEST(LogCapture, InnermostCaptureKeepsTheLineAndTheOldHandlerGetsTheRest)
{
    // KeepText serves as the default handler until the saved one is restored at the end.
    GLogFunc saved = g_log_set_default_handler(KeepText, nullptr);
    {
        LogCapture outer;
        g_message("first");
        {
            LogCapture inner;
            g_message("second");
            // While inner lives it takes the line, so the outer capture never sees "second".
            EXPECT_EQ(inner.Lines(), std::vector<std::string>{"second"});
            EXPECT_EQ(inner.IndexOf("sec"), 0);
        }
        g_message("third");
        EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"first", "third"}));
        // Count counts kept lines containing the text: "first" and "third" both hold a 't'.
        EXPECT_EQ(outer.Count("t"), 2u);
        outer.Clear();
        EXPECT_TRUE(outer.Lines().empty());
    }
    g_message("after");
    // With both captures gone, the line reaches the handler that was default before them.
    EXPECT_EQ(g_kept_line, "after");
    g_log_set_default_handler(saved, nullptr);
}

// A tree with unreadable and read-only folders and a read-only file is removed in full, while its
// symbolic links are removed without following them.
TEST(ScratchDir, RemovesReadOnlyTreesAndLeavesLinkedFilesAlone)
{
    ScratchDir outside;
    std::string kept = outside.Write("kept", "keep me");
    std::string root;
    {
        ScratchDir dir;
        root = dir.Path();
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0700), 0);
        dir.Write("a/b/file", "x", 0400);
        ASSERT_EQ(symlink(kept.c_str(), (dir / "a/link").c_str()), 0);
        ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "a/dirlink").c_str()), 0);
        // The inner folder is locked first: once "a" has mode 0 its content can no longer be
        // reached to change.
        ASSERT_EQ(chmod((dir / "a/b").c_str(), 0500), 0);
        ASSERT_EQ(chmod((dir / "a").c_str(), 0), 0);
    }
    EXPECT_FALSE(FileExists(root));
    // The linked file and folder outside the tree survive the removal.
    EXPECT_EQ(ReadFile(kept), "keep me");
    EXPECT_TRUE(FileExists(outside.Path()));
}

/* An exception in the unprivileged child ends the child (status 1), which the parent
 * reports as a failure; the child never goes on with the test program as that user. */
TEST(RunUnprivileged, AnExceptionInTheBodyEndsTheChild)
{
    // Switching user needs root, so other runs skip.
    if (geteuid() != 0)
        GTEST_SKIP() << "runs the body as another user: root only";
    const pid_t parent = getpid();
    // The child throws; the parent reports that as one non-fatal failure whose message is matched
    // here.
    EXPECT_NONFATAL_FAILURE(RunUnprivileged({}, [] { throw std::runtime_error("thrown"); }),
                            "failed (its failures are printed above)");
    /* Only the parent gets here. */
    EXPECT_EQ(getpid(), parent);
    EXPECT_EQ(geteuid(), 0u);
}

TEST(Files, WriteReadAndModes)
{
    ScratchDir dir;
    // Content with an embedded NUL is kept byte for byte, and the mode is set as given.
    std::string path = dir.Write("f", std::string("a\0b", 3), 0640);
    EXPECT_EQ(ReadFile(path), std::string("a\0b", 3));
    EXPECT_EQ(FileSize(path), 3u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    SetMtime(path, 1000000, 500);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    // A missing file reads as empty, but FileSize throws for it.
    EXPECT_EQ(ReadFile(dir / "missing"), "");
    EXPECT_FALSE(FileExists(dir / "missing"));
    // A path in a folder that does not exist makes WriteFile return false and report a "cannot
    // write" failure.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(WriteFile(dir / "no/such", "x")), "cannot write");
    EXPECT_THROW(FileSize(dir / "missing"), std::runtime_error);
}

/* Seeks from all three places, negative offsets included; a refused seek leaves
 * the position. */
TEST(MemFile, SeekTable)
{
    // For a 10-byte file positions 0 to 10 are accepted: from 3, SEEK_SET 10 lands on the end but
    // 11 is refused; from 4, SEEK_CUR -4 reaches 0 but -5 is refused; from 2, SEEK_END -4 gives 6.
    // An overflowing offset and an unknown whence (3) are refused.
    MemFile f;
    f.data = "0123456789";
    KXIOPlugIn io = f.Plugin();
    struct {
        size_t start;
        int64_t offset;
        int whence;
        int rc;
        size_t position; /* after the call */
    } cases[] = {
        {0, 4, SEEK_SET, 0, 4},     {3, 10, SEEK_SET, 0, 10},   {3, 11, SEEK_SET, -1, 3},
        {3, -1, SEEK_SET, -1, 3},   {4, 2, SEEK_CUR, 0, 6},     {4, -4, SEEK_CUR, 0, 0},
        {4, -5, SEEK_CUR, -1, 4},   {4, 7, SEEK_CUR, -1, 4},    {2, -4, SEEK_END, 0, 6},
        {2, 0, SEEK_END, 0, 10},    {2, 1, SEEK_END, -1, 2},    {2, -11, SEEK_END, -1, 2},
        {2, INT64_MAX, SEEK_END, -1, 2}, {2, INT64_MIN, SEEK_CUR, -1, 2}, {2, 0, 3, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.offset << " " << c.whence);
        f.pos = c.start;
        int32_t pos = -1;
        EXPECT_EQ(io.cf_Seek(io.priv, c.offset, &pos, c.whence), c.rc);
        // pos is checked only on success, so its value after a refused seek is not relied on.
        if (c.rc == 0) {
            EXPECT_EQ(pos, static_cast<int32_t>(c.position));
        }
        EXPECT_EQ(f.pos, c.position);
    }
    // A null position pointer is accepted: -2 from the end of 10 leaves 8.
    EXPECT_EQ(io.cf_Seek(io.priv, -2, nullptr, SEEK_END), 0) << "no position wanted";
    EXPECT_EQ(f.pos, 8u);
}

TEST(MemFile, ReadWriteAndSetSize)
{
    MemFile f;
    f.data = "abcdef";
    // chunk caps each read and write at 4 bytes.
    f.chunk = 4;
    KXIOPlugIn io = f.Plugin();
    int32_t size = 0;
    ASSERT_EQ(io.cf_GetSize(io.priv, &size), 0);
    EXPECT_EQ(size, 6);
    char buffer[16];
    uint32_t count = 0;
    ASSERT_EQ(io.cf_Read(io.priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "abcd") << "at most chunk bytes";
    ASSERT_EQ(io.cf_Read(io.priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "ef");
    ASSERT_EQ(io.cf_Read(io.priv, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(count, 0u) << "the end";

    char text[] = "XYZxyz";
    // Seek to 5, one before the end; the 6-byte write takes only 4 ("XYZx"), overwriting 'f' and
    // growing the data to 9 bytes.
    ASSERT_EQ(io.cf_Seek(io.priv, -1, nullptr, SEEK_END), 0);
    ASSERT_EQ(io.cf_Write(io.priv, text, 6, &count), 0);
    EXPECT_EQ(count, 4u) << "a short write";
    EXPECT_EQ(f.data, "abcdeXYZx") << "a write past the end extends";
    // SetSize cuts to 3, then grows to 5 by padding with NUL bytes; a negative size is refused.
    ASSERT_EQ(io.cf_SetSize(io.priv, 3), 0);
    EXPECT_EQ(f.data, "abc");
    ASSERT_EQ(io.cf_SetSize(io.priv, 5), 0);
    EXPECT_EQ(f.data, std::string("abc\0\0", 5));
    EXPECT_EQ(io.cf_SetSize(io.priv, -1), -1);
    // bytes_written counts bytes actually written, 4 of the 6 asked.
    EXPECT_EQ(f.bytes_written, 4u);
    EXPECT_EQ(f.calls[MemFile::kWrite], 1);
}

TEST(MemFile, GetAttrExAppendsTheRecordsThatFit)
{
    MemFile f;
    f.data = std::string(1000, 'x');
    f.attr.mode = 0100600;
    f.attr.uid = 12;
    f.attr.gid = 34;
    f.attr.mtime = 5000000000ull;
    f.attr.usn = 77;
    KXIOPlugIn io = f.Plugin();
    // Each record's body_size is its size less a 16-byte head: 88 for the 104-byte stat record, 56
    // for the 72-byte basic one.
    const int32_t stat_size = sizeof(kesp_file_attr_stat);
    const int32_t basic_size = sizeof(kesp_file_attr_basic);
    ASSERT_EQ(stat_size, 104);
    ASSERT_EQ(basic_size, 72);
    // Kind bits: 0x1000 asks for stat, 0x1 for basic, both needing 104 + 72 = 176 bytes. Capacity
    // 200 still reports 176; 175 fails with the size left as given but the stat record already
    // written; any 0x8 bit fails the whole call; no kind succeeds with size 0.
    struct {
        unsigned long kinds;
        int32_t capacity;
        int rc;
        int32_t size_out;     /* the out size (unchanged on failure) */
        int32_t bytes_filled; /* bytes of the buffer that hold records */
    } cases[] = {
        {0x1001, 176, 0, 176, 176},
        {0x1001, 200, 0, 176, 176},
        {0x1001, 175, -1, 175, 104}, /* the stat record stays, the basic one does not fit */
        {0x1000, 103, -1, 103, 0},
        {0x1000, 104, 0, 104, 104},
        {0x1, 72, 0, 72, 72},
        {0x1, 71, -1, 71, 0},
        {0x0, 50, 0, 0, 0},
        {0x8, 2000, -1, 2000, 0}, /* on-access attributes: no kernel hook here */
        {0x1009, 2000, -1, 2000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.kinds << std::dec << " " << c.capacity);
        // The buffer is prefilled with 0xee so a byte written past the records shows.
        std::vector<unsigned char> buffer(2048, 0xee);
        int32_t size = c.capacity;
        EXPECT_EQ(io.cf_GetAttrEx(io.priv, c.kinds, buffer.data(), &size), c.rc);
        EXPECT_EQ(size, c.size_out);
        EXPECT_EQ(buffer[c.bytes_filled], 0xee) << "nothing written past the records";
        if (c.bytes_filled >= stat_size && (c.kinds & 0x1000)) {
            kesp_file_attr_stat st;
            memcpy(&st, buffer.data(), sizeof(st));
            EXPECT_EQ(st.type, 0x1000u);
            EXPECT_EQ(st.body_size, 88u);
            EXPECT_EQ(st.mode, 0100600u);
            EXPECT_EQ(st.uid, 12u);
            EXPECT_EQ(st.gid, 34u);
            EXPECT_EQ(st.size, 1000u);
            EXPECT_EQ(st.mtime, 5000000000ull);
        }
        if (c.rc == 0 && (c.kinds & 1)) {
            kesp_file_attr_basic basic;
            // The basic record follows the stat record, so it is read from the end of the filled
            // bytes.
            memcpy(&basic, buffer.data() + c.bytes_filled - basic_size, sizeof(basic));
            EXPECT_EQ(basic.type, 1u);
            EXPECT_EQ(basic.body_size, 56u);
            EXPECT_EQ(basic.size, 1000u);
            EXPECT_EQ(basic.usn, 77u);
            EXPECT_EQ(basic.uid, 12u);
        }
    }
}

// With a resource but no replace_content, cf_Replace only notes the resource; a hook returning 0
// replaces the data; a non-zero return is passed back with the data kept; a null resource deletes
// the file.
TEST(MemFile, ReplaceDeletesOrTakesTheResource)
{
    MemFile f;
    f.data = "infected";
    KXIOPlugIn io = f.Plugin();
    int resource = 0;
    EXPECT_EQ(io.cf_Replace(io.priv, &resource), 0);
    EXPECT_EQ(f.replaced_with, &resource);
    EXPECT_EQ(f.data, "infected") << "no content given";
    f.replace_content = [&](void *r, std::string *content) {
        EXPECT_EQ(r, &resource);
        *content = "clean";
        return 0;
    };
    EXPECT_EQ(io.cf_Replace(io.priv, &resource), 0);
    EXPECT_EQ(f.data, "clean");
    f.replace_content = [](void *, std::string *content) {
        *content = "half";
        return -96;
    };
    EXPECT_EQ(io.cf_Replace(io.priv, &resource), -96);
    EXPECT_EQ(f.data, "clean") << "a failed replacement changes nothing";
    EXPECT_FALSE(f.deleted);
    EXPECT_EQ(io.cf_Replace(io.priv, nullptr), 0);
    EXPECT_TRUE(f.deleted);
    EXPECT_EQ(f.calls[MemFile::kReplace], 4);
}

/* Every slot answers its injected failure and changes nothing. */
TEST(MemFile, FailureOnDemandPerSlot)
{
    for (int slot = 0; slot < MemFile::kSlots; ++slot) {
        SCOPED_TRACE(slot);
        MemFile f;
        f.data = "content";
        f.pos = 2;
        // Each slot in turn is made to fail with -7; the call is still counted but changes no
        // data, position or out-parameter.
        f.fail[slot] = -7;
        KXIOPlugIn io = f.Plugin();
        char buffer[8] = "ABCDEFG";
        uint32_t count = 99;
        int32_t value = 99;
        int rc = 0;
        switch (slot) {
        case MemFile::kGetSize: rc = io.cf_GetSize(io.priv, &value); break;
        case MemFile::kSeek: rc = io.cf_Seek(io.priv, 0, &value, SEEK_SET); break;
        case MemFile::kRead: rc = io.cf_Read(io.priv, buffer, 4, &count); break;
        case MemFile::kWrite: rc = io.cf_Write(io.priv, buffer, 4, &count); break;
        case MemFile::kSetSize: rc = io.cf_SetSize(io.priv, 0); break;
        case MemFile::kReplace: rc = io.cf_Replace(io.priv, nullptr); break;
        case MemFile::kGetAttrEx: rc = io.cf_GetAttrEx(io.priv, 1, buffer, &value); break;
        }
        EXPECT_EQ(rc, -7);
        EXPECT_EQ(f.calls[slot], 1);
        EXPECT_EQ(f.data, "content");
        EXPECT_EQ(f.pos, 2u);
        EXPECT_FALSE(f.deleted);
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(value, 99);
        EXPECT_STREQ(buffer, "ABCDEFG");
    }
}

/* The heap form is released by whoever owns it, through its own free slot, once. */
TEST(MemFile, HeapPluginIsFreedThroughItsFreeSlot)
{
    MemFile f;
    f.data = "x";
    kesp_scan_request *request = kesp_event_new_scan_request();
    ASSERT_NE(request, nullptr);
    request->ioplugin = f.NewPlugin();
    // The heap form carries the engine size and a free slot; freeing the request calls that slot
    // once, while the by-value form has no free slot.
    EXPECT_EQ(request->ioplugin->size, KX_IOPLUGIN_ENGINE_SIZE);
    EXPECT_NE(request->ioplugin->cf_Free, nullptr);
    kesp_event_free_scan_request(request);
    EXPECT_EQ(f.frees, 1);
    KXIOPlugIn by_value = f.Plugin();
    EXPECT_EQ(by_value.cf_Free, nullptr);
}

} // namespace
