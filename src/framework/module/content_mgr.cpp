/* Content cipher. GCM without a tag is the counter stream of NIST SP 800-38D XOR-ed
 * onto the data, so ciphertext and plaintext have the same length and both
 * directions run the same steps. The key file is read for each operation (the
 * daemon decrypts one file, once, at start-up), so no key stays in memory between
 * calls; its bytes are wiped as soon as the cipher context holds them. */
#include "kespcommon/content_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_secret_file.h"

namespace {

/* Bytes fed to one cipher update. */
const int kChunkSize = 16;
/* Key and IV as they stand in the key file: hexadecimal, two digits a byte. */
const size_t kKeyMaterialSize = ContentMgr::KeySize + ContentMgr::IvSize;
const size_t kKeyDigits = 2 * kKeyMaterialSize;
/* A key file larger than this holds more than a key and is refused unread. */
const size_t kKeyFileMaxBytes = KESP_SECRET_FILE_MAX_BYTES;
/* Lengths are signed 32-bit: the output buffer (size + slack) must fit an int. */
const long kMaxContentFileSize = INT_MAX - ContentMgr::OutputSlack;
/* Room for OpenSSL's error text. */
const size_t kErrorTextSize = 256;

/* Key and IV, wiped when they go out of scope. */
struct KeyMaterial {
    unsigned char bytes[kKeyMaterialSize];
    KeyMaterial() { memset(bytes, 0, sizeof(bytes)); }
    ~KeyMaterial() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    const unsigned char *Key() const { return bytes; }
    const unsigned char *Iv() const { return bytes + ContentMgr::KeySize; }
};

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Hex digits of the file's text into key material; blanks and line ends are skipped,
 * anything else, or a count other than kKeyDigits, fails. */
bool ParseKeyText(const unsigned char *text, size_t length, KeyMaterial &key)
{
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        int value = HexValue(c);
        if (value < 0 || digits >= kKeyDigits)
            return false;
        if (digits % 2 == 0)
            key.bytes[digits / 2] = static_cast<unsigned char>(value << 4);
        else
            key.bytes[digits / 2] |= static_cast<unsigned char>(value);
        ++digits;
    }
    return digits == kKeyDigits;
}

/* The key file is a secret file: read through the one reader of such files, which
 * checks it (regular file, no link, owner root or the running user, no group or other
 * bits, at most 4096 bytes) and logs a refusal with the path. */
bool LoadKey(const std::string &path, KeyMaterial &key)
{
    unsigned char text[kKeyFileMaxBytes];
    size_t length = 0;
    if (kesp_secret_file_read(path.c_str(), "content key file", text, sizeof(text), &length) !=
        KESP_SECRET_OK)
        return false;
    const bool ok = ParseKeyText(text, length, key);
    if (!ok)
        KESP_LOG(KESP_LOG_ERR,
                 "Content key file %s refused: it must hold key and IV as %d hexadecimal digits",
                 path.c_str(), static_cast<int>(kKeyDigits));
    kesp_secret_wipe(text, sizeof(text));
    return ok;
}

const char *LastOpenSslError(char *buffer, size_t size)
{
    ERR_error_string_n(ERR_get_error(), buffer, size);
    return buffer;
}

/* Closes a stdio stream at scope end. */
struct FileCloser {
    FILE *file;
    explicit FileCloser(FILE *f) : file(f) {}
    ~FileCloser()
    {
        if (file != nullptr)
            fclose(file);
    }
};

}  // namespace

ContentMgr *ContentMgr::GetInstance()
{
    static ContentMgr instance;
    return &instance;
}

ContentMgr::ContentMgr() : m_key_file(KESPPrefix::GetInstance()->GetContentKeyFile()) {}

ContentMgr::ContentMgr(const std::string &key_file) : m_key_file(key_file) {}

ContentMgr::~ContentMgr() {}

std::string ContentMgr::GetKeyFile() const { return m_key_file; }

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, int in_len, unsigned char *out,
                                         int &out_len)
{
    return Transform(true, in, in_len, out, out_len);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, int in_len, unsigned char *out,
                                         int &out_len)
{
    return Transform(false, in, in_len, out, out_len);
}

bool ContentMgr::Transform(bool encrypt, const unsigned char *in, int in_len, unsigned char *out,
                           int &out_len)
{
    char err[kErrorTextSize];
    if (in_len < 0 || out_len < 0 || (in_len > 0 && (in == nullptr || out == nullptr))) {
        KESP_LOG(KESP_LOG_ERR, "Invalid content buffer: input length %d, output length %d",
                 in_len, out_len);
        return false;
    }
    KeyMaterial key;
    if (!LoadKey(m_key_file, key))
        return false;

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "EVP_CIPHER_CTX_new() failed: %s", LastOpenSslError(err, sizeof(err)));
        return false;
    }
    int rc = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.Key(), key.Iv())
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.Key(), key.Iv());
    if (rc != 1) {
        if (encrypt)
            KESP_LOG(KESP_LOG_ERR, "EVP_EncryptInit_ex() failed: %s", LastOpenSslError(err, sizeof(err)));
        else
            KESP_LOG(KESP_LOG_ERR, "EVP_DecryptInit_ex() failed: %s", LastOpenSslError(err, sizeof(err)));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    int offset = out_len;
    while (offset < in_len) {
        int chunk = in_len - offset < kChunkSize ? in_len - offset : kChunkSize;
        int produced = 0;
        rc = encrypt ? EVP_EncryptUpdate(ctx, out + offset, &produced, in + offset, chunk)
                     : EVP_DecryptUpdate(ctx, out + offset, &produced, in + offset, chunk);
        if (rc != 1) {
            if (encrypt)
                KESP_LOG(KESP_LOG_ERR, "EVP_EncryptUpdate() failed: %s", LastOpenSslError(err, sizeof(err)));
            else
                KESP_LOG(KESP_LOG_ERR, "EVP_DecryptUpdate() failed: %s", LastOpenSslError(err, sizeof(err)));
            EVP_CIPHER_CTX_free(ctx);
            return false;
        }
        out_len += produced;
        offset = out_len;
    }
    /* No tag is set or taken: the final step produces nothing for GCM and its result
     * (a failed tag check when decrypting) carries no meaning here. */
    int produced = 0;
    unsigned char *tail = out != nullptr ? out + offset : nullptr;
    unsigned char scratch[kChunkSize];
    if (tail == nullptr)
        tail = scratch;
    if (encrypt)
        (void)EVP_EncryptFinal_ex(ctx, tail, &produced);
    else
        (void)EVP_DecryptFinal_ex(ctx, tail, &produced);
    ERR_clear_error();
    out_len += produced;
    EVP_CIPHER_CTX_free(ctx);
    return true;
}

bool ContentMgr::ReadAndTransform(bool encrypt, const char *in_path, unsigned char **out,
                                  int &out_len)
{
    *out = nullptr;
    out_len = 0;
    if (in_path == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Open input file %s failed", "(null)");
        return false;
    }
    FILE *file = kesp_file_fopen(in_path, "rb");
    if (file == nullptr) {
        int err = errno;
        if (kesp_file_refused(err))
            KESP_LOG(KESP_LOG_ERR, "Input file %s is %s", in_path, kesp_file_strerror(err));
        else
            KESP_LOG(KESP_LOG_ERR, "Open input file %s failed", in_path);
        return false;
    }
    FileCloser closer(file);

    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        KESP_LOG(KESP_LOG_ERR, "Input file %s is not a regular file", in_path);
        return false;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || size > kMaxContentFileSize || fseek(file, 0, SEEK_SET) != 0) {
        KESP_LOG(KESP_LOG_ERR, "Size of input file %s is invalid: %ld", in_path, size);
        return false;
    }

    /* malloc(0) may give null: an empty file still gets a (1-byte) input buffer. */
    unsigned char *in = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (in == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Can not allocate memory for input file buffer");
        return false;
    }
    unsigned char *buffer = static_cast<unsigned char *>(malloc(size + OutputSlack));
    if (buffer == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Can not allocate memory for output file buffer");
        free(in);
        return false;
    }
    size_t got = size > 0 ? fread(in, 1, static_cast<size_t>(size), file) : 0;
    if (got < static_cast<size_t>(size)) {
        KESP_LOG(KESP_LOG_ERR, "Read input file incompletely: (%d, %d)", static_cast<int>(got),
                 static_cast<int>(size));
        free(in);
        free(buffer);
        return false;
    }
    int length = 0;
    bool ok = Transform(encrypt, in, static_cast<int>(size), buffer, length);
    OPENSSL_cleanse(in, size > 0 ? size : 1);
    free(in);
    if (!ok) {
        if (encrypt)
            KESP_LOG(KESP_LOG_ERR, "Encrypt file content failed");
        else
            KESP_LOG(KESP_LOG_ERR, "Decrypt file content failed");
        free(buffer);
        return false;
    }
    *out = buffer;
    out_len = length;
    return true;
}

bool ContentMgr::DecryptFileToBuffer(const char *path, char **buffer, int &length)
{
    if (buffer == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Invalid result buffer for input file %s", path ? path : "(null)");
        return false;
    }
    unsigned char *out = nullptr;
    int out_len = 0;
    if (!ReadAndTransform(false, path, &out, out_len))
        return false;
    *buffer = reinterpret_cast<char *>(out);
    length = out_len;
    return true;
}

bool ContentMgr::TransformFile(bool encrypt, const char *in_path, const char *out_path)
{
    unsigned char *out = nullptr;
    int out_len = 0;
    if (!ReadAndTransform(encrypt, in_path, &out, out_len))
        return false;
    /* Opened only now, so a failure above never truncates an existing output. */
    FILE *file = out_path != nullptr ? fopen(out_path, "wb") : nullptr;
    if (file == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Open output file %s failed", out_path ? out_path : "(null)");
        free(out);
        return false;
    }
    size_t written = out_len > 0 ? fwrite(out, 1, static_cast<size_t>(out_len), file) : 0;
    bool ok = written == static_cast<size_t>(out_len) && ferror(file) == 0;
    if (fclose(file) != 0)
        ok = false;
    if (!ok)
        KESP_LOG(KESP_LOG_ERR, "Write output file %s faield", out_path);
    OPENSSL_cleanse(out, out_len);
    free(out);
    return ok;
}

bool ContentMgr::EncryptFile(const char *in_path, const char *out_path)
{
    return TransformFile(true, in_path, out_path);
}

bool ContentMgr::DecryptFile(const char *in_path, const char *out_path)
{
    return TransformFile(false, in_path, out_path);
}
