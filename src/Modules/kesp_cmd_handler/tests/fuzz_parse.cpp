/* Fuzz body (see fuzz_parse.h). The input is split at its first two NUL bytes into the
 * server text, the checksum text and the SHA-1 text; the rule name is the SHA-1 text. */
#include "fuzz_parse.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdh_parse.h"

namespace {

// Any mismatch aborts the process, so that the fuzzer records the input as a crash.
void Check(bool ok)
{
    if (!ok)
        abort();
}

// Returns the bytes from *at up to the next NUL or the end and steps past that NUL; a piece the
// input lacks comes back empty. Example: "a\0b" gives "a" with *at at 2, then "b" with *at at 3,
// then "".
std::string Piece(const uint8_t *data, size_t size, size_t *at)
{
    std::string out;
    while (*at < size && data[*at] != 0)
        out.push_back(static_cast<char>(data[(*at)++]));
    if (*at < size)
        (*at)++;
    return out;
}

int Nibble(char c)
{
    const char *digits = "0123456789abcdef";
    const char *upper = "0123456789ABCDEF";
    // strchr would find the terminator for '\0' and return an index of 16, so NUL is kept apart
    // and, like any other non-hex character, counts as 0.
    const char *p = c != '\0' ? strchr(digits, c) : nullptr;
    if (p != nullptr)
        return static_cast<int>(p - digits);
    p = c != '\0' ? strchr(upper, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - upper) : 0;
}

void CheckServers(const std::string &text)
{
    kesp_global_config g;
    memset(&g, 0, sizeof(g));
    // g starts zeroed, and the parser must accept any text.
    Check(parse_quilm_servers(&g, text.c_str()) == 0);
    /* Joining the items with commas gives the text without one trailing comma. */
    std::string joined;
    for (int i = 0; i < g.n_quilm_server; i++) {
        Check(g.quilm_servers[i] != nullptr);
        if (i > 0)
            joined += ",";
        joined += g.quilm_servers[i];
    }
    // The item list must end with a null pointer at index n_quilm_server.
    Check(g.quilm_servers[g.n_quilm_server] == nullptr);
    std::string expected = text;
    if (!expected.empty() && expected.back() == ',')
        expected.pop_back();
    // Example: "a,b," must give items joining to "a,b"; the text "," alone gives no item.
    Check(joined == expected || (text == "," && joined.empty()));
    for (int i = 0; i < g.n_quilm_server; i++)
        free(g.quilm_servers[i]);
    free(g.quilm_servers);
}

void CheckEntry(const std::string &crc, const std::string &sha1)
{
    quorel_config entry;
    quorel_make_entry(&entry, sha1.c_str(), crc.c_str(), sha1.c_str(), static_cast<int32_t>(crc.size()),
                      static_cast<int32_t>(sha1.size()), 0);
    // Only the first QUOREL_TEXT_MAX characters of the checksum text are expected to count.
    std::string kept = crc.substr(0, QUOREL_TEXT_MAX);
    Check(entry.FilterCRC == static_cast<uint32_t>(strtoull(kept.c_str(), nullptr, 16)));
    for (size_t i = 0; i < QUOREL_SHA1_SIZE; i++) {
        // Missing digits are read as '0', so the SHA-1 text "1" must give a first byte of 0x10.
        char high = 2 * i < sha1.size() ? sha1[2 * i] : '0';
        char low = 2 * i + 1 < sha1.size() ? sha1[2 * i + 1] : '0';
        Check(entry.SHA1[i] == 16 * Nibble(high) + Nibble(low));
    }
    Check(strncmp(entry.RuleName, sha1.c_str(), QUOREL_NAME_MAX) == 0);
    Check(entry.RuleName[QUOREL_NAME_MAX] == '\0');
    uint8_t bytes[QUOREL_ENTRY_SIZE];
    quorel_entry_encode(&entry, bytes);
    // The encoded entry must start with the CRC in big-endian order and hold the SHA-1 from byte
    // 24.
    Check(bytes[0] == static_cast<uint8_t>(entry.FilterCRC >> 24) &&
          bytes[3] == static_cast<uint8_t>(entry.FilterCRC));
    Check(memcmp(bytes + 24, entry.SHA1, QUOREL_SHA1_SIZE) == 0);
    Check(bytes[61] == 0 && bytes[62] == 0 && bytes[63] == 0 && bytes[12] == 0);
}

}  // namespace

int FuzzCmdhParse(const uint8_t *data, size_t size)
{
    size_t at = 0;
    std::string servers = Piece(data, size, &at);
    std::string crc = Piece(data, size, &at);
    std::string sha1 = Piece(data, size, &at);
    CheckServers(servers);
    CheckEntry(crc, sha1);
    (void)cmdh_feature_bit(servers.c_str());
    return 0;
}
