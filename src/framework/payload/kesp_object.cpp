/* Telemetry object records and the common event header: their tables, the
 * allocators, the one-line frees and dumps over the tables, and the tag clones. Tag
 * chains are walked iteratively (by the walker and by the clones), so a long chain
 * costs no stack. Dumps print inline texts with their field size as bound, since a
 * provider may fill them to the last byte. */
#include "kespcommon/kesp_telemetry.h"

#include <stdlib.h>
#include <string.h>

#include "payload/kesp_telemetry_tables.h"

namespace kesp_telemetry {
namespace {

// Label under which every dump line of these records is logged, whichever file calls the dump.
const char kObjectSrc[] = "kesp_object";

using Common = kesp_object_common;
using Tag = kesp_object_tag;
using ApiCall = kesp_object_apicall_t;
using DnsQuery = kesp_object_dnsquery_t;
using NetConn = kesp_object_netconn_t;
using File = kesp_object_file_t;
using Memory = kesp_object_memory_t;
using Process = kesp_object_process_t;

/* The header's values continue the line of the event that holds it. */
const kesp_record_field kCommonFields[] = {
    KESP_REC_NUM(Common, version, KESP_REC_DEC, "version=", 0),
    KESP_REC_FIELD(Common, uuid, KESP_REC_INLINE_TEXT, ", uuid=", 0, KESP_VM_ID_SIZE),
    KESP_REC_NUM(Common, opType, KESP_REC_HEX, ", opType=0x", 0),
    KESP_REC_NUM(Common, opTime, KESP_REC_UDEC, ", opTime=", 0),
    KESP_REC_RELEASED(Common, data, data_free, nullptr, 0),
    KESP_REC_FIELD(Common, ioplugin, KESP_REC_IOPLUGIN, nullptr, 0, 0),
};

// Each tag of a chain starts its own line with its position, counted from 0; action ends it.
// Example: a chain of three dumps "[TagObj-0] version=...", "[TagObj-1] ...", "[TagObj-2] ...",
// between the start and end lines of kTagTable.
const kesp_record_field kTagFields[] = {
    KESP_REC_LINE(KESP_REC_INDEX, "[TagObj-", 0),
    KESP_REC_NUM(Tag, version, KESP_REC_DEC, "] version=", 0),
    KESP_REC_NUM(Tag, evtID, KESP_REC_UDEC, ", evtID=", 0),
    KESP_REC_STR(Tag, evtName, ", evtName=", 0),
    KESP_REC_STR(Tag, provider, ", provider=", 0),
    KESP_REC_STR(Tag, cves, ", cves=", 0),
    KESP_REC_STR(Tag, mitreTactics, ", mitreTactics=", 0),
    KESP_REC_STR(Tag, mitreTechniques, ", mitreTechniques=", 0),
    KESP_REC_STR(Tag, extraData, ", extraData=", 0),
    KESP_REC_STR(Tag, behaviorType, ", behaviorType=", 0),
    KESP_REC_NUM(Tag, action, KESP_REC_UDEC, ", action=", KESP_REC_F_EOL),
};

// The scalars share one line that rv ends; then each of the KESP_APICALL_ARGS slots that is not
// null gets a line of its own, such as "[APICallObject] args[2]=text". On release every slot is
// passed to free().
const kesp_record_field kApiCallFields[] = {
    KESP_REC_NUM(ApiCall, version, KESP_REC_DEC, "[APICallObject] version=", 0),
    KESP_REC_NUM(ApiCall, apiType, KESP_REC_DEC, ", apiType=", 0),
    KESP_REC_NUM(ApiCall, apiId, KESP_REC_DEC, ", apiId=", 0),
    KESP_REC_NUM(ApiCall, hookNum, KESP_REC_DEC, ", hookNum=", 0),
    KESP_REC_STR(ApiCall, apiName, ", apiName=", 0),
    KESP_REC_STR(ApiCall, rv, ", rv=", KESP_REC_F_EOL),
    KESP_REC_FIELD(ApiCall, args, KESP_REC_TEXT_ARRAY, "[APICallObject] args", 0, KESP_APICALL_ARGS),
};

// A DNS query dumps on one line, which queryPath ends.
const kesp_record_field kDnsQueryFields[] = {
    KESP_REC_NUM(DnsQuery, version, KESP_REC_DEC, "[DNSQueryObj] version=", 0),
    KESP_REC_STR(DnsQuery, queryPath, ", queryPath=", KESP_REC_F_EOL),
};

// One line per connection, ended by remoteAddr; family, protocol and both ports print as signed
// decimal.
const kesp_record_field kNetConnFields[] = {
    KESP_REC_NUM(NetConn, version, KESP_REC_DEC, "[NetConnObj] version=", 0),
    KESP_REC_NUM(NetConn, family, KESP_REC_DEC, ", family=", 0),
    KESP_REC_NUM(NetConn, protocol, KESP_REC_DEC, ", protocol=", 0),
    KESP_REC_NUM(NetConn, localPort, KESP_REC_DEC, ", localPort=", 0),
    KESP_REC_NUM(NetConn, remotePort, KESP_REC_DEC, ", remotePort=", 0),
    KESP_REC_STR(NetConn, localAddr, ", localAddr=", 0),
    KESP_REC_STR(NetConn, remoteAddr, ", remoteAddr=", KESP_REC_F_EOL),
};

// Two lines: scalars and texts up to path, then the three digests, each byte as two hex digits, so
// KESP_MD5_SIZE bytes give 2 * KESP_MD5_SIZE digits. Digest blocks are passed to free() on
// release.
const kesp_record_field kFileFields[] = {
    KESP_REC_NUM(File, version, KESP_REC_DEC, "[FILEOBJ] version=", 0),
    KESP_REC_NUM(File, size, KESP_REC_UDEC, ", size=", 0),
    KESP_REC_NUM(File, flags, KESP_REC_HEX, ", flags=0x", 0),
    KESP_REC_NUM(File, uid, KESP_REC_DEC, ", uid=", 0),
    KESP_REC_NUM(File, gid, KESP_REC_DEC, ", gid=", 0),
    KESP_REC_STR(File, username, ", username=", 0),
    KESP_REC_STR(File, groupname, ", groupname=", 0),
    KESP_REC_NUM(File, ctime, KESP_REC_UDEC, ", ctime=", 0),
    KESP_REC_NUM(File, mtime, KESP_REC_UDEC, ", mtime=", 0),
    KESP_REC_STR(File, path, ", path=", KESP_REC_F_EOL),
    /* digests in upper-case hexadecimal, an absent one as an empty text */
    KESP_REC_FIELD(File, md5, KESP_REC_BLOCK, "[FILEOBJ] md5=", 0, KESP_MD5_SIZE),
    KESP_REC_FIELD(File, sha1, KESP_REC_BLOCK, ", sha1=", 0, KESP_SHA1_SIZE),
    KESP_REC_FIELD(File, sha256, KESP_REC_BLOCK, ", sha256=", KESP_REC_F_EOL, KESP_SHA256_SIZE),
};

/* Addresses and flags are 64-bit: printed whole, in the usual 0x%08 shape. */
const kesp_record_field kMemoryFields[] = {
    KESP_REC_NUM(Memory, version, KESP_REC_DEC, "[MemObject] version=", 0),
    KESP_REC_NUM(Memory, start, KESP_REC_HEX, ", start=0x", 0),
    KESP_REC_NUM(Memory, end, KESP_REC_HEX, ", end=0x", 0),
    KESP_REC_NUM(Memory, flags, KESP_REC_HEX, ", flags=0x", 0),
    KESP_REC_NUM(Memory, type, KESP_REC_UDEC, ", type=", 0),
    KESP_REC_NUM(Memory, mode, KESP_REC_UDEC, ", mode=", KESP_REC_F_EOL),
    KESP_REC_NESTED(Memory, file, KESP_REC_RECORD, "[MemObject] dump memory file object start", 0, 0,
                    &kFileTable),
    KESP_REC_LINE(KESP_REC_NOTE, "[MemObject] dump memory file object end", 0),
};

// Three parts: ids, name, cmdline and cid on one line, credentials on a second, then the image
// file between its two notes. name is printed up to KESP_PROCESS_NAME_SIZE bytes, so it prints
// even when filled with no NUL; cmdline sits in double quotes, a null one as "(null)" inside them.
// A null image leaves only the two notes.
const kesp_record_field kProcessFields[] = {
    KESP_REC_NUM(Process, version, KESP_REC_DEC, "[PROCOBJ] version=", 0),
    KESP_REC_NUM(Process, pid, KESP_REC_DEC, ", pid=", 0),
    KESP_REC_NUM(Process, tid, KESP_REC_DEC, ", tid=", 0),
    KESP_REC_NUM(Process, ppid, KESP_REC_DEC, ", ppid=", 0),
    KESP_REC_NUM(Process, sid, KESP_REC_DEC, ", sid=", 0),
    KESP_REC_FIELD(Process, name, KESP_REC_INLINE_TEXT, ", name=", 0, KESP_PROCESS_NAME_SIZE),
    KESP_REC_STR(Process, cmdline, ", cmdline=", KESP_REC_F_QUOTED),
    KESP_REC_STR(Process, cid, ", cid=", KESP_REC_F_EOL),
    KESP_REC_NUM(Process, ctime, KESP_REC_UDEC, "[PROCOBJ] ctime=", 0),
    KESP_REC_NUM(Process, mtime, KESP_REC_UDEC, ", mtime=", 0),
    KESP_REC_NUM(Process, ruid, KESP_REC_DEC, ", ruid=", 0),
    KESP_REC_NUM(Process, rgid, KESP_REC_DEC, ", rgid=", 0),
    KESP_REC_STR(Process, rusername, ", rusername=", 0),
    KESP_REC_STR(Process, rgroupname, ", rgroupname=", 0),
    KESP_REC_NUM(Process, euid, KESP_REC_DEC, ", euid=", 0),
    KESP_REC_NUM(Process, egid, KESP_REC_DEC, ", egid=", 0),
    KESP_REC_STR(Process, eusername, ", eusername=", 0),
    KESP_REC_STR(Process, egroupname, ", egroupname=", KESP_REC_F_EOL),
    KESP_REC_NESTED(Process, image, KESP_REC_RECORD, "[PROCOBJ] Dump process image file start", 0, 0,
                    &kFileTable),
    KESP_REC_LINE(KESP_REC_NOTE, "[PROCOBJ] Dump process image file end", 0),
};

} // namespace

// Freeing or clearing the header releases data through the member named data_free, and the plug-in
// through its cf_Free, or free() when that is null. Neither entry has a label, so neither is
// dumped; uuid prints at most KESP_VM_ID_SIZE bytes.
const kesp_record_table kCommonTable =
    KESP_RECORD_TABLE(Common, kObjectSrc, kCommonFields, nullptr, nullptr);
// Tags are chained through next: freeing a tag frees every tag after it, and a dump walks the
// whole chain.
const kesp_record_table kTagTable =
    KESP_RECORD_CHAIN(Tag, next, kObjectSrc, kTagFields, "[TagObject] Dump tag object start",
                      "[TagObject] Dump tag object end");
const kesp_record_table kApiCallTable =
    KESP_RECORD_TABLE(ApiCall, kObjectSrc, kApiCallFields, nullptr, nullptr);
const kesp_record_table kDnsQueryTable =
    KESP_RECORD_TABLE(DnsQuery, kObjectSrc, kDnsQueryFields, nullptr, nullptr);
const kesp_record_table kNetConnTable =
    KESP_RECORD_TABLE(NetConn, kObjectSrc, kNetConnFields, nullptr, nullptr);
// Used by address in kMemoryFields and kProcessFields before this definition, which its
// declaration in the included tables header allows; a memory or process record frees its nested
// file with itself and dumps it on lines of its own.
const kesp_record_table kFileTable =
    KESP_RECORD_TABLE(File, kObjectSrc, kFileFields, nullptr, nullptr);
// Numbers go on one line, then the nested file between two notes; a null file leaves only the
// notes.
const kesp_record_table kMemoryTable =
    KESP_RECORD_TABLE(Memory, kObjectSrc, kMemoryFields, nullptr, nullptr);
const kesp_record_table kProcessTable =
    KESP_RECORD_TABLE(Process, kObjectSrc, kProcessFields, nullptr, nullptr);

} // namespace kesp_telemetry

using namespace kesp_telemetry;

namespace {

// calloc zero-fills, so every pointer starts null and every count 0; freeing through the table a
// record filled only in part releases just what was set. version, set to KESP_TELEMETRY_VERSION,
// is the only field written.
template <typename T> T *alloc_versioned()
{
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record != nullptr)
        record->version = KESP_TELEMETRY_VERSION;
    return record;
}

/* Copies a text that may be none; false only when out of memory. */
bool copy_text(const char *from, char **to)
{
    *to = nullptr;
    // A null source is not an error: the copy is simply null too.
    if (from == nullptr)
        return true;
    *to = strdup(from);
    return *to != nullptr;
}

/* A clone of one tag without its chain. */
kesp_object_tag *clone_one(const kesp_object_tag *tag)
{
    // The copy gets the current version from alloc_versioned, not the source's, and its next stays
    // null; the callers link copies themselves.
    kesp_object_tag *copy = alloc_versioned<kesp_object_tag>();
    if (copy == nullptr)
        return nullptr;
    copy->evtID = tag->evtID;
    copy->action = tag->action;
    // The && chain stops at the first failed copy; texts after it stay null from calloc, so the
    // free below releases only the copies already made.
    const bool ok = copy_text(tag->evtName, &copy->evtName) &&
                    copy_text(tag->provider, &copy->provider) && copy_text(tag->cves, &copy->cves) &&
                    copy_text(tag->mitreTactics, &copy->mitreTactics) &&
                    copy_text(tag->mitreTechniques, &copy->mitreTechniques) &&
                    copy_text(tag->extraData, &copy->extraData) &&
                    copy_text(tag->behaviorType, &copy->behaviorType);
    if (!ok) {
        kesp_record_free(&kTagTable, copy); /* no chain yet: this tag alone */
        return nullptr;
    }
    return copy;
}

} // namespace

// Only version is written; KESPObjectCommonUninit later releases whatever data and ioplugin hold
// at that time.
bool KESPObjectCommonInit(kesp_object_common *common, uint32_t version)
{
    if (common == nullptr)
        return false;
    common->version = version;
    return true;
}

// Releases what the header owns and nulls those members, but keeps the header's own memory, which
// sits inside another record.
void KESPObjectCommonUninit(kesp_object_common *common) { kesp_record_clear(&kCommonTable, common); }

kesp_object_tag *KESPObjectTagAlloc() { return alloc_versioned<kesp_object_tag>(); }

// Frees the tag and every tag linked after it through next; null is a no-op.
void KESPObjectTagFree(kesp_object_tag *tag) { kesp_record_free(&kTagTable, tag); }

// Deep-copies a chain in order; link always points at the next member where the following copy
// goes. On a failed copy the partial chain is freed and null returned; the source is never
// changed. Example: for A->B->C with B failing, copy A is freed and null returned.
kesp_object_tag *KESPObjectTagClone(const kesp_object_tag *tag)
{
    if (tag == nullptr)
        return nullptr;
    kesp_object_tag *head = nullptr;
    kesp_object_tag **link = &head;
    for (const kesp_object_tag *at = tag; at != nullptr; at = at->next) {
        kesp_object_tag *copy = clone_one(at);
        if (copy == nullptr) {
            KESPObjectTagFree(head);
            return nullptr;
        }
        *link = copy;
        link = &copy->next;
    }
    return head;
}

// Turns n contiguous tags into a new linked chain in array order; each element's own next is
// ignored. A null array or n below 1 gives null.
kesp_object_tag *KESPObjectTagArrayClone(const kesp_object_tag *array, int n)
{
    if (array == nullptr || n < 1)
        return nullptr;
    kesp_object_tag *head = nullptr;
    kesp_object_tag **link = &head;
    for (int i = 0; i < n; ++i) {
        kesp_object_tag *copy = clone_one(&array[i]);
        if (copy == nullptr) {
            KESPObjectTagFree(head);
            return nullptr;
        }
        *link = copy;
        link = &copy->next;
    }
    return head;
}

// Logs the chain only when debug logging is on.
void KESPObjectTagDump(const kesp_object_tag *tag) { kesp_record_dump(&kTagTable, tag); }

// Each alloc here returns a zeroed record with the current version, or null when out of memory;
// each free accepts null and releases the record's owned members through its table.
kesp_object_apicall_t *KESPObjectAPICallAlloc() { return alloc_versioned<kesp_object_apicall_t>(); }

void KESPObjectAPICallFree(kesp_object_apicall_t *call) { kesp_record_free(&kApiCallTable, call); }

void KESPObjectAPICallDump(const kesp_object_apicall_t *call) { kesp_record_dump(&kApiCallTable, call); }

kesp_object_dnsquery_t *KESPObjectDNSQueryAlloc() { return alloc_versioned<kesp_object_dnsquery_t>(); }

void KESPObjectDNSQueryFree(kesp_object_dnsquery_t *query) { kesp_record_free(&kDnsQueryTable, query); }

void KESPObjectDNSQueryDump(const kesp_object_dnsquery_t *query) { kesp_record_dump(&kDnsQueryTable, query); }

kesp_object_netconn_t *KESPObjectNetConnAlloc() { return alloc_versioned<kesp_object_netconn_t>(); }

void KESPObjectNetConnFree(kesp_object_netconn_t *conn) { kesp_record_free(&kNetConnTable, conn); }

void KESPObjectNetConnDump(const kesp_object_netconn_t *conn) { kesp_record_dump(&kNetConnTable, conn); }

kesp_object_file_t *KESPObjectFileAlloc() { return alloc_versioned<kesp_object_file_t>(); }

void KESPObjectFileFree(kesp_object_file_t *file) { kesp_record_free(&kFileTable, file); }

void KESPObjectFileDump(const kesp_object_file_t *file) { kesp_record_dump(&kFileTable, file); }

// Freeing a memory record also frees its nested file record.
kesp_object_memory_t *KESPObjectMemoryAlloc() { return alloc_versioned<kesp_object_memory_t>(); }

void KESPObjectMemoryFree(kesp_object_memory_t *memory) { kesp_record_free(&kMemoryTable, memory); }

void KESPObjectMemoryDump(const kesp_object_memory_t *memory) { kesp_record_dump(&kMemoryTable, memory); }

// Freeing a process record also frees its nested image file record.
kesp_object_process_t *KESPObjectProcessAlloc() { return alloc_versioned<kesp_object_process_t>(); }

void KESPObjectProcessFree(kesp_object_process_t *process) { kesp_record_free(&kProcessTable, process); }

// Like every dump here, logs nothing unless debug logging is on.
void KESPObjectProcessDump(const kesp_object_process_t *process)
{
    kesp_record_dump(&kProcessTable, process);
}
