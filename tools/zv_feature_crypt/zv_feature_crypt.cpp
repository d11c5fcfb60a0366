/* zv_feature_crypt: makes the daemon's encrypted feature mapping file.
 *
 *   zv_feature_crypt [-k KEYFILE] INPUT OUTPUT     encrypt a plain mapping document
 *   zv_feature_crypt [-k KEYFILE] -d INPUT OUTPUT  decrypt a mapping file to read it
 *   zv_feature_crypt -g KEYFILE                    write a new random key file
 *
 * KEYFILE defaults to the daemon's own key file. The key file must pass the same
 * checks as in the daemon (regular file of root or the running user, mode 0600 or
 * stricter). A document is encrypted only when it is well-formed XML. The cipher
 * work is the framework's ContentMgr; this program only parses options. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <tinyxml2.h>

#include "kespcommon/content_mgr.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"

namespace {

const char *const kProgram = "zv_feature_crypt";
const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const mode_t kKeyFileMode = 0600;

/* The framework's error lines, plainly on standard error. */
void PrintLogLine(const char *, GLogLevelFlags, const char *text, void *)
{
    fprintf(stderr, "%s: %s\n", kProgram, text != nullptr ? text : "");
}

void Usage()
{
    fprintf(stderr,
            "usage: %s [-k KEYFILE] INPUT OUTPUT      encrypt a plain feature mapping document\n"
            "       %s [-k KEYFILE] -d INPUT OUTPUT   decrypt a feature mapping file\n"
            "       %s -g KEYFILE                     write a new random key file (mode 0600)\n"
            "KEYFILE defaults to %s\n",
            kProgram, kProgram, kProgram, KESPPrefix::GetInstance()->GetContentKeyFile().c_str());
}

bool WriteAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int NewKeyFile(const char *path)
{
    unsigned char bytes[ContentMgr::KeySize + ContentMgr::IvSize];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        fprintf(stderr, "%s: no random bytes for a new key\n", kProgram);
        return kExitFailure;
    }
    char text[2 * sizeof(bytes) + 3];
    size_t at = 0;
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        if (i == ContentMgr::KeySize)
            text[at++] = '\n';
        at += static_cast<size_t>(snprintf(text + at, sizeof(text) - at, "%02x", bytes[i]));
    }
    text[at++] = '\n';
    OPENSSL_cleanse(bytes, sizeof(bytes));

    int rc = kExitFailure;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyFileMode);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot create key file %s: %s\n", kProgram, path, strerror(errno));
    } else if (fchmod(fd, kKeyFileMode) != 0 || !WriteAll(fd, text, at)) {
        fprintf(stderr, "%s: cannot write key file %s: %s\n", kProgram, path, strerror(errno));
        close(fd);
        unlink(path);
    } else if (close(fd) != 0) {
        fprintf(stderr, "%s: cannot write key file %s: %s\n", kProgram, path, strerror(errno));
        unlink(path);
    } else {
        printf("%s: wrote key file %s\n", kProgram, path);
        rc = kExitOk;
    }
    OPENSSL_cleanse(text, sizeof(text));
    return rc;
}

bool IsMappingDocument(const char *path)
{
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        fprintf(stderr, "%s: %s is not a well-formed XML document: %s\n", kProgram, path,
                doc.ErrorStr());
        return false;
    }
    if (doc.RootElement() == nullptr) {
        fprintf(stderr, "%s: %s has no root element\n", kProgram, path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    KESP_LOG_MASK_SET(1 << KESP_LOG_ERR);
    g_log_set_default_handler(PrintLogLine, nullptr);
    std::string key_file = KESPPrefix::GetInstance()->GetContentKeyFile();
    const char *new_key = nullptr;
    bool decrypt = false;
    int opt;
    while ((opt = getopt(argc, argv, "k:dg:h")) != -1) {
        switch (opt) {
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
    const char *input = argv[optind];
    const char *output = argv[optind + 1];

    ContentMgr cipher(key_file);
    if (decrypt) {
        if (!cipher.DecryptFile(input, output)) {
            fprintf(stderr, "%s: decrypting %s with key file %s failed\n", kProgram, input,
                    key_file.c_str());
            return kExitFailure;
        }
        printf("%s: decrypted %s to %s\n", kProgram, input, output);
        return kExitOk;
    }
    if (!IsMappingDocument(input))
        return kExitFailure;
    if (!cipher.EncryptFile(input, output)) {
        fprintf(stderr, "%s: encrypting %s with key file %s failed\n", kProgram, input,
                key_file.c_str());
        return kExitFailure;
    }
    printf("%s: encrypted %s to %s\n", kProgram, input, output);
    return kExitOk;
}
