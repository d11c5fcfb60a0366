/* The event functions: recorded calls and return codes of the test sinks, the journal
 * (private, rotated, sequence kept across a restart), streaming to subscribers and the
 * quarantine list. */
#include <fcntl.h>

#include <vector>

#include "kesp_test_support.h"
#include "zvam_internal.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;
using zvam_testing::Sink;

namespace {

std::vector<std::string> JournalLines(const std::string &ipc) {
    std::vector<std::string> out;
    std::string text = ReadFile(ipc + "/events.journal");
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

ZvaPluginAm::CSqlAmEvent Detection(const char *quarantine_id) {
    ZvaPluginAm::CSqlAmEvent e;
    e.VirusName.Set("Eicar");
    e.FileName.Set("/srv/eicar.com");
    if (quarantine_id)
        e.QuarantineInfo.Set(quarantine_id);
    return e;
}

} // namespace

using Events = ServerFixture;

TEST_F(Events, EverySinkRecordsItsCallAndReturnsItsCode) {
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent am = Detection("q1");
    ZvaPluginAm::CSqlDrenskEvent bm;
    bm.RuleNumber.Set(9);
    m_sinks->SetResult(Sink::AmEvent, -3);
    m_sinks->SetResult(Sink::ImScanComplete, 4);
    EXPECT_EQ(zvam_amEvent(vm, am), -3);
    EXPECT_EQ(zvam_bmEvent(vm, bm), 0);
    EXPECT_EQ(zvam_agentEvent(vm, "9002|1|5|60|0|10|2", "am"), 0);
    EXPECT_EQ(zvam_agentSysEvent("9303|ok"), 0);
    EXPECT_EQ(zvam_acEvent("0", "ab", 2), 0);
    EXPECT_EQ(zvam_rtimEvent("0", nullptr, 0), 0);
    EXPECT_EQ(zvam_imEvent2("0", ZvAmEvtHdr::EVT_IM_EVENT_FQ, "\x01", 1), 0);
    EXPECT_EQ(zvam_ac_inv_report(nullptr, ZvAmEvtHdr::EVT_AC_INVENTORY_REPORT, "2|1|3", 5), 0);
    EXPECT_EQ(zvam_ac_inv_report(nullptr, static_cast<ZvAmEvtHdr::EvtType>(7), nullptr, 0), 0);
    EXPECT_EQ(zvam_im_scan_complete(vm), 4);

    auto calls = m_sinks->Calls();
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls[0].sink, Sink::AmEvent);
    EXPECT_EQ(calls[0].vm, "vm-1");
    ASSERT_TRUE(calls[0].record);
    EXPECT_EQ(calls[0].record->ToXml(), am.ToXml());
    am.VirusName.Set("changed"); /* the record is a copy */
    EXPECT_NE(calls[0].record->ToXml(), am.ToXml());
    EXPECT_EQ(static_cast<ZvaPluginAm::CSqlDrenskEvent *>(calls[1].record.get())->RuleNumber.Get(),
              9u);
    EXPECT_EQ(calls[2].text, "9002|1|5|60|0|10|2");
    EXPECT_EQ(calls[2].source, "am");
    EXPECT_EQ(calls[3].text, "9303|ok");
    EXPECT_EQ(calls[4].bytes, "ab");
    EXPECT_EQ(calls[4].vm, "0");
    EXPECT_EQ(calls[5].bytes, "");
    EXPECT_EQ(calls[6].code, 20u);
    EXPECT_EQ(calls[7].text, "2|1|3");
    EXPECT_TRUE(calls[7].has_text);
    EXPECT_EQ(calls[7].vm, "");
    EXPECT_FALSE(calls[8].has_text);
    EXPECT_EQ(calls[8].code, 7u);
    EXPECT_EQ(m_sinks->Calls(Sink::ImScanComplete).size(), 1u);

    /* Each went to the private journal with a rising sequence. */
    auto lines = JournalLines(m_ipc);
    ASSERT_EQ(lines.size(), 10u);
    uint64_t seq = 0;
    for (const std::string &text : lines) {
        zvam::wire::EventLine line;
        std::string error;
        ASSERT_TRUE(line.Parse(text, &error)) << text;
        EXPECT_EQ(line.seq, ++seq);
    }
    struct stat st;
    ASSERT_EQ(lstat((m_ipc + "/events.journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(lines[0].find("\"kind\":\"am\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"VirusName\":\"Eicar\""), std::string::npos);
    EXPECT_NE(lines[7].find("\"text\":\"2|1|3\""), std::string::npos);
}

TEST_F(Events, VmIdIsReadAtMost47Characters) {
    ZvAm_VmId vm;
    memset(vm, 'v', sizeof vm); /* no NUL at all */
    zvam_im_scan_complete(vm);
    EXPECT_EQ(m_sinks->Calls().back().vm, std::string(47, 'v'));
}

TEST_F(Events, WithoutSinksTheResultTellsWhetherTheEventWasJournaled) {
    /* A folder that cannot be made: a file in its place. */
    ASSERT_TRUE(WriteFile(m_ipc, "x"));
    zvam_testing::ResetState();
    LogCapture log;
    m_sinks.reset(); /* no test sinks: the real result */
    EXPECT_EQ(zvam_agentSysEvent("x"), -1);
    EXPECT_TRUE(log.Contains("event journal not available"));
    unlink(m_ipc.c_str());
    EXPECT_EQ(zvam_agentSysEvent("y"), 0);
    m_sinks.reset(new zvam_testing::Sinks());
    EXPECT_EQ(JournalLines(m_ipc).size(), 1u);
}

TEST_F(Events, SequenceGoesOnAfterARestart) {
    zvam_agentSysEvent("a");
    zvam_agentSysEvent("b");
    zvam_testing::ResetState();
    zvam_agentSysEvent("c");
    auto lines = JournalLines(m_ipc);
    ASSERT_EQ(lines.size(), 3u);
    zvam::wire::EventLine line;
    std::string error;
    ASSERT_TRUE(line.Parse(lines[2], &error));
    EXPECT_EQ(line.seq, 3u);
}

TEST_F(Events, JournalIsRotatedAtItsBound) {
    std::string text(4000, 't');
    size_t events = zvam::kJournalMaxBytes / text.size() + 10;
    for (size_t i = 0; i < events; i++)
        zvam_agentSysEvent(text);
    uint64_t current = FileSize(m_ipc + "/events.journal");
    uint64_t old = FileSize(m_ipc + "/events.journal.1");
    EXPECT_LE(current, zvam::kJournalMaxBytes);
    EXPECT_LE(old, zvam::kJournalMaxBytes);
    EXPECT_GT(old, zvam::kJournalMaxBytes - 2 * text.size());
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(zvam::Journal::Get().ReadLines(&lines, &error)) << error;
    EXPECT_EQ(lines.size(), events);
}

TEST_F(Events, JournalLinkIsNotFollowed) {
    ASSERT_EQ(mkdir(m_ipc.c_str(), 0700), 0);
    std::string target = m_dir / "elsewhere";
    ASSERT_TRUE(WriteFile(target, ""));
    ASSERT_EQ(symlink(target.c_str(), (m_ipc + "/events.journal").c_str()), 0);
    zvam_testing::ResetState();
    LogCapture log;
    zvam_agentSysEvent("x");
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_TRUE(log.Contains("not"));
}

TEST_F(Events, SubscribersReceiveEventsAsTheyHappen) {
    StartServer();
    TestClient watcher(SocketPath());
    ASSERT_TRUE(watcher.Send(zvam::wire::MakeRequest("subscribe", "", nullptr)));
    Reply r;
    std::string error;
    ASSERT_TRUE(r.Parse(watcher.Read(), &error));
    EXPECT_EQ(r.rc, 0);
    /* A watch runs no daemon code: the daemon's watchdog does not see it. */
    pthread_mutex_lock(&procCmdThreadMutex);
    EXPECT_TRUE(activeCmdThreadMap.empty());
    pthread_mutex_unlock(&procCmdThreadMutex);
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent e = Detection(nullptr);
    zvam_amEvent(vm, e);
    zvam_agentEvent(vm, "9001|1|0", "am");
    zvam::wire::EventLine line;
    ASSERT_TRUE(line.Parse(watcher.Read(), &error)) << error;
    EXPECT_EQ(line.kind, "am");
    EXPECT_EQ(line.vm, "vm-1");
    ASSERT_TRUE(line.record);
    EXPECT_STREQ(cJSON_GetObjectItem(line.record, "FileName")->valuestring, "/srv/eicar.com");
    ASSERT_TRUE(line.Parse(watcher.Read(), &error)) << error;
    EXPECT_EQ(line.kind, "agent");
    /* A watcher that leaves is dropped; the events go on. */
    watcher.Close();
    for (int i = 0; i < 10; i++)
        zvam_agentSysEvent("after");
    TestClient client(SocketPath());
    ASSERT_TRUE(client.Call(r, "ping"));
}

TEST_F(Events, SlowSubscriberLosesTheOldestLinesNotTheDaemonsTime) {
    auto sub = zvam::Journal::Get().Subscribe();
    for (size_t i = 0; i < zvam::kSubscriberBacklog + 5; i++)
        zvam_agentSysEvent("e" + std::to_string(i));
    {
        std::lock_guard<std::mutex> lock(sub->mutex);
        EXPECT_EQ(sub->lines.size(), zvam::kSubscriberBacklog);
        EXPECT_EQ(sub->lost, 5u);
        EXPECT_NE(sub->lines.front()->find("\"e5\""), std::string::npos);
    }
    zvam::Journal::Get().Unsubscribe(sub);
}

/* 200 watchers that never read once held a copy of every event each, 350 MB after
 * 3,000 events: a line is now made once and shared, and each queue is bounded in
 * bytes too. */
TEST_F(Events, WatchersShareEachLineAndTheirQueuesAreBoundedInBytes) {
    std::vector<std::shared_ptr<zvam::Subscription>> subs;
    for (int i = 0; i < 3; i++)
        subs.push_back(zvam::Journal::Get().Subscribe());
    const std::string text(64 * 1024, 'x');
    const size_t events = 2 * zvam::kSubscriberBacklogBytes / text.size();
    for (size_t i = 0; i < events; i++)
        zvam_agentSysEvent(text);
    for (auto &sub : subs) {
        std::lock_guard<std::mutex> lock(sub->mutex);
        size_t bytes = 0;
        for (const zvam::SharedLine &line : sub->lines)
            bytes += line->size();
        EXPECT_LE(bytes, zvam::kSubscriberBacklogBytes);
        EXPECT_EQ(bytes, sub->bytes);
        EXPECT_EQ(sub->lost + sub->lines.size(), events);
        EXPECT_GT(sub->lost, 0u);
        EXPECT_EQ(sub->lines.back().get(), subs[0]->lines.back().get()); /* one copy */
    }
    for (auto &sub : subs)
        zvam::Journal::Get().Unsubscribe(sub);
    EXPECT_EQ(zvam::Journal::Get().Subscribers(), 0u);
    std::lock_guard<std::mutex> lock(subs[0]->mutex);
    EXPECT_TRUE(subs[0]->lines.empty()); /* the backlog goes with the watcher */
}

TEST_F(Events, QuarantineListLeavesOutWhatWasRestoredThroughTheChannel) {
    StartServer();
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent a = Detection("q-a"), b = Detection("q-b"), c = Detection(nullptr);
    zvam_amEvent(vm, a);
    zvam_amEvent(vm, b);
    zvam_amEvent(vm, c);
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "detections")), 2);

    fake_commands::SetRc("am_quarantine_file_restore", -1); /* refused: still listed */
    ASSERT_TRUE(client.Call(r, "am_quarantine_file_restore", "vm-1", "{\"id\":\"q-a\"}"));
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "detections")), 2);

    fake_commands::SetRc("am_quarantine_file_restore", 0);
    ASSERT_TRUE(client.Call(r, "am_quarantine_file_restore", "vm-1", "{\"id\":\"q-a\"}"));
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    const cJSON *list = cJSON_GetObjectItem(r.out, "detections");
    ASSERT_EQ(cJSON_GetArraySize(list), 1);
    const cJSON *record = cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "record");
    EXPECT_STREQ(cJSON_GetObjectItem(record, "QuarantineInfo")->valuestring, "q-b");

    /* A damaged journal line is skipped. */
    int fd = open((m_ipc + "/events.journal").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage\n", 8), 8);
    close(fd);
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "detections")), 1);
    ASSERT_TRUE(client.Call(r, "journal", "", "{\"max\":2}"));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "events")), 1); /* garbage skipped */
}
