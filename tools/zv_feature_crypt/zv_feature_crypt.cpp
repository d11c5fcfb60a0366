/* zv_feature_crypt: makes the daemon's encrypted feature mapping file.
 *
 *   zv_feature_crypt [-k KEYFILE] INPUT OUTPUT     encrypt a plain mapping document
 *   zv_feature_crypt [-k KEYFILE] -d INPUT OUTPUT  decrypt a mapping file to read it
 *                                                  (OUTPUT: a new file, mode 0600)
 *   zv_feature_crypt -g KEYFILE                    write a new random key file
 *   zv_feature_crypt -h | --help                   this help, on standard output
 *
 * KEYFILE defaults to the daemon's own key file. The key file must pass the same
 * checks as in the daemon (regular file of root or the running user, mode 0600 or
 * stricter). A document is encrypted only when it is well-formed XML with a root
 * element, and a file is decrypted only when it comes out as such a document: the
 * cipher authenticates nothing, so that is how a file that was not encrypted under
 * this key (a plain file, another key's file) is told apart. The output is written
 * only after the input was read and transformed, never over the input, through a
 * temporary file renamed into place, never through a symbolic link; a decrypted one
 * only ever as a new regular file (a device or fifo named as its output is refused).
 * The cipher work is the framework's
 * ContentMgr; its error lines are printed as this tool's lines. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <tinyxml2.h>

#include "kespcommon/content_mgr.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "outfile/outfile.h"

namespace {

const char *const kProgram = "zv_feature_crypt";
const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;
const mode_t kKeyFileMode = 0600;
const mode_t kOutputMode = 0644;      /* the encrypted mapping file */
const mode_t kPlainOutputMode = 0600; /* a decrypted one */

/* The framework's error lines as this tool's own: without the daemon log's frame
 * ("[zv_am/N] | " before, " | file:line:function" after). */
void PrintLogLine(const char *, GLogLevelFlags, const char *text, void *)
{
    std::string line = text != nullptr ? text : "";
    static const char kFrameStart[] = "[zv_am/";
    static const char kSeparator[] = " | ";
    if (line.compare(0, sizeof kFrameStart - 1, kFrameStart) == 0) {
        size_t begin = line.find(kSeparator);
        size_t end = line.rfind(kSeparator);
        if (begin != std::string::npos && end != std::string::npos && end > begin)
            line = line.substr(begin + 3, end - begin - 3);
        else if (begin != std::string::npos)
            line = line.substr(begin + 3);
    }
    fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

void Usage(FILE *to)
{
    fprintf(to,
            "usage: %s [-k KEYFILE] INPUT OUTPUT      encrypt a plain feature mapping document\n"
            "       %s [-k KEYFILE] -d INPUT OUTPUT   decrypt a feature mapping file\n"
            "       %s -g KEYFILE                     write a new random key file (mode 0600)\n"
            "       %s -h | --help                    print this help\n"
            "KEYFILE defaults to %s\n",
            kProgram, kProgram, kProgram, kProgram,
            KESPPrefix::GetInstance()->GetContentKeyFile().c_str());
}

int UsageError(const char *what)
{
    fprintf(stderr, "%s: %s\n", kProgram, what);
    Usage(stderr);
    return kExitUsage;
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

/* The whole of a regular file; false with the reason printed. The open does not wait
 * (a FIFO with no writer would hold it for ever): anything but a regular file is
 * refused at once. */
bool ReadInput(const char *path, std::vector<unsigned char> &data)
{
    std::string why;
    if (outfile::ReadWhole(path, static_cast<size_t>(INT_MAX - ContentMgr::OutputSlack), data, why))
        return true;
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return false;
}

/* A mapping document is well-formed XML with a root element; what is wrong goes in
 * why, said of the document ("is not a well-formed XML document: ...", "has no root
 * element"). */
bool IsMappingDocument(const unsigned char *data, size_t size, std::string &why)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(reinterpret_cast<const char *>(data), size) != tinyxml2::XML_SUCCESS) {
        why = std::string("is not a well-formed XML document: ") + doc.ErrorStr();
        return false;
    }
    if (doc.RootElement() == nullptr) {
        why = "has no root element";
        return false;
    }
    return true;
}

/* The encrypted mapping (mode 0644) replaces a regular file there, or goes into an
 * existing device or fifo; the plain one (mode 0600) only ever replaces a regular file,
 * so it lands in a new file of the running user that no one else can read. A link at
 * the name is refused either way, never followed. */
bool WriteOutput(bool decrypt, const char *path, const unsigned char *data, size_t size)
{
    std::string why;
    if (outfile::WriteWhole(path, data, size, decrypt ? kPlainOutputMode : kOutputMode,
                            decrypt ? outfile::Special::Refused : outfile::Special::WrittenInPlace, why))
        return true;
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return false;
}

int Transform(bool decrypt, const std::string &key_file, const char *input, const char *output)
{
    if (outfile::SameFile(input, output)) {
        fprintf(stderr, "%s: refusing to write %s: it is the input file %s\n", kProgram, output, input);
        return kExitFailure;
    }
    std::vector<unsigned char> in;
    if (!ReadInput(input, in))
        return kExitFailure;
    std::string why;
    if (!decrypt && !IsMappingDocument(in.data(), in.size(), why)) {
        fprintf(stderr, "%s: %s %s\n", kProgram, input, why.c_str());
        return kExitFailure;
    }
    std::vector<unsigned char> out(in.size() + ContentMgr::OutputSlack);
    int out_len = 0;
    ContentMgr cipher(key_file);
    bool ok = decrypt ? cipher.DecryptContentAES256GCM(in.data(), static_cast<int>(in.size()),
                                                       out.data(), out_len)
                      : cipher.EncryptContentAES256GCM(in.data(), static_cast<int>(in.size()),
                                                       out.data(), out_len);
    OPENSSL_cleanse(in.data(), in.size());
    if (!ok) {
        fprintf(stderr, "%s: %s %s with key file %s failed\n", kProgram,
                decrypt ? "decrypting" : "encrypting", input, key_file.c_str());
        return kExitFailure;
    }
    /* Nothing is authenticated: content that was not encrypted under this key comes
     * out as meaningless bytes, which are refused here rather than written. */
    if (decrypt && !IsMappingDocument(out.data(), static_cast<size_t>(out_len), why)) {
        fprintf(stderr,
                "%s: %s is not a feature mapping file encrypted with key file %s: what it "
                "decrypts to %s\n",
                kProgram, input, key_file.c_str(), why.c_str());
        OPENSSL_cleanse(out.data(), out.size());
        return kExitFailure;
    }
    /* The plain mapping is what the key keeps from others: its owner's alone. */
    ok = WriteOutput(decrypt, output, out.data(), static_cast<size_t>(out_len));
    OPENSSL_cleanse(out.data(), out.size());
    if (!ok)
        return kExitFailure;
    printf("%s: %s %s to %s\n", kProgram, decrypt ? "decrypted" : "encrypted", input, output);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv)
{
    KESP_LOG_MASK_SET(1 << KESP_LOG_ERR);
    g_log_set_default_handler(PrintLogLine, nullptr);
    std::string key_file = KESPPrefix::GetInstance()->GetContentKeyFile();
    const char *new_key = nullptr;
    bool decrypt = false;
    static const struct option kLongOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    opterr = 0; /* the mistakes are said below, under the tool's name */
    while ((opt = getopt_long(argc, argv, ":k:dg:h", kLongOptions, nullptr)) != -1) {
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
        case 'h':
            Usage(stdout);
            return kExitOk;
        case ':': {
            std::string what = std::string("option -") + static_cast<char>(optopt) + " needs an argument";
            return UsageError(what.c_str());
        }
        default: {
            std::string what = optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                            : std::string("unknown option ") + argv[optind - 1];
            return UsageError(what.c_str());
        }
        }
    }
    if (new_key != nullptr) {
        if (optind != argc || decrypt)
            return UsageError("-g takes only the key file's path");
        return NewKeyFile(new_key);
    }
    if (argc - optind != 2)
        return UsageError("an input and an output file are needed");
    return Transform(decrypt, key_file, argv[optind], argv[optind + 1]);
}
