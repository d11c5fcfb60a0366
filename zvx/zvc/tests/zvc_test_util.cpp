/*
 * Test helpers for the compiler. Compiled feeds a document to parsefilters through an OpenSSL
 * memory BIO wrapped in a buffer filter. While it runs, standard error goes to a temporary file
 * and the exit hook is replaced, so the messages and exit status end up as fields. Compiled frees
 * the resulting header unless Write has been called. Its accessors read settings and the pattern
 * and packet directories out of that header. RunProgram runs a program in a child process and
 * captures its output, Encrypt produces salted AES-256-CBC data, and WithoutPreloadLine and
 * NoSubops strip lines from error text before comparison.
 */
#include "zvc_test_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zv_test_support.h"

namespace zvctest {

namespace {

// Exit status seen by record_exit; -1 means the exit hook was never called. Each Compiled resets
// it before parsing.
int g_exit_status = -1;

void record_exit(int status)
{
    // Only the first call counts; later calls leave the recorded status unchanged.
    if (g_exit_status < 0)
        g_exit_status = status;
}

std::string ReadStream(FILE *f)
{
    std::string text;
    // The stream was just written, so it is rewound first; a failed seek yields empty text.
    if (fseek(f, 0, SEEK_SET) != 0)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    return text;
}

} // namespace

StderrCapture::StderrCapture()
{
    // Buffered text is flushed first so it reaches the old target and not the capture file.
    fflush(stderr);
    file_ = tmpfile();
    // The original descriptor 2 is kept so Text can put it back.
    saved_ = dup(2);
    if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), 2) < 0)
        ADD_FAILURE() << "cannot capture standard error";
}

// The first call restores descriptor 2, reads the file and closes it; later calls return the
// cached text. The destructor calls it, so the redirection never outlives the object.
std::string StderrCapture::Text()
{
    if (!done_) {
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        if (file_ != nullptr) {
            text_ = ReadStream(file_);
            fclose(file_);
            file_ = nullptr;
        }
        done_ = true;
    }
    return text_;
}

StderrCapture::~StderrCapture() { Text(); }

Compiled::Compiled(const std::string &document, FILE *stats, const std::string &folder)
{
    memset(&header_, 0, sizeof header_);
    // The hook and stats stream are global, so both are saved here and restored after parsing.
    void (*saved_hook)(int) = zvc_exit_hook;
    FILE *saved_stats = zvc_statsfp;
    g_exit_status = -1;
    zvc_exit_hook = record_exit;
    zvc_statsfp = stats;
    BIO *mem = BIO_new_mem_buf(document.data(), static_cast<int>(document.size()));
    BIO *stream = BIO_push(BIO_new(BIO_f_buffer()), mem);
    {
        StderrCapture capture;
        rc = parsefilters(folder.c_str(), stream, &header_);
        // Text restores standard error before the block ends, so nothing after parsing is
        // captured.
        all_errors = capture.Text();
    }
    // errors drops a leading missing-preload line; all_errors keeps the text unchanged.
    errors = WithoutPreloadLine(all_errors);
    BIO_free_all(stream);
    zvc_exit_hook = saved_hook;
    zvc_statsfp = saved_stats;
    exit_status = g_exit_status;
}

Compiled::~Compiled()
{
    // Skipped once Write has handed the header to zvx_write_filters.
    if (!written_)
        zvx_free_filters(&header_);
}

zvx::rec Compiled::Pd() const
{
    uint8_t *p = Header().ptr(zvx::hdr::kPatternDir);
    EXPECT_NE(p, nullptr);
    // A missing directory gives an empty rec after the expectation fails.
    return zvx::rec(p, p == nullptr ? 0 : zvx::kPatternDirSize);
}

zvx::rec Compiled::Kd() const
{
    uint8_t *p = Header().ptr(zvx::hdr::kPacketDir);
    EXPECT_NE(p, nullptr);
    return zvx::rec(p, p == nullptr ? 0 : zvx::kPacketDirSize);
}

uint32_t Compiled::Setting(int index) const
{
    return Header().u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(index));
}

zvx::rec Compiled::Record(size_t pd_offset, size_t elsize, int i) const
{
    return zvx::rec(Pd().ptr(pd_offset) + static_cast<size_t>(i) * elsize, elsize);
}

zvx::rec Compiled::Ifconfig(int i) const
{
    return zvx::rec(Kd().ptr(zvx::kd::kPtr) + static_cast<size_t>(i) * zvx::kIfconfigSize, zvx::kIfconfigSize);
}

std::string Compiled::String(uint32_t offset) const
{
    const int32_t length = Pd().i32(zvx::pd::kStringLength);
    // With length 10 and offset 8, strnlen reads at most 2 bytes, so an unterminated last string
    // stays inside the area.
    if (offset >= static_cast<uint32_t>(length))
        return "<beyond the string area>";
    const char *area = reinterpret_cast<const char *>(Pd().ptr(zvx::pd::kStrings));
    return std::string(area + offset, strnlen(area + offset, static_cast<size_t>(length) - offset));
}

std::vector<uint8_t> Compiled::Write()
{
    std::vector<uint8_t> bytes;
    FILE *f = tmpfile();
    if (f == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return bytes;
    }
    const int saved = zvc_stdout;
    // zvc_stdout is 0 only for the duration of the write.
    zvc_stdout = 0;
    const int rc_write = zvx_write_filters(&header_, f);
    zvc_stdout = saved;
    written_ = true;
    EXPECT_EQ(rc_write, 0);
    const std::string text = ReadStream(f);
    fclose(f);
    bytes.assign(text.begin(), text.end());
    return bytes;
}

std::string Doc(const std::string &body)
{
    return "<fset><SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n";
}

ProgramRun RunProgram(const std::vector<std::string> &argv, const std::string &cwd)
{
    ProgramRun run;
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr) {
        ADD_FAILURE() << "no temporary files";
        return run;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, exit code 126 means setup failed and 127 means execv returned. argv[0]
        // must be a path, because execv does not search PATH.
        if ((!cwd.empty() && chdir(cwd.c_str()) != 0) || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // status stays at its default unless the child exited normally.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = ReadStream(out);
    run.err = ReadStream(err);
    fclose(out);
    fclose(err);
    return run;
}

std::string KeyHex() { return "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"; }

std::vector<uint8_t> Encrypt(const std::string &plain, const std::string &hex_password)
{
    unsigned char password[32];
    // hex_password needs at least 64 hex digits; each pair becomes one key byte.
    for (size_t i = 0; i < 32; i++)
        password[i] = static_cast<unsigned char>(std::stoi(hex_password.substr(2 * i, 2), nullptr, 16));
    unsigned char salt[16];
    unsigned char derived[48];
    // The output is the "Salted__" marker, a 16-byte random salt, then the ciphertext.
    // PBKDF2-SHA512 with 1000 rounds yields 48 bytes: the first 32 are the key, the last 16 the
    // IV.
    std::vector<uint8_t> out = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), 32, salt, 16, 1000, EVP_sha512(), 48,
                          derived) != 1) {
        ADD_FAILURE() << "key derivation";
        return out;
    }
    out.insert(out.end(), salt, salt + 16);
    // The extra 16 bytes leave room for one block of padding.
    std::vector<uint8_t> cipher(plain.size() + 16);
    int n1 = 0;
    int n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, derived, derived + 32) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher.data(), &n1, reinterpret_cast<const unsigned char *>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, cipher.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    out.insert(out.end(), cipher.begin(), cipher.begin() + n1 + n2);
    return out;
}

std::string WithoutPreloadLine(const std::string &errors)
{
    static const char kMissing[] = "can't open preload file - ignored ";
    // Only a leading line is removed. "can't open preload file - ignored x\nerr\n" becomes
    // "err\n"; that line alone without a newline gives "".
    if (errors.compare(0, sizeof kMissing - 1, kMissing) != 0)
        return errors;
    const size_t end = errors.find('\n');
    return end == std::string::npos ? std::string() : errors.substr(end + 1);
}

std::string NoSubops(const std::string &errors)
{
    std::string out;
    size_t pos = 0;
    while (pos < errors.size()) {
        size_t end = errors.find('\n', pos);
        end = end == std::string::npos ? errors.size() : end + 1;
        // Each line starting with "total subops " is dropped. A last line without a newline is
        // kept if it does not match.
        if (errors.compare(pos, 13, "total subops ") != 0)
            out.append(errors, pos, end - pos);
        pos = end;
    }
    return out;
}

} // namespace zvctest
