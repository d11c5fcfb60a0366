/* parsefilters: the rule document into the tables of the compiled filter file.
 *
 * The frame, in order: empty tables and the setting defaults, the seeded parse state,
 * the document fed to expat a line at a time (each piece wiped after use), the copies
 * into pattern_dir, the error gate, the interface records, the strict-posture override,
 * the system-setting overrides, and the clean-up. Vectors that go into the file are
 * hung into pattern_dir or packet_dir and from then on belong to the file writer; the
 * parse state forgets them at that moment, so whatever it still holds at the end is
 * its own to free. */
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_asm.h"
#include "zvc_automaton.h"
#include "zvc_backend.h"
#include "zvc_internal.h"
#include "zvc_packet.h"

using zvx::rec;

namespace zvc {

parse_info pinfo;

namespace {

constexpr size_t kLineBuffer = 1024; /* at most 1023 bytes a read */
constexpr size_t kMicroTablesAllocated = 32;
constexpr int32_t kMicroTablesUsed = 1;
constexpr uint8_t kStringAreaFirstByte = 28;
constexpr uint32_t kLogBandSet = 0xC0000000u;   /* bits 31 and 30 */
constexpr uint32_t kLogBandClear = 0x20000000u; /* bit 29 */
constexpr int kDefaultForceDhcpDns = 2;
constexpr int kDefaultForceIcmp = 1;
constexpr uint16_t kOpBreak = 1;
constexpr size_t kErrorText = 256;
constexpr uint32_t kIfconfigKind = 11;
constexpr size_t kIfTcpInspection = 4;
constexpr size_t kIfTcpLogging = 8;
constexpr int kPostureStrict = 1;
constexpr uint64_t kCfgDebugOff = 1ull << 63;
constexpr uint64_t kCfgDebugOn = 1ull << 62;
constexpr uint64_t kCfgProfile = 1ull << 61;

void *zalloc(size_t count, size_t size)
{
    void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (p == nullptr)
        xrealloc(nullptr, SIZE_MAX); /* ends the run with the allocation message */
    return p;
}

void clear_owned()
{
    parse_info &p = pinfo;
    if (p.parser != nullptr)
        XML_ParserFree(p.parser);
    p.parser = nullptr;
    free(p.fltdefs.v);
    free(p.contypes);
    free(p.dynport_list.v);
    free(p.ifconfigs.v);
    free(p.contexts.v);
    free(p.ops.ops);
    free(p.lexprog.v);
    free(p.eventrules.v);
    free(p.regexes.v);
    free(p.searches.v);
    free(p.munches.v);
    p.eventrules = vec();
    p.regexes = vec();
    p.searches = vec();
    p.munches = vec();
    smap_clear(&p.subs);
    smap_clear(&p.lexer_types);
    smap_clear(&p.events);
    smap_clear(&p.variables);
    smap_clear(&p.globals);
    smap_clear(&p.builtin_names);
    imap_clear(&p.jump_targets);
    imap_clear(&p.labels);
    p.event_names.clear();
    p.blocks.clear();
    p.text.clear();
    p.fltdefs = vec();
    p.contypes = nullptr;
    p.contype_count = 0;
    p.dynport_list = vec();
    p.ifconfigs = vec();
    p.contexts = vec();
    p.ops = zvx_opvec();
    p.lexprog = vec();
    for (tag_record &t : p.tags) {
        free(t.patterns.v);
        free(t.counter_pattern);
        t = tag_record();
    }
    fltmap_clear(&p.filter_names);
    smap_clear(&p.dynports_defined);
    smap_clear(&p.dynports_announced);
    smap_clear(&p.context_names);
    imap_clear(&p.ctype_map);
    imap_clear(&p.dynport_ids);
    imap_clear(&p.interfaces);
    imap_clear(&p.context_ids);
    ctmap_clear(&p.groups);
    release_packet_state(&p);
    free(p.manager_ports);
    free(p.agent_ports);
    p.manager_ports = nullptr;
    p.agent_ports = nullptr;
    erfu_clear();
}

void reset_tag_names()
{
    static const char *const kBuiltIn[] = {"", "bwd", "uri", "uriquery", "setcount"};
    memset(tag_names, 0, sizeof tag_names);
    for (size_t t = 0; t < sizeof kBuiltIn / sizeof kBuiltIn[0]; t++)
        strcpy(tag_names[t], kBuiltIn[t]);
}

/* Steps 1 and 2: empty tables hung into the header, the setting defaults. */
void prepare_tables(parse_info *pi, struct filter_header *header)
{
    const rec h(header->bytes, zvx::kHeaderSize);
    pi->header = header;
    pi->directory = static_cast<uint8_t *>(zalloc(1, zvx::kPatternDirSize));
    pi->packet_dir = static_cast<uint8_t *>(zalloc(1, zvx::kPacketDirSize));
    h.set_ptr(zvx::hdr::kPatternDir, pi->directory);
    h.set_ptr(zvx::hdr::kPacketDir, pi->packet_dir);
    h.set_i32(zvx::hdr::kMicroCount, kMicroTablesUsed);
    memset(h.data() + zvx::hdr::kInterfaceMap, 0, 32 * 4);
    h.set_ptr(zvx::hdr::kMicroA, zalloc(kMicroTablesAllocated, zvx::kMicroTableSize));
    h.set_ptr(zvx::hdr::kMicroB, zalloc(kMicroTablesAllocated, zvx::kMicroTableSize));
    void *block = nullptr;
    grow(&block, &pi->fltdefs.cap, 0, zvx::kFltdefSize); /* entry 0 stays zero */
    pi->fltdefs.v = static_cast<uint8_t *>(block);
    store_setting_defaults(header);
}

/* Step 3: the parse state's starting values. */
void seed_state(parse_info *pi)
{
    pi->fltdefs.count = 1;
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *area = nullptr;
    int32_t length = 0;
    addstrn(&area, &length, &kStringAreaFirstByte, 1);
    pd.set_ptr(zvx::pd::kStrings, area);
    pd.set_i32(zvx::pd::kStringLength, length);
    pi->class_count = 1;
    pi->dynport_counter = kFirstDynamicPort;
    zvx::st16(growops(&pi->ops), kOpBreak);
    pi->ops.count = 1;
    for (int b = 1; b < kLogBands; b++)
        pi->log_bands[b] = (pi->log_bands[b] | kLogBandSet) & ~kLogBandClear;
    pi->force_dhcp_dns = kDefaultForceDhcpDns;
    pi->force_icmp_t3c4 = kDefaultForceIcmp;
    pi->rule_state = kDefaultRuleState;
    pi->current_rule = -1;
    pi->current_policy = -1;
    pi->loop_start = -1;
    reset_tag_names();
}

void read_error(parse_info *pi)
{
    fprintf(stderr, "Error reading input data:\n");
    const char *data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char text[kErrorText];
        ERR_error_string_n(e, text, sizeof text);
        fprintf(stderr, "%s ", text);
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
            fprintf(stderr, " [%s]\n", data);
        else
            fputc('\n', stderr);
    }
    end_run(pi, 1);
}

/* Every element start passes here first: the end of input then tells a document whose
 * root element is still open from an empty one. */
void XMLCALL start_element(void *data, const XML_Char *name, const XML_Char **attributes)
{
    static_cast<parse_info *>(data)->root_seen = true;
    start(data, name, attributes);
}

/* Step 7: the document, a line at a time. */
void feed_document(parse_info *pi, BIO *stream)
{
    char line[kLineBuffer];
    bool syntax_error = false;
    for (;;) {
        const int n = BIO_gets(stream, line, sizeof line);
        if (n < 0) {
            OPENSSL_cleanse(line, sizeof line);
            read_error(pi);
            return;
        }
        if (n == 0)
            break;
        const XML_Status status = XML_Parse(pi->parser, line, n, 0);
        OPENSSL_cleanse(line, sizeof line);
        if (pi->stopped)
            return;
        if (status == XML_STATUS_ERROR) {
            syntax_error = true;
            errf(pi, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pi->parser)));
        }
        if (pi->stopped)
            return;
    }
    /* A decrypting stream that could not finish (a ciphertext cut short, or padding
     * that does not check) has lost the end of the document: never compile the rest
     * as if it were all. */
    BIO *cipher = BIO_find_type(stream, BIO_TYPE_CIPHER);
    if (cipher != nullptr && BIO_get_cipher_status(cipher) <= 0) {
        read_error(pi);
        return;
    }
    /* The end of the document. A document whose root element is not closed has lost
     * its end (payload filters, application types and log policies would go missing
     * without a word), and one without a root element (empty, only a declaration or
     * comments, or cut before its root's start tag) holds no rules at all: compiled,
     * it would be the built-in rules alone with the firewall off. Both are errors,
     * named at the line where the input stops. */
    if (XML_Parse(pi->parser, "", 0, 1) == XML_STATUS_ERROR && !syntax_error && !pi->stopped) {
        const char *why = XML_ErrorString(XML_GetErrorCode(pi->parser));
        if (pi->root_seen)
            errf(pi, "XML syntax error: %s: the document ends before its root element is closed", why);
        else
            errf(pi, "XML syntax error: %s: %s ends before its root element", why,
                 zvc_input_name != nullptr ? zvc_input_name : "the document");
    }
}

void note_undefined_dynamic_ports(parse_info *pi)
{
    for (smap_node *n = smap_first(pi->dynports_announced); n != nullptr; n = smap_next(n))
        notef(pi, "dynamic port %s->%d is referenced but not defined (apptype not applied)", n->text, n->value);
}

/* Step 9: the parse state's results into pattern_dir. */
void copy_results(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    pd.set_i32(zvx::pd::kFltdefCount, pi->fltdefs.count);
    pd.set_ptr(zvx::pd::kFltdefs, pi->fltdefs.v);
    pi->fltdefs.v = nullptr;
    pd.set_u32(zvx::pd::kAutomatonCount, static_cast<uint32_t>(pi->tag_count));
    if (pi->app_types > pi->class_count)
        pi->class_count = pi->app_types;
    pd.set_i32(zvx::pd::kClassCount, pi->class_count);
    for (int b = 0; b < kLogBands; b++)
        pd.set_u32(zvx::pd::kLogBands + 4 * static_cast<size_t>(b), pi->log_bands[b]);
    pd.set_i32(zvx::pd::kContypeCount, pi->contype_count);
    pd.set_ptr(zvx::pd::kContypes, pi->contypes);
    pi->contypes = nullptr;
    pd.set_i32(zvx::pd::kDynPortCount, pi->dynport_list.count);
    pd.set_ptr(zvx::pd::kDynPorts, pi->dynport_list.v);
    pi->dynport_list.v = nullptr;
}

/* Step 13: per-class tables. Table 7 gives each class its first fltdef. */
void class_tables(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    const int classes = pi->class_count;
    uint8_t *first = static_cast<uint8_t *>(zalloc(static_cast<size_t>(classes), 4));
    const int count = pd.i32(zvx::pd::kFltdefCount);
    const uint8_t *fltdefs = pd.ptr(zvx::pd::kFltdefs);
    for (int i = 1; i < count;) {
        const int cls = zvx::ld16(fltdefs + static_cast<size_t>(i) * zvx::kFltdefSize);
        if (cls >= classes || cls >= kMaxAppTypes) {
            /* a class no application type defined: nothing to index it by */
            errf(pi, "filter using contype which has not been defined");
            break;
        }
        zvx::st32(first + 4 * static_cast<size_t>(cls), static_cast<uint32_t>(i));
        const int filters = static_cast<int32_t>(zvx::ld32(pi->class_filters + 4 * static_cast<size_t>(cls)));
        i += filters > 0 ? filters : 1;
    }
    pd.set_ptr(zvx::pd::kClassFirst, first);
    pd.set_ptr(zvx::pd::kClassFilters, pi->class_filters);
    pd.set_ptr(zvx::pd::kClassVars, pi->class_vars);
    pd.set_i32(zvx::pd::kGlobalCount, pi->globals_count);
    if (pi->globals_count > 0)
        pd.set_ptr(zvx::pd::kGlobals, zalloc(static_cast<size_t>(pi->globals_count), 4));
}

/* Step 20 (the vectors the document has filled so far). */
void copy_code_tables(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    pd.set_i32(zvx::pd::kSubopCount, pi->ops.count);
    pd.set_ptr(zvx::pd::kSubops, pi->ops.ops);
    pi->ops.ops = nullptr;
    pd.set_i32(zvx::pd::kLexopCount, pi->lexprog.count);
    pd.set_ptr(zvx::pd::kLexops, pi->lexprog.v);
    pi->lexprog.v = nullptr;
    pd.set_i32(zvx::pd::kContextCount, pi->contexts.count);
    pd.set_ptr(zvx::pd::kContexts, pi->contexts.v);
    pi->contexts.v = nullptr;
    uint8_t *a = static_cast<uint8_t *>(zalloc(1, kOneByteTableSize));
    uint8_t *b = static_cast<uint8_t *>(zalloc(1, kOneByteTableSize));
    memcpy(a, pi->one_byte_a, kOneByteTableSize);
    memcpy(b, pi->one_byte_b, kOneByteTableSize);
    pd.set_ptr(zvx::pd::kOneByteA, a);
    pd.set_ptr(zvx::pd::kOneByteB, b);
}

/* Step 21: one ifconfig record per interface 0 to the highest; those the document did
 * not configure copy record 0, which gets the default when it has none of its own. */
void interface_records(parse_info *pi)
{
    const int n = pi->highest_interface + 1;
    uint8_t *table = static_cast<uint8_t *>(zalloc(static_cast<size_t>(n), zvx::kIfconfigSize));
    const rec global(table, zvx::kIfconfigSize);
    for (int k = 0; k < n; k++) {
        uint8_t *record = table + static_cast<size_t>(k) * zvx::kIfconfigSize;
        const int index = imap_find(pi->interfaces, k);
        if (index != -1) {
            memcpy(record, pi->ifconfigs.v + static_cast<size_t>(index) * zvx::kIfconfigSize, zvx::kIfconfigSize);
            continue;
        }
        if (global.u32(0) == 0) {
            global.set_u32(0, kIfconfigKind);
            notef(pi, "no global interface config provided, using default");
            pi->no_global_ifconfig = true;
        }
        if (k != 0)
            memcpy(record, table, zvx::kIfconfigSize);
    }
    /* Step 22: the strict posture keeps TCP stateful inspection on. */
    if (pi->security_posture == kPostureStrict && global.u32(kIfTcpInspection) == 0) {
        notef(pi, "overriding disabled global stateful configuration because of strict mode");
        global.set_u32(kIfTcpInspection, 1);
        global.set_u32(kIfTcpLogging, 1);
    }
    const rec kd(pi->packet_dir, zvx::kPacketDirSize);
    kd.set_ptr(0 * zvx::kd::kEntrySize + zvx::kd::kPtr, table);
    kd.set_i32(0 * zvx::kd::kEntrySize + zvx::kd::kCount, n);
}

/* Step 27: the configuration flags word. */
void config_flags(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint64_t flags = pd.u64(zvx::pd::kConfigFlags) & ~(kCfgDebugOff | kCfgDebugOn);
    if (setting(pi, sset::kDebugMode) != 0)
        flags |= ((pi->flags & kFlagDebugLog) ? kCfgDebugOn : kCfgDebugOff) | kCfgProfile;
    if (setting(pi, sset::kProfileMode) != 0)
        flags |= kCfgProfile;
    pd.set_u64(zvx::pd::kConfigFlags, flags);
}

} // namespace

void release_parse_state() { clear_owned(); }

namespace {

constexpr uint64_t kFlagInitRule = 1ull << 36;
constexpr uint64_t kFlagHasCounter = 1ull << 38;

void print_pattern_bytes(FILE *out, const uint8_t *bytes, int n)
{
    for (int k = 0; k < n; k++) {
        if (bytes[k] >= 32 && bytes[k] < 127)
            fputc(bytes[k], out);
        else
            fprintf(out, "\\x%02x", bytes[k]);
    }
}

/* Step 17: init rules numbered as counters, then the counter map. */
void counter_rules(parse_info *pi, tag_record &tr, const rec &a)
{
    const uint32_t taken = a.u32(zvx::ac::kMatchTaken);
    const uint64_t entries = static_cast<uint64_t>(taken) + a.u32(zvx::ac::kMatchReserved) + 1;
    const int32_t map_size = a.i32(zvx::ac::kCounterMapSize);
    uint8_t *map = a.ptr(zvx::ac::kCounterMap);
    uint8_t *matches = a.ptr(zvx::ac::kMatches);
    a.set_u32(zvx::ac::kCounters, static_cast<uint32_t>(tr.counters));
    if (map == nullptr || matches == nullptr)
        return; /* compilepattern gives every automaton its arrays; never write through none */
    uint64_t s = static_cast<uint64_t>(taken) + 1;
    const auto map_word = [&](int64_t c) -> uint8_t * {
        return (c >= 0 && c <= map_size) ? map + 4 * c : nullptr;
    };
    const auto copy_to = [&](const uint8_t *entry) {
        if (entry != nullptr && s < entries)
            memcpy(matches + s * zvx::ac::kMatchSize, entry, zvx::ac::kMatchSize);
        s++;
    };
    const auto counter_entry = [&](int64_t u) -> const uint8_t * {
        if (tr.counter_pattern == nullptr || u < 0 || u > kMaxCounters + 1)
            return nullptr;
        const int index = tr.counter_pattern[u];
        if (index < 0 || index >= tr.patterns.cap)
            return nullptr;
        return tr.patterns.v + static_cast<size_t>(index) * 32;
    };
    for (int k = 0; k < tr.patterns.count; k++) {
        const uint8_t *entry = tr.patterns.v + static_cast<size_t>(k) * 32;
        if (!(zvx::ld64(entry + 24) & kFlagInitRule))
            continue;
        const int c = ++tr.counters;
        if (c > kMaxCounters)
            errf(pi, "too many counters");
        if (uint8_t *w = map_word(c))
            zvx::st32(w, static_cast<uint32_t>(s));
        copy_to(entry);
    }
    const uint64_t last = static_cast<uint64_t>(taken) + a.u32(zvx::ac::kMatchReserved);
    for (uint64_t k = 1; k <= last && k < entries; k++) {
        const uint8_t *entry = matches + k * zvx::ac::kMatchSize;
        const uint64_t flags = zvx::ld64(entry + 24);
        const int64_t u = static_cast<int64_t>(flags >> 48);
        uint8_t *w = map_word(u);
        if (u == 0 || w == nullptr || zvx::ld32(w) != 0)
            continue;
        if (entry[17] != 0) {
            zvx::st32(w, static_cast<uint32_t>(k));
            if ((flags & kFlagHasCounter) && u + 1 <= tr.counters) {
                if (u + 1 > kMaxCounters) {
                    errf(pi, "too many counters");
                    continue;
                }
                if (uint8_t *next = map_word(u + 1))
                    zvx::st32(next, static_cast<uint32_t>(s));
                copy_to(counter_entry(u + 1));
            }
        } else {
            zvx::st32(w, static_cast<uint32_t>(s));
            copy_to(counter_entry(u));
        }
    }
}

} // namespace

/* Steps 16 to 19: one automaton per tag, the one-byte tables, the counters. */
void build_automata(parse_info *pi)
{
    const rec pd(pi->directory, zvx::kPatternDirSize);
    pattern_trie trie;
    for (int j = 0; j < kMaxTags; j++) {
        tag_record &tr = pi->tags[j];
        if (tr.patterns.v == nullptr)
            continue;
        if (pd.u32(zvx::pd::kAutomatonCount) < static_cast<uint32_t>(j + 1))
            pd.set_u32(zvx::pd::kAutomatonCount, static_cast<uint32_t>(j + 1));
        const rec a(pi->directory + zvx::pd::kAutomata + static_cast<size_t>(j) * zvx::kAutomatonSize,
                    zvx::kAutomatonSize);
        trie_clear(&trie);
        a.set_i32(zvx::ac::kCounterMapSize, tr.counters + tr.init_rules);
        a.set_u32(zvx::ac::kMatchReserved, static_cast<uint32_t>(tr.init_counter_rules));
        uint8_t *table = (j == 0 || j == 6) ? pi->one_byte_a : (j == 1 || j == 7) ? pi->one_byte_b : nullptr;
        const uint8_t *strings = pd.ptr(zvx::pd::kStrings);
        const int64_t string_length = pd.i32(zvx::pd::kStringLength);
        int chars = 0;
        for (int k = 0; k < tr.patterns.count; k++) {
            const uint8_t *entry = tr.patterns.v + static_cast<size_t>(k) * 32;
            const int length = entry[3];
            const uint32_t at = zvx::ld32(entry + 4);
            if (length == 0)
                continue;
            if (static_cast<int64_t>(at) + length > string_length) {
                errf(pi, "parse error in pattern");
                continue;
            }
            chars += length;
            const uint8_t *bytes = strings + at;
            if (length == 1 && table != nullptr) {
                const unsigned cls = entry[2];
                uint8_t *word = table + static_cast<size_t>(trlower[bytes[0]]) * 32 + (cls / 64) * 8;
                zvx::st64(word, zvx::ld64(word) | 1ull << (cls % 64));
            }
            const int front = entry[16];
            const int n = length - front - entry[17] > 0 ? length - front - entry[17] : 0;
            addpattern1(&trie, bytes + (n > 0 ? front : 0), n, entry);
            if (zvc_statsfp != nullptr) {
                fprintf(zvc_statsfp, "%d\t", j);
                print_pattern_bytes(zvc_statsfp, bytes + (n > 0 ? front : 0), n);
                const char *name = fltmap_find(pi->filter_names, entry[2], zvx::ld16(entry));
                fprintf(zvc_statsfp, "\t%d\t%s\n", n, name != nullptr ? name : "?");
            }
        }
        const int orig_states = static_cast<int>(trie.states.size());
        add_faillinks(&trie);
        optimizepattern(&trie);
        compilepattern(pi, &trie, a.data());
        counter_rules(pi, tr, a);
        fprintf(stderr,
                "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; compressed states=%d "
                "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                j, tr.patterns.count, chars, orig_states, a.i32(zvx::ac::kStates), a.i32(zvx::ac::kStates2),
                a.i32(zvx::ac::kFirstOneWay), a.i32(zvx::ac::kFirstMatching),
                a.i32(zvx::ac::kStates) - a.i32(zvx::ac::kFirstMatching), a.i32(zvx::ac::kMatchTaken));
    }
    trie_clear(&trie);
    fprintf(stderr, "total subops %d\n", pi->ops.count);
}

void exit_run(int status)
{
    clear_owned();
    if (pinfo.header != nullptr)
        zvx_free_filters(pinfo.header);
    exit(status);
}

} // namespace zvc

using namespace zvc;

extern "C" int parsefilters(const char *folder, BIO *stream, struct filter_header *header)
{
    /* What an earlier run in this process left (tests, fuzzing) goes first. */
    clear_owned();
    pinfo = parse_info();
    parse_info *pi = &pinfo;

    prepare_tables(pi, header);
    seed_state(pi);
    init_op_tables(pi);
    preload(pi, folder);
    if (pi->stopped) {
        clear_owned();
        return -1;
    }
    pi->last_ops = pi->ops.count;

    pi->parser = XML_ParserCreate(nullptr);
    if (pi->parser == nullptr)
        xrealloc(nullptr, SIZE_MAX); /* no memory for a parser: the allocation message */
    XML_SetUserData(pi->parser, pi);
    XML_SetElementHandler(pi->parser, start_element, end);
    XML_SetCharacterDataHandler(pi->parser, text);
    feed_document(pi, stream);
    if (pi->stopped) {
        clear_owned();
        return -1;
    }

    note_undefined_dynamic_ports(pi);
    copy_results(pi);
    fix_labels(pi);
    analyze_contypes(pi);
    sort_fltdefs(pi);
    class_tables(pi);
    if (pi->errors != 0) {
        fprintf(stderr, "%d errors during parsing\n", pi->errors);
        end_run(pi, 1);
        clear_owned();
        return -1;
    }
    build_event_index(pi);
    build_automata(pi);
    option_blocks(pi);
    copy_code_tables(pi);
    interface_records(pi);
    override_system_settings(pi);
    add_builtin_rules(pi);
    fix_instructions(pi);
    config_flags(pi);
    sort_rules_and_build_microtables(pi);
    hand_packet_tables(pi);
    hand_log_rules(pi);
    clear_op_tables(pi);

    clear_owned();
    return pi->stopped ? -1 : 0;
}
