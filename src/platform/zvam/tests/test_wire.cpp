/* The wire format: lines, requests, replies, event lines and argument readers, and
 * the replay of the fuzz corpus. */
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "fuzz_channel_input.h"
#include "zv_test_support.h"
#include "zvam_wire.h"

using namespace zvam::wire;

TEST(Wire, RequestRoundTrip) {
    cJSON *args = cJSON_Parse("{\"value\":3}");
    std::string line = MakeRequest("am_set_self_protection", "vm-1", args);
    cJSON_Delete(args);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    Request r;
    std::string error;
    ASSERT_TRUE(r.Parse(line.substr(0, line.size() - 1), &error)) << error;
    EXPECT_EQ(r.cmd, "am_set_self_protection");
    EXPECT_TRUE(r.has_vm);
    EXPECT_EQ(r.vm, "vm-1");
    int64_t v = 0;
    bool present = false;
    ASSERT_TRUE(GetInt(r.args, "value", 0, 10, &v, &present, &error));
    EXPECT_TRUE(present);
    EXPECT_EQ(v, 3);
    /* The longest VM id passes, null members count as absent. */
    ASSERT_TRUE(r.Parse("{\"cmd\":\"x\",\"vm\":\"" + std::string(47, 'v') + "\",\"args\":null}",
                        &error));
    EXPECT_EQ(r.args, nullptr);
    ASSERT_TRUE(r.Parse("{\"cmd\":\"x\",\"vm\":null}", &error));
    EXPECT_FALSE(r.has_vm);
}

TEST(Wire, RepliesAndEventLines) {
    Reply r;
    std::string error;
    cJSON *out = cJSON_Parse("{\"changed\":1}");
    std::string line = MakeReply(-5, out);
    cJSON_Delete(out);
    ASSERT_TRUE(r.Parse(line.substr(0, line.size() - 1), &error)) << error;
    EXPECT_EQ(r.rc, -5);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(cJSON_GetObjectItem(r.out, "changed")->valueint, 1);
    line = MakeError("say \"why\"\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1); /* the newline of the text is escaped */
    ASSERT_TRUE(r.Parse(line.substr(0, line.size() - 1), &error));
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.error, "say \"why\"\n");
    for (const char *bad : {"{}", "{\"rc\":\"0\"}", "{\"rc\":0.5}", "{\"rc\":0,\"error\":1}",
                            "{\"rc\":0,\"out\":[]}", "[]", "x"})
        EXPECT_FALSE(r.Parse(bad, &error)) << bad;

    EventLine e;
    ASSERT_TRUE(e.Parse("{\"seq\":2,\"time_ms\":5,\"kind\":\"sys\",\"vm\":\"\",\"text\":\"t\"}",
                        &error));
    EXPECT_EQ(e.seq, 2u);
    EXPECT_EQ(e.kind, "sys");
    EXPECT_EQ(e.record, nullptr);
    for (const char *bad : {"{\"kind\":\"x\"}", "{\"seq\":-1,\"kind\":\"x\"}", "{\"seq\":1}",
                            "{\"seq\":1,\"kind\":\"am\",\"record\":3}"})
        EXPECT_FALSE(e.Parse(bad, &error)) << bad;
}

TEST(Wire, HexAndBytes) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    std::string back;
    ASSERT_TRUE(HexDecode(HexEncode(all.data(), all.size()), &back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(HexDecode("ABcd", &back));
    EXPECT_EQ(back, "\xab\xcd");
    for (const char *bad : {"a", "0g", "zz", " 00"})
        EXPECT_FALSE(HexDecode(bad, &back)) << bad;
    EXPECT_EQ(HexEncode(nullptr, 0), "");
}

TEST(Wire, IntegerArgumentsKeepTheirRange) {
    struct Case {
        const char *json;
        int64_t min, max;
        bool ok, present;
    } cases[] = {
        {"{}", 0, 1, true, false},
        {"{\"v\":1}", 0, 1, true, true},
        {"{\"v\":2}", 0, 1, false, false},
        {"{\"v\":-1}", 0, 1, false, false},
        {"{\"v\":1e3}", 0, 1000, true, true},
        {"{\"v\":0.1}", 0, 1, false, false},
        {"{\"v\":true}", 0, 1, false, false},
        {"{\"v\":null}", 0, 1, false, false},
    };
    for (const Case &c : cases) {
        cJSON *args = cJSON_Parse(c.json);
        int64_t v = 0;
        bool present = true;
        std::string error;
        EXPECT_EQ(GetInt(args, "v", c.min, c.max, &v, &present, &error), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(present, c.present) << c.json;
        }
        cJSON_Delete(args);
    }
}

/* Lines cut at every place of two writes come out whole; a last line without a
 * newline counts; a line over the bound is reported. */
TEST(Wire, LineReaderJoinsPiecesAndBoundsLines) {
    const std::string text = "{\"a\":1}\n{\"b\":22}\nlast";
    for (size_t cut = 0; cut <= text.size(); cut++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_TRUE(WriteAll(sv[1], text.substr(0, cut)));
        ASSERT_TRUE(WriteAll(sv[1], text.substr(cut)));
        shutdown(sv[1], SHUT_WR);
        LineReader reader(sv[0]);
        std::string line;
        std::vector<std::string> lines;
        while (reader.ReadLine(&line, 1000) == LineReader::kLine)
            lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":22}", "last"})) << cut;
        close(sv[0]);
        close(sv[1]);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        WriteAll(sv[1], std::string(kMaxLine + 10, 'x'));
        shutdown(sv[1], SHUT_WR);
    });
    LineReader reader(sv[0]);
    std::string line;
    EXPECT_EQ(reader.ReadLine(&line, 5000), LineReader::kTooLong);
    close(sv[0]); /* the writer's send fails now instead of blocking */
    writer.join();
    close(sv[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    LineReader quiet(sv[0]);
    EXPECT_EQ(quiet.ReadLine(&line, 10), LineReader::kTimeout);
    close(sv[0]);
    close(sv[1]);
}

/* A line's time-out covers the whole line: a peer that sends a byte now and then
 * once held a reader (and a server thread) for as long as it liked. */
TEST(Wire, LineTimeOutCoversTheWholeLine) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 500 && !done.load(); i++) {
            WriteAll(sv[1], "x");
            usleep(10 * 1000); /* pacing of the peer, not a wait of the test */
        }
        WriteAll(sv[1], "\n");
    });
    LineReader reader(sv[0]);
    std::string line;
    EXPECT_EQ(reader.ReadLine(&line, 100), LineReader::kTimeout);
    done = true;
    trickle.join();
    close(sv[0]);
    close(sv[1]);
}

/* Replies of every size come through as lines within the bound and join back into
 * the reply, multibyte characters, quotes and backslashes included. */
TEST(Wire, RepliesOfAnySizeTravelInPartsWithinTheLineBound) {
    const std::string filler = "ab\xc3\xa9\"\\\xf0\x9d\x84\x9e/";
    for (size_t target : {size_t(100), kMaxLine - 1, kMaxLine, kMaxLine + 1, 3 * kMaxLine + 17}) {
        std::string value;
        while (value.size() < target)
            value += filler;
        cJSON *out = cJSON_CreateObject();
        cJSON_AddStringToObject(out, "s", value.c_str());
        std::string reply = MakeReply(0, out);
        cJSON_Delete(out);
        std::vector<std::string> lines = ReplyLines(reply);
        ASSERT_FALSE(lines.empty()) << target;
        EXPECT_EQ(lines.size() == 1, reply.size() <= kMaxLine) << target;
        ReplyJoiner joiner;
        std::string joined, error;
        for (size_t i = 0; i < lines.size(); i++) {
            ASSERT_LE(lines[i].size(), kMaxLine) << target << " part " << i;
            ASSERT_EQ(lines[i].back(), '\n');
            ReplyJoiner::Status st =
                joiner.Add(lines[i].substr(0, lines[i].size() - 1), &joined, &error);
            ASSERT_EQ(st, i + 1 == lines.size() ? ReplyJoiner::kDone : ReplyJoiner::kMore)
                << target << " part " << i << ": " << error;
        }
        EXPECT_EQ(joined + "\n", reply) << target;
        Reply r;
        ASSERT_TRUE(r.Parse(joined, &error)) << target << ": " << error;
        EXPECT_EQ(cJSON_GetObjectItem(r.out, "s")->valuestring, value) << target;
    }
}

TEST(Wire, BrokenReplyPartsAreRefused) {
    struct Case {
        std::vector<std::string> lines;
        ReplyJoiner::Status last;
    } cases[] = {
        {{"{\"rc\":0}"}, ReplyJoiner::kDone},
        {{"{\"part\":\"{\\\"rc\\\":\"}", "{\"part\":\"0}\",\"last\":true}"}, ReplyJoiner::kDone},
        {{"{\"part\":\"{\\\"rc\\\":\"}", "{\"rc\":0}"}, ReplyJoiner::kBad},
        /* the server's line why it cut the reply is the answer */
        {{"{\"part\":\"{\\\"rc\\\":\"}", "{\"rc\":-1,\"error\":\"cut: too slow\"}"},
         ReplyJoiner::kDone},
        {{"{\"part\":7}"}, ReplyJoiner::kBad},
        {{"{\"part\":\"x\",\"last\":1}"}, ReplyJoiner::kBad},
        {{"{\"part\":\"x\""}, ReplyJoiner::kBad},
    };
    for (const Case &c : cases) {
        ReplyJoiner joiner;
        std::string reply, error;
        ReplyJoiner::Status st = ReplyJoiner::kMore;
        for (const std::string &line : c.lines)
            st = joiner.Add(line, &reply, &error);
        EXPECT_EQ(st, c.last) << c.lines.back();
        if (st == ReplyJoiner::kDone) {
            Reply r;
            EXPECT_TRUE(r.Parse(reply, &error)) << reply << ": " << error;
        }
    }
}

/* One object per line: what follows it once ran as if it were not there. */
TEST(Wire, RequestWithDataAfterTheObjectIsRefused) {
    struct Case {
        const char *line;
        bool ok;
    } cases[] = {
        {"{\"cmd\":\"ping\"}", true},
        {"{\"cmd\":\"ping\"}  \t\r", true},
        {"{\"cmd\":\"ping\"}x", false},
        {"{\"cmd\":\"ping\"} {\"cmd\":\"am_stop_process\"}", false},
        {"{\"cmd\":\"ping\"}}", false},
        {"{\"cmd\":\"ping\"} 7", false},
    };
    for (const Case &c : cases) {
        Request req;
        std::string error;
        EXPECT_EQ(req.Parse(c.line, &error), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_EQ(error, "data after the JSON object") << c.line;
        }
        Reply reply; /* the client's reading of replies is as strict */
        std::string as_reply = std::string(c.line).replace(2, 3, "rc\":0,\"x");
        EXPECT_EQ(reply.Parse(as_reply, &error), c.ok) << as_reply;
    }
}

/* An error line once echoed the bytes of a request as they came: invalid UTF-8 made
 * the reply itself invalid. */
TEST(Wire, ErrorTextsAreValidUtf8) {
    const std::string r = "\xef\xbf\xbd"; /* U+FFFD */
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xc0\xaf", r + r},               /* overlong */
        {"\xed\xa0\x80", r + r + r},       /* surrogate */
        {"\xf4\x90\x80\x80", r + r + r + r}, /* past U+10FFFF */
        {"\xe2\x82", r + r},               /* cut short */
        {"\x80x", r + "x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
        std::string line = MakeError("unknown command " + c.in);
        Reply reply;
        std::string error;
        ASSERT_TRUE(reply.Parse(line.substr(0, line.size() - 1), &error)) << error;
        EXPECT_EQ(reply.error, "unknown command " + c.out);
    }
}

TEST(Wire, ConnectToNothingSaysWhy) {
    std::string error;
    EXPECT_EQ(Connect("/nonexistent/zvam.sock", &error), -1);
    EXPECT_NE(error.find("/nonexistent/zvam.sock"), std::string::npos);
    EXPECT_EQ(Connect(std::string(200, 'p'), &error), -1);
    EXPECT_NE(error.find("too long"), std::string::npos);
}

/* The fuzz corpus is replayed; each seed is accepted by at least one reading, but
 * the one that carries a NUL in a string and those named refused_. */
TEST(Wire, FuzzCorpusReplays) {
    DIR *dir = opendir(ZVAM_FUZZ_CORPUS);
    ASSERT_NE(dir, nullptr) << ZVAM_FUZZ_CORPUS;
    int files = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string content = ReadFile(std::string(ZVAM_FUZZ_CORPUS) + "/" + entry->d_name);
        int accepted = FuzzChannelInput(reinterpret_cast<const uint8_t *>(content.data()),
                                        content.size());
        std::string name = entry->d_name;
        if (name == "nul_escape" || name.compare(0, 8, "refused_") == 0)
            EXPECT_EQ(accepted, 0) << name;
        else
            EXPECT_GT(accepted, 0) << entry->d_name;
        files++;
    }
    closedir(dir);
    EXPECT_GE(files, 10);
}

/* The stop's mark names processes by pid and start time: what the daemon writes reads
 * back, this process first, and a line that does not read so names nothing (a mark of
 * an older daemon holds its pid alone). */
TEST(Wire, TheStopMarkNamesProcessesByPidAndStartTime) {
    using zvam::wire::ProcessStamp;
    const ProcessStamp self = zvam::wire::StampOf(getpid());
    ASSERT_FALSE(self.start.empty());
    EXPECT_TRUE(zvam::wire::StillRuns(self));
    EXPECT_FALSE(zvam::wire::StillRuns(ProcessStamp{self.pid, self.start + "0"}));
    EXPECT_FALSE(zvam::wire::StillRuns(ProcessStamp{self.pid, ""}));

    const std::vector<ProcessStamp> names = zvam::wire::StopMarkNames(zvam::wire::StopMarkText());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], self);

    const std::vector<ProcessStamp> read =
        zvam::wire::StopMarkNames("12 345\n12\n4711\nx 1\n12 -\n12 34 56\n-5 3\n0 3\n\n7 8");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], (ProcessStamp{12, "345"}));
    EXPECT_EQ(read[1], (ProcessStamp{7, "8"}));
}
