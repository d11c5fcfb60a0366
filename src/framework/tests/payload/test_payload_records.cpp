/* Exact dump lines of every payload record that has a dump, with every field filled
 * and with every field absent, and the deep frees of fully populated records. The
 * lines are compared byte for byte; only the code position at the end of the log
 * frame (":line:function") is left out, the severity and the source label stay. */
#include <gtest/gtest.h>

#include <glib.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_scan_payload.h"
#include "kespcommon/kesp_telemetry.h"
#include "kesp_test_support.h"

namespace {

// Call counts for the free callbacks below. RecordDump's SetUp resets them, so each test checks
// only its own frees.
int g_plugin_frees = 0;
int g_data_frees = 0;
int g_config_releases = 0;

// The plug-in destructor that new_plugin installs. A record's free calls it through cf_Free, and
// the count shows it ran once per plug-in.
void plugin_free(KXIOPlugIn *plugin)
{
    ++g_plugin_frees;
    free(plugin);
}

// The data destructor that fill_common installs; each counted call is one release of a header's
// data block.
void data_free(void *data)
{
    ++g_data_frees;
    free(data);
}

// The release callback for a scan result's config_info.
void config_release(void *config)
{
    ++g_config_releases;
    free(config);
}

KXIOPlugIn *new_plugin()
{
    // A zeroed plug-in with its size set and plugin_free as destructor, so each record that frees
    // it adds one to g_plugin_frees.
    KXIOPlugIn *p = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    p->size = KX_IOPLUGIN_ENGINE_SIZE;
    p->cf_Free = plugin_free;
    return p;
}

/* "severity | source | text" of one captured line. */
std::string frame_free(const std::string &line)
{
    // Strips the code position from a captured line. Example: the fixed prefix, then "7] |
    // [FILEOBJ] a | b | kesp_object:88:f" gives severity 7 and label kesp_object. Because rfind
    // finds the last separator, the text may itself contain " | ": here it is "[FILEOBJ] a | b".
    // The result is "7 | kesp_object | [FILEOBJ] a | b".
    const std::string head = "[zv_am/";
    if (line.rfind(head, 0) != 0)
        return "unframed: " + line;
    const size_t sev_end = line.find("] | ", head.size());
    const size_t text_end = line.rfind(" | ");
    // A line with a single separator finds it again at sev_end + 1, which fails the sev_end + 4
    // test, so it is marked unframed rather than cut wrongly. An empty text between the two
    // separators is still accepted. Unframed lines are kept, so they show up in the comparison
    // instead of being dropped.
    if (sev_end == std::string::npos || text_end == std::string::npos || text_end < sev_end + 4)
        return "unframed: " + line;
    const std::string sev = line.substr(head.size(), sev_end - head.size());
    const std::string text = line.substr(sev_end + 4, text_end - sev_end - 4);
    const std::string frame = line.substr(text_end + 3);
    // Only the part of the frame before its first colon, the source label, is kept.
    return sev + " | " + frame.substr(0, frame.find(':')) + " | " + text;
}

std::vector<std::string> dump_lines(const std::function<void()> &dump)
{
    // Runs one dump with every severity enabled and returns its captured lines in the form the
    // tables use.
    LogMask mask(0xff);
    LogCapture log;
    dump();
    std::vector<std::string> lines;
    for (const std::string &line : log.Lines())
        lines.push_back(frame_free(line));
    return lines;
}

/* On a difference, the lines in the shape of this file's tables. */
std::string as_table(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines) {
        out += "    \"";
        for (char ch : line) {
            // Quotes and backslashes are escaped, so the printed lines can be pasted back into a
            // table as string literals.
            if (ch == '"' || ch == '\\')
                out += '\\';
            out += ch;
        }
        out += "\",\n";
    }
    return out;
}

// The dump is taken as variadic arguments because it may itself contain commas, as
// EXPECT_EQ(dump_am_config(c), 0) does. On a mismatch the captured lines are printed in table
// form.
#define EXPECT_DUMP(expected, ...)                                             \
    do {                                                                       \
        const std::vector<std::string> got_ = dump_lines([&] { __VA_ARGS__; }); \
        EXPECT_EQ(got_, expected) << as_table(got_);                           \
    } while (0)

// A malloc'd buffer counting up from first, wrapping at 256. For example, 32 bytes from 0xe0 give
// E0 through FF, and 20 bytes from 0x01 give 01 through 14.
unsigned char *digest(size_t size, unsigned char first)
{
    unsigned char *d = static_cast<unsigned char *>(malloc(size));
    for (size_t i = 0; i < size; ++i)
        d[i] = static_cast<unsigned char>(first + i);
    return d;
}

/* Every field set, numbers at the edges of their types. */
kesp_object_file_t *full_file(const char *path)
{
    kesp_object_file_t *f = KESPObjectFileAlloc();
    // Values sit at the edges of their types. 0xffffffff prints as version=-1, and uid and gid
    // print as signed values. size and mtime print as unsigned 64-bit numbers, for example mtime
    // 2^63 = 9223372036854775808.
    f->version = 0xffffffffu;
    f->size = 18446744073709551615ull;
    f->flags = 0xdeadbeefu;
    f->path = strdup(path);
    f->uid = -2;
    f->gid = INT_MIN;
    f->username = strdup("root");
    f->groupname = strdup("wheel");
    f->ctime = 1;
    f->mtime = 9223372036854775808ull;
    // The digests are 16, 20 and 32 bytes; the dump prints them as uppercase hex, two digits per
    // byte.
    f->md5 = digest(KESP_MD5_SIZE, 0xa0);
    f->sha1 = digest(KESP_SHA1_SIZE, 0x01);
    f->sha256 = digest(KESP_SHA256_SIZE, 0xe0);
    return f;
}

kesp_object_process_t *full_process(int pid)
{
    kesp_object_process_t *p = KESPObjectProcessAlloc();
    p->sid = 4;
    p->ppid = 3;
    p->pid = pid;
    p->tid = -1;
    p->cid = strdup("container-1");
    memcpy(p->name, "sixteen-chars-xx", KESP_PROCESS_NAME_SIZE); /* no NUL in the field */
    // The embedded quotes show that the dump wraps the command line in quotes without escaping the
    // ones inside.
    p->cmdline = strdup("cp \"a b\" c");
    p->ctime = 11;
    p->mtime = 12;
    // The image is a full file record held by the process, so the process dump nests kFullFile and
    // the process free must release it.
    p->image = full_file("/usr/bin/cp");
    p->ruid = 1000;
    p->rgid = 1001;
    p->rusername = strdup("r");
    p->rgroupname = strdup("rg");
    p->euid = 0;
    p->egid = 2147483647;
    p->eusername = strdup("e");
    p->egroupname = strdup("eg");
    return p;
}

kesp_object_tag *full_tag(int i)
{
    kesp_object_tag *t = KESPObjectTagAlloc();
    // evtID counts down from UINT32_MAX: 4294967295 for tag 0 and 4294967293 for tag 2.
    t->evtID = 4294967295u - static_cast<uint32_t>(i);
    t->evtName = strdup(("evt" + std::to_string(i)).c_str());
    t->provider = strdup("prov");
    t->cves = strdup("CVE-1");
    t->mitreTactics = strdup("TA1");
    t->mitreTechniques = strdup("T1");
    t->extraData = strdup("x");
    t->behaviorType = strdup("b");
    t->action = static_cast<uint32_t>(i);
    return t;
}

/* Three tags; the middle one has no texts. */
kesp_object_tag *tag_chain()
{
    kesp_object_tag *head = full_tag(0);
    // The middle node is allocated bare with only evtID 7. The dump therefore shows (null) for
    // each of its texts, and the free must step over null fields in the middle of the chain.
    head->next = KESPObjectTagAlloc();
    head->next->evtID = 7;
    head->next->next = full_tag(2);
    return head;
}

kesp_object_apicall_t *full_apicall()
{
    kesp_object_apicall_t *a = KESPObjectAPICallAlloc();
    a->apiType = -1;
    a->apiId = 2;
    a->hookNum = 3;
    a->apiName = strdup("open");
    // Only arguments 0, 3 and 5 are set. The dump prints a line only for non-null arguments, and
    // argument 5 shows that an empty string still gets one.
    a->args[0] = strdup("/etc/passwd");
    a->args[3] = strdup("O_RDONLY");
    a->args[5] = strdup("");
    a->rv = strdup("3");
    return a;
}

kesp_object_dnsquery_t *full_dnsquery()
{
    kesp_object_dnsquery_t *q = KESPObjectDNSQueryAlloc();
    q->queryPath = strdup("a.example");
    return q;
}

kesp_object_netconn_t *full_netconn()
{
    kesp_object_netconn_t *c = KESPObjectNetConnAlloc();
    c->family = 10;
    c->protocol = 6;
    // 65535 is the top of a 16-bit port; family and protocol print as plain numbers.
    c->localPort = 65535;
    c->remotePort = 443;
    c->localAddr = strdup("::1");
    c->remoteAddr = strdup("2001:db8::2");
    return c;
}

kesp_object_memory_t *full_memory()
{
    kesp_object_memory_t *m = KESPObjectMemoryAlloc();
    // start needs more than 32 bits and end does not. The dump pads to at least eight hex digits,
    // giving 0x7f0012345678 and 0x00000010.
    m->start = 0x7f0012345678ull;
    m->end = 0x10;
    m->flags = 0xffffffffffffffffull;
    m->type = 4294967295u;
    m->mode = 5;
    // The memory record holds this file, and its dump nests the file's lines between start and end
    // markers.
    m->file = full_file("/lib/libc.so");
    return m;
}

void fill_common(kesp_object_common *c)
{
    memset(c->uuid, 'u', KESP_VM_ID_SIZE); /* to the last byte, no NUL */
    c->opType = 0x11;
    c->opTime = 18446744073709551615ull;
    // Each header filled here carries one data block and one plug-in, both with counting
    // destructors, so every later free of the record adds one to each counter.
    c->data = malloc(8);
    c->data_free = data_free;
    c->flags = 0xabcdef01u;
    c->ioplugin = new_plugin();
    c->option = 3;
}

class RecordDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters are file-wide globals, so they are reset before every test.
        g_plugin_frees = 0;
        g_data_frees = 0;
        g_config_releases = 0;
    }
};

// The header's uuid as printed: KESP_VM_ID_SIZE 'u' characters, because fill_common leaves no
// terminator in the field.
const std::string kUuid(KESP_VM_ID_SIZE, 'u');

// The two lines of full_file("/usr/bin/cp"): scalars and path first, then the three digests.
const std::vector<std::string> kFullFile = {
    "7 | kesp_object | [FILEOBJ] version=-1, size=18446744073709551615, flags=0xdeadbeef, uid=-2, "
    "gid=-2147483648, username=root, groupname=wheel, ctime=1, mtime=9223372036854775808, "
    "path=/usr/bin/cp",
    "7 | kesp_object | [FILEOBJ] md5=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF, "
    "sha1=0102030405060708090A0B0C0D0E0F1011121314, "
    "sha256=E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF",
};

// version=1 comes from the allocator. The 16-byte name prints all sixteen characters though the
// field has no NUL, and the image file's lines sit between the start and end markers.
const std::vector<std::string> kFullProcess = {
    "7 | kesp_object | [PROCOBJ] version=1, pid=42, tid=-1, ppid=3, sid=4, name=sixteen-chars-xx, "
    "cmdline=\"cp \"a b\" c\", cid=container-1",
    "7 | kesp_object | [PROCOBJ] ctime=11, mtime=12, ruid=1000, rgid=1001, rusername=r, rgroupname=rg, "
    "euid=0, egid=2147483647, eusername=e, egroupname=eg",
    "7 | kesp_object | [PROCOBJ] Dump process image file start",
    kFullFile[0],
    kFullFile[1],
    "7 | kesp_object | [PROCOBJ] Dump process image file end",
};

// An allocated but unfilled process. Null texts print as (null), even inside cmdline's quotes, and
// the empty name prints as nothing. The null image still gets its start and end markers, with
// nothing between them.
const std::vector<std::string> kEmptyProcess = {
    "7 | kesp_object | [PROCOBJ] version=1, pid=0, tid=0, ppid=0, sid=0, name=, cmdline=\"(null)\", "
    "cid=(null)",
    "7 | kesp_object | [PROCOBJ] ctime=0, mtime=0, ruid=0, rgid=0, rusername=(null), "
    "rgroupname=(null), euid=0, egid=0, eusername=(null), egroupname=(null)",
    "7 | kesp_object | [PROCOBJ] Dump process image file start",
    "7 | kesp_object | [PROCOBJ] Dump process image file end",
};

// Tags are numbered by their position in the chain, starting from 0.
const std::vector<std::string> kTagChain = {
    "7 | kesp_object | [TagObject] Dump tag object start",
    "7 | kesp_object | [TagObj-0] version=1, evtID=4294967295, evtName=evt0, provider=prov, cves=CVE-1, "
    "mitreTactics=TA1, mitreTechniques=T1, extraData=x, behaviorType=b, action=0",
    "7 | kesp_object | [TagObj-1] version=1, evtID=7, evtName=(null), provider=(null), cves=(null), "
    "mitreTactics=(null), mitreTechniques=(null), extraData=(null), behaviorType=(null), action=0",
    "7 | kesp_object | [TagObj-2] version=1, evtID=4294967293, evtName=evt2, provider=prov, cves=CVE-1, "
    "mitreTactics=TA1, mitreTechniques=T1, extraData=x, behaviorType=b, action=2",
    "7 | kesp_object | [TagObject] Dump tag object end",
};

// Null digests print as empty values, and flags as eight zero hex digits.
const std::vector<std::string> kEmptyFile = {
    "7 | kesp_object | [FILEOBJ] version=1, size=0, flags=0x00000000, uid=0, gid=0, username=(null), "
    "groupname=(null), ctime=0, mtime=0, path=(null)",
    "7 | kesp_object | [FILEOBJ] md5=, sha1=, sha256=",
};

const std::vector<std::string> kEmptyTag = {
    "7 | kesp_object | [TagObject] Dump tag object start",
    "7 | kesp_object | [TagObj-0] version=1, evtID=0, evtName=(null), provider=(null), cves=(null), "
    "mitreTactics=(null), mitreTechniques=(null), extraData=(null), behaviorType=(null), action=0",
    "7 | kesp_object | [TagObject] Dump tag object end",
};

// No lines appear for the null arguments 1, 2 and 4.
const std::vector<std::string> kFullApiCall = {
    "7 | kesp_object | [APICallObject] version=1, apiType=-1, apiId=2, hookNum=3, apiName=open, rv=3",
    "7 | kesp_object | [APICallObject] args[0]=/etc/passwd",
    "7 | kesp_object | [APICallObject] args[3]=O_RDONLY",
    "7 | kesp_object | [APICallObject] args[5]=",
};

const std::vector<std::string> kFullDnsQuery = {
    "7 | kesp_object | [DNSQueryObj] version=1, queryPath=a.example",
};

const std::vector<std::string> kFullNetConn = {
    "7 | kesp_object | [NetConnObj] version=1, family=10, protocol=6, localPort=65535, remotePort=443, "
    "localAddr=::1, remoteAddr=2001:db8::2",
};

const std::vector<std::string> kFullMemory = {
    "7 | kesp_object | [MemObject] version=1, start=0x7f0012345678, end=0x00000010, "
    "flags=0xffffffffffffffff, type=4294967295, mode=5",
    "7 | kesp_object | [MemObject] dump memory file object start",
    "7 | kesp_object | [FILEOBJ] version=-1, size=18446744073709551615, flags=0xdeadbeef, uid=-2, "
    "gid=-2147483648, username=root, groupname=wheel, ctime=1, mtime=9223372036854775808, "
    "path=/lib/libc.so",
    kFullFile[1],
    "7 | kesp_object | [MemObject] dump memory file object end",
};

/* The header line of an event with fill_common's values. */
std::string full_header(const std::string &src_and_tag)
{
    // Gives, for example, "7 | kesp_process_event | [ProcessCloneEvt] version=1, uuid=uu…u,
    // opType=0x00000011, opTime=18446744073709551615"; the argument carries both the source label
    // and the record tag.
    return "7 | " + src_and_tag + " version=1, uuid=" + kUuid +
           ", opType=0x00000011, opTime=18446744073709551615";
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    // Joins the parts, in order, into one expected dump.
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

TEST_F(RecordDump, ObjectRecords)
{
    kesp_object_file_t *file = full_file("/usr/bin/cp");
    EXPECT_DUMP(kFullFile, KESPObjectFileDump(file));
    KESPObjectFileFree(file);
    // Each record type is dumped once fully filled and once as it comes from its allocator.
    file = KESPObjectFileAlloc();
    EXPECT_DUMP(kEmptyFile, KESPObjectFileDump(file));
    KESPObjectFileFree(file);

    kesp_object_process_t *process = full_process(42);
    EXPECT_DUMP(kFullProcess, KESPObjectProcessDump(process));
    KESPObjectProcessFree(process);
    process = KESPObjectProcessAlloc();
    EXPECT_DUMP(kEmptyProcess, KESPObjectProcessDump(process));
    memcpy(process->name, "ab\0cd", 5); /* the name ends at its NUL */
    // Only the first line is compared: the name stops at the embedded NUL, so "cd" is not printed.
    EXPECT_EQ(dump_lines([&] { KESPObjectProcessDump(process); }).at(0),
              "7 | kesp_object | [PROCOBJ] version=1, pid=0, tid=0, ppid=0, sid=0, name=ab, "
              "cmdline=\"(null)\", cid=(null)");
    KESPObjectProcessFree(process);

    kesp_object_tag *tags = tag_chain();
    EXPECT_DUMP(kTagChain, KESPObjectTagDump(tags));
    KESPObjectTagFree(tags);
    tags = KESPObjectTagAlloc();
    EXPECT_DUMP(kEmptyTag, KESPObjectTagDump(tags));
    KESPObjectTagFree(tags);

    kesp_object_apicall_t *call = full_apicall();
    EXPECT_DUMP(kFullApiCall, KESPObjectAPICallDump(call));
    KESPObjectAPICallFree(call);
    call = KESPObjectAPICallAlloc();
    EXPECT_DUMP(std::vector<std::string>({"7 | kesp_object | [APICallObject] version=1, apiType=0, apiId=0, "
                                          "hookNum=0, apiName=(null), rv=(null)"}),
                KESPObjectAPICallDump(call));
    KESPObjectAPICallFree(call);

    kesp_object_dnsquery_t *query = full_dnsquery();
    EXPECT_DUMP(kFullDnsQuery, KESPObjectDNSQueryDump(query));
    KESPObjectDNSQueryFree(query);
    query = KESPObjectDNSQueryAlloc();
    EXPECT_DUMP(std::vector<std::string>({"7 | kesp_object | [DNSQueryObj] version=1, queryPath=(null)"}),
                KESPObjectDNSQueryDump(query));
    KESPObjectDNSQueryFree(query);

    kesp_object_netconn_t *conn = full_netconn();
    EXPECT_DUMP(kFullNetConn, KESPObjectNetConnDump(conn));
    KESPObjectNetConnFree(conn);
    conn = KESPObjectNetConnAlloc();
    EXPECT_DUMP(std::vector<std::string>({"7 | kesp_object | [NetConnObj] version=1, family=0, protocol=0, "
                                          "localPort=0, remotePort=0, localAddr=(null), remoteAddr=(null)"}),
                KESPObjectNetConnDump(conn));
    KESPObjectNetConnFree(conn);

    kesp_object_memory_t *memory = full_memory();
    EXPECT_DUMP(kFullMemory, KESPObjectMemoryDump(memory));
    KESPObjectMemoryFree(memory);
    memory = KESPObjectMemoryAlloc();
    EXPECT_DUMP(std::vector<std::string>({
                    "7 | kesp_object | [MemObject] version=1, start=0x00000000, end=0x00000000, "
                    "flags=0x00000000, type=0, mode=0",
                    "7 | kesp_object | [MemObject] dump memory file object start",
                    "7 | kesp_object | [MemObject] dump memory file object end",
                }),
                KESPObjectMemoryDump(memory));
    KESPObjectMemoryFree(memory);
}

TEST_F(RecordDump, EventRecords)
{
    // The prefix of each label line; the member named after it is the one whose dump comes next.
    const std::string T = "7 | kesp_process_event | [ProcessTerminateEvt] dump process terminate event ";
    kesp_process_terminate_t *term = KESPProcessTerminateAlloc();
    fill_common(&term->common);
    term->subject = full_process(42);
    // subject is full and object empty, so the two nested process dumps can be told apart by their
    // values.
    term->object = KESPObjectProcessAlloc();
    term->tag = tag_chain();
    EXPECT_DUMP(concat({{"7 | kesp_process_event | Dump KESP process terminate event start",
                         full_header("kesp_process_event | [ProcessTerminateEvt]"), T + "subject:"},
                        kFullProcess,
                        {T + "object:"},
                        kEmptyProcess,
                        {T + "tag:"},
                        kTagChain,
                        {"7 | kesp_process_event | Dump KESP process terminate event end"}}),
                KESPProcessTerminateDump(term));
    KESPProcessTerminateFree(term);
    // A bare event has null subject, object and tag, so each label is printed with nothing after
    // it; the all-zero uuid prints as empty.
    term = KESPProcessTerminateAlloc();
    EXPECT_DUMP(std::vector<std::string>({
                    "7 | kesp_process_event | Dump KESP process terminate event start",
                    "7 | kesp_process_event | [ProcessTerminateEvt] version=1, uuid=, opType=0x00000000, "
                    "opTime=0",
                    T + "subject:",
                    T + "object:",
                    T + "tag:",
                    "7 | kesp_process_event | Dump KESP process terminate event end",
                }),
                KESPProcessTerminateDump(term));
    KESPProcessTerminateFree(term);

    const std::string C = "7 | kesp_process_event | [ProcessCloneEvt] dump process clone event ";
    kesp_process_clone_t *clone = KESPProcessCloneAlloc();
    fill_common(&clone->common);
    clone->subject = full_process(42);
    clone->object = KESPObjectProcessAlloc();
    clone->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_process_event | Dump KESP process clone event start",
                         full_header("kesp_process_event | [ProcessCloneEvt]"), C + "subject:"},
                        kFullProcess,
                        {C + "object:"},
                        kEmptyProcess,
                        {C + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_process_event | Dump KESP process clone event end"}}),
                KESPProcessCloneDump(clone));
    KESPProcessCloneFree(clone);

    const std::string M = "7 | kesp_process_event | [ProcessMmapEvt] dump process mmap event ";
    kesp_process_mmap_t *mmap_event = KESPProcessMmapAlloc();
    fill_common(&mmap_event->common);
    mmap_event->subject = KESPObjectProcessAlloc();
    // Here the object is a file record, so its file lines come directly under "object:" rather
    // than nested in a process.
    mmap_event->object = full_file("/usr/bin/cp");
    mmap_event->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_process_event | Dump KESP process mmap event start",
                         full_header("kesp_process_event | [ProcessMmapEvt]"), M + "subject:"},
                        kEmptyProcess,
                        {M + "object:"},
                        kFullFile,
                        {M + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_process_event | Dump KESP process mmap event end"}}),
                KESPProcessMmapDump(mmap_event));
    KESPProcessMmapFree(mmap_event);

    const std::string E = "7 | kesp_process_event | [ProcessPreExecEvt] dump process pre exec event ";
    kesp_process_exec_pre_t *pre = KESPProcessExecPreAlloc();
    fill_common(&pre->common);
    pre->subject = KESPObjectProcessAlloc();
    pre->object = KESPObjectFileAlloc();
    // The pre-exec event has a targetFile member, dumped between object and tag.
    pre->targetFile = full_file("/usr/bin/cp");
    pre->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_process_event | Dump KESP process pre exec event start",
                         full_header("kesp_process_event | [ProcessPreExecEvt]"), E + "subject:"},
                        kEmptyProcess,
                        {E + "object:"},
                        kEmptyFile,
                        {E + "targetFile:"},
                        kFullFile,
                        {E + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_process_event | Dump KESP process pre exec event end"}}),
                KESPProcessExecPreDump(pre));
    KESPProcessExecPreFree(pre);

    const std::string P = "7 | kesp_process_event | [ProcessPostExecEvt] dump process post exec event ";
    kesp_process_exec_post_t *post = KESPProcessExecPostAlloc();
    fill_common(&post->common);
    post->subject = KESPObjectProcessAlloc();
    // In post-exec the object is a process and targetFile a file, so both full nested forms
    // appear.
    post->object = full_process(42);
    post->targetFile = full_file("/usr/bin/cp");
    post->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_process_event | Dump KESP process post exec event start",
                         full_header("kesp_process_event | [ProcessPostExecEvt]"), P + "subject:"},
                        kEmptyProcess,
                        {P + "object:"},
                        kFullProcess,
                        {P + "targetFile:"},
                        kFullFile,
                        {P + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_process_event | Dump KESP process post exec event end"}}),
                KESPProcessExecPostDump(post));
    KESPProcessExecPostFree(post);

    // The DNS query and network events share the [NetworkEvt] tag; only the label text after it
    // tells them apart.
    const std::string D = "7 | kesp_network_event | [NetworkEvt] dump DNS query event ";
    kesp_dnsquery_event_t *dns = KESPDNSQueryEventAlloc();
    fill_common(&dns->common);
    dns->subject = KESPObjectProcessAlloc();
    dns->object = full_dnsquery();
    dns->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_network_event | Dump KESP DNS query event start",
                         full_header("kesp_network_event | [NetworkEvt]"), D + "subject:"},
                        kEmptyProcess,
                        {D + "object:"},
                        kFullDnsQuery,
                        {D + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_network_event | Dump KESP DNS query event end"}}),
                KESPDNSQueryEventDump(dns));
    KESPDNSQueryEventFree(dns);

    const std::string N = "7 | kesp_network_event | [NetworkEvt] dump network event ";
    kesp_network_event_t *net = KESPNetworkEventAlloc();
    fill_common(&net->common);
    net->subject = KESPObjectProcessAlloc();
    net->object = full_netconn();
    net->tag = KESPObjectTagAlloc();
    EXPECT_DUMP(concat({{"7 | kesp_network_event | Dump KESP network event start",
                         full_header("kesp_network_event | [NetworkEvt]"), N + "subject:"},
                        kEmptyProcess,
                        {N + "object:"},
                        kFullNetConn,
                        {N + "tag:"},
                        kEmptyTag,
                        {"7 | kesp_network_event | Dump KESP network event end"}}),
                KESPNetworkEventDump(net));
    KESPNetworkEventFree(net);
    net = KESPNetworkEventAlloc();
    EXPECT_DUMP(std::vector<std::string>({
                    "7 | kesp_network_event | Dump KESP network event start",
                    "7 | kesp_network_event | [NetworkEvt] version=1, uuid=, opType=0x00000000, opTime=0",
                    N + "subject:",
                    N + "object:",
                    N + "tag:",
                    "7 | kesp_network_event | Dump KESP network event end",
                }),
                KESPNetworkEventDump(net));
    KESPNetworkEventFree(net);

    kesp_file_common_t *fc = KESPFileCommonAlloc();
    fill_common(&fc->common);
    fc->subject = full_process(42);
    // A size at the 64-bit maximum and an option with its top bit set check the unsigned and hex
    // renderings.
    fc->scan_request->target_size = 18446744073709551615ull;
    fc->scan_request->option = 0x80001800u;
    fc->scan_request->target = strdup("/data/f");
    fc->scan_request->ioplugin = fc->common.ioplugin; /* lent */
    // The file event appends flags to its header line and dumps the scan request on one line
    // before the subject.
    EXPECT_DUMP(concat({{"7 | kesp_file_event | Dump KESP file common event start",
                         full_header("kesp_file_event | [FileCommonEvt]") + ", flags=0xabcdef01",
                         "7 | kesp_file_event | [FileCommonEvt] dump scan_request: "
                         "size=18446744073709551615, "
                         "option=0x80001800, path=/data/f",
                         "7 | kesp_file_event | [FileCommonEvt] dump file common event subject:"},
                        kFullProcess,
                        {"7 | kesp_file_event | Dump KESP file common event end"}}),
                KESPFileCommonDump(fc));
    KESPFileCommonFree(fc);
    fc = KESPFileCommonAlloc();
    const std::vector<std::string> empty_file_event = {
        "7 | kesp_file_event | Dump KESP file common event start",
        "7 | kesp_file_event | [FileCommonEvt] version=1, uuid=, opType=0x00000000, opTime=0, "
        "flags=0x00000000",
        "7 | kesp_file_event | [FileCommonEvt] dump scan_request: size=0, option=0x00000000, path=(null)",
        "7 | kesp_file_event | [FileCommonEvt] dump file common event subject:",
        "7 | kesp_file_event | Dump KESP file common event end",
    };
    EXPECT_DUMP(empty_file_event, KESPFileCommonDump(fc));
    // The request is freed by hand and the pointer cleared, so the event's free does not release
    // it a second time.
    kesp_event_free_scan_request(fc->scan_request);
    fc->scan_request = nullptr; /* no request: no request line */
    EXPECT_DUMP(std::vector<std::string>({empty_file_event[0], empty_file_event[1], empty_file_event[3],
                                          empty_file_event[4]}),
                KESPFileCommonDump(fc));
    KESPFileCommonFree(fc);

    // Eight headers were filled: terminate, clone, mmap, pre exec, post exec, DNS, network and
    // file common. Each freed one plug-in and one data block. The first file event's request
    // shared its header's plug-in, and a count of 9 would mean that plug-in was freed twice.
    EXPECT_EQ(g_plugin_frees, 8);
    EXPECT_EQ(g_data_frees, 8);
}

/* Every object type as source and as target of a suspicious-process event. */
TEST_F(RecordDump, SuspiciousEventTypedObjects)
{
    struct Case {
        uint32_t type;
        std::function<void *()> make;
        std::vector<std::string> lines; /* of the object alone */
    };
    // A text type dumps its string as one line and each structured type dumps its full record; a
    // null object dumps nothing between its labels.
    const std::vector<Case> cases = {
        {KESP_OBJECT_TEXT, [] { return static_cast<void *>(strdup("text 0")); },
         {"7 | kesp_process_event | text 0"}},
        {KESP_OBJECT_FILE, [] { return static_cast<void *>(full_file("/usr/bin/cp")); }, kFullFile},
        {KESP_OBJECT_PROCESS, [] { return static_cast<void *>(full_process(42)); }, kFullProcess},
        {KESP_OBJECT_NETCONN, [] { return static_cast<void *>(full_netconn()); }, kFullNetConn},
        {KESP_OBJECT_DNSQUERY, [] { return static_cast<void *>(full_dnsquery()); }, kFullDnsQuery},
        {KESP_OBJECT_MEMORY, [] { return static_cast<void *>(full_memory()); }, kFullMemory},
        {KESP_OBJECT_APICALL, [] { return static_cast<void *>(full_apicall()); }, kFullApiCall},
        {KESP_OBJECT_TAG, [] { return static_cast<void *>(tag_chain()); }, kTagChain},
        {KESP_OBJECT_TEXT_8, [] { return static_cast<void *>(strdup("text 8")); },
         {"7 | kesp_process_event | text 8"}},
        {KESP_OBJECT_TEXT_9, [] { return static_cast<void *>(strdup("text 9")); },
         {"7 | kesp_process_event | text 9"}},
        {KESP_OBJECT_TEXT_9, [] { return nullptr; }, {}},
        {KESP_OBJECT_FILE, [] { return nullptr; }, {}},
    };
    const std::string S = "7 | kesp_process_event | [ProcessSuspiciousEvt] dump process suspicious event ";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        kesp_process_suspicious_t *ev = KESPProcessSuspiciousAlloc();
        fill_common(&ev->common);
        // UINT32_MAX as evtType prints as -1.
        ev->evtType = 4294967295u;
        ev->accessType = 2;
        ev->owner = KESPObjectProcessAlloc();
        ev->srcType = c.type;
        // make runs once for the source and once for the target, so they are separate allocations
        // that the event frees separately.
        ev->source = c.make();
        ev->targetType = c.type;
        ev->target = c.make();
        ev->tag = KESPObjectTagAlloc();
        const std::string types = std::to_string(c.type);
        const std::vector<std::string> expected = concat({
            {"7 | kesp_process_event | Dump KESP process suspicious event start",
             full_header("kesp_process_event | [ProcessSuspiciousEvt]") +
                 ", evtType=-1, accessType=2, srcType=" + types + ", targetType=" + types,
             S + "owner:"},
            kEmptyProcess,
            {S + "sourceObject:"},
            c.lines,
            {S + "targetObject:"},
            c.lines,
            {S + "tag:"},
            kEmptyTag,
            {"7 | kesp_process_event | Dump KESP process suspicious event end"},
        });
        EXPECT_DUMP(expected, KESPProcessSuspiciousDump(ev));
        KESPProcessSuspiciousFree(ev);
    }
    // One plug-in per case, from fill_common; the objects themselves hold none.
    EXPECT_EQ(g_plugin_frees, static_cast<int>(cases.size()));
}

/* An unknown type is logged by the dump and by the free, the source's line first in
 * the dump, the target's first in the free; the objects stay the caller's. */
TEST_F(RecordDump, SuspiciousEventUnknownTypes)
{
    kesp_process_suspicious_t *ev = KESPProcessSuspiciousAlloc();
    // Stack buffers: only their addresses are used, and the free must leave them alone.
    char source[4], target[4];
    ev->srcType = 40;
    ev->source = source;
    ev->targetType = 41;
    ev->target = target;
    const std::string S = "7 | kesp_process_event | [ProcessSuspiciousEvt] dump process suspicious event ";
    EXPECT_DUMP(std::vector<std::string>({
                    "7 | kesp_process_event | Dump KESP process suspicious event start",
                    "7 | kesp_process_event | [ProcessSuspiciousEvt] version=1, uuid=, opType=0x00000000, "
                    "opTime=0, evtType=0, accessType=0, srcType=40, targetType=41",
                    S + "owner:",
                    S + "sourceObject:",
                    "7 | kesp_process_event | Unknown object type 40",
                    S + "targetObject:",
                    "7 | kesp_process_event | Unknown object type 41",
                    S + "tag:",
                    "7 | kesp_process_event | Dump KESP process suspicious event end",
                }),
                KESPProcessSuspiciousDump(ev));
    EXPECT_DUMP(std::vector<std::string>({
                    "7 | kesp_process_event | Unknown object type 41",
                    "7 | kesp_process_event | Unknown object type 40",
                }),
                KESPProcessSuspiciousFree(ev));
}

namespace {

/* The dump of an AM configuration: name and value of each line in order. */
std::vector<std::string> am_lines(const kesp_am_config *c, const std::vector<std::string> &values)
{
    // The AM configuration's dump order, one name per line, 64 in all; the zeros table below
    // indexes into it.
    static const char *const names[] = {
        "config_id", "list_allow_blank_item", "scan_dir_list", "extlist_ArchProcessExclude",
        "extlist_ArchProcessBlock", "extlist_ArchProcess", "extlist_ProcessExclude",
        "extlist_ProcessBlock", "extlist_Process", "mime_typelist_ProcessExclude",
        "mime_typelist_ProcessBlock", "mime_typelist_Process", "exception_file_list",
        "exception_dir_list", "exception_proc_list", "exception_proc_wildcard_enabled",
        "flags = ", "SFLAG_ACTIVE_SCAN = ", "SFLAG_PROCESS_ALL_FILE = ", "SFLAG_EXTRACT_ARCHIVE = ",
        "SFLAG_EXPAND_LITE = ", "scanlayer_decompress", "scanlayer_msg", "scanlayer_ole",
        "scanlayer_rtf", "extract_file_count", "extract_file_ratio", "extract_file_size",
        "cfg_spyware", "cfg_greyarea", "cfg_product_id", "cfg_PETrapSensitivity",
        "cfg_ScriptPatternOption", "cfg_MailTrap", "cfg_aggressive", "cfg_strip_macro",
        "cfg_brenic_aggressive_level",
        "soDetectionEnabled", "soSubmissionEnabled", "path_hospital", "path_tmp", "path_log",
        "heuristic_level", "memory_decompress_size", "verbose_level", "active_action_enable",
        "action_1st", "action_2nd", "action_other", "action_generic",
        "action BRENIC aggressive level 1", "action BRENIC aggressive level 2",
        "action BRENIC aggressive level 3", "action BRENIC aggressive level 4", "overwrite_cdf_act",
        "overwrite_udf_act", "BRENIC rule exclusion enabled", "BRENIC rule exclusion", "scan_mode",
        "cpu_usage_level", "cpu_limit", "config->cfg_scanole", "cfg_scanole_exploit",
        "BM path exclusion",
    };
    // The dump brackets its lines with the record's address; the test renders it with %p, and the
    // dump's bracket lines must match that text.
    char address[64];
    snprintf(address, sizeof(address), "(%p)", static_cast<const void *>(c));
    const std::string head = "7 | kesp_am_config | [AmConfig] ";
    std::vector<std::string> lines = {head + "-->dump_am_config" + address};
    EXPECT_EQ(values.size(), sizeof(names) / sizeof(names[0]));
    // Bounded by both sizes, so a wrong value count fails the check above without reading past the
    // names.
    for (size_t i = 0; i < values.size() && i < sizeof(names) / sizeof(names[0]); ++i) {
        std::string name = names[i];
        /* "flags = " and the bits carry one more space before their value */
        if (name.size() > 3 && name.compare(name.size() - 3, 3, " = ") == 0)
            lines.push_back(head + "==" + name + " " + values[i]);
        else
            lines.push_back(head + "==" + name + " = " + values[i]);
    }
    lines.push_back(head + "<--dump_am_config" + address);
    return lines;
}

} // namespace

TEST_F(RecordDump, AmConfig)
{
    kesp_am_config *c = kesp_event_new_am_config();
    // Fields are assigned here in any order; the line order comes from names alone.
    c->config_id = -7;
    c->list_allow_blank_item = -1;
    c->extlist_ArchProcessExclude = strdup("zip");
    c->extlist_ArchProcessBlock = strdup("rar");
    c->extlist_ArchProcess = strdup("7z");
    c->extlist_ProcessExclude = strdup("log");
    c->extlist_ProcessBlock = strdup("scr");
    c->extlist_Process = strdup("exe,dll");
    c->scan_dir_list = strdup("/data");
    c->exception_file_list = strdup("/data/skip");
    c->exception_dir_list = strdup("/proc");
    c->exception_proc_list = strdup("/usr/bin/backup*");
    c->exception_proc_wildcard_enabled = 1;
    // Prints as FFFFFFFE. Of the four SFLAG lines after it, the expected values hold one 0 and
    // three 1s.
    c->flags = 0xfffffffeu;
    // Prints as eight uppercase hex digits, 00ABCDEF.
    c->cfg_product_id = 0xabcdefu;
    // The option texts have no dump line; they are set so that the config free has them to
    // release.
    c->option_text_1 = strdup("t1");
    c->option_text_2 = strdup("t2");
    c->option_text_3 = strdup("t3");
    c->mime_typelist_ProcessExclude = strdup("text/plain");
    c->mime_typelist_ProcessBlock = strdup("application/x-bad");
    c->mime_typelist_Process = strdup("application/octet-stream");
    // The explicit null shows as (null) on the path_log line.
    c->path_log = nullptr;
    c->active_action_enable = -32768;
    // These four become the dump's BRENIC level 1 to 4 lines: 1, 2, 3 and 255.
    c->brenic_level_action_1st[0] = 1;
    c->brenic_level_action_1st[1] = 2;
    c->brenic_level_action_1st[2] = 3;
    c->brenic_level_action_1st[3] = 255;
    c->brenic_rule_exclusion_enabled = 1;
    c->brenic_rule_exclusion = strdup("rule1;rule2");
    c->soDetectionEnabled = 1;
    c->soSubmissionEnabled = 2;
    c->cpu_limit = 200;
    c->cfg_strip_macro = -5;
    c->bm_path_exclusion = strdup("/opt/bm");
    // Values the test does not set come from the allocator's defaults, such as 20 and 5 for the
    // scan layers and 409600 for memory_decompress_size. The calloc'd record below shows 0 for the
    // same fields.
    EXPECT_DUMP(am_lines(c, {"-7",
                             "-1",
                             "/data",
                             "zip",
                             "rar",
                             "7z",
                             "log",
                             "scr",
                             "exe,dll",
                             "text/plain",
                             "application/x-bad",
                             "application/octet-stream",
                             "/data/skip",
                             "/proc",
                             "/usr/bin/backup*",
                             "1",
                             "FFFFFFFE",
                             "0",
                             "1",
                             "1",
                             "1",
                             "20",
                             "5",
                             "20",
                             "5",
                             "10",
                             "0",
                             "2147483647",
                             "1",
                             "255",
                             "00ABCDEF",
                             "1",
                             "0",
                             "1",
                             "1",
                             "-5",
                             "4",
                             "1",
                             "2",
                             "./telvex/hospital",
                             "./telvex/tmp",
                             "(null)",
                             "2",
                             "409600",
                             "0",
                             "-32768",
                             "25",
                             "25",
                             "0",
                             "0",
                             "1",
                             "2",
                             "3",
                             "255",
                             "255",
                             "255",
                             "1",
                             "rule1;rule2",
                             "3",
                             "3",
                             "200",
                             "1",
                             "1",
                             "/opt/bm"}),
                EXPECT_EQ(dump_am_config(c), 0));
    kesp_event_free_am_config(c);

    // A calloc'd record has no defaults. Numbers print 0, the two hex fields print 00000000 and
    // the 18 text fields print (null), so the free must accept every field null.
    c = static_cast<kesp_am_config *>(calloc(1, sizeof(*c)));
    std::vector<std::string> zeros(64, "0");
    for (size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 39, 40, 41, 57, 63})
        zeros[i] = "(null)";
    zeros[16] = "00000000";
    zeros[30] = "00000000";
    EXPECT_DUMP(am_lines(c, zeros), EXPECT_EQ(dump_am_config(c), 0));
    kesp_event_free_am_config(c);
}

/* Severity 7 off: no dump writes a line. */
TEST_F(RecordDump, NothingWithoutDebug)
{
    kesp_process_suspicious_t *sus = KESPProcessSuspiciousAlloc();
    // An unknown source type: even the unknown-type line, written at severity 7, must stay silent.
    sus->srcType = 77;
    sus->targetType = KESP_OBJECT_TEXT;
    sus->target = strdup("t");
    sus->owner = full_process(1);
    kesp_file_common_t *fc = KESPFileCommonAlloc();
    kesp_object_tag *tags = tag_chain();
    kesp_object_memory_t *memory = full_memory();
    kesp_object_netconn_t *conn = full_netconn();
    kesp_object_dnsquery_t *query = full_dnsquery();
    kesp_object_apicall_t *call = full_apicall();
    kesp_am_config *am = kesp_event_new_am_config();
    kesp_process_exec_post_t *post = KESPProcessExecPostAlloc();
    post->targetFile = full_file("/t");
    {
        // 0x7f lacks the bit that 0xff adds, severity 7, which is the level of every dump line
        // above.
        LogMask mask(0x7f);
        LogCapture log;
        KESPProcessSuspiciousDump(sus);
        KESPFileCommonDump(fc);
        KESPObjectTagDump(tags);
        KESPObjectMemoryDump(memory);
        KESPObjectNetConnDump(conn);
        KESPObjectDNSQueryDump(query);
        KESPObjectAPICallDump(call);
        KESPProcessExecPostDump(post);
        EXPECT_EQ(dump_am_config(am), 0);
        EXPECT_TRUE(log.Lines().empty()) << as_table(log.Lines());
    }
    // The records are freed after the capture scope ends, so nothing a free might log takes part
    // in the check.
    KESPProcessSuspiciousFree(sus);
    KESPFileCommonFree(fc);
    KESPObjectTagFree(tags);
    KESPObjectMemoryFree(memory);
    KESPObjectNetConnFree(conn);
    KESPObjectDNSQueryFree(query);
    KESPObjectAPICallFree(call);
    kesp_event_free_am_config(am);
    KESPProcessExecPostFree(post);
}

/* Fully populated records of every kind are freed deeply: the leak checker reports
 * what a free leaves, the address checker a second release; the callbacks count. */
TEST_F(RecordDump, EveryRecordIsFreedDeeply)
{
    kesp_object_common common = {};
    fill_common(&common);
    KESPObjectCommonUninit(&common); /* frees and clears, keeps the header */
    EXPECT_EQ(common.data, nullptr);
    EXPECT_EQ(common.ioplugin, nullptr);
    EXPECT_EQ(common.opType, 0x11u);
    // A second uninit on the cleared header calls no destructor, as the counts of 1 below show.
    KESPObjectCommonUninit(&common);
    common.data = malloc(4);
    common.data_free = nullptr; /* freed plainly */
    KXIOPlugIn *plain = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    common.ioplugin = plain; /* no cf_Free: freed plainly */
    KESPObjectCommonUninit(&common);
    // Only the first uninit used the counting destructors; the plain blocks went through free.
    EXPECT_EQ(g_plugin_frees, 1);
    EXPECT_EQ(g_data_frees, 1);

    kesp_process_common_t *pc = KESPProcessCommonAlloc();
    fill_common(&pc->common);
    pc->tag = tag_chain();
    // The tag chain goes with it; the header adds one plug-in and one data free, making 2 of each.
    KESPProcessCommonFree(pc);

    kesp_object_memory_t *memory = full_memory();
    KESPObjectMemoryFree(memory);
    kesp_object_apicall_t *call = full_apicall();
    // Every null argument slot is filled, so the free must release every argument text.
    for (char *&arg : call->args)
        if (arg == nullptr)
            arg = strdup("more");
    KESPObjectAPICallFree(call);

    /* the request's own plug-in is not the header's: the file event leaves it alone */
    kesp_file_common_t *fc = KESPFileCommonAlloc();
    fill_common(&fc->common);
    KXIOPlugIn *own = new_plugin();
    // A plug-in of the request's own, distinct from the header's.
    fc->scan_request->ioplugin = own;
    fc->scan_request->target = strdup("/f");
    fc->scan_request->old_target = strdup("/g");
    fc->subject = full_process(1);
    KESPFileCommonFree(fc);
    // 3 is the two earlier headers plus this event's header plug-in. own is not among them, so it
    // is freed here by hand, making 4.
    EXPECT_EQ(g_plugin_frees, 3);
    plugin_free(own);

    kesp_scan_request *request = kesp_event_new_scan_request();
    request->ioplugin = new_plugin();
    // Every text of the request is set, so each one must be freed.
    for (char **text : {&request->target, &request->old_target, &request->task_text,
                        &request->proc_img_path, &request->extra_data, &request->extra_text_1,
                        &request->extra_text_2})
        *text = strdup("t");
    kesp_event_free_scan_request(request);
    // The request's free released its own plug-in: 4 + 1 = 5.
    EXPECT_EQ(g_plugin_frees, 5);

    kesp_scan_result *res = kesp_event_new_scan_result();
    kesp_scan_virus_info *virus = kesp_event_new_virus_info();
    virus->name_suffix = strdup("s");
    // detail_text is allocated by GLib, as is detected_sha1 below.
    virus->detail_text = g_strdup("d");
    kesp_event_append_virus_info(res, virus);
    // A second, empty virus info: the list free must step over its null fields.
    kesp_event_append_virus_info(res, kesp_event_new_virus_info());
    res->config_info = malloc(8);
    // The release callback must run exactly once, as checked below.
    res->config_info_release = config_release;
    res->file_sha1 = digest(20, 0);
    res->path_sha1 = digest(20, 0);
    res->detection_events[2].detected_sha1 = g_strdup("x");
    kesp_event_free_scan_result(res);
    EXPECT_EQ(g_config_releases, 1);

    /* counts below 1 free nothing of their list, only the array */
    kesp_rtscan_filter *filter = kesp_event_new_rtscan_filter();
    // With a count of -1 the one-slot array is freed without its entries being read.
    filter->nr_include_ext = -1;
    filter->include_exts = static_cast<char **>(calloc(1, sizeof(char *)));
    kesp_event_free_rtscan_filter(filter);
    kesp_rtscan_config *rt = kesp_event_new_rtscan_config();
    rt->nr_config = 2;
    // Slot 0 stays null and slot 1 holds a filter with one exclude entry, so the config free must
    // skip null slots and free nested lists.
    rt->configs = static_cast<kesp_rtscan_filter **>(calloc(2, sizeof(kesp_rtscan_filter *)));
    rt->configs[1] = kesp_event_new_rtscan_filter();
    rt->configs[1]->nr_exclude_proc = 1;
    rt->configs[1]->exclude_procs = static_cast<char **>(calloc(1, sizeof(char *)));
    rt->configs[1]->exclude_procs[0] = strdup("/bin/x");
    kesp_event_free_rtscan_config(rt);
    kesp_ods_sync_request *sync = kesp_event_new_ods_sync_request();
    // file_count 0 with a one-slot array: only the array is freed.
    sync->file_count = 0;
    sync->files = static_cast<char **>(calloc(1, sizeof(char *)));
    kesp_event_free_ods_sync_request(sync);

    // Allocated with 1, and only slot 0 of quilm_servers is filled.
    kesp_global_config *g = kesp_event_new_global_config(1);
    g->quilm_servers[0] = strdup("https://a.example/");
    g->cpu_usage_label = strdup("EL");
    g->varnis_proxy.addr = strdup("p");
    g->zvm_proxy.pass = strdup("S3cret");
    kesp_event_free_global_config(g);

    // One AM config slot, filled with an allocator-made config that carries an extra option text.
    kesp_vm_config *v = kesp_event_new_vm_config("vm", 1);
    v->am_configs[0] = kesp_event_new_am_config();
    v->am_configs[0]->option_text_3 = strdup("t3");
    v->sensor.sensor_text = strdup("s");
    v->process_kernel_exclusion_all = strdup("p");
    kesp_event_free_vm_config(v);

    kesp_bm_report_event_t *bm = kesp_event_bm_report_new();
    // Only two texts are set; the rest stay null from the allocator.
    bm->text_5 = strdup("5");
    bm->tail_text[6] = strdup("6");
    kesp_event_bm_report_free(bm);

    // No later record carried a counting plug-in or data destructor, so the totals stay at 5 and
    // 3.
    EXPECT_EQ(g_plugin_frees, 5);
    EXPECT_EQ(g_data_frees, 3);
}
