/* Text parsers of agent values (see cmdh_parse.h). None of them logs or takes a lock;
 * they are fuzzed on their own (tests/fuzz_parse.cpp). */
#include "cmdh_parse.h"

#include <stdlib.h>
#include <string.h>

namespace {

/* Agent action value - 1 → daemon code. */
const uint32_t kActionTable[] = {CMDH_ACTION_PASS, CMDH_ACTION_DELETE, CMDH_ACTION_QUARANTINE,
                                 CMDH_ACTION_CLEAN, CMDH_ACTION_DENY};

struct FeatureBit {
    const char *name;
    int bit;
};
// Names are compared exactly, case included, by cmdh_feature_bit; the bit positions run down from
// 63, so "FW" gives 1 << 60. If a name were listed twice, only its first row would ever match.
const FeatureBit kFeatures[] = {
    {"AC", 63},  {"AM", 62},    {"DPI", 61}, {"FW", 60},  {"ICAP", 59},   {"IM", 58},
    {"LI", 57},  {"RELAY", 56}, {"SAP", 55}, {"QXR", 54}, {"SENSOR", 53},
};

// Maps one hexadecimal digit of either case to 0..15. Any other character counts as 0, so
// quorel_parse_sha1 never fails: 'g' reads as 0.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Writes v most significant byte first, as the list file wants: 0x11223344 gives the bytes 11 22
// 33 44.
void PutBe32(uint8_t *out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// The high 32 bits go to out[0..3] and the low 32 bits to out[4..7].
void PutBe64(uint8_t *out, uint64_t v)
{
    PutBe32(out, static_cast<uint32_t>(v >> 32));
    PutBe32(out + 4, static_cast<uint32_t>(v));
}

}  // namespace

extern "C" {

uint32_t cmdh_map_agent_action(int32_t value)
{
    // The unsigned subtraction makes 0 and every negative value wrap to a large index, so one
    // bound check refuses them along with values above 5. For example, 3 gives index 2, which is
    // CMDH_ACTION_QUARANTINE, while 0 gives 0xFFFFFFFF, which is CMDH_ACTION_NONE.
    uint32_t index = static_cast<uint32_t>(value) - 1u;
    if (index >= sizeof(kActionTable) / sizeof(kActionTable[0]))
        return CMDH_ACTION_NONE;
    return kActionTable[index];
}

uint64_t cmdh_feature_bit(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const FeatureBit &f : kFeatures)
        if (strcmp(f.name, name) == 0)
            return 1ull << f.bit;
    return 0;
}

/* Count: 1 for the first item, 1 more for each comma with a character after it. The
 * items are then the texts between the commas, a trailing comma closing the last. */
int parse_quilm_servers(kesp_global_config *config, const char *text)
{
    if (config == nullptr)
        return -1;
    // A null or empty text keeps the earlier count, so the new array has that many slots, all of
    // them null.
    int count = config->n_quilm_server;
    if (text != nullptr && text[0] != '\0') {
        // For "a,,b," the count is 3, because the last comma has nothing after it, and the items
        // are "a", "" and "b". For ",a" the count is 2 and the items are "" and "a".
        count = 1;
        for (const char *p = text; *p != '\0'; p++)
            if (*p == ',' && p[1] != '\0')
                count++;
    }
    if (count < 0)
        return -1;
    // The one slot beyond count stays null after the items, because calloc zeroes it.
    char **slots = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (slots == nullptr)
        return -1;
    /* A fresh payload has no array; one given slots before is replaced, its texts freed. */
    if (config->quilm_servers != nullptr) {
        for (int i = 0; i < config->n_quilm_server; i++)
            free(config->quilm_servers[i]);
        free(config->quilm_servers);
    }
    config->quilm_servers = slots;
    config->n_quilm_server = count;
    if (text == nullptr || text[0] == '\0')
        return 0;

    const char *p = text;
    for (int i = 0; i < count; i++) {
        const char *comma = strchr(p, ',');
        size_t length = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        slots[i] = strndup(p, length);
        if (slots[i] == nullptr)
            return -1;
        // Past the last comma, p moves to the terminating NUL; this only happens on the final
        // item.
        p = comma != nullptr ? comma + 1 : p + length;
    }
    return 0;
}

uint32_t quorel_parse_crc(const char *text)
{
    if (text == nullptr)
        return 0;
    // Copying at most QUOREL_TEXT_MAX characters into a NUL-ended local bounds what strtoull
    // reads. For example, "0x1A2B" gives 0x1A2B, and a value above 32 bits keeps only its low
    // half.
    char kept[QUOREL_TEXT_MAX + 1];
    strncpy(kept, text, QUOREL_TEXT_MAX);
    kept[QUOREL_TEXT_MAX] = '\0';
    /* unsigned long is 64 bits here: strtoull is strtoul. */
    return static_cast<uint32_t>(strtoull(kept, nullptr, 16));
}

void quorel_parse_sha1(const char *text, uint8_t sha1[QUOREL_SHA1_SIZE])
{
    // strnlen stops at 40 characters, so later text is ignored and a short text is never read past
    // its NUL. For example, "abc" gives the bytes 0xab and 0xc0 followed by 18 zeros.
    size_t length = text != nullptr ? strnlen(text, 2 * QUOREL_SHA1_SIZE) : 0;
    for (size_t i = 0; i < QUOREL_SHA1_SIZE; i++) {
        int high = 2 * i < length ? HexValue(text[2 * i]) : 0;
        int low = 2 * i + 1 < length ? HexValue(text[2 * i + 1]) : 0;
        sha1[i] = static_cast<uint8_t>(16 * high + low);
    }
}

void quorel_make_entry(quorel_config *entry, const char *rule_name, const char *crc_text,
                       const char *sha1_text, int32_t action, int32_t source_type,
                       int64_t expire_time)
{
    // Zeroing first leaves the reserved fields all zero, and RuleName too when rule_name is null.
    memset(entry, 0, sizeof(*entry));
    entry->FilterCRC = quorel_parse_crc(crc_text);
    entry->DetectedAction = cmdh_map_agent_action(action);
    entry->ExpireTime = expire_time;
    entry->SourceType = source_type;
    quorel_parse_sha1(sha1_text, entry->SHA1);
    if (rule_name != nullptr)
        strncpy(entry->RuleName, rule_name, QUOREL_NAME_MAX);
    // strncpy leaves index 16 untouched when the name has 16 or more characters; this store ends
    // it there, as the file's 17-byte field needs.
    entry->RuleName[QUOREL_NAME_MAX] = '\0';
}

void quorel_entry_encode(const quorel_config *entry, uint8_t out[QUOREL_ENTRY_SIZE])
{
    // Zeroes bytes 12-15 and 61-63, which no field fills.
    memset(out, 0, QUOREL_ENTRY_SIZE);
    PutBe32(out + 0, entry->FilterCRC);
    PutBe32(out + 4, static_cast<uint32_t>(entry->SourceType));
    PutBe32(out + 8, entry->DetectedAction);
    PutBe64(out + 16, static_cast<uint64_t>(entry->ExpireTime));
    memcpy(out + 24, entry->SHA1, QUOREL_SHA1_SIZE);
    // Copies all 17 RuleName bytes to bytes 44-60, including the NUL and any zeros after the name.
    memcpy(out + 44, entry->RuleName, QUOREL_NAME_MAX + 1);
}

}  // extern "C"
