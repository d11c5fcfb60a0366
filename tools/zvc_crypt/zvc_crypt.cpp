/* zvc_crypt: encrypts a plain rule document the way the agent side does, so that the
 * rule compiler zvc reads it (tests and agents use it).
 *
 *   zvc_crypt [-k KEYFILE] INPUT OUTPUT      encrypt a plain rule document
 *   zvc_crypt [-k KEYFILE] -d INPUT OUTPUT   decrypt an encrypted rule document
 *   zvc_crypt -g KEYFILE                     write a new random key file
 *
 * KEYFILE defaults to zvc's own key file; it is read with the same checks as in zvc.
 * Format: "Salted__", a random 16-byte salt, then AES-256-CBC (standard padding)
 * under key and IV from PBKDF2-HMAC-SHA512 over the password and the salt, 1000
 * iterations. The input is read only when it is a regular file (a FIFO is refused at
 * once, not waited on). Outputs are made with mode 0600, never over the input, through
 * a temporary file renamed into place; a failed one leaves no file. A symbolic link
 * named as the output is refused, never followed. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "outfile/outfile.h"
#include "zvc_keyfile.h"

namespace {

const char *const kProgram = "zvc_crypt";
const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const mode_t kPrivateMode = 0600;
const unsigned char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};
const size_t kSaltSize = 16;
const int kIterations = 1000;
const size_t kKeySize = 32;
const size_t kIvSize = 16;
const size_t kBlock = 16;
/* The cipher's lengths are ints, with room for a block of padding. */
const size_t kMaxInput = static_cast<size_t>(INT32_MAX) - kBlock;

void Usage(FILE *to = stderr)
{
    fprintf(to,
            "usage: %s [-k KEYFILE] INPUT OUTPUT      encrypt a plain rule document\n"
            "       %s [-k KEYFILE] -d INPUT OUTPUT   decrypt an encrypted rule document\n"
            "       %s -g KEYFILE                     write a new random key file (mode 0600)\n"
            "KEYFILE defaults to %s\n",
            kProgram, kProgram, kProgram, ZVC_KEY_FILE);
}

/* Bytes that are wiped when they go. */
struct Secret {
    std::vector<unsigned char> bytes;
    explicit Secret(size_t n) : bytes(n) {}
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char *data() { return bytes.data(); }
};

bool WriteAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* The whole input, when it is a regular file no larger than the cipher takes; a FIFO
 * or a folder is refused at once, never waited on. */
bool ReadInput(const char *path, std::vector<unsigned char> &out)
{
    std::string why;
    if (outfile::ReadWhole(path, kMaxInput, out, why))
        return true;
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return false;
}

/* The output with mode 0600, through a temporary file renamed over whatever regular
 * file is there (never written into); a link at the name is refused, an existing
 * device or fifo is written in place. A failed write leaves an old output as it was. */
bool WriteOutput(const char *path, const unsigned char *data, size_t size)
{
    std::string why;
    if (outfile::WriteWhole(path, data, size, kPrivateMode, outfile::Special::WrittenInPlace, why))
        return true;
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return false;
}

/* An output that is the input would leave the user without it: refused before
 * anything is read or written. */
bool OutputIsNotInput(const char *input, const char *output)
{
    if (!outfile::SameFile(input, output))
        return true;
    fprintf(stderr, "%s: refusing to write %s: it is the input file %s\n", kProgram, output, input);
    return false;
}

bool DeriveKey(const char *key_file, const unsigned char *salt, Secret &key_iv)
{
    Secret password(ZVC_PASSWORD_SIZE);
    if (!zvc_read_key_file(key_file, password.data()))
        return false;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), ZVC_PASSWORD_SIZE, salt, kSaltSize,
                          kIterations, EVP_sha512(), static_cast<int>(kKeySize + kIvSize), key_iv.data()) != 1) {
        fprintf(stderr, "%s: key derivation failed\n", kProgram);
        return false;
    }
    return true;
}

/* AES-256-CBC over the whole input; false when the cipher refuses (for decryption:
 * a wrong key or a damaged file). */
bool Crypt(bool encrypt, const unsigned char *in, size_t size, Secret &key_iv, std::vector<unsigned char> &out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    out.assign(size + kBlock, 0);
    int n1 = 0;
    int n2 = 0;
    bool ok = size <= kMaxInput &&
              EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_iv.data(), key_iv.data() + kKeySize,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(size)) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return true;
}

int Encrypt(const char *key_file, const char *input, const char *output)
{
    std::vector<unsigned char> plain;
    if (!OutputIsNotInput(input, output) || !ReadInput(input, plain))
        return kExitFailure;
    std::vector<unsigned char> file(kMagic, kMagic + sizeof kMagic);
    unsigned char salt[kSaltSize];
    Secret key_iv(kKeySize + kIvSize);
    std::vector<unsigned char> cipher;
    int rc = kExitFailure;
    if (RAND_bytes(salt, sizeof salt) != 1) {
        fprintf(stderr, "%s: no random bytes for a salt\n", kProgram);
    } else if (DeriveKey(key_file, salt, key_iv)) {
        if (!Crypt(true, plain.data(), plain.size(), key_iv, cipher)) {
            fprintf(stderr, "%s: encrypting %s failed\n", kProgram, input);
        } else {
            file.insert(file.end(), salt, salt + sizeof salt);
            file.insert(file.end(), cipher.begin(), cipher.end());
            if (WriteOutput(output, file.data(), file.size())) {
                printf("%s: encrypted %s to %s\n", kProgram, input, output);
                rc = kExitOk;
            }
        }
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

int Decrypt(const char *key_file, const char *input, const char *output)
{
    std::vector<unsigned char> file;
    if (!OutputIsNotInput(input, output) || !ReadInput(input, file))
        return kExitFailure;
    if (file.size() < sizeof kMagic + kSaltSize || memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
        fprintf(stderr, "%s: %s is not an encrypted rule document\n", kProgram, input);
        return kExitFailure;
    }
    Secret key_iv(kKeySize + kIvSize);
    if (!DeriveKey(key_file, file.data() + sizeof kMagic, key_iv))
        return kExitFailure;
    const size_t head = sizeof kMagic + kSaltSize;
    std::vector<unsigned char> plain;
    if (!Crypt(false, file.data() + head, file.size() - head, key_iv, plain)) {
        fprintf(stderr, "%s: decrypting %s failed: wrong key or damaged file\n", kProgram, input);
        return kExitFailure;
    }
    const bool ok = WriteOutput(output, plain.data(), plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        return kExitFailure;
    printf("%s: decrypted %s to %s\n", kProgram, input, output);
    return kExitOk;
}

int NewKeyFile(const char *path)
{
    Secret bytes(ZVC_PASSWORD_SIZE);
    if (RAND_bytes(bytes.data(), ZVC_PASSWORD_SIZE) != 1) {
        fprintf(stderr, "%s: no random bytes for a new key\n", kProgram);
        return kExitFailure;
    }
    Secret text(2 * ZVC_PASSWORD_SIZE + 1);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < ZVC_PASSWORD_SIZE; ++i) {
        text.data()[2 * i] = static_cast<unsigned char>(kHex[bytes.data()[i] >> 4]);
        text.data()[2 * i + 1] = static_cast<unsigned char>(kHex[bytes.data()[i] & 15]);
    }
    text.data()[2 * ZVC_PASSWORD_SIZE] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create key file %s: %s\n", kProgram, path, strerror(errno));
        return kExitFailure;
    }
    if (fchmod(fd, kPrivateMode) != 0 || !WriteAll(fd, text.data(), text.bytes.size())) {
        fprintf(stderr, "%s: cannot write key file %s: %s\n", kProgram, path, strerror(errno));
        close(fd);
        unlink(path);
        return kExitFailure;
    }
    if (close(fd) != 0) {
        fprintf(stderr, "%s: cannot write key file %s: %s\n", kProgram, path, strerror(errno));
        unlink(path);
        return kExitFailure;
    }
    printf("%s: wrote key file %s\n", kProgram, path);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string key_file = ZVC_KEY_FILE;
    const char *new_key = nullptr;
    bool decrypt = false;
    static const struct option kLongOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "k:dg:h", kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            Usage(stdout);
            return kExitOk;
        case 'k':
            key_file = optarg;
            break;
        case 'd':
            decrypt = true;
            break;
        case 'g':
            new_key = optarg;
            break;
        default:
            Usage();
            return kExitUsage;
        }
    }
    if (new_key != nullptr) {
        if (optind != argc || decrypt) {
            Usage();
            return kExitUsage;
        }
        return NewKeyFile(new_key);
    }
    if (argc - optind != 2) {
        Usage();
        return kExitUsage;
    }
    return decrypt ? Decrypt(key_file.c_str(), argv[optind], argv[optind + 1])
                   : Encrypt(key_file.c_str(), argv[optind], argv[optind + 1]);
}
