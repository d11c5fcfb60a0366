/* SHA-1 of the compiled filter file's digest, over OpenSSL's EVP interface. */
#ifndef ZVX_QKF_SHA1_H
#define ZVX_QKF_SHA1_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

namespace zvx {

class sha1 {
public:
    sha1() = default;
    ~sha1();
    sha1(const sha1 &) = delete;
    sha1 &operator=(const sha1 &) = delete;

    /* false when the digest could not be started. */
    bool start();
    void update(const void *data, size_t n);
    /* Writes 20 bytes; false on failure (or when not started). */
    bool finish(uint8_t out[20]);

private:
    EVP_MD_CTX *ctx_ = nullptr;
    bool active_ = false;
    bool failed_ = false;
};

/* Test seam: make the next starts or finishes fail, as a broken crypto library would. */
struct sha1_faults {
    bool fail_start = false;
    bool fail_finish = false;
};
extern sha1_faults g_sha1_faults;

} // namespace zvx

#endif
