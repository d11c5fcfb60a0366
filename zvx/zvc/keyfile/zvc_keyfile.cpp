/* Reading the password of encrypted rule documents from its key file. */
#include "zvc_keyfile.h"

#include <stdio.h>

#include <openssl/crypto.h>

/* The project's one secret-file reader; see the note in this header. */
#include "secretfile/secretfile.h"

namespace {

// Two hexadecimal digits per password byte: 64 for 32 bytes.
constexpr size_t kDigits = 2 * ZVC_PASSWORD_SIZE;
constexpr size_t kReasonSize = 512;
const char kLabel[] = "zvc key file";

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Blanks and line ends are skipped anywhere. Every other byte must be a hex digit, high nibble
// first, so "a1" gives 0xa1. A 65th digit is refused at once and fewer than 64 at the end. On
// refusal, out may be partly written.
bool parse_digits(const unsigned char *text, size_t length, unsigned char *out)
{
    size_t digits = 0;
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        const int v = hex_value(c);
        if (v < 0 || digits >= kDigits)
            return false;
        if (digits % 2 == 0)
            out[digits / 2] = static_cast<unsigned char>(v << 4);
        else
            out[digits / 2] = static_cast<unsigned char>(out[digits / 2] | v);
        digits++;
    }
    return digits == kDigits;
}

} // namespace

extern "C" int zvc_read_key_file(const char *path, unsigned char password[ZVC_PASSWORD_SIZE])
{
    unsigned char text[SECRETFILE_MAX_BYTES];
    size_t length = 0;
    char reason[kReasonSize];
    const int rc = secretfile_read(path, kLabel, text, sizeof text, &length, reason, sizeof reason);
    // The reader has already put the one-line reason, which holds no file content, into reason.
    if (rc != SECRETFILE_OK) {
        fprintf(stderr, "%s\n", reason);
        return 0;
    }
    const bool ok = parse_digits(text, length, password);
    // The raw text is wiped on both paths. On refusal the password is wiped too, so a caller never
    // keeps a partial key.
    OPENSSL_cleanse(text, sizeof text);
    if (!ok) {
        OPENSSL_cleanse(password, ZVC_PASSWORD_SIZE);
        fprintf(stderr, "Zvc key file %s refused: it must hold the password as %zu hexadecimal digits\n", path,
                kDigits);
        return 0;
    }
    return 1;
}
