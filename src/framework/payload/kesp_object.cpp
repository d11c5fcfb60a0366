/* Telemetry object records and the common event header: allocators, deep frees,
 * dumps and the tag clones. Tag chains are walked iteratively, so a long chain
 * costs no stack. Dumps print inline texts with their field size as bound, since a
 * provider may fill them to the last byte. */
#include "kespcommon/kesp_telemetry.h"

#include <stdlib.h>
#include <string.h>

#include "kespcommon/kesp_hash_text.h"
#include "payload/kesp_payload_log.h"

namespace {

const char kObjectSrc[] = "kesp_object";

template <typename T> T *alloc_versioned()
{
    T *record = static_cast<T *>(calloc(1, sizeof(T)));
    if (record != nullptr)
        record->version = KESP_TELEMETRY_VERSION;
    return record;
}

const char *S(const char *text) { return kesp_text_or_null(text); }

/* Copies a text that may be none; false only when out of memory. */
bool copy_text(const char *from, char **to)
{
    *to = nullptr;
    if (from == nullptr)
        return true;
    *to = strdup(from);
    return *to != nullptr;
}

void free_tag_fields(kesp_object_tag *tag)
{
    free(tag->evtName);
    free(tag->provider);
    free(tag->cves);
    free(tag->mitreTactics);
    free(tag->mitreTechniques);
    free(tag->extraData);
    free(tag->behaviorType);
}

/* A clone of one tag without its chain. */
kesp_object_tag *clone_one(const kesp_object_tag *tag)
{
    kesp_object_tag *copy = alloc_versioned<kesp_object_tag>();
    if (copy == nullptr)
        return nullptr;
    copy->evtID = tag->evtID;
    copy->action = tag->action;
    const bool ok = copy_text(tag->evtName, &copy->evtName) &&
                    copy_text(tag->provider, &copy->provider) && copy_text(tag->cves, &copy->cves) &&
                    copy_text(tag->mitreTactics, &copy->mitreTactics) &&
                    copy_text(tag->mitreTechniques, &copy->mitreTechniques) &&
                    copy_text(tag->extraData, &copy->extraData) &&
                    copy_text(tag->behaviorType, &copy->behaviorType);
    if (!ok) {
        free_tag_fields(copy);
        free(copy);
        return nullptr;
    }
    return copy;
}

/* Upper-case hexadecimal of a digest, or an empty text when it is absent. */
void digest_text(const unsigned char *digest, int size, char *text)
{
    text[0] = '\0';
    if (digest != nullptr)
        hash_binary_to_string(digest, text, size, 0);
}

} // namespace

bool KESPObjectCommonInit(kesp_object_common *common, uint32_t version)
{
    if (common == nullptr)
        return false;
    common->version = version;
    return true;
}

void KESPObjectCommonUninit(kesp_object_common *common)
{
    if (common == nullptr)
        return;
    if (common->data != nullptr) {
        if (common->data_free != nullptr)
            common->data_free(common->data);
        else
            free(common->data);
        common->data = nullptr;
    }
    if (common->ioplugin != nullptr) {
        if (common->ioplugin->cf_Free != nullptr)
            common->ioplugin->cf_Free(common->ioplugin);
        else
            free(common->ioplugin);
        common->ioplugin = nullptr;
    }
}

kesp_object_tag *KESPObjectTagAlloc() { return alloc_versioned<kesp_object_tag>(); }

void KESPObjectTagFree(kesp_object_tag *tag)
{
    while (tag != nullptr) {
        kesp_object_tag *next = tag->next;
        free_tag_fields(tag);
        free(tag);
        tag = next;
    }
}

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

void KESPObjectTagDump(const kesp_object_tag *tag)
{
    if (tag == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[TagObject] Dump tag object start");
    int index = 0;
    for (const kesp_object_tag *at = tag; at != nullptr; at = at->next, ++index)
        KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                    "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, "
                    "mitreTactics=%s, mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u",
                    index, (int)at->version, at->evtID, S(at->evtName), S(at->provider), S(at->cves),
                    S(at->mitreTactics), S(at->mitreTechniques), S(at->extraData),
                    S(at->behaviorType), at->action);
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[TagObject] Dump tag object end");
}

kesp_object_apicall_t *KESPObjectAPICallAlloc() { return alloc_versioned<kesp_object_apicall_t>(); }

void KESPObjectAPICallFree(kesp_object_apicall_t *call)
{
    if (call == nullptr)
        return;
    free(call->apiName);
    for (char *arg : call->args)
        free(arg);
    free(call->rv);
    free(call);
}

void KESPObjectAPICallDump(const kesp_object_apicall_t *call)
{
    if (call == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s",
                (int)call->version, call->apiType, call->apiId, call->hookNum, S(call->apiName),
                S(call->rv));
    for (int i = 0; i < KESP_APICALL_ARGS; ++i)
        if (call->args[i] != nullptr)
            KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[APICallObject] args[%d]=%s", i, call->args[i]);
}

kesp_object_dnsquery_t *KESPObjectDNSQueryAlloc() { return alloc_versioned<kesp_object_dnsquery_t>(); }

void KESPObjectDNSQueryFree(kesp_object_dnsquery_t *query)
{
    if (query == nullptr)
        return;
    free(query->queryPath);
    free(query);
}

void KESPObjectDNSQueryDump(const kesp_object_dnsquery_t *query)
{
    if (query == nullptr)
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[DNSQueryObj] version=%d, queryPath=%s",
                (int)query->version, S(query->queryPath));
}

kesp_object_netconn_t *KESPObjectNetConnAlloc() { return alloc_versioned<kesp_object_netconn_t>(); }

void KESPObjectNetConnFree(kesp_object_netconn_t *conn)
{
    if (conn == nullptr)
        return;
    free(conn->localAddr);
    free(conn->remoteAddr);
    free(conn);
}

void KESPObjectNetConnDump(const kesp_object_netconn_t *conn)
{
    if (conn == nullptr)
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, "
                "localAddr=%s, remoteAddr=%s",
                (int)conn->version, conn->family, conn->protocol, conn->localPort, conn->remotePort,
                S(conn->localAddr), S(conn->remoteAddr));
}

kesp_object_file_t *KESPObjectFileAlloc() { return alloc_versioned<kesp_object_file_t>(); }

void KESPObjectFileFree(kesp_object_file_t *file)
{
    if (file == nullptr)
        return;
    free(file->path);
    free(file->username);
    free(file->groupname);
    free(file->md5);
    free(file->sha1);
    free(file->sha256);
    free(file);
}

void KESPObjectFileDump(const kesp_object_file_t *file)
{
    if (file == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, "
                "groupname=%s, ctime=%llu, mtime=%llu, path=%s",
                (int)file->version, (unsigned long long)file->size, file->flags, file->uid, file->gid,
                S(file->username), S(file->groupname), (unsigned long long)file->ctime,
                (unsigned long long)file->mtime, S(file->path));
    char md5[2 * KESP_MD5_SIZE + 1];
    char sha1[2 * KESP_SHA1_SIZE + 1];
    char sha256[2 * KESP_SHA256_SIZE + 1];
    digest_text(file->md5, KESP_MD5_SIZE, md5);
    digest_text(file->sha1, KESP_SHA1_SIZE, sha1);
    digest_text(file->sha256, KESP_SHA256_SIZE, sha256);
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", md5, sha1, sha256);
}

kesp_object_memory_t *KESPObjectMemoryAlloc() { return alloc_versioned<kesp_object_memory_t>(); }

void KESPObjectMemoryFree(kesp_object_memory_t *memory)
{
    if (memory == nullptr)
        return;
    KESPObjectFileFree(memory->file);
    free(memory);
}

void KESPObjectMemoryDump(const kesp_object_memory_t *memory)
{
    if (memory == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    /* addresses and flags are 64-bit: printed whole, in the usual 0x%08 shape */
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[MemObject] version=%d, start=0x%08llx, end=0x%08llx, flags=0x%08llx, type=%u, mode=%u",
                (int)memory->version, (unsigned long long)memory->start,
                (unsigned long long)memory->end, (unsigned long long)memory->flags, memory->type,
                memory->mode);
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[MemObject] dump memory file object start");
    KESPObjectFileDump(memory->file);
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[MemObject] dump memory file object end");
}

kesp_object_process_t *KESPObjectProcessAlloc() { return alloc_versioned<kesp_object_process_t>(); }

void KESPObjectProcessFree(kesp_object_process_t *process)
{
    if (process == nullptr)
        return;
    free(process->cid);
    free(process->cmdline);
    KESPObjectFileFree(process->image);
    free(process->rusername);
    free(process->rgroupname);
    free(process->eusername);
    free(process->egroupname);
    free(process);
}

void KESPObjectProcessDump(const kesp_object_process_t *process)
{
    if (process == nullptr || !KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        return;
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%.*s, cmdline=\"%s\", cid=%s",
                (int)process->version, process->pid, process->tid, process->ppid, process->sid,
                KESP_PROCESS_NAME_SIZE, process->name, S(process->cmdline), S(process->cid));
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG,
                "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, "
                "euid=%d, egid=%d, eusername=%s, egroupname=%s",
                (unsigned long long)process->ctime, (unsigned long long)process->mtime, process->ruid,
                process->rgid, S(process->rusername), S(process->rgroupname), process->euid,
                process->egid, S(process->eusername), S(process->egroupname));
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[PROCOBJ] Dump process image file start");
    KESPObjectFileDump(process->image);
    KESP_LOG_AS(kObjectSrc, KESP_LOG_DEBUG, "[PROCOBJ] Dump process image file end");
}
