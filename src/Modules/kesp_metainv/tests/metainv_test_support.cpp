/*
 * Builds the reference digests the tests compare against. DigestHex hashes a whole string in one
 * OpenSSL call and formats it with Hex, and kesp_running_platform is defined here for the module
 * to find.
 */
#include "metainv_test_support.h"

#include <string.h>

#include <stdexcept>

#include <openssl/evp.h>

#include "kespcommon/kesp_hash_text.h"

/* The daemon program's running platform, as the module looks it up. */
int kesp_running_platform = 0;

std::string Hex(const uint8_t *data, size_t length)
{
    // One extra character holds the terminator the conversion writes, and the resize drops it: 16
    // bytes give 33 characters, then 32.
    std::string text(2 * length + 1, '\0');
    hash_binary_to_string(data, &text[0], static_cast<int>(length), 0);
    text.resize(2 * length);
    return text;
}

std::string DigestHex(const char *algorithm, const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any name other than "md5" or "sha1" gives SHA-256.
    const EVP_MD *md = strcmp(algorithm, "md5") == 0    ? EVP_md5()
                       : strcmp(algorithm, "sha1") == 0 ? EVP_sha1()
                                                        : EVP_sha256();
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return Hex(digest, length);
}
