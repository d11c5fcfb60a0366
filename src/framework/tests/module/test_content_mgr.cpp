/*
 * Tests the content cipher ContentMgr and the framework's secret-file reader. A fixture writes the
 * tests' key file into a scratch folder and builds a cipher over it. Each test then drives the
 * buffer and file entry points and checks output bytes, lengths and the lines caught by
 * LogCapture. Known-answer cases pin the ciphertext, round trips over many lengths pin that
 * decryption undoes encryption, and the failure cases pin that no buffer is handed out, no output
 * is written and no key material reaches a log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "mgr_test_util.h"
#include "kespcommon/content_mgr.h"
#include "kespcommon/kesp_secret_file.h"
#include "kesp_test_support.h"

namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped, because the loop
// needs i + 1 < size: for "0a1", i = 0 gives the byte 0x0a, and at i = 2 the test 3 < 3 fails.
std::string FromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Fills n bytes from a Mersenne Twister seeded with seed, one draw per byte, so the same seed
// always gives the same bytes and a failing size can be replayed.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto &c : out)
        c = static_cast<char>(gen());
    return out;
}

class ContentCipher : public ::testing::Test {
protected:
    // Members are built in declaration order, not initializer order. So dir exists before
    // MakeKeyFile writes into it, and key_file is set before cipher is built from it.
    ContentCipher() : key_file(MakeKeyFile(dir)), cipher(key_file) {}
    ScratchDir dir;
    std::string key_file;
    ContentMgr cipher;
};

}  // namespace

TEST(ContentCipherDefault, KeyFileSitsInTheProgramFolder)
{
    // The default instance is one object for the whole process: two calls give the same pointer,
    // and its key file path is fixed.
    EXPECT_EQ(ContentMgr::GetInstance()->GetKeyFile(), "/opt/zv_agent/zv_am.key");
    EXPECT_EQ(ContentMgr::GetInstance(), ContentMgr::GetInstance());
}

/* The ciphertext is the plaintext XOR the GCM counter stream, which starts at
 * IV || 00000002; the expected bytes come from AES-256-CTR at that counter and, for
 * the zero key, from the published GCM test vector. */
TEST_F(ContentCipher, MatchesGcmCounterStream)
{
    struct Case {
        const char *key_hex;
        const char *iv_hex;
        std::string plain;
        const char *cipher_hex;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18"},
        {TEST_KEY_HEX, TEST_IV_HEX, "The quick brown fox jumps over the lazy dog!",
         "b270190d34be6bdc0945e5a1680daefe16c32130f8c22f1cef2e49f01ad95575ba136793ce582a1d3bf363e9"},
    };
    for (const auto &c : cases) {
        std::string key_path = dir / "kat.key";
        // Key and IV sit on one line separated by a space. The reader accepts this as well as the
        // two-line layout that MakeKeyFile writes.
        WriteFile(key_path, std::string(c.key_hex) + " " + c.iv_hex, 0600);
        ContentMgr kat(key_path);
        std::string expected = FromHex(c.cipher_hex);
        // Every output buffer given to the cipher gets OutputSlack bytes beyond the input length.
        // The stream adds no bytes of its own, as the out_len check below shows.
        std::vector<unsigned char> out(c.plain.size() + ContentMgr::OutputSlack);
        int out_len = 0;
        ASSERT_TRUE(kat.EncryptContentAES256GCM(
            reinterpret_cast<const unsigned char *>(c.plain.data()),
            static_cast<int>(c.plain.size()), out.data(), out_len));
        ASSERT_EQ(out_len, static_cast<int>(c.plain.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), out_len), expected)
            << c.cipher_hex;

        std::vector<unsigned char> back(expected.size() + ContentMgr::OutputSlack);
        int back_len = 0;
        // Decrypting the expected bytes must give back the plaintext, because XOR with the same
        // stream undoes itself.
        ASSERT_TRUE(kat.DecryptContentAES256GCM(
            reinterpret_cast<const unsigned char *>(expected.data()),
            static_cast<int>(expected.size()), back.data(), back_len));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), back_len), c.plain);
    }
}

TEST_F(ContentCipher, FilesRoundTripAcrossLengths)
{
    // The sizes include zero, straddle the 16-byte block size (15, 16, 17, 33) and reach one large
    // size, 65537.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 33u, 1000u, 65537u}) {
        SCOPED_TRACE(size);
        std::string plain_path = dir / "plain";
        std::string enc_path = dir / "enc";
        std::string enc2_path = dir / "enc2";
        std::string dec_path = dir / "dec";
        std::string plain = RandomBytes(size, static_cast<unsigned>(size));
        WriteFile(plain_path, plain);

        ASSERT_TRUE(cipher.EncryptFile(plain_path.c_str(), enc_path.c_str()));
        // Encrypting twice must give the same bytes, because key and IV are fixed and nothing
        // random is added. The size check also shows that no tag or header is appended.
        ASSERT_TRUE(cipher.EncryptFile(plain_path.c_str(), enc2_path.c_str()));
        std::string enc = ReadFile(enc_path);
        EXPECT_EQ(enc.size(), size);
        EXPECT_EQ(enc, ReadFile(enc2_path)) << "fixed key and IV give identical files";
        // Shorter inputs are skipped here: an empty input always equals its output, and a one-byte
        // input matches its ciphertext with a chance of 1 in 256.
        if (size >= 16) {
            EXPECT_NE(enc, plain);
        }

        ASSERT_TRUE(cipher.DecryptFile(enc_path.c_str(), dec_path.c_str()));
        EXPECT_EQ(ReadFile(dec_path), plain);

        char *buffer = nullptr;
        // length starts at -1, so the check below shows the call wrote it. The buffer is released
        // with free, so the caller owns it and it comes from the C allocator.
        int length = -1;
        ASSERT_TRUE(cipher.DecryptFileToBuffer(enc_path.c_str(), &buffer, length));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::string(buffer, length), plain);
        free(buffer);
    }
}

TEST_F(ContentCipher, EmptyFileDecryptsToEmptyBuffer)
{
    std::string path = dir / "empty";
    WriteFile(path, "");
    char *buffer = nullptr;
    int length = -1;
    // An empty input still succeeds, with a non-null buffer and length 0.
    ASSERT_TRUE(cipher.DecryptFileToBuffer(path.c_str(), &buffer, length));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 0);
    memset(buffer, 0, ContentMgr::OutputSlack); /* the buffer has its 32 bytes */
    free(buffer);
}

TEST_F(ContentCipher, PlainFileDecryptsToBytesOfSameLength)
{
    std::string path = dir / "plain.xml";
    std::string text = "<root><p platform=\"1\"/></root>";
    WriteFile(path, text);
    char *buffer = nullptr;
    int length = 0;
    ASSERT_TRUE(cipher.DecryptFileToBuffer(path.c_str(), &buffer, length));
    EXPECT_EQ(length, static_cast<int>(text.size()));
    EXPECT_NE(std::string(buffer, length), text);
    free(buffer);
}

TEST_F(ContentCipher, BadInputFilesGiveNoBuffer)
{
    // DecryptFileToBuffer and DecryptFile refuse the same bad inputs: a missing path, a folder and
    // sizes too large for an int.
    std::string missing = dir / "missing";
    std::string folder = dir / "folder";
    mkdir(folder.c_str(), 0700);
    /* Sparse files: sizes the signed 32-bit lengths cannot carry. */
    std::string huge = dir / "huge";
    std::string just_over = dir / "just_over";
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 3 << 30 is 3221225472, beyond INT_MAX (2147483647), and the log line quotes this size.
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
    fd = open(just_over.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The smallest size for which size plus OutputSlack no longer fits in an int. With OutputSlack
    // 32 this is 2147483647 - 32 + 1 = 2147483616.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(INT_MAX) - ContentMgr::OutputSlack + 1), 0);
    close(fd);

    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "Open input file " + missing + " failed"},
        {folder, "Input file " + folder + " is not a regular file"},
        {huge, "Size of input file " + huge + " is invalid: 3221225472"},
        {just_over, "Size of input file " + just_over + " is invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        char sentinel = 0;
        // buffer points at a local sentinel, so the check can tell whether a failed call overwrote
        // it.
        char *buffer = &sentinel;
        int length = 77;
        EXPECT_FALSE(cipher.DecryptFileToBuffer(c.path.c_str(), &buffer, length));
        EXPECT_EQ(buffer, &sentinel) << "nothing is handed out on failure";
        EXPECT_TRUE(log.Contains("[zv_am/3] | " + c.message)) << c.message;
        EXPECT_FALSE(cipher.DecryptFile(c.path.c_str(), (dir / "out").c_str()));
        // A failed DecryptFile must leave no output file behind.
        EXPECT_FALSE(FileExists(dir / "out"));
    }
}

TEST_F(ContentCipher, OutputIsWrittenOnlyAfterASuccessfulTransform)
{
    std::string out = dir / "out";
    WriteFile(out, "precious");
    // The input is read and transformed before the output is opened, so a failing input leaves an
    // existing output untouched.
    EXPECT_FALSE(cipher.EncryptFile((dir / "missing").c_str(), out.c_str()));
    EXPECT_EQ(ReadFile(out), "precious");

    /* So a file can be transformed in place. */
    std::string plain = RandomBytes(100, 7);
    WriteFile(out, plain);
    // Because the whole input is read before the output is opened, the same path can be both input
    // and output.
    ASSERT_TRUE(cipher.EncryptFile(out.c_str(), out.c_str()));
    EXPECT_NE(ReadFile(out), plain);
    ASSERT_TRUE(cipher.DecryptFile(out.c_str(), out.c_str()));
    EXPECT_EQ(ReadFile(out), plain);

    LogCapture log;
    std::string bad_out = dir / "no_such_folder/out";
    // The input is good here, so the failure can only come from opening an output in a folder that
    // does not exist.
    EXPECT_FALSE(cipher.EncryptFile(out.c_str(), bad_out.c_str()));
    EXPECT_TRUE(log.Contains("[zv_am/3] | Open output file " + bad_out + " failed"));
}

TEST_F(ContentCipher, BadBufferArgumentsAreRefused)
{
    unsigned char in[4] = {1, 2, 3, 4};
    unsigned char out[4 + ContentMgr::OutputSlack];
    int out_len = 0;
    // Negative lengths and null input or output pointers are refused.
    EXPECT_FALSE(cipher.EncryptContentAES256GCM(in, -1, out, out_len));
    EXPECT_FALSE(cipher.EncryptContentAES256GCM(nullptr, 4, out, out_len));
    EXPECT_FALSE(cipher.DecryptContentAES256GCM(in, 4, nullptr, out_len));
    // The value of out_len on entry is checked as well: -5 is refused even though both buffers are
    // valid.
    out_len = -5;
    EXPECT_FALSE(cipher.DecryptContentAES256GCM(in, 4, out, out_len));
    out_len = 0;
    // A zero-length input is the case where null pointers are accepted; it succeeds with out_len
    // 0.
    EXPECT_TRUE(cipher.EncryptContentAES256GCM(nullptr, 0, nullptr, out_len));
    EXPECT_EQ(out_len, 0);
}

/* The key file is taken only when it is safe, and its content never reaches a log. */
TEST(ContentKeyFile, UnsafeOrMalformedKeyFilesAreRefused)
{
    ScratchDir dir;
    std::string good = MakeKeyFile(dir, "good.key");
    std::string data = dir / "data";
    WriteFile(data, "some content");
    std::string folder = dir / "folder.key";
    mkdir(folder.c_str(), 0700);
    std::string link = dir / "link.key";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);

    struct Case {
        const char *name;
        std::string content; /* empty with mode 0: not created */
        mode_t mode;
        const char *message; /* null: accepted */
    } cases[] = {
        {"plain.key", TEST_KEY_HEX TEST_IV_HEX, 0600, nullptr},
        {"spaced.key", "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f 1011 1213 1415 1617 1819 1A1B 1C1D 1E1F\r\n"
                       "a0a1a2a3 a4a5a6a7 a8a9aaab\r\n", 0400, nullptr},
        {"missing.key", "", 0, "Open content key file"},
        {"group.key", TEST_KEY_HEX TEST_IV_HEX, 0640, "gives access to group or others"},
        {"other.key", TEST_KEY_HEX TEST_IV_HEX, 0604, "gives access to group or others"},
        {"gwrite.key", TEST_KEY_HEX TEST_IV_HEX, 0620, "gives access to group or others"},
        {"short.key", TEST_KEY_HEX, 0600, "hexadecimal digits"},
        {"long.key", TEST_KEY_HEX TEST_IV_HEX "00", 0600, "hexadecimal digits"},
        {"nonhex.key", TEST_KEY_HEX "a0a1a2a3a4a5a6a7a8a9aaxy", 0600, "hexadecimal digits"},
        {"empty.key", "\n", 0600, "hexadecimal digits"},
        {"big.key", std::string(5000, ' ') + TEST_KEY_HEX TEST_IV_HEX, 0600, "larger than 4096 bytes"},
        {"folder.key", "", 0, "not a regular file"},
        {"link.key", "", 0, "is a symbolic link"},
    };
    // The cipher is built before LogCapture starts, yet the key-file lines are caught. So the key
    // file is read on first use, and its failure shows up in DecryptFileToBuffer, not in the
    // constructor.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = dir / c.name;
        // Cases with mode 0 are either left missing or were made above as a folder or a symbolic
        // link.
        if (c.mode != 0)
            WriteFile(key, c.content, c.mode);
        ContentMgr cipher(key);
        LogCapture log;
        char *buffer = nullptr;
        int length = 0;
        bool ok = cipher.DecryptFileToBuffer(data.c_str(), &buffer, length);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok);
            // An accepted key file must decrypt exactly as the good one does. This shows that the
            // spaced, CRLF and mixed-case layout parses to the same key and IV.
            ContentMgr reference(good);
            char *expected = nullptr;
            int expected_length = 0;
            ASSERT_TRUE(reference.DecryptFileToBuffer(data.c_str(), &expected, expected_length));
            EXPECT_EQ(std::string(buffer, length), std::string(expected, expected_length));
            free(expected);
            free(buffer);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_TRUE(log.Contains(c.message)) << c.message;
        EXPECT_TRUE(log.Contains(key)) << "the line names the key file";
        EXPECT_TRUE(log.Contains("Decrypt file content failed"));
        // No logged line may carry a run of the key's or the IV's digits.
        for (const auto &line : log.Lines()) {
            EXPECT_EQ(line.find("0102030405"), std::string::npos) << line;
            EXPECT_EQ(line.find("a0a1a2a3"), std::string::npos) << line;
        }
    }
}

TEST(ContentKeyFile, KeyFileOfAnotherOwnerIsRefused)
{
    // Giving a file to another owner needs root, so elsewhere the test is skipped. uid 4242 is
    // simply neither root nor the running user.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file away";
    ScratchDir dir;
    std::string key = MakeKeyFile(dir);
    ASSERT_EQ(chown(key.c_str(), 4242, 4242), 0);
    std::string data = dir / "data";
    WriteFile(data, "x");
    ContentMgr cipher(key);
    LogCapture log;
    char *buffer = nullptr;
    int length = 0;
    EXPECT_FALSE(cipher.DecryptFileToBuffer(data.c_str(), &buffer, length));
    EXPECT_TRUE(log.Contains("owner uid 4242 is neither root nor the running user"));
}

/* The framework's secret-file reader: a refusal is one error line with the path and
 * the reason and no content; a read gives the bytes. */
TEST(SecretFileRead, OneLogLinePerRefusal)
{
    ScratchDir dir;
    const std::string token = "token=S3cr3t-t0ken\nserver=rating.example\n";
    const std::string good = dir.Write("varnis.ini", token, 0600);
    const std::string open_file = dir.Write("open.ini", token, 0644);
    // Every severity is let through, so an empty capture after the good read means the read logged
    // nothing at all.
    FullLogMask mask;
    unsigned char buffer[KESP_SECRET_FILE_MAX_BYTES];
    size_t length = 0;
    {
        LogCapture log;
        ASSERT_EQ(kesp_secret_file_read(good.c_str(), "reputation settings file", buffer,
                                        sizeof(buffer), &length),
                  KESP_SECRET_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), token);
        EXPECT_TRUE(log.Lines().empty());
        // The bytes read are zeroed, so the secret does not stay in the buffer.
        kesp_secret_wipe(buffer, length);
        EXPECT_EQ(buffer[0], 0);
    }
    LogCapture log;
    EXPECT_EQ(kesp_secret_file_read(open_file.c_str(), "reputation settings file", buffer,
                                    sizeof(buffer), &length),
              KESP_SECRET_ERR_MODE);
    // On refusal length is reset to 0, even though it still held the earlier read's length.
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind at position 0 checks that the line starts with this text. The tail after the last
    // separator may vary.
    EXPECT_EQ(log.Lines()[0].rfind("[zv_am/3] | Reputation settings file " + open_file +
                                       " refused: mode 0644 gives access to group or others | ",
                                   0),
              0u)
        << log.Lines()[0];
    EXPECT_EQ(log.Lines()[0].find("S3cr3t"), std::string::npos);
}
