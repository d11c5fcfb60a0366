/* The command handler's text parsers of agent values, without the agent record
 * classes: the action table, the cloud-scan server list, the feature names and the
 * suspicious-object (quorel) list entries with their file encoding.
 *
 * Quorel list file: a signed 32-bit entry count, then the 64-byte entries in the order
 * of the agent's list; every integer big-endian. Entry: FilterCRC (0), SourceType (4),
 * DetectedAction (8), 0 (12), ExpireTime (16, 64-bit), SHA-1 (24, 20 bytes), rule name
 * (44, at most 16 characters and a NUL), 0 (61-63). An empty list has no file. */
#ifndef CMDH_PARSE_H
#define CMDH_PARSE_H

#include <stddef.h>
#include <stdint.h>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_export.h"

/* Daemon (scan control) action codes. */
#define CMDH_ACTION_DENY 0
#define CMDH_ACTION_QUARANTINE 2
#define CMDH_ACTION_CLEAN 3
#define CMDH_ACTION_DELETE 4
#define CMDH_ACTION_PASS 25
#define CMDH_ACTION_NONE 255

/* Agent action value (1 pass, 2 delete, 3 quarantine, 4 clean, 5 deny) to daemon
 * code; anything else gives 255. */
KESP_C_BEGIN
KESP_API uint32_t cmdh_map_agent_action(int32_t value);
KESP_C_END

KESP_C_BEGIN
/* Fills n_quilm_server and quilm_servers from a comma-separated text; 0 or -1. */
KESP_API int parse_quilm_servers(kesp_global_config *config, const char *text);
/* The feature bit of a name (case-sensitive), 0 for an unknown name. */
KESP_API uint64_t cmdh_feature_bit(const char *name);
KESP_C_END

#define QUOREL_CDF_DAT "QuorelListCDF.dat"
#define QUOREL_CDF_TMP "QuorelListCDF.tmp"
#define QUOREL_UDF_DAT "QuorelListUDF.dat"
#define QUOREL_UDF_TMP "QuorelListUDF.tmp"

#define QUOREL_ENTRY_SIZE 64
#define QUOREL_SHA1_SIZE 20
#define QUOREL_NAME_MAX 16
/* Characters kept of the checksum and SHA-1 texts. */
#define QUOREL_TEXT_MAX 63

/* One entry in host order; quorel_entry_encode gives its 64 file bytes. */
typedef struct quorel_config {
    uint32_t FilterCRC;
    int32_t SourceType;
    uint32_t DetectedAction;
    uint32_t reserved_1;
    int64_t ExpireTime;
    uint8_t SHA1[QUOREL_SHA1_SIZE];
    char RuleName[QUOREL_NAME_MAX + 1];
    uint8_t reserved_2[3];
} quorel_config;
static_assert(sizeof(quorel_config) == QUOREL_ENTRY_SIZE, "quorel entry is 64 bytes");
static_assert(offsetof(quorel_config, ExpireTime) == 16, "quorel entry layout");
static_assert(offsetof(quorel_config, SHA1) == 24, "quorel entry layout");
static_assert(offsetof(quorel_config, RuleName) == 44, "quorel entry layout");

KESP_C_BEGIN
/* The checksum text as strtoul base 16 reads it (blanks, sign and "0x" accepted,
 * saturating at 64 bits), kept to its low 32 bits. */
KESP_API uint32_t quorel_parse_crc(const char *text);
/* 20 bytes from 40 hexadecimal digits; other characters and missing ones count 0. */
KESP_API void quorel_parse_sha1(const char *text, uint8_t sha1[QUOREL_SHA1_SIZE]);
/* Fills a zeroed entry from the agent item's values (texts cut as the file wants). */
KESP_API void quorel_make_entry(quorel_config *entry, const char *rule_name, const char *crc_text,
                                const char *sha1_text, int32_t action, int32_t source_type,
                                int64_t expire_time);
/* The entry's 64 file bytes, integers big-endian. */
KESP_API void quorel_entry_encode(const quorel_config *entry, uint8_t out[QUOREL_ENTRY_SIZE]);
KESP_C_END

#endif
