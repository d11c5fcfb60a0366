/*
 * Wraps one OpenSSL EVP context for SHA-1. start clears both flags and initialises the context,
 * making it on the first call and reusing it after that. update feeds bytes only while a run is
 * active and nothing has failed, and finish ends the run. g_sha1_faults lets tests force start or
 * finish to fail.
 */
#include "qkf_sha1.h"

namespace zvx {

sha1_faults g_sha1_faults;

namespace {

const EVP_MD *sha1_md()
{
    /* Fetched once; the default library context lives as long as the process. */
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

} // namespace

sha1::~sha1() { EVP_MD_CTX_free(ctx_); }

bool sha1::start()
{
    active_ = false;
    failed_ = false;
    if (g_sha1_faults.fail_start)
        return false;
    const EVP_MD *md = sha1_md();
    if (md == nullptr)
        return false;
    if (ctx_ == nullptr)
        ctx_ = EVP_MD_CTX_new();
    if (ctx_ == nullptr)
        return false;
    if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    active_ = true;
    return true;
}

void sha1::update(const void *data, size_t n)
{
    // A failed update is remembered, so finish reports failure rather than a digest over part of
    // the data.
    if (!active_ || failed_ || n == 0)
        return;
    if (EVP_DigestUpdate(ctx_, data, n) != 1)
        failed_ = true;
}

bool sha1::finish(uint8_t out[20])
{
    if (!active_)
        return false;
    // Cleared before the checks, so each start allows one finish and a second call returns false.
    active_ = false;
    if (failed_ || g_sha1_faults.fail_finish)
        return false;
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == 20;
}

} // namespace zvx
