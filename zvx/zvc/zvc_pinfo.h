/* The rule compiler's parse state `pinfo` and the message context `erfu`.
 *
 * One static parse state for the whole run: the element handlers (zvc_doc.cpp,
 * zvc_settings.cpp) fill it while expat reads the document, and the back end
 * (zvc_parse.cpp) turns it into the tables of the compiled filter file. Tables that
 * go into the file are byte vectors in file order (big-endian fields, read and written
 * through the record layer of qkf_bytes.h); the back end hands them to pattern_dir and
 * packet_dir, after which the file writer owns them and the parse state forgets them.
 *
 * The nesting-and-flags word of the document grammar is kept as three members: the
 * 16-bit nesting count, the 16 flag bits (bit k here is bit 32 + k of the word) and
 * the current filter's extended-pattern count. */
#ifndef ZVC_PINFO_H
#define ZVC_PINFO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <expat.h>
#include <openssl/bio.h>

#include "zvx_filefmt.h"
#include "zvx_maps.h"
#include "zvx_tables.h"

namespace zvc {

constexpr int kMaxAppTypes = 256;       /* internal application types 0 to 255 */
constexpr int kMaxTags = 16;            /* tags 0 to 15 of the payload language */
constexpr int kTagNameMax = 32;         /* characters of a declared tag name */
constexpr int kLogBands = 9;
constexpr int kMaxInterface = 31;       /* interface numbers 0 (global) to 31 */
constexpr int kFirstDynamicPort = 65537;
constexpr uint32_t kDefaultRuleState = 255;
constexpr size_t kOneByteTableSize = 256 * 32;

/* Parse states: which parser an element goes to. */
enum parse_state : int {
    kStateDocument = 0,
    kStateTypedef = 1,
    kStateCode = 2,
    kStateFilter = 3,
    kStatePacketEngine = 4,
    kStatePacketFilter = 5,
    kStateConType = 6,
    kStateLoggingPolicy = 7,
};

/* Flag bits of the nesting-and-flags word, counted from its bit 32. */
constexpr uint16_t kFlagDebugLog = 1u << (42 - 32);

/* A vector of fixed-size records: {block, capacity, count} as grow() keeps it. */
struct vec {
    uint8_t *v;
    int cap;
    int count;
};

constexpr int kMaxCounters = 8191;   /* counter numbers 1 to 8191 per tag */
constexpr int kMaxXPatterns = 15;    /* extended patterns per filter */

/* The rules of one payload tag: 32-byte rule entries (the entry at index `count` is
 * the one being built), the counters, and per counter the index of its pattern. */
struct tag_record {
    vec patterns;
    int counters;
    int init_rules;
    int init_counter_rules; /* extra match entries of the automaton */
    int *counter_pattern;   /* kMaxCounters + 2 entries once a counter rule exists */
};

constexpr int kOpCodes = 249;      /* op checking table: codes 0 to 248 */
constexpr int kOpPresets = 121;    /* op preset table: codes 0 to 120 */
constexpr size_t kUriOptionSize = 122;

/* An open block of the payload language or of a type definition: if (37), while or
 * for (38), limit (40), try (42; 44 once caught) and tokbuf (46). */
struct code_block {
    int kind;
    int index;
    int second; /* then index of an if, do index of a while; -1 = none */
};

struct parse_info {
    XML_Parser parser;
    struct filter_header *header;
    uint8_t *directory;   /* pattern_dir (3152 bytes) */
    uint8_t *packet_dir;  /* packet_dir (112 bytes) */
    int errors;
    int state;
    uint16_t nesting;
    uint16_t flags;
    uint32_t xpatterns;
    bool stopped; /* the run was ended while the exit hook returned (tests, fuzzing) */
    bool root_seen; /* the document's root element has begun */

    /* payload filters */
    vec fltdefs; /* 104-byte fltdef records; entry 0 stays zero */
    uint32_t rule_cmask, rule_ctest, rule_state;
    int rule_count;
    int counter_pending;
    fltmap filter_names;

    /* application types */
    int contype_count;
    uint8_t *contypes; /* 36-byte contype records */
    int group_start;
    uint8_t direction[kMaxAppTypes];
    uint32_t port_count[kMaxAppTypes];
    int ordinal[kMaxAppTypes];
    int dynport_index[kMaxAppTypes];
    imap ctype_map; /* external number -> internal ctype */
    int app_types;
    ctmap groups;
    uint16_t current_ctype;
    bool default_redefined;

    /* dynamic ports */
    smap dynports_defined;
    smap dynports_announced;
    int dynport_counter;
    vec dynport_list; /* table 12: u32 words, pairs {dynamic port id, index} */
    imap dynport_ids; /* index -> dynamic port id */

    /* classes (filled by the application-type bodies) */
    int class_count;
    uint8_t class_filters[4 * kMaxAppTypes]; /* table 8, u32 words */
    uint8_t class_vars[4 * kMaxAppTypes];    /* table 9, u32 words */
    int globals_count;                       /* table 10 length */

    /* interfaces */
    vec ifconfigs; /* 56-byte ifconfig records in document order */
    imap interfaces; /* interface number -> record index */
    int highest_interface;
    bool udp_stateful_off;
    bool no_global_ifconfig;

    /* contexts */
    vec contexts; /* 40-byte context_def records; index 0 unused */
    imap context_ids;
    smap context_names;
    int current_context; /* index of the context element being read, 0 = none */
    int context_ops_start;

    /* payload language */
    zvx_opvec ops;
    vec lexprog; /* 8-byte lexop entries */
    int tag_count;
    tag_record tags[kMaxTags];
    int current_tag; /* the tag whose entry at `count` is the current pattern */
    uint8_t one_byte_a[kOneByteTableSize];
    uint8_t one_byte_b[kOneByteTableSize];

    /* assembler (zvc_asm.cpp) */
    std::string text;          /* character data collected since the last statement end */
    bool code_on;              /* instruction text is allowed in the open rule */
    int pragma_tag;            /* tag chosen by the last tag pragma, 0 = none */
    int last_ops;              /* instruction count at the last element end */
    int max_jump;              /* largest jump target of the open rule */
    int pg_next;               /* next pattern-group number of the open filter */
    bool filter_debug;         /* a filter asked for debug mode */
    uint8_t op_check[kOpCodes];
    int32_t op_preset[kOpPresets];
    smap builtin_names;        /* the built-in table functions, name -> row */

    /* application types and payload filters (zvc_payload.cpp) */
    smap subs;                 /* sub name -> first instruction */
    smap lexer_types;          /* type name -> lexprog position */
    smap events;               /* event name -> number */
    std::vector<std::string> event_names;
    smap variables;            /* connection variable -> index + (class << 16) */
    smap globals;              /* global variable -> number */
    vec eventrules;            /* 32-byte rule entries of event rules */
    imap jump_targets;         /* symbolic jump key -> instruction */
    std::vector<code_block> blocks;
    bool event_rule;           /* the open rule is an event rule */
    bool special_rule;         /* the open rule is an init or counter rule */
    bool pattern_counted;
    int rule_code_start;
    int rule_tag;              /* tag of the open rule */
    int last_tag;
    int element_start;         /* instruction count when fwd or bwd began */
    bool sub_open;             /* a sub of an application type is being read */
    uint8_t uri_options[kUriOptionSize];

    /* type definitions (zvc_lexer.cpp) */
    vec regexes;               /* 1052-byte regular-expression records */
    vec searches;              /* 1036-byte string-search records */
    vec munches;               /* 256-byte munch sets */
    imap labels;               /* lexer label -> position */
    bool typedef_on;
    bool choice_on;
    int loop_start;            /* -1 = none */
    int byte_order;            /* 0 none, 1 little-endian, 3 big-endian */
    bool limit_pending;
    int limit_pending_index;
    bool type_nested;          /* the open type raised the nesting count */
    int typedef_ops;           /* instruction count at the previous type element */

    /* packet side (zvc_packet.cpp) */
    vec pfrules;       /* 128-byte pfrule records */
    vec ip_entries;    /* 36-byte address entries (single addresses, masks, prefixes) */
    vec ip_ranges;     /* 36-byte range entries */
    vec port_entries;  /* 4-byte port entries */
    vec mac_entries;   /* 10-byte MAC entries */
    vec schedules;     /* 24-byte schedules; entry 0 stays unused */
    vec ip_lists;      /* 16-byte list records (compile time only) */
    vec port_lists;    /* 8-byte list records */
    vec mac_lists;     /* 8-byte list records */
    imap schedule_ids; /* schedule id -> index */
    imap ip_list_ids;
    imap port_list_ids;
    imap mac_list_ids;
    int current_rule;  /* index of the open PacketFilter's pfrule, -1 = none */
    bool solicited_icmp;
    bool agent_ports_covered;
    bool manager_ports_covered;
    vec logrules;       /* 512-byte logrule records */
    int current_policy; /* index of the open LoggingPolicy's record, -1 = none */

    /* settings kept for the back end */
    char *manager_ports;
    char *agent_ports;
    int security_posture;
    int failure_mode;
    int log_rules;
    int ignore_status[3];
    int force_dhcp_dns;
    int force_icmp_t3c4;
    uint32_t log_bands[kLogBands];
};

extern parse_info pinfo;

/* Message context: the first name that is set goes into every error and note line. */
struct message_context {
    char *filter;
    char *apptype;
    char *context;
    int rule;
};

extern message_context erfu;

/* Replaces one name of the message context (a copy is kept; null clears it). */
void erfu_set(char **slot, const char *text);
void erfu_clear();

} // namespace zvc

#endif
