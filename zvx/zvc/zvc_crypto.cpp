/* The input stream of zvc: the rule document as the agent side encrypts it.
 *
 * Format: "Salted__", a 16-byte salt, then AES-256-CBC (standard padding) under a key
 * and IV derived from the 32-byte password and the salt with PBKDF2-HMAC-SHA512, 1000
 * iterations. The stream chain is file -> decrypting cipher -> buffer; raw mode (-r)
 * reads the file through the buffer alone. The password comes from the key file
 * (keyfile/zvc_keyfile.h) and lives only while the key is derived. */
#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "zvc.h"
#include "zvc_keyfile.h"

extern "C" {
const char *zvc_key_path = ZVC_KEY_FILE;
}

namespace {

const unsigned char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};
constexpr size_t kSaltSize = 16;
constexpr int kIterations = 1000;
constexpr size_t kDerivedSize = 64;

/* Wipes the secrets of one set-up whatever way it ends. */
struct secrets {
    unsigned char password[ZVC_PASSWORD_SIZE];
    unsigned char derived[kDerivedSize];
    ~secrets()
    {
        OPENSSL_cleanse(password, sizeof password);
        OPENSSL_cleanse(derived, sizeof derived);
    }
};

BIO *with_buffer(BIO *chain)
{
    BIO *buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buffer, chain);
}

} // namespace

extern "C" BIO *zvc_crypto_setup(FILE *file)
{
    BIO *source = BIO_new_fp(file, BIO_NOCLOSE);
    if (source == nullptr)
        return nullptr;
    if (!zvc_use_bio)
        return with_buffer(source);

    unsigned char magic[sizeof kMagic];
    unsigned char salt[kSaltSize];
    if (BIO_read(source, magic, sizeof magic) != static_cast<int>(sizeof magic) ||
        BIO_read(source, salt, sizeof salt) != static_cast<int>(sizeof salt)) {
        fprintf(stderr, "Error reading salt from encrypted input file\n");
        BIO_free_all(source);
        return nullptr;
    }
    if (memcmp(magic, kMagic, sizeof kMagic) != 0) {
        fprintf(stderr, "Error reading salt from encrypted input file - invalid magic number\n");
        BIO_free_all(source);
        return nullptr;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
    const EVP_MD *digest = EVP_get_digestbyname("sha512");
    if (cipher == nullptr || digest == nullptr) {
        fprintf(stderr, "ssl setup failed: md5 not found\n");
        BIO_free_all(source);
        return nullptr;
    }
    secrets s;
    if (!zvc_read_key_file(zvc_key_path, s.password)) {
        BIO_free_all(source);
        return nullptr;
    }
    const int key_length = EVP_CIPHER_get_key_length(cipher);
    const int iv_length = EVP_CIPHER_get_iv_length(cipher);
    if (key_length < 0 || iv_length < 0 || static_cast<size_t>(key_length + iv_length) > sizeof s.derived ||
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(s.password), sizeof s.password, salt, sizeof salt,
                          kIterations, digest, key_length + iv_length, s.derived) != 1) {
        fprintf(stderr, "ssl setup failed: key derivation\n");
        BIO_free_all(source);
        return nullptr;
    }
    BIO *chain = source;
    if (key_length > 0) {
        BIO *decrypt = BIO_new(BIO_f_cipher());
        if (decrypt == nullptr || BIO_set_cipher(decrypt, cipher, s.derived, s.derived + key_length, 0) != 1) {
            fprintf(stderr, "ssl setup failed: cipher stream\n");
            BIO_free(decrypt);
            BIO_free_all(source);
            return nullptr;
        }
        chain = BIO_push(decrypt, chain);
    }
    return with_buffer(chain);
}

extern "C" void zvc_crypto_cleanup(BIO *stream) { BIO_free_all(stream); }
