/*
 * Exercises the telemetry object and event records: every allocator sets version 1, each free
 * releases nested processes, files, tags, typed objects and the data and io-plugin held in the
 * common header, and each dump writes the expected debug lines. Helpers build fully populated
 * objects from fresh heap blocks, and fill_common attaches a counted data block and a counted
 * plug-in so a test can count released headers. Dumps are captured at mask 0xff with LogCapture
 * and reduced to their text with strip_frame; at mask 0x7f they write nothing. The fixture zeroes
 * both counters before each test.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kespcommon/kesp_telemetry.h"
#include "kesp_test_support.h"

namespace {

// Call counters for header plug-ins and data blocks; the expected totals equal the number of
// fill_common calls in a test.
int g_plugin_frees = 0;
int g_data_frees = 0;

// Set as cf_Free on every plug-in from new_plugin, so each release of a header plug-in is counted
// here.
void plugin_free(KXIOPlugIn *plugin)
{
    ++g_plugin_frees;
    free(plugin);
}

void data_free(void *data)
{
    ++g_data_frees;
    free(data);
}

KXIOPlugIn *new_plugin()
{
    KXIOPlugIn *p = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    p->size = KX_IOPLUGIN_ENGINE_SIZE;
    p->cf_Free = plugin_free;
    return p;
}

// Each call adds one data block and one plug-in; the deep-free test calls it eight times and
// expects eight of each released.
void fill_common(kesp_object_common *c)
{
    kesp_vm_id_copy(c->uuid, "vm-9");
    c->opType = 0x11;
    c->opTime = 1234567890123ull;
    c->data = malloc(8);
    c->data_free = data_free;
    c->ioplugin = new_plugin();
}

// Fills bytes counting up from first; with first 0xa0 the expected md5 text is "A0A1...AF", and
// with 0x10 the sha256 text runs from 10 to 2F.
unsigned char *digest(size_t size, unsigned char first)
{
    unsigned char *d = static_cast<unsigned char *>(malloc(size));
    for (size_t i = 0; i < size; ++i)
        d[i] = static_cast<unsigned char>(first + i);
    return d;
}

// Every text and digest member is a separate heap block, so a file free must release five blocks
// plus the record.
kesp_object_file_t *full_file(const char *path)
{
    kesp_object_file_t *f = KESPObjectFileAlloc();
    f->size = 4096;
    f->path = strdup(path);
    f->username = strdup("root");
    f->groupname = strdup("wheel");
    f->md5 = digest(KESP_MD5_SIZE, 0xa0);
    f->sha1 = digest(KESP_SHA1_SIZE, 0x01);
    f->sha256 = digest(KESP_SHA256_SIZE, 0x10);
    return f;
}

// The expected dump shows name=sixteen-chars-xx with nothing after it, so the dump stops at the
// field width.
kesp_object_process_t *full_process(int pid)
{
    kesp_object_process_t *p = KESPObjectProcessAlloc();
    p->pid = pid;
    p->cid = strdup("container-1");
    memcpy(p->name, "sixteen-chars-xx", KESP_PROCESS_NAME_SIZE); /* no NUL in the field */
    p->cmdline = strdup("cp a b");
    // The image is a nested file object released with the process.
    p->image = full_file("/usr/bin/cp");
    p->rusername = strdup("r");
    p->rgroupname = strdup("rg");
    p->eusername = strdup("e");
    p->egroupname = strdup("eg");
    return p;
}

// Builds from the last index down by prepending, so the head is evt0 with evtID 100; with n 2 the
// chain is 100, 101.
kesp_object_tag *tag_chain(int n)
{
    kesp_object_tag *head = nullptr;
    for (int i = n - 1; i >= 0; --i) {
        kesp_object_tag *t = KESPObjectTagAlloc();
        t->evtID = static_cast<uint32_t>(100 + i);
        t->evtName = strdup(("evt" + std::to_string(i)).c_str());
        t->provider = strdup("prov");
        t->cves = strdup("CVE-1");
        t->mitreTactics = strdup("TA1");
        t->mitreTechniques = strdup("T1");
        t->extraData = strdup("x");
        t->behaviorType = strdup("b");
        t->action = 3;
        t->next = head;
        head = t;
    }
    return head;
}

// Only args 0 and 3 are set; the expected dump has lines for those two only.
kesp_object_apicall_t *full_apicall()
{
    kesp_object_apicall_t *a = KESPObjectAPICallAlloc();
    a->apiName = strdup("open");
    a->args[0] = strdup("/etc/passwd");
    a->args[3] = strdup("O_RDONLY");
    a->rv = strdup("3");
    return a;
}

// flags has a bit above 32 bits; the expected dump prints it in full as 0x100000000, while end is
// padded to eight digits as 0x00000010.
kesp_object_memory_t *full_memory()
{
    kesp_object_memory_t *m = KESPObjectMemoryAlloc();
    m->start = 0x7f0012345678ull;
    m->end = 0x10;
    m->flags = 0x100000000ull;
    m->file = full_file("/lib/libc.so");
    return m;
}

class Telemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_plugin_frees = 0;
        g_data_frees = 0;
    }
};

// Drops a leading "[zv_am/7] | " and everything from the last " | "; "[zv_am/7] | text |
// kesp_object:..." gives "text". A line without that prefix keeps its start.
std::string strip_frame(const std::string &line)
{
    const std::string prefix = "[zv_am/7] | ";
    std::string s = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    size_t end = s.rfind(" | ");
    return end == std::string::npos ? s : s.substr(0, end);
}

} // namespace

// Each check allocates a record, checks version 1 and frees it; event records keep the version in
// their common header.
TEST_F(Telemetry, AllocatorsSetVersionOne)
{
    std::vector<std::function<void()>> checks = {
        [] { auto *r = KESPObjectTagAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectTagFree(r); },
        [] { auto *r = KESPObjectAPICallAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectAPICallFree(r); },
        [] { auto *r = KESPObjectDNSQueryAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectDNSQueryFree(r); },
        [] { auto *r = KESPObjectNetConnAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectNetConnFree(r); },
        [] { auto *r = KESPObjectFileAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectFileFree(r); },
        [] { auto *r = KESPObjectMemoryAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectMemoryFree(r); },
        [] { auto *r = KESPObjectProcessAlloc(); EXPECT_EQ(r->version, 1u); KESPObjectProcessFree(r); },
        [] { auto *r = KESPProcessCommonAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessCommonFree(r); },
        [] { auto *r = KESPProcessTerminateAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessTerminateFree(r); },
        [] { auto *r = KESPProcessCloneAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessCloneFree(r); },
        [] { auto *r = KESPProcessMmapAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessMmapFree(r); },
        [] { auto *r = KESPProcessExecPreAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessExecPreFree(r); },
        [] { auto *r = KESPProcessExecPostAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessExecPostFree(r); },
        [] { auto *r = KESPProcessSuspiciousAlloc(); EXPECT_EQ(r->common.version, 1u); KESPProcessSuspiciousFree(r); },
        [] { auto *r = KESPDNSQueryEventAlloc(); EXPECT_EQ(r->common.version, 1u); KESPDNSQueryEventFree(r); },
        [] { auto *r = KESPNetworkEventAlloc(); EXPECT_EQ(r->common.version, 1u); KESPNetworkEventFree(r); },
        [] {
            // The file event allocates its scan_request with the record, so that member is never
            // null after allocation.
            auto *r = KESPFileCommonAlloc();
            EXPECT_EQ(r->common.version, 1u);
            ASSERT_NE(r->scan_request, nullptr);
            KESPFileCommonFree(r);
        },
    };
    for (auto &check : checks)
        check();
}

// Eight events each carry one fill_common header, so eight plug-in frees and eight data frees are
// expected.
TEST_F(Telemetry, FullyPopulatedEventsAreFreedDeeply)
{
    kesp_process_common_t *pc = KESPProcessCommonAlloc();
    fill_common(&pc->common);
    pc->tag = tag_chain(2);
    KESPProcessCommonFree(pc);

    kesp_process_terminate_t *term = KESPProcessTerminateAlloc();
    fill_common(&term->common);
    term->subject = full_process(1);
    term->object = full_process(2);
    term->tag = tag_chain(3);
    KESPProcessTerminateFree(term);

    kesp_process_clone_t *clone = KESPProcessCloneAlloc();
    fill_common(&clone->common);
    clone->subject = full_process(1);
    clone->object = full_process(2);
    clone->tag = tag_chain(1);
    KESPProcessCloneFree(clone);

    kesp_process_mmap_t *mmap_ev = KESPProcessMmapAlloc();
    fill_common(&mmap_ev->common);
    mmap_ev->subject = full_process(1);
    mmap_ev->object = full_file("/lib/x.so");
    mmap_ev->tag = tag_chain(1);
    KESPProcessMmapFree(mmap_ev);

    kesp_process_exec_pre_t *pre = KESPProcessExecPreAlloc();
    fill_common(&pre->common);
    pre->subject = full_process(1);
    pre->object = full_file("/bin/sh");
    pre->targetFile = full_file("/tmp/t");
    pre->tag = tag_chain(1);
    KESPProcessExecPreFree(pre);

    kesp_process_exec_post_t *post = KESPProcessExecPostAlloc();
    fill_common(&post->common);
    post->subject = full_process(1);
    post->object = full_process(2);
    post->targetFile = full_file("/tmp/t");
    post->tag = tag_chain(1);
    KESPProcessExecPostFree(post);

    kesp_dnsquery_event_t *dns = KESPDNSQueryEventAlloc();
    fill_common(&dns->common);
    dns->subject = full_process(1);
    dns->object = KESPObjectDNSQueryAlloc();
    dns->object->queryPath = strdup("example.com");
    dns->tag = tag_chain(1);
    KESPDNSQueryEventFree(dns);

    kesp_network_event_t *net = KESPNetworkEventAlloc();
    fill_common(&net->common);
    net->subject = full_process(1);
    net->object = KESPObjectNetConnAlloc();
    net->object->localAddr = strdup("10.0.0.1");
    net->object->remoteAddr = strdup("10.0.0.2");
    net->tag = tag_chain(1);
    KESPNetworkEventFree(net);

    EXPECT_EQ(g_plugin_frees, 8);
    EXPECT_EQ(g_data_frees, 8);
}

// The header and the scan request hold the same plug-in; the free must release it exactly once.
TEST_F(Telemetry, FileEventReleasesASharedPluginOnce)
{
    kesp_file_common_t *ev = KESPFileCommonAlloc();
    ASSERT_NE(ev, nullptr);
    fill_common(&ev->common);
    ev->subject = full_process(5);
    ev->scan_request->ioplugin = ev->common.ioplugin; /* lent to the request */
    ev->scan_request->target = strdup("/data/f");
    ev->scan_request->proc_img_path = strdup("/bin/x");
    KESPFileCommonFree(ev);
    EXPECT_EQ(g_plugin_frees, 1);
    EXPECT_EQ(g_data_frees, 1);
}

// srcType and targetType select how source and target are freed; each case covers one object kind.
TEST_F(Telemetry, SuspiciousEventFreesTypedObjects)
{
    struct Case {
        uint32_t type;
        std::function<void *()> make;
    };
    const std::vector<Case> cases = {
        {KESP_OBJECT_TEXT, [] { return static_cast<void *>(strdup("text 0")); }},
        {KESP_OBJECT_FILE, [] { return static_cast<void *>(full_file("/f")); }},
        {KESP_OBJECT_PROCESS, [] { return static_cast<void *>(full_process(3)); }},
        {KESP_OBJECT_NETCONN,
         [] {
             auto *c = KESPObjectNetConnAlloc();
             c->localAddr = strdup("::1");
             return static_cast<void *>(c);
         }},
        {KESP_OBJECT_DNSQUERY,
         [] {
             auto *q = KESPObjectDNSQueryAlloc();
             q->queryPath = strdup("a.example");
             return static_cast<void *>(q);
         }},
        {KESP_OBJECT_MEMORY, [] { return static_cast<void *>(full_memory()); }},
        {KESP_OBJECT_APICALL, [] { return static_cast<void *>(full_apicall()); }},
        {KESP_OBJECT_TAG, [] { return static_cast<void *>(tag_chain(2)); }},
        {KESP_OBJECT_TEXT_8, [] { return static_cast<void *>(strdup("text 8")); }},
        {KESP_OBJECT_TEXT_9, [] { return static_cast<void *>(strdup("text 9")); }},
    };
    for (const Case &c : cases) {
        kesp_process_suspicious_t *ev = KESPProcessSuspiciousAlloc();
        fill_common(&ev->common);
        ev->owner = full_process(1);
        ev->srcType = c.type;
        // make is called twice, so source and target are separate objects and neither free touches
        // the other.
        ev->source = c.make();
        ev->targetType = c.type;
        ev->target = c.make();
        ev->tag = tag_chain(1);
        KESPProcessSuspiciousFree(ev); /* the leak checker reports what is left */
    }
}

// Type 42 matches no object kind, so the dump and the free each log one line and leave the target
// alone.
TEST_F(Telemetry, UnknownObjectTypeIsLoggedAndLeftAlone)
{
    LogMask mask(0xff);
    LogCapture log;
    kesp_process_suspicious_t *ev = KESPProcessSuspiciousAlloc();
    void *unknown = malloc(24);
    ev->targetType = 42;
    ev->target = unknown;
    ev->srcType = KESP_OBJECT_TEXT_8;
    ev->source = strdup("source text");
    KESPProcessSuspiciousDump(ev);
    // A text-typed source is dumped as its text alone on the line.
    EXPECT_TRUE(log.Contains("[zv_am/7] | source text | kesp_process_event:"));
    EXPECT_EQ(log.Count("[zv_am/7] | Unknown object type 42 | kesp_process_event:"), 1u);
    KESPProcessSuspiciousFree(ev);
    // The count rises to two, so the free logged the unknown type again.
    EXPECT_EQ(log.Count("[zv_am/7] | Unknown object type 42 | kesp_process_event:"), 2u);
    free(unknown); /* still the caller's */
}

// A cloned chain must match in length and values, hold its own strings, and keep null members
// null.
TEST_F(Telemetry, TagClones)
{
    kesp_object_tag *chain = tag_chain(3);
    // The middle node's cves is null, so the clone's handling of a null string is checked.
    free(chain->next->cves);
    chain->next->cves = nullptr;
    kesp_object_tag *clone = KESPObjectTagClone(chain);
    ASSERT_NE(clone, nullptr);
    int n = 0;
    // Walks source and clone together; the clone must not end before the source.
    for (const kesp_object_tag *a = chain, *b = clone; a != nullptr; a = a->next, b = b->next, ++n) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->version, 1u);
        EXPECT_EQ(b->evtID, a->evtID);
        EXPECT_EQ(b->action, a->action);
        EXPECT_STREQ(b->evtName, a->evtName);
        EXPECT_NE(b->evtName, a->evtName);
        EXPECT_STREQ(b->behaviorType, a->behaviorType);
        if (a->cves == nullptr) {
            EXPECT_EQ(b->cves, nullptr);
        }
        if (a->next == nullptr) {
            EXPECT_EQ(b->next, nullptr);
        }
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(KESPObjectTagClone(nullptr), nullptr);

    // Zeroed entries; evtName points at a literal, so this array must never go to a tag free.
    kesp_object_tag array[2] = {};
    array[0].evtID = 1;
    array[0].evtName = const_cast<char *>("first");
    array[0].next = chain; /* an entry's own chain is not followed */
    array[1].evtID = 2;
    // Clones two array entries into a new two-node chain, ignoring array[0].next.
    kesp_object_tag *linked = KESPObjectTagArrayClone(array, 2);
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->evtID, 1u);
    EXPECT_STREQ(linked->evtName, "first");
    ASSERT_NE(linked->next, nullptr);
    EXPECT_EQ(linked->next->evtID, 2u);
    EXPECT_EQ(linked->next->next, nullptr);
    // A zero count or a null array gives no clone.
    EXPECT_EQ(KESPObjectTagArrayClone(array, 0), nullptr);
    EXPECT_EQ(KESPObjectTagArrayClone(nullptr, 2), nullptr);

    KESPObjectTagFree(linked);
    KESPObjectTagFree(clone);
    KESPObjectTagFree(chain);
}

// With severity 7 masked off, every dump, including one on a null object, writes no line.
TEST_F(Telemetry, DumpsWriteNothingWithoutDebug)
{
    LogMask mask(0x7f);
    LogCapture log;
    kesp_process_terminate_t *term = KESPProcessTerminateAlloc();
    term->subject = full_process(1);
    term->tag = tag_chain(1);
    kesp_object_memory_t *mem = full_memory();
    kesp_object_apicall_t *call = full_apicall();
    kesp_file_common_t *fc = KESPFileCommonAlloc();
    KESPProcessTerminateDump(term);
    KESPObjectMemoryDump(mem);
    KESPObjectAPICallDump(call);
    KESPFileCommonDump(fc);
    KESPObjectTagDump(term->tag);
    KESPObjectDNSQueryDump(nullptr);
    EXPECT_TRUE(log.Lines().empty());
    KESPProcessTerminateFree(term);
    KESPObjectMemoryFree(mem);
    KESPObjectAPICallFree(call);
    KESPFileCommonFree(fc);
}

// Each object dump writes lines tagged kesp_object; nested files are framed by start and end
// lines.
TEST_F(Telemetry, ObjectDumpLines)
{
    LogMask mask(0xff);
    LogCapture log;
    kesp_object_tag *tags = tag_chain(2);
    KESPObjectTagDump(tags);
    kesp_object_memory_t *mem = full_memory();
    // A null md5 shows as an empty value after "md5=".
    free(mem->file->md5);
    mem->file->md5 = nullptr;
    KESPObjectMemoryDump(mem);
    kesp_object_apicall_t *call = full_apicall();
    KESPObjectAPICallDump(call);
    kesp_object_process_t *proc = full_process(77);
    KESPObjectProcessDump(proc);

    std::vector<std::string> got;
    for (const std::string &line : log.Lines()) {
        EXPECT_NE(line.find(" | kesp_object:"), std::string::npos) << line;
        got.push_back(strip_frame(line));
    }
    // Both file dumps share this prefix and differ only in the path.
    const std::string file_line =
        "[FILEOBJ] version=1, size=4096, flags=0x00000000, uid=0, gid=0, username=root, "
        "groupname=wheel, ctime=0, mtime=0, path=";
    const std::string sha1 = "0102030405060708090A0B0C0D0E0F1011121314";
    const std::string sha256 = "101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F";
    const std::vector<std::string> expected = {
        "[TagObject] Dump tag object start",
        "[TagObj-0] version=1, evtID=100, evtName=evt0, provider=prov, cves=CVE-1, mitreTactics=TA1, "
        "mitreTechniques=T1, extraData=x, behaviorType=b, action=3",
        "[TagObj-1] version=1, evtID=101, evtName=evt1, provider=prov, cves=CVE-1, mitreTactics=TA1, "
        "mitreTechniques=T1, extraData=x, behaviorType=b, action=3",
        "[TagObject] Dump tag object end",
        "[MemObject] version=1, start=0x7f0012345678, end=0x00000010, flags=0x100000000, type=0, mode=0",
        "[MemObject] dump memory file object start",
        file_line + "/lib/libc.so",
        "[FILEOBJ] md5=, sha1=" + sha1 + ", sha256=" + sha256,
        "[MemObject] dump memory file object end",
        "[APICallObject] version=1, apiType=0, apiId=0, hookNum=0, apiName=open, rv=3",
        "[APICallObject] args[0]=/etc/passwd",
        "[APICallObject] args[3]=O_RDONLY",
        "[PROCOBJ] version=1, pid=77, tid=0, ppid=0, sid=0, name=sixteen-chars-xx, cmdline=\"cp a b\", "
        "cid=container-1",
        "[PROCOBJ] ctime=0, mtime=0, ruid=0, rgid=0, rusername=r, rgroupname=rg, euid=0, egid=0, "
        "eusername=e, egroupname=eg",
        "[PROCOBJ] Dump process image file start",
        file_line + "/usr/bin/cp",
        "[FILEOBJ] md5=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF, sha1=" + sha1 + ", sha256=" + sha256,
        "[PROCOBJ] Dump process image file end",
    };
    EXPECT_EQ(got, expected);
    KESPObjectTagFree(tags);
    KESPObjectMemoryFree(mem);
    KESPObjectAPICallFree(call);
    KESPObjectProcessFree(proc);
}

// An event dump writes a header line and one section line for each of subject, object and tag,
// even when they are null.
TEST_F(Telemetry, EventDumpShapes)
{
    LogMask mask(0xff);
    kesp_process_terminate_t *term = KESPProcessTerminateAlloc();
    kesp_vm_id_copy(term->common.uuid, "vm-9");
    term->common.opType = 0x1f;
    term->common.opTime = 99;
    {
        LogCapture log;
        KESPProcessTerminateDump(term);
        std::vector<std::string> got;
        for (const std::string &line : log.Lines()) {
            EXPECT_NE(line.find(" | kesp_process_event:"), std::string::npos) << line;
            got.push_back(strip_frame(line));
        }
        const std::vector<std::string> expected = {
            "Dump KESP process terminate event start",
            "[ProcessTerminateEvt] version=1, uuid=vm-9, opType=0x0000001f, opTime=99",
            "[ProcessTerminateEvt] dump process terminate event subject:",
            "[ProcessTerminateEvt] dump process terminate event object:",
            "[ProcessTerminateEvt] dump process terminate event tag:",
            "Dump KESP process terminate event end",
        };
        EXPECT_EQ(got, expected);
    }
    KESPProcessTerminateFree(term);

    kesp_process_exec_pre_t *pre = KESPProcessExecPreAlloc();
    {
        LogCapture log;
        KESPProcessExecPreDump(pre);
        EXPECT_TRUE(log.Contains("[zv_am/7] | Dump KESP process pre exec event start | "));
        EXPECT_TRUE(log.Contains("[ProcessPreExecEvt] dump process pre exec event targetFile:"));
    }
    KESPProcessExecPreFree(pre);

    kesp_network_event_t *net = KESPNetworkEventAlloc();
    {
        LogCapture log;
        KESPNetworkEventDump(net);
        // An empty network event gives six lines tagged kesp_network_event.
        EXPECT_EQ(log.Count(" | kesp_network_event:"), 6u);
        EXPECT_TRUE(log.Contains("[NetworkEvt] dump network event object:"));
    }
    KESPNetworkEventFree(net);

    kesp_process_suspicious_t *sus = KESPProcessSuspiciousAlloc();
    sus->evtType = 4;
    sus->accessType = 2;
    sus->srcType = KESP_OBJECT_TEXT;
    sus->targetType = KESP_OBJECT_TEXT_9;
    sus->target = strdup("target text");
    {
        LogCapture log;
        KESPProcessSuspiciousDump(sus);
        // A zeroed header shows an empty uuid and zero opType and opTime.
        EXPECT_TRUE(log.Contains("[ProcessSuspiciousEvt] version=1, uuid=, opType=0x00000000, opTime=0, "
                                 "evtType=4, accessType=2, srcType=0, targetType=9 |"));
        EXPECT_TRUE(log.Contains("[ProcessSuspiciousEvt] dump process suspicious event sourceObject:"));
        EXPECT_TRUE(log.Contains("[zv_am/7] | target text |"));
    }
    KESPProcessSuspiciousFree(sus);

    kesp_file_common_t *fc = KESPFileCommonAlloc();
    fc->common.flags = 0x20;
    // The size is above 32 bits; the expected dump prints 5000000000 in full.
    fc->scan_request->target_size = 5000000000ull;
    fc->scan_request->option = KESP_SCAN_OPT_ASYNC_COPY;
    fc->scan_request->target = strdup("/x");
    {
        LogCapture log;
        KESPFileCommonDump(fc);
        std::vector<std::string> got;
        for (const std::string &line : log.Lines()) {
            EXPECT_NE(line.find(" | kesp_file_event:"), std::string::npos) << line;
            got.push_back(strip_frame(line));
        }
        const std::vector<std::string> expected = {
            "Dump KESP file common event start",
            "[FileCommonEvt] version=1, uuid=, opType=0x00000000, opTime=0, flags=0x00000020",
            "[FileCommonEvt] dump scan_request: size=5000000000, option=0x00001000, path=/x",
            "[FileCommonEvt] dump file common event subject:",
            "Dump KESP file common event end",
        };
        EXPECT_EQ(got, expected);
    }
    KESPFileCommonFree(fc);
}

// Every free and dump must accept null, and init on a null header returns false.
TEST(TelemetryNull, FreesAndDumpsAcceptNull)
{
    LogMask mask(0xff);
    KESPObjectCommonUninit(nullptr);
    KESPObjectTagFree(nullptr);
    KESPObjectTagDump(nullptr);
    KESPObjectAPICallFree(nullptr);
    KESPObjectAPICallDump(nullptr);
    KESPObjectDNSQueryFree(nullptr);
    KESPObjectDNSQueryDump(nullptr);
    KESPObjectNetConnFree(nullptr);
    KESPObjectNetConnDump(nullptr);
    KESPObjectFileFree(nullptr);
    KESPObjectFileDump(nullptr);
    KESPObjectMemoryFree(nullptr);
    KESPObjectMemoryDump(nullptr);
    KESPObjectProcessFree(nullptr);
    KESPObjectProcessDump(nullptr);
    KESPProcessCommonFree(nullptr);
    KESPProcessTerminateFree(nullptr);
    KESPProcessTerminateDump(nullptr);
    KESPProcessCloneFree(nullptr);
    KESPProcessCloneDump(nullptr);
    KESPProcessMmapFree(nullptr);
    KESPProcessMmapDump(nullptr);
    KESPProcessExecPreFree(nullptr);
    KESPProcessExecPreDump(nullptr);
    KESPProcessExecPostFree(nullptr);
    KESPProcessExecPostDump(nullptr);
    KESPProcessSuspiciousFree(nullptr);
    KESPProcessSuspiciousDump(nullptr);
    KESPDNSQueryEventFree(nullptr);
    KESPDNSQueryEventDump(nullptr);
    KESPNetworkEventFree(nullptr);
    KESPNetworkEventDump(nullptr);
    KESPFileCommonFree(nullptr);
    KESPFileCommonDump(nullptr);
    EXPECT_FALSE(KESPObjectCommonInit(nullptr, 1));
}
