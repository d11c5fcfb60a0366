// The input stream: encrypted documents as the agent side writes them, raw mode, the
// refusals of the set-up, and the key file's checks.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "zv_test_support.h"
#include "zvc_keyfile.h"
#include "zvc_test_util.h"

using namespace zvctest;

namespace {

const char kDocument[] = "<fset>\n<InterfaceConfig interface=\"0\"/>\n"
                         "<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n</fset>\n";

class ZvcCrypto : public testing::Test {
protected:
    void SetUp() override
    {
        // Mode 0400 keeps group and other bits clear, which the key file checks below require
        // before they accept a file.
        key_ = dir_.Write("zvc.key", KeyHex() + "\n", 0400);
        // zvc_key_path is a process-wide global, so the old value is saved here and put back in
        // TearDown to keep one test's key file out of the next.
        saved_path_ = zvc_key_path;
        zvc_key_path = key_.c_str();
        // 1 selects the encrypted path; RawModeReadsThePlainFile sets 0, and TearDown sets 1 again
        // so raw mode never leaks into a later test.
        zvc_use_bio = 1;
    }
    void TearDown() override
    {
        zvc_key_path = saved_path_;
        zvc_use_bio = 1;
    }

    /* The stream over a file of these bytes and everything read from it; `setup` tells
     * whether a stream was made, `err` what went to standard error. */
    struct Outcome {
        bool setup = false;
        std::string text;
        // Stays -1 when setup fails or the stream chain holds no cipher BIO; otherwise it holds
        // what BIO_get_cipher_status reports after the last read, 1 when decryption finished
        // correctly and 0 when it did not.
        int cipher_status = -1;
        std::string err;
    };
    // Writes the bytes to a temporary file, rewinds it, and hands it to zvc_crypto_setup with
    // standard error captured, then reads line by line until BIO_gets returns 0 or less.
    Outcome ReadThrough(const std::vector<uint8_t> &bytes)
    {
        Outcome o;
        FILE *f = tmpfile();
        EXPECT_NE(f, nullptr);
        // EXPECT rather than ASSERT because the helper returns a value; the default Outcome then
        // reports setup as false.
        if (f == nullptr)
            return o;
        // An empty vector leaves the file at zero length, which the refusal cases use as the
        // shortest possible input.
        if (!bytes.empty()) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        // Setup must read the header from the first byte, so the write position is wound back
        // before the stream is made.
        rewind(f);
        StderrCapture capture;
        BIO *stream = zvc_crypto_setup(f);
        o.setup = stream != nullptr;
        if (stream != nullptr) {
            char line[1024];
            int n;
            // The count BIO_gets returns, not strlen, decides how much is appended; 1024 bytes is
            // more than any line of kDocument.
            while ((n = BIO_gets(stream, line, sizeof line)) > 0)
                o.text.append(line, static_cast<size_t>(n));
            BIO *cipher = BIO_find_type(stream, BIO_TYPE_CIPHER);
            if (cipher != nullptr)
                o.cipher_status = static_cast<int>(BIO_get_cipher_status(cipher));
            // Cleanup runs while f is still open because the stream reads from it; the file itself
            // is closed separately below.
            zvc_crypto_cleanup(stream);
        }
        o.err = capture.Text();
        fclose(f);
        return o;
    }

    ScratchDir dir_;
    std::string key_;
    const char *saved_path_ = nullptr;
};

TEST_F(ZvcCrypto, AnEncryptedDocumentReadsBackLineByLine)
{
    const Outcome o = ReadThrough(Encrypt(kDocument, KeyHex()));
    EXPECT_TRUE(o.setup);
    EXPECT_EQ(o.text, kDocument);
    // A status of 1 after reading to the end shows the final block decrypted correctly, not just
    // that some text came out.
    EXPECT_EQ(o.cipher_status, 1);
    EXPECT_EQ(o.err, "");
}

TEST_F(ZvcCrypto, RawModeReadsThePlainFile)
{
    zvc_use_bio = 0;
    // sizeof minus one drops the terminating NUL, so the file holds exactly the document text.
    const Outcome o = ReadThrough(std::vector<uint8_t>(kDocument, kDocument + sizeof kDocument - 1));
    EXPECT_TRUE(o.setup);
    EXPECT_EQ(o.text, kDocument);
}

TEST_F(ZvcCrypto, SetUpRefusals)
{
    std::vector<uint8_t> wrong_magic = Encrypt(kDocument, KeyHex());
    // Changing the first byte spoils the magic number, which the setup checks after it has read
    // enough bytes, so this case gets the magic message rather than the short-read one.
    wrong_magic[0] = 's';
    struct {
        std::vector<uint8_t> bytes;
        const char *err;
    } const cases[] = {
        // the messages end their lines (they ran into the next message)
        {{}, "Error reading salt from encrypted input file\n"},
        {std::vector<uint8_t>(23, 'x'), "Error reading salt from encrypted input file\n"},
        {wrong_magic, "Error reading salt from encrypted input file - invalid magic number\n"},
        {std::vector<uint8_t>(kDocument, kDocument + sizeof kDocument - 1),
         "Error reading salt from encrypted input file - invalid magic number\n"},
    };
    // The empty and 23-byte inputs are too short for the salt read itself, while the wrong magic
    // and the plain document are long enough to be read but fail the magic check.
    for (const auto &c : cases) {
        const Outcome o = ReadThrough(c.bytes);
        EXPECT_FALSE(o.setup);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(ZvcCrypto, AWrongPasswordGivesNoDocumentAndACutCiphertextFailsAtTheEnd)
{
    std::string other = KeyHex();
    // Changing one hex digit gives a different password; setup still succeeds because it does not
    // check the password, and only the decrypted text differs.
    other[0] = 'f';
    const Outcome wrong = ReadThrough(Encrypt(kDocument, other));
    EXPECT_TRUE(wrong.setup);
    EXPECT_NE(wrong.text, kDocument);

    std::vector<uint8_t> cut = Encrypt(kDocument, KeyHex());
    // Dropping five bytes leaves an incomplete last block, so the final decryption step fails:
    // status 0, and less text than the document.
    cut.resize(cut.size() - 5);
    const Outcome o = ReadThrough(cut);
    EXPECT_TRUE(o.setup);
    EXPECT_EQ(o.cipher_status, 0);
    EXPECT_LT(o.text.size(), sizeof kDocument - 1);
}

TEST_F(ZvcCrypto, KeyFileChecks)
{
    std::string digits = KeyHex();
    // 64 digits split by a newline and indent and ended with CRLF; the file is still accepted, so
    // whitespace between and after digits is skipped.
    std::string spaced = digits.substr(0, 32) + "\n  " + digits.substr(32) + "\r\n";
    struct {
        std::string name;
        std::string content;
        int mode;
        bool ok;
        std::string err;
    } cases[] = {
        {"plain.key", digits, 0400, true, ""},
        {"spaced.key", spaced, 0600, true, ""},
        {"group.key", digits, 0640, false, "refused: mode 0640 gives access to group or others"},
        {"other.key", digits, 0604, false, "refused: mode 0604 gives access to group or others"},
        {"short.key", digits.substr(2), 0600, false, "refused: it must hold the password as 64 hexadecimal digits"},
        {"long.key", digits + "00", 0600, false, "refused: it must hold the password as 64 hexadecimal digits"},
        {"text.key", digits.substr(1) + "g", 0600, false,
         "refused: it must hold the password as 64 hexadecimal digits"},
        {"big.key", std::string(4097, ' '), 0600, false, "refused: larger than 4096 bytes"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.Write(c.name, c.content, c.mode);
        unsigned char password[ZVC_PASSWORD_SIZE];
        StderrCapture capture;
        EXPECT_EQ(zvc_read_key_file(path.c_str(), password), c.ok ? 1 : 0);
        const std::string err = capture.Text();
        if (c.ok) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(password[0], 0x00);
            // 64 hex digits give 32 bytes, so index 31 is the last; these match KeyHex's first and
            // last bytes.
            EXPECT_EQ(password[31], 0xf0);
        } else {
            EXPECT_EQ(err, "Zvc key file " + path + " " + c.err + "\n");
            // The refusal message must not echo the key: the first eight digits may not appear
            // anywhere in it.
            EXPECT_EQ(err.find(digits.substr(0, 8)), std::string::npos); // never the content
        }
    }
    // not a regular file, a link, missing
    ASSERT_EQ(mkdir((dir_ / "folder.key").c_str(), 0700), 0);
    // The link points at the fixture's valid key, so refusing it shows links are rejected as such,
    // whatever their target.
    ASSERT_EQ(symlink(key_.c_str(), (dir_ / "link.key").c_str()), 0);
    struct {
        std::string path;
        std::string err;
    } const places[] = {
        {dir_ / "folder.key", "refused: not a regular file"},
        {dir_ / "link.key", "refused: it is a symbolic link"},
        {dir_ / "missing.key", ""},
    };
    for (const auto &p : places) {
        unsigned char password[ZVC_PASSWORD_SIZE];
        StderrCapture capture;
        EXPECT_EQ(zvc_read_key_file(p.path.c_str(), password), 0);
        // A missing file fails at open and reports the system error text, not the "Zvc key file
        // ... refused" form.
        if (p.err.empty())
            EXPECT_EQ(capture.Text(), "Open zvc key file " + p.path + " failed: No such file or directory\n");
        else
            EXPECT_EQ(capture.Text(), "Zvc key file " + p.path + " " + p.err + "\n");
    }
}

TEST_F(ZvcCrypto, AKeyFileOfAnotherUserIsRefused)
{
    // Giving the file to another uid needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    const std::string path = dir_.Write("theirs.key", KeyHex(), 0400);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    unsigned char password[ZVC_PASSWORD_SIZE];
    StderrCapture capture;
    EXPECT_EQ(zvc_read_key_file(path.c_str(), password), 0);
    EXPECT_EQ(capture.Text(),
              "Zvc key file " + path + " refused: owner uid 65534 is neither root nor the running user\n");
}

TEST_F(ZvcCrypto, SetUpWithoutAKeyFileFails)
{
    // The key file is read during setup, so a bad path fails setup before any input is read.
    zvc_key_path = "/nonexistent/zvc.key";
    const Outcome o = ReadThrough(Encrypt(kDocument, KeyHex()));
    EXPECT_FALSE(o.setup);
    EXPECT_EQ(o.err, "Open zvc key file /nonexistent/zvc.key failed: No such file or directory\n");
}

} // namespace
