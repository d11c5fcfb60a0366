/* The event functions: recorded calls and return codes of the test sinks, the journal
 * (private, rotated, sequence kept across a restart), streaming to subscribers and the
 * quarantine list. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <vector>

#include "kesp_test_support.h"
#include "kespcommon/kesp_qtn_record.h"
#include "zvam_internal.h"
#include "zvam_test_util.h"

using zvam::wire::Reply;
using zvam_testing::Sink;

namespace {

// Splits the journal file into lines at each newline; a final newline adds no empty last entry,
// because the loop ends once start reaches the text's size.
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

// Builds the same detection each time and sets QuarantineInfo only for a non-null id, so
// Detection(nullptr) is a detection with no backup behind it, which the quarantine listing leaves
// out.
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

// Calls each of the ten event entry points once, so that the recorded calls, their return codes
// and the journal lines can be matched against them in order.
TEST_F(Events, EverySinkRecordsItsCallAndReturnsItsCode) {
    ZvAm_VmId vm = "vm-1";
    ZvaPluginAm::CSqlAmEvent am = Detection("q1");
    ZvaPluginAm::CSqlDrenskEvent bm;
    bm.RuleNumber.Set(9);
    // Only these two sinks get a non-zero code; every other entry point is expected to return 0.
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
    // An event type with no named constant and no text: the sink records the raw type and has_text
    // false.
    EXPECT_EQ(zvam_ac_inv_report(nullptr, static_cast<ZvAmEvtHdr::EvtType>(7), nullptr, 0), 0);
    EXPECT_EQ(zvam_im_scan_complete(vm), 4);

    // Calls() keeps the order of the calls above, so index i is the i-th call made in this test.
    auto calls = m_sinks->Calls();
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls[0].sink, Sink::AmEvent);
    EXPECT_EQ(calls[0].vm, "vm-1");
    ASSERT_TRUE(calls[0].record);
    EXPECT_EQ(calls[0].record->ToXml(), am.ToXml());
    am.VirusName.Set("changed"); /* the record is a copy */
    EXPECT_NE(calls[0].record->ToXml(), am.ToXml());
    // The sink keeps the record through a base pointer, so the BM event is cast back to read the
    // rule number set above.
    EXPECT_EQ(static_cast<ZvaPluginAm::CSqlDrenskEvent *>(calls[1].record.get())->RuleNumber.Get(),
              9u);
    EXPECT_EQ(calls[2].text, "9002|1|5|60|0|10|2");
    EXPECT_EQ(calls[2].source, "am");
    EXPECT_EQ(calls[3].text, "9303|ok");
    EXPECT_EQ(calls[4].bytes, "ab");
    EXPECT_EQ(calls[4].vm, "0");
    // A null buffer of length 0 is recorded as an empty byte string.
    EXPECT_EQ(calls[5].bytes, "");
    EXPECT_EQ(calls[6].code, 20u);
    EXPECT_EQ(calls[7].text, "2|1|3");
    EXPECT_TRUE(calls[7].has_text);
    // The inventory report was given a null VM, which is recorded as an empty string.
    EXPECT_EQ(calls[7].vm, "");
    EXPECT_FALSE(calls[8].has_text);
    EXPECT_EQ(calls[8].code, 7u);
    // Calls(Sink) returns only the calls of one sink.
    EXPECT_EQ(m_sinks->Calls(Sink::ImScanComplete).size(), 1u);

    /* Each went to the private journal with a rising sequence. */
    auto lines = JournalLines(m_ipc);
    // One journal line per call, the ten sink calls included.
    ASSERT_EQ(lines.size(), 10u);
    uint64_t seq = 0;
    for (const std::string &text : lines) {
        zvam::wire::EventLine line;
        std::string error;
        ASSERT_TRUE(line.Parse(text, &error)) << text;
        // The sequence starts at 1 and rises by exactly one per line, with no gaps.
        EXPECT_EQ(line.seq, ++seq);
    }
    struct stat st;
    ASSERT_EQ(lstat((m_ipc + "/events.journal").c_str(), &st), 0);
    // Only the permission bits are compared: the journal must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(lines[0].find("\"kind\":\"am\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"VirusName\":\"Eicar\""), std::string::npos);
    EXPECT_NE(lines[7].find("\"text\":\"2|1|3\""), std::string::npos);
}

// The VM id buffer is filled to the end with no terminator, yet the name read from it stops at 47
// characters.
TEST_F(Events, VmIdIsReadAtMost47Characters) {
    ZvAm_VmId vm;
    memset(vm, 'v', sizeof vm); /* no NUL at all */
    zvam_im_scan_complete(vm);
    EXPECT_EQ(m_sinks->Calls().back().vm, std::string(47, 'v'));
}

// The IPC path is taken by a plain file, so the journal folder cannot be created. ResetState drops
// the journal's state so that the next event tries to open it again.
TEST_F(Events, WithoutSinksTheResultTellsWhetherTheEventWasJournaled) {
    /* A folder that cannot be made: a file in its place. */
    ASSERT_TRUE(WriteFile(m_ipc, "x"));
    zvam_testing::ResetState();
    LogCapture log;
    m_sinks.reset(); /* no test sinks: the real result */
    // With no test sinks the return code is the journal's own: -1 when the line could not be
    // written.
    EXPECT_EQ(zvam_agentSysEvent("x"), -1);
    EXPECT_TRUE(log.Contains("event journal not available"));
    unlink(m_ipc.c_str());
    // Once the file is gone the folder can be made, and the event is journaled.
    EXPECT_EQ(zvam_agentSysEvent("y"), 0);
    m_sinks.reset(new zvam_testing::Sinks());
    // Only "y" is in the journal; the event that failed was not kept for later.
    EXPECT_EQ(JournalLines(m_ipc).size(), 1u);
}

// ResetState stands for a restart between "b" and "c": the journal must take its next sequence
// from the lines already on disk, so "c" gets 3 instead of starting again at 1.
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
    // Ten lines more than fit in one file force a rotation; for a bound of 1,000,000 bytes that is
    // 250 + 10 = 260 events of 4000 bytes.
    size_t events = zvam::kJournalMaxBytes / text.size() + 10;
    for (size_t i = 0; i < events; i++)
        zvam_agentSysEvent(text);
    uint64_t current = FileSize(m_ipc + "/events.journal");
    uint64_t old = FileSize(m_ipc + "/events.journal.1");
    EXPECT_LE(current, zvam::kJournalMaxBytes);
    EXPECT_LE(old, zvam::kJournalMaxBytes);
    // The old file was nearly full when it was rotated: it holds within two lines of the bound, so
    // rotation happens at the bound and not earlier.
    EXPECT_GT(old, zvam::kJournalMaxBytes - 2 * text.size());
    std::vector<std::string> lines;
    std::string error;
    // ReadLines reads the rotated file and the current one together, and with a single rotation no
    // event is missing.
    ASSERT_TRUE(zvam::Journal::Get().ReadLines(&lines, &error)) << error;
    EXPECT_EQ(lines.size(), events);
}

// The journal path is made a symbolic link to a file outside the IPC folder before the journal is
// opened again.
TEST_F(Events, JournalLinkIsNotFollowed) {
    ASSERT_EQ(mkdir(m_ipc.c_str(), 0700), 0);
    std::string target = m_dir / "elsewhere";
    ASSERT_TRUE(WriteFile(target, ""));
    ASSERT_EQ(symlink(target.c_str(), (m_ipc + "/events.journal").c_str()), 0);
    zvam_testing::ResetState();
    LogCapture log;
    zvam_agentSysEvent("x");
    // Nothing reached the link's target, and the refusal was logged.
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_TRUE(log.Contains("not"));
}

TEST_F(Events, SubscribersReceiveEventsAsTheyHappen) {
    StartServer();
    TestClient watcher(SocketPath());
    // A subscribe request first gets an ordinary reply; event lines then follow on the same
    // connection.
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
    // Each event reaches the watcher as one line in the journal's form, the AM record carried as a
    // JSON object.
    ASSERT_TRUE(line.Parse(watcher.Read(), &error)) << error;
    EXPECT_EQ(line.kind, "am");
    EXPECT_EQ(line.vm, "vm-1");
    ASSERT_TRUE(line.record);
    EXPECT_STREQ(cJSON_GetObjectItem(line.record, "FileName")->valuestring, "/srv/eicar.com");
    // The agent event comes next, in the order the events were made.
    ASSERT_TRUE(line.Parse(watcher.Read(), &error)) << error;
    EXPECT_EQ(line.kind, "agent");
    /* A watcher that leaves is dropped; the events go on. */
    watcher.Close();
    // Events go on being sent after the watcher has closed its connection.
    for (int i = 0; i < 10; i++)
        zvam_agentSysEvent("after");
    TestClient client(SocketPath());
    // The server still answers a new client, so a departed watcher stops nothing.
    ASSERT_TRUE(client.Call(r, "ping"));
}

TEST_F(Events, SlowSubscriberLosesTheOldestLinesNotTheDaemonsTime) {
    // A subscription taken directly from the journal, with no socket, which nobody drains.
    auto sub = zvam::Journal::Get().Subscribe();
    for (size_t i = 0; i < zvam::kSubscriberBacklog + 5; i++)
        zvam_agentSysEvent("e" + std::to_string(i));
    {
        // The queue is shared with the thread that writes events, so it is read under the
        // subscription's mutex.
        std::lock_guard<std::mutex> lock(sub->mutex);
        EXPECT_EQ(sub->lines.size(), zvam::kSubscriberBacklog);
        EXPECT_EQ(sub->lost, 5u);
        // The five oldest lines, e0 to e4, were dropped and counted in lost, so the queue now
        // starts at e5.
        EXPECT_NE(sub->lines.front()->find("\"e5\""), std::string::npos);
    }
    zvam::Journal::Get().Unsubscribe(sub);
}

/* 200 watchers that never read once held a copy of every event each, 350 MB after
 * 3,000 events: a line is now made once and shared, and each queue is bounded in
 * bytes too. */
TEST_F(Events, WatchersShareEachLineAndTheirQueuesAreBoundedInBytes) {
    std::vector<std::shared_ptr<zvam::Subscription>> subs;
    // Three watchers that never read, each with its own queue.
    for (int i = 0; i < 3; i++)
        subs.push_back(zvam::Journal::Get().Subscribe());
    const std::string text(64 * 1024, 'x');
    // Twice the byte bound of a queue in 64 KiB lines; for a bound of 8 MiB that is 2 × 8,388,608
    // / 65,536 = 256 events.
    const size_t events = 2 * zvam::kSubscriberBacklogBytes / text.size();
    for (size_t i = 0; i < events; i++)
        zvam_agentSysEvent(text);
    for (auto &sub : subs) {
        std::lock_guard<std::mutex> lock(sub->mutex);
        size_t bytes = 0;
        for (const zvam::SharedLine &line : sub->lines)
            bytes += line->size();
        EXPECT_LE(bytes, zvam::kSubscriberBacklogBytes);
        // sub->bytes must match the sum of the lines it still holds, so dropping a line has to
        // lower the count.
        EXPECT_EQ(bytes, sub->bytes);
        // Every event is either still queued or counted as lost; none vanishes without a count.
        EXPECT_EQ(sub->lost + sub->lines.size(), events);
        EXPECT_GT(sub->lost, 0u);
        // The same pointer in every queue: the line is made once for all watchers.
        EXPECT_EQ(sub->lines.back().get(), subs[0]->lines.back().get()); /* one copy */
    }
    for (auto &sub : subs)
        zvam::Journal::Get().Unsubscribe(sub);
    // After every watcher unsubscribes, the journal holds none.
    EXPECT_EQ(zvam::Journal::Get().Subscribers(), 0u);
    std::lock_guard<std::mutex> lock(subs[0]->mutex);
    // Unsubscribe also empties the queue, so the shared lines are freed with it.
    EXPECT_TRUE(subs[0]->lines.empty()); /* the backlog goes with the watcher */
}

TEST_F(Events, QuarantineListLeavesOutWhatWasRestoredThroughTheChannel) {
    StartServer();
    ZvAm_VmId vm = "vm-1";
    // Only a and b name a backup; c has no quarantine id and is never listed.
    ZvaPluginAm::CSqlAmEvent a = Detection("q-a"), b = Detection("q-b"), c = Detection(nullptr);
    zvam_amEvent(vm, a);
    zvam_amEvent(vm, b);
    zvam_amEvent(vm, c);
    TestClient client(SocketPath());
    Reply r;
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    ASSERT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "detections")), 2);

    // fake_commands sets the code that the restore command returns; a listing leaves out a backup
    // only when its restore succeeded.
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
    // After the restore of q-a succeeds, only q-b remains.
    EXPECT_STREQ(cJSON_GetObjectItem(record, "QuarantineInfo")->valuestring, "q-b");

    /* A damaged journal line is skipped. */
    int fd = open((m_ipc + "/events.journal").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage\n", 8), 8);
    close(fd);
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "detections")), 1);
    // With max 2 the last two lines are read, one of them the garbage, so a single event comes
    // back.
    ASSERT_TRUE(client.Call(r, "journal", "", "{\"max\":2}"));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(r.out, "events")), 1); /* garbage skipped */
}

namespace {

/* A finished record of the store's current form (the digests are the store's concern). */
std::string StoreRecord(const std::string &id, const std::string &path, const std::string &detection,
                        uint32_t state = kesp_qtn::kDone) {
    // StoreRecord builds a record in its second form, with the tail's lengths taken from the
    // strings given. snprintf cuts an id that is too long to fit tail.id, and kesp_qtn::Bytes
    // turns the record into the file's bytes.
    kesp_qtn::Record record;
    record.path = path;
    record.detection = detection;
    memcpy(record.tail.magic, kesp_qtn::kMagicV2, sizeof(record.tail.magic));
    record.tail.version = kesp_qtn::kVersion2;
    // The state defaults to done; the test passes kPending for a backup still being made.
    record.tail.state = state;
    record.tail.size = 68;
    record.tail.path_length = static_cast<uint32_t>(path.size());
    record.tail.detection_length = static_cast<uint32_t>(detection.size());
    snprintf(record.tail.id, sizeof(record.tail.id), "%s", id.c_str());
    return kesp_qtn::Bytes(record);
}

// Returns one field of the record object inside a listing item.
const cJSON *RecordOf(const cJSON *line, const char *name) {
    return cJSON_GetObjectItem(cJSON_GetObjectItem(line, "record"), name);
}

} // namespace

/* The listing names every backup of the store, with its former path and detection,
 * however long ago the journal lost its detection's line: here the journal rotated
 * twice past the first detections. Backups being made, and detections whose backup is
 * gone, are not named. */
TEST_F(Events, QuarantineListNamesEveryBackupOfTheStore) {
    // 300 backups of one VM, each with its .qtn, its .inf record and a detection in the journal;
    // guest folders sit under the store, one per VM.
    StartServer();
    const std::string store = m_dir / "guests";
    ZvAm_VmId vm = "0000-0000-0000";
    const std::string folder = store + "/0000-0000-0000/quarantined";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(store + "/vm-2/quarantined");
    const int kBackups = 300;
    for (int i = 0; i < kBackups; i++) {
        const std::string id = "q" + std::to_string(i);
        ASSERT_TRUE(WriteFile(folder + "/" + id + ".qtn", "backup"));
        ASSERT_TRUE(WriteFile(folder + "/" + id + ".inf",
                              StoreRecord(id, "/srv/file " + std::to_string(i), "Virus_" + std::to_string(i))));
        ZvaPluginAm::CSqlAmEvent e = Detection(id.c_str());
        e.FileName.Set(wxString::Format("/srv/file %d", i));
        zvam_amEvent(vm, e);
    }
    /* Beside them: a guest's backup, one of an older store (a bare former path), one
     * without a record, one still being made, a damaged record, and the index. */
    ASSERT_TRUE(WriteFile(store + "/vm-2/quarantined/g1.qtn", "backup"));
    ASSERT_TRUE(WriteFile(store + "/vm-2/quarantined/g1.inf", StoreRecord("g1", "/guest/path", "Guest_Virus")));
    ASSERT_TRUE(WriteFile(folder + "/old.qtn", "backup"));
    // A record of the older form: only a former path ending in a NUL.
    ASSERT_TRUE(WriteFile(folder + "/old.inf", std::string("/srv/older") + '\0'));
    ASSERT_TRUE(WriteFile(folder + "/bare.qtn", "backup"));
    ASSERT_TRUE(WriteFile(folder + "/making.qtn", "backup"));
    ASSERT_TRUE(WriteFile(folder + "/making.inf", StoreRecord("making", "/srv/m", "V", kesp_qtn::kPending)));
    ASSERT_TRUE(WriteFile(folder + "/damaged.qtn", "backup"));
    std::string damaged = StoreRecord("damaged", "/srv/d", "V");
    // One bit of the tail's path_length is flipped, so the record's lengths no longer agree with
    // its size; the backup is still listed, with an empty path.
    damaged[damaged.size() - sizeof(kesp_qtn::Tail) + offsetof(kesp_qtn::Tail, path_length)] ^= 1;
    ASSERT_TRUE(WriteFile(folder + "/damaged.inf", damaged));
    // The index file is neither a backup nor a record and must not be listed.
    ASSERT_TRUE(WriteFile(folder + "/pardex.idx", "index"));
    /* FIFOs in place of a record and of a backup: never waited on; the first backup is
     * named without its path, the FIFO backup not at all. */
    ASSERT_TRUE(WriteFile(folder + "/piped.qtn", "backup"));
    ASSERT_EQ(mkfifo((folder + "/piped.inf").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((folder + "/pipe.qtn").c_str(), 0600), 0);
    /* A detection whose backup is gone (restored some other way). */
    ZvaPluginAm::CSqlAmEvent gone = Detection("gone");
    // A detection with a quarantine id but no backup in the store.
    zvam_amEvent(vm, gone);

    /* Twice the journal's bound of other events: the first detections leave it. */
    const std::string filler(4000, 'f');
    // More than twice the bound is written, so the journal rotates at least twice and the oldest
    // detections are in neither file.
    for (uint64_t written = 0; written < 2 * zvam::kJournalMaxBytes + 4096; written += filler.size())
        zvam_agentEvent(vm, filler, "am");
    /* The last file detected once more: its line is the journal's. */
    ZvaPluginAm::CSqlAmEvent again = Detection("q299");
    again.FileName.Set("/srv/file 299");
    zvam_amEvent(vm, again);
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(zvam::Journal::Get().ReadLines(&lines, &error)) << error;
    for (const std::string &line : lines)
        ASSERT_EQ(line.find("\"q0\""), std::string::npos) << "q0 still in the journal";

    // The listing reads this store only while set; it is cleared again before the checks.
    zvam_testing::SetQuarantineStore(store);
    TestClient client(SocketPath());
    Reply r;
    alarm(60); /* a listing that waited on a FIFO ends the program */
    ASSERT_TRUE(client.Call(r, "quarantine_list"));
    alarm(0);
    zvam_testing::SetQuarantineStore("");
    const cJSON *list = cJSON_GetObjectItem(r.out, "detections");
    std::map<std::string, const cJSON *> by_id;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        const cJSON *id = RecordOf(item, "QuarantineInfo");
        ASSERT_TRUE(cJSON_IsString(id));
        // emplace fails on an id seen before, which catches a backup named twice.
        EXPECT_TRUE(by_id.emplace(id->valuestring, item).second) << "named twice: " << id->valuestring;
    }
    // The 300 backups plus g1, old, bare, damaged and piped; making, pipe, gone and the index are
    // left out.
    EXPECT_EQ(by_id.size(), static_cast<size_t>(kBackups) + 5) << cJSON_PrintUnformatted(list);
    for (int i = 0; i < kBackups; i++) {
        const std::string id = "q" + std::to_string(i);
        ASSERT_EQ(by_id.count(id), 1u) << id;
        EXPECT_STREQ(RecordOf(by_id[id], "FileName")->valuestring, ("/srv/file " + std::to_string(i)).c_str());
        EXPECT_STREQ(cJSON_GetObjectItem(by_id[id], "vm")->valuestring, "0000-0000-0000");
    }
    // q0 has no journal line left, so its detection comes from the .inf record.
    EXPECT_STREQ(RecordOf(by_id["q0"], "VirusName")->valuestring, "Virus_0") << "from the record";
    EXPECT_STREQ(RecordOf(by_id["q299"], "VirusName")->valuestring, "Eicar") << "the journal's line";
    EXPECT_STREQ(cJSON_GetObjectItem(by_id["g1"], "vm")->valuestring, "vm-2");
    EXPECT_STREQ(RecordOf(by_id["g1"], "FileName")->valuestring, "/guest/path");
    EXPECT_STREQ(RecordOf(by_id["old"], "FileName")->valuestring, "/srv/older");
    // A backup without a record is named with an empty path.
    EXPECT_STREQ(RecordOf(by_id["bare"], "FileName")->valuestring, "");
    EXPECT_STREQ(RecordOf(by_id["damaged"], "FileName")->valuestring, "");
    EXPECT_STREQ(RecordOf(by_id["piped"], "FileName")->valuestring, "");
    EXPECT_EQ(by_id.count("pipe"), 0u);
    EXPECT_EQ(by_id.count("making"), 0u);
    EXPECT_EQ(by_id.count("gone"), 0u);
}

/* A quarantine list was built whole however large the store, and on for a client
 * that had left: it stops at the bound of a reply, and once its client has gone. */
TEST_F(Events, QuarantineListStopsAtItsBoundAndForAClientThatLeft) {
    // 600 backups, enough to go over a reply of 4000 bytes.
    StartServer();
    const std::string store = m_dir / "guests";
    const std::string folder = store + "/vm-1/quarantined";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 600; i++) {
        const std::string id = "q" + std::to_string(i);
        ASSERT_TRUE(WriteFile(folder + "/" + id + ".qtn", "backup"));
        ASSERT_TRUE(WriteFile(folder + "/" + id + ".inf", StoreRecord(id, "/srv/" + id, "V")));
    }
    zvam_testing::SetQuarantineStore(store);
    struct Case {
        size_t max;
        // client_gone is asked whether the client has left; a null pointer means the listing never
        // asks.
        bool (*gone)(int);
        const char *error; /* null: the whole list */
    } cases[] = {
        {static_cast<size_t>(-1), nullptr, nullptr},
        {static_cast<size_t>(-1), [](int) { return false; }, nullptr},
        {4000, nullptr, "the quarantine list is over the 4000 bytes a reply may take"},
        {static_cast<size_t>(-1), [](int) { return true; }, "the client has left"},
    };
    for (const Case &c : cases) {
        zvam::CommandContext ctx;
        ctx.client_gone = c.gone;
        cJSON *array = cJSON_CreateArray();
        std::string error;
        // QuarantineList is called directly, each case with its own context and an empty array.
        bool ok = zvam::QuarantineList(array, c.max, &ctx, &error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            // A listing that stops leaves no partial list in the array.
            EXPECT_EQ(cJSON_GetArraySize(array), 0);
        } else {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(cJSON_GetArraySize(array), 600);
        }
        // Each case's array is freed before the next case.
        cJSON_Delete(array);
    }
    zvam_testing::SetQuarantineStore("");
}
