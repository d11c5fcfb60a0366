/* HashHelper: the inventory engine's hash callback. The file is read once, from the
 * start, in METAINV_HASH_READ_SIZE pieces through an io-plugin (the caller's, or one
 * of our own over the path), and every piece is fed to MD5 (not in FIPS mode), SHA-1
 * and SHA-256 while it is still in the cache. The path's SHA-1 is computed apart.
 * What is read ends at the file's end or at the size the query gives (the size the
 * caller checked against its limit; the plug-in's size at the start when it gives none),
 * whichever comes first: a file that grows meanwhile never holds the thread.
 * Any failure leaves the output's item bits as they were at entry and returns 1, so
 * the engine caches nothing; invalid arguments return 3. */
#define METAINV_LOG_SRC "metainv_hash"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_hash_text.h"
#include "metainv_core.h"
#include "metainv_log.h"

namespace {

/* Items the hash callback computes. */
const uint32_t kHashItems =
    ZVINV_QUERY_SHA1 | ZVINV_QUERY_SHA256 | ZVINV_QUERY_MD5 | ZVINV_QUERY_PATH_SHA1;

enum { kMd5 = 0, kSha1 = 1, kSha256 = 2, kDigestCount = 3 };
const char *const kDigestNames[kDigestCount] = {"md5", "sha1", "sha256"};

/* The three content digests, freed on every way out. */
struct DigestSet {
    EVP_MD_CTX *ctx[kDigestCount] = {nullptr, nullptr, nullptr};
    ~DigestSet()
    {
        for (EVP_MD_CTX *c : ctx)
            EVP_MD_CTX_free(c);
    }
};

const EVP_MD *DigestOf(int which)
{
    switch (which) {
    case kMd5: return EVP_md5();
    case kSha1: return EVP_sha1();
    default: return EVP_sha256();
    }
}

/* A plug-in that reports a position other than 0 has not gone back to the start. */
int SeekToStart(KXIOPlugIn *io, int32_t *position)
{
    *position = -1;
    int rc = io->cf_Seek(io->priv, 0, position, SEEK_SET);
    if (rc == 0 && *position != 0)
        rc = -1;
    return rc;
}

void LogDigest(const char *label, const uint8_t *digest, int length, const char *path)
{
    char text[2 * ZVINV_SHA256_SIZE + 1];
    hash_binary_to_string(digest, text, length, 0);
    METAINV_LOG(KESP_LOG_DEBUG, "%s: %s, target=%s", label, text, path);
}

}  // namespace

extern "C" int32_t HashHelper(metadata_input_s *metaIn, metadata_output_s *metaOut,
                              void *userData)
{
    if (metaIn == nullptr || metaOut == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;
    const uint32_t entry_flags = metaOut->queryFlags;
    const uint32_t needed = metaIn->queryFlags & ~entry_flags;
    if ((needed & kHashItems) == 0)
        return ZVINV_STATUS_OK;
    if (userData == nullptr)
        return ZVINV_STATUS_INVALID_PARAMETER;

    const char *path = metaIn->path != nullptr ? metaIn->path : "";
    MetaUtilUserData_t *user = static_cast<MetaUtilUserData_t *>(userData);
    KXIOPlugIn *io = user->ioPlugin;
    KXIOPlugIn *own = nullptr;
    if (io == nullptr && !kesp_running_on_zvva)
        io = own = CreateMetaInvIOPlugin(metaIn->path);
    if (io == nullptr || io->cf_Seek == nullptr || io->cf_Read == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "Invalid IOPlugin for Hash calculation");
        FreeMetaInvIOPlugin(own);
        return ZVINV_STATUS_INVALID_PARAMETER;
    }

    METAINV_LOG(KESP_LOG_DEBUG,
                "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
                metaIn->queryFlags, entry_flags, needed);

    int32_t result = ZVINV_STATUS_FAILURE;
    bool at_start = false; /* the plug-in was sought back to 0 on the way out */
    DigestSet digests;
    const bool with_md5 = kesp_fips_mode_on == 0;
    int32_t position = 0;
    int rc = 0;
    uint32_t got = 0;
    uint64_t left = 0; /* bytes the hashes may still take */
    unsigned char block[METAINV_HASH_READ_SIZE];

    for (int i = with_md5 ? kMd5 : kSha1; i < kDigestCount; ++i) {
        digests.ctx[i] = EVP_MD_CTX_new();
        if (digests.ctx[i] == nullptr || EVP_DigestInit_ex(digests.ctx[i], DigestOf(i), nullptr) != 1) {
            METAINV_LOG(KESP_LOG_ERR,
                        "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory",
                        kDigestNames[i]);
            goto done;
        }
    }

    if (metaIn->size != 0) {
        left = metaIn->size;
    } else {
        int32_t size = -1;
        rc = io->cf_GetSize != nullptr ? io->cf_GetSize(io->priv, &size) : -1;
        if (rc != 0 || size < 0) {
            METAINV_LOG(KESP_LOG_ERR, "[HASH] File size unknown: rc=%d, file=%s", rc, path);
            goto done;
        }
        left = static_cast<uint64_t>(size);
    }
    rc = SeekToStart(io, &position);
    if (rc != 0) {
        METAINV_LOG(KESP_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
        goto done;
    }
    while (left > 0) {
        const uint32_t want = left < sizeof(block) ? static_cast<uint32_t>(left) : sizeof(block);
        got = 0;
        rc = io->cf_Read(io->priv, reinterpret_cast<char *>(block), want, &got);
        if (rc != 0 || got > want) {
            METAINV_LOG(KESP_LOG_ERR, "[HashValues] Read file content failed: rc=%d, file=%s",
                        rc != 0 ? rc : -1, path);
            goto done;
        }
        if (got == 0)
            break;
        left -= got;
        for (int i = 0; i < kDigestCount; ++i) {
            if (digests.ctx[i] == nullptr)
                continue;
            if (EVP_DigestUpdate(digests.ctx[i], block, got) != 1) {
                int err = errno;
                METAINV_LOG(KESP_LOG_ERR, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s",
                            kDigestNames[i], err, strerror(err), path);
                goto done;
            }
        }
    }

    {
        uint8_t *targets[kDigestCount] = {metaOut->fileMD5, metaOut->fileSHA1, metaOut->fileSHA256};
        const uint32_t bits[kDigestCount] = {ZVINV_QUERY_MD5, ZVINV_QUERY_SHA1, ZVINV_QUERY_SHA256};
        for (int i = 0; i < kDigestCount; ++i) {
            if (digests.ctx[i] == nullptr)
                continue;
            if (EVP_DigestFinal_ex(digests.ctx[i], targets[i], nullptr) != 1) {
                int err = errno;
                METAINV_LOG(KESP_LOG_ERR, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s",
                            kDigestNames[i], err, strerror(err), path);
                goto done;
            }
            metaOut->queryFlags |= bits[i];
        }
    }

    if (needed & ZVINV_QUERY_PATH_SHA1) {
        size_t length = strlen(path);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, path, length) == 1 &&
            EVP_DigestFinal_ex(ctx, metaOut->filePathSHA1, nullptr) == 1)
            metaOut->queryFlags |= ZVINV_QUERY_PATH_SHA1;
        EVP_MD_CTX_free(ctx);
        METAINV_LOG(KESP_LOG_NOTICE, "[HASH] Calculate file path SHA1: %s (%lu)", path,
                    static_cast<unsigned long>(length));
    }

    rc = SeekToStart(io, &position);
    if (rc != 0) {
        METAINV_LOG(KESP_LOG_ERR, "[HASH] File seek failed: rc=%d, file=%s", rc, path);
        goto done;
    }
    at_start = true;

    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG)) {
        if (metaOut->queryFlags & ZVINV_QUERY_MD5)
            LogDigest("MD5", metaOut->fileMD5, ZVINV_MD5_SIZE, path);
        if (metaOut->queryFlags & ZVINV_QUERY_SHA1)
            LogDigest("SHA1", metaOut->fileSHA1, ZVINV_SHA1_SIZE, path);
        if (metaOut->queryFlags & ZVINV_QUERY_SHA256)
            LogDigest("SHA256", metaOut->fileSHA256, ZVINV_SHA256_SIZE, path);
        if (metaOut->queryFlags & ZVINV_QUERY_PATH_SHA1)
            LogDigest("SHA1 PATH", metaOut->filePathSHA1, ZVINV_SHA1_SIZE, path);
    }
    result = ZVINV_STATUS_OK;

done:
    if (result != ZVINV_STATUS_OK)
        metaOut->queryFlags = entry_flags;
    if (!at_start) {
        rc = SeekToStart(io, &position);
        if (rc != 0)
            METAINV_LOG(KESP_LOG_ERR, "[HashValues] File seek failed: rc=%d, file=%s", rc, path);
    }
    FreeMetaInvIOPlugin(own);
    return result;
}
