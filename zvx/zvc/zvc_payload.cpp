/* Application-type bodies (program entry points, subs, lexer types, events, variables)
 * and payload-filter bodies (rules, structured control, variables, options). Rule
 * entries are 32-byte records in file order; they go into the tag pattern vectors or,
 * for event rules, into the event-rule vector. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_asm.h"
#include "zvc_internal.h"
#include "zvc_payload.h"

using zvx::rec;

namespace zvc {

namespace {

/* rule entry fields */
namespace re {
// Byte offsets inside one 32-byte rule entry; kFlags is a 64-bit word at offset 24 that fills the
// rest of the entry, and the bit constants below belong to that word.
constexpr size_t kOrdinal = 0;
constexpr size_t kClass = 2;
constexpr size_t kLength = 3;
constexpr size_t kString = 4;
constexpr size_t kCode = 8;
constexpr size_t kFirst = 12;
constexpr size_t kSecond = 14;
constexpr size_t kGap = 18;
constexpr size_t kState = 22;
constexpr size_t kFlags = 24;
// Set when an offset attribute gave the first and second distance fields, so they are read as an
// offset range rather than a distance.
constexpr uint64_t kOffsetGiven = 1ull << 39;
constexpr uint64_t kCase = 1ull << 37;
constexpr uint64_t kInit = 1ull << 36;
constexpr uint64_t kTcpType = 1ull << 33;
constexpr uint64_t kUdpType = 1ull << 32;
// cmask takes bits 44 to 47 and ctest bits 40 to 43, four bits each; for example cmask=3
// contributes 3 << 44 to the flags word.
constexpr int kCmaskShift = 44;
constexpr int kCtestShift = 40;
} // namespace re

// Size of one rule entry in both the tag pattern vectors and the event-rule vector; start_rule
// builds an entry on the stack at this size and copies it whole.
constexpr size_t kRuleEntry = 32;
// Byte offsets inside a contype record: a 32-bit flag word, and the start instruction of the
// forward and backward init code chains.
constexpr size_t kContypeFlags = 16;
constexpr size_t kContypeFwd = 28;
constexpr size_t kContypeBwd = 32;
// Bits or-ed into the contype flag word when a rule with a pattern lands on tag 0 or tag 1, or
// both bits for an init rule.
constexpr uint32_t kTag0Patterns = 0x4000000;
constexpr uint32_t kTag1Patterns = 0x2000000;
// Bit in the filter-definition word at offset 24 that makes start_rule move tags 0 and 1 to 6 and
// 7.
constexpr uint32_t kFilterInbound = 0x200000;
// Bits in that same filter-definition word, set or cleared by filter_options.
constexpr uint32_t kPacketReset = 1u << 31;
constexpr uint32_t kMessageReset = 1u << 30;
constexpr uint32_t kDebugMode = 1u << 22;
// Bits in each pi->log_bands word, set or cleared by log_options only when drop or data was given.
constexpr uint32_t kBandDrop = 1u << 31;
constexpr uint32_t kBandData = 1u << 30;
// Direction bits in pi->direction per class; start_rule turns them into the TCP and UDP type bits
// of the rule flags.
constexpr uint8_t kDirTcp = 4;
constexpr uint8_t kDirUdp = 8;
// Values of code_block.kind; pi->blocks is a stack of open if and for blocks.
constexpr int kBlockIf = 37;
constexpr int kBlockFor = 38;

/* Keys of the jump-target map: the instruction index and what the jump is for, so an
 * if and a for that start at the same instruction never share a target. The symbolic
 * jumps carry the key until the back end turns them into jumps. */
enum target_kind { kEndOfIf = 0, kForBreak = 1, kForContinue = 2 };
// Kinds stay below 4, so keys never collide across kinds: index 10 gives 40, 41 or 42 for
// end-of-if, break and continue.
int32_t target_key(int index, target_kind kind) { return static_cast<int32_t>(index) * 4 + kind; }

// Both arguments must be non-null C strings.
bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The attributes array holds name and value pointers in turn and ends with a null name; the first
// matching name wins, and a missing name gives null.
const char *attr(const char **attributes, const char *name)
{
    for (const char **a = attributes; a[0] != nullptr; a += 2)
        if (is(a[0], name))
            return a[1];
    return nullptr;
}

// Address of instruction i in the op buffer; no bounds check, so callers keep i below
// pi->ops.count.
uint8_t *op_at(parse_info *pi, int i) { return pi->ops.ops + static_cast<size_t>(i) * zvx::kSubopSize; }

// Two breaks close each rule body, each sub and each non-empty code run at conType level.
void two_breaks(parse_info *pi)
{
    append_op(pi, op::kBreak, 0);
    append_op(pi, op::kBreak, 0);
}

/* The first contype record of an application type, or null. */
uint8_t *first_contype(parse_info *pi, int type)
{
    // Guards against an empty contype table, a bad type, and a map index past the records, each of
    // which gives null.
    if (pi->contype_count <= 0 || pi->contypes == nullptr || type < 0 || type >= kMaxAppTypes)
        return nullptr;
    const uint32_t index = zvx::ld32(pi->directory + zvx::pd::kAppTypeMap + 4 * static_cast<size_t>(type));
    if (index >= static_cast<uint32_t>(pi->contype_count))
        return nullptr;
    return pi->contypes + static_cast<size_t>(index) * zvx::kContypeSize;
}

bool variable_exists(parse_info *pi, const char *name)
{
    // A name counts as taken if either the connection-variable map or the global map has it, so
    // the two maps never share a name.
    return smap_find(pi->variables, name) != -1 || smap_find(pi->globals, name) != -1;
}

void add_global(parse_info *pi, const char *name)
{
    // The uniqueness check runs first, so a clash with a connection variable gets the "not
    // globally unique" message, not the duplicate message.
    if (variable_exists(pi, name)) {
        errf(pi, "variable %s is not globally unique", name);
        return;
    }
    // Globals are numbered in definition order starting at globals_count.
    if (smap_add(&pi->globals, name, pi->globals_count) != 0) {
        errf(pi, "duplicate var definition %s", name);
        return;
    }
    pi->globals_count++;
}

// Each class keeps its own running variable count in a 32-bit word of class_vars. The stored value
// packs the class into the upper 16 bits: the third variable (number 2) of class 2 maps to 2 + (2
// << 16) = 131074.
void add_connection_var(parse_info *pi, const char *name, int cls)
{
    // An out-of-range class falls back to class 0 rather than indexing past class_vars.
    if (cls < 0 || cls >= kMaxAppTypes)
        cls = 0;
    uint8_t *word = pi->class_vars + 4 * static_cast<size_t>(cls);
    const uint32_t number = zvx::ld32(word);
    if (smap_add(&pi->variables, name, static_cast<int>(number + (static_cast<uint32_t>(cls) << 16))) != 0) {
        errf(pi, "duplicate var definition %s", name);
        return;
    }
    // The count advances only after a successful add, so a duplicate uses no number.
    zvx::st32(word, number + 1);
}

/* ---- conType children ---- */

void contype_var(parse_info *pi, const char **attributes)
{
    const char *name = attr(attributes, "name");
    const char *scope = attr(attributes, "scope");
    if (name == nullptr) {
        errf(pi, "missing <name> for var");
        return;
    }
    // Names declared inside a conType must contain a colon.
    if (strchr(name, ':') == nullptr) {
        errf(pi, "variable name %s is not of form prefix:name", name);
        return;
    }
    if (scope == nullptr || !(is(scope, "global") || is(scope, "connection") || is(scope, "local"))) {
        errf(pi, "scope=connection|global must be specified for variable %s", name);
        return;
    }
    // Only global variables go to the global map; scope "local" is handled the same way as
    // "connection" and becomes a per-class variable of the current conType.
    if (is(scope, "global")) {
        add_global(pi, name);
        return;
    }
    if (variable_exists(pi, name)) {
        errf(pi, "variable %s is not globally unique", name);
        return;
    }
    add_connection_var(pi, name, pi->current_ctype);
}

void contype_type(parse_info *pi, const char **attributes)
{
    const char *name = attr(attributes, "name");
    if (name == nullptr) {
        errf(pi, "missing <name> for type");
        return;
    }
    // A name without a colon is reported, but the type is still defined and parsing goes on.
    if (strchr(name, ':') == nullptr)
        errf(pi, "type name %s is not of form prefix:name", name);
    pi->type_nested = false;
    // The lexer-type map records lexprog.count + 1 for the name. nesting grows, and type_nested is
    // set, only when the name was new.
    if (smap_add(&pi->lexer_types, name, pi->lexprog.count + 1) != 0) {
        errf(pi, "duplicate type definition %s", name);
    } else {
        pi->nesting++;
        pi->type_nested = true;
    }
    // Switches the parser into type-definition mode with byte order reset; last_ops marks where
    // this definition's instructions start.
    pi->state = kStateTypedef;
    pi->typedef_on = true;
    pi->byte_order = 0;
    pi->last_ops = pi->ops.count;
    // The name is added to the header twice: one offset goes into a kRet lexop, and the other is
    // written into the operand word of the last instruction in ops, when there is one.
    lexop_append(pi, lex::kRet, addstr_nt(pi->header, name));
    const int again = addstr_nt(pi->header, name);
    if (pi->ops.count > 0)
        zvx::st32(op_at(pi, pi->ops.count - 1) + 4, static_cast<uint32_t>(again));
}

} // namespace

// Dispatches an opening element found directly inside an application type (conType); anything not
// listed below is reported as unrecognised.
void parseConType(parse_info *pi, const char *name, const char **attributes)
{
    // fwd and bwd only note where their init code starts; end_init_code links that code in when
    // the element closes.
    if (is(name, "fwd") || is(name, "bwd")) {
        pi->element_start = pi->ops.count;
        return;
    }
    if (is(name, "sub")) {
        const char *sub = attr(attributes, "name");
        if (sub == nullptr) {
            errf(pi, "missing <name> for sub");
            return;
        }
        // A sub's entry point is the current instruction count, so its body is the code emitted
        // until </sub>.
        if (smap_add(&pi->subs, sub, pi->ops.count) != 0) {
            errf(pi, "duplicate sub definition");
            return;
        }
        // Entering a sub switches to code state until end_payload_element sees the matching
        // </sub>.
        pi->state = kStateCode;
        pi->nesting++;
        pi->sub_open = true;
        return;
    }
    if (is(name, "type")) {
        contype_type(pi, attributes);
        return;
    }
    if (is(name, "event")) {
        const char *event = attr(attributes, "name");
        // A missing name is reported but still registered under a placeholder, so later event
        // rules keep their numbering.
        if (event == nullptr) {
            errf(pi, "missing <name> for sub");
            event = "<missing>";
        }
        // Events are numbered by definition order; the number is the index into event_names.
        if (smap_add(&pi->events, event, static_cast<int>(pi->event_names.size())) != 0) {
            errf(pi, "duplicate event definition %s", event);
            return;
        }
        pi->event_names.push_back(event);
        return;
    }
    if (is(name, "var")) {
        contype_var(pi, attributes);
        return;
    }
    errf(pi, "unrecognised element");
}

namespace {

/* ---- payload-filter children ---- */

void filter_var(parse_info *pi, const char **attributes)
{
    const char *name = attr(attributes, "name");
    const char *scope = attr(attributes, "scope");
    if (name == nullptr) {
        errf(pi, "missing <name> for var");
        return;
    }
    // In code state (inside a sub) only global variables may be declared, and they must name the
    // scope explicitly and contain a colon.
    if (pi->state == kStateCode) {
        if (scope != nullptr && !is(scope, "global")) {
            errf(pi, "variable name %s only global scope allowed in sub/context", name);
            return;
        }
        if (scope == nullptr) {
            errf(pi, "scope=global must be specified for variable %s", name);
            return;
        }
        if (strchr(name, ':') == nullptr) {
            errf(pi, "variable name %s is not of form prefix:name", name);
            return;
        }
        add_global(pi, name);
        return;
    }
    // In filter state the declared name must not contain a colon, because the filter id is added
    // in front of it below.
    if (strchr(name, ':') != nullptr) {
        errf(pi, "filter scoped variable '%s' does not have prefix:name form", name);
        return;
    }
    if (scope != nullptr && is(scope, "global")) {
        errf(pi, "global variable '%s' must be defined in conType", name);
        return;
    }
    if (scope == nullptr || !(is(scope, "filter") || is(scope, "local"))) {
        errf(pi, "scope=filter|local must be specified for variable '%s'", name);
        return;
    }
    // A filter variable is stored as "<filter id>:<name>" in its filter's class; with filter id 7,
    // "hits" becomes "7:hits". With no open filter definition, both id and class fall back to 0.
    const uint8_t *f = open_fltdef(pi);
    const uint32_t id = f != nullptr ? zvx::ld32(f + 8) : 0;
    const int cls = f != nullptr ? zvx::ld16(f) : 0;
    const std::string full = std::to_string(id) + ":" + name;
    if (variable_exists(pi, full.c_str())) {
        errf(pi, "variable '%s' is not globally unique", full.c_str());
        return;
    }
    add_connection_var(pi, full.c_str(), cls);
}

void log_options(parse_info *pi, const char **attributes)
{
    // Minus one means not given. Only a band found by name, or by "#n" within 0 to kLogBands-1,
    // makes the element take effect.
    int band = -1;
    int drop = -1;
    int data = -1;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "band")) {
            if (is(v, "uri")) {
                band = 5;
            } else if (is(v, "sys")) {
                band = 2;
            } else if (is(v, "global")) {
                band = 0;
            } else if (v[0] == '#') {
                char *end = nullptr;
                const long b = strtol(v + 1, &end, 10);
                if (end == v + 1 || b < 0 || b >= kLogBands) {
                    errf(pi, "invalid log band");
                    band = 0;
                } else {
                    band = static_cast<int>(b);
                }
            }
        } else if (is(n, "drop")) {
            // Only the low bit of drop and data counts, so "2" turns the option off.
            drop = intattr(v) & 1;
        } else if (is(n, "data")) {
            data = intattr(v) & 1;
        } else if (is(n, "passive")) {
            /* accepted, no effect */
        } else {
            errf(pi, "unrecognised log option");
        }
    }
    if (band < 0) {
        errf(pi, "no log band specified");
        return;
    }
    // Unspecified options leave their bit in the band word as it was.
    uint32_t &w = pi->log_bands[band];
    if (drop >= 0)
        w = drop ? w | kBandDrop : w & ~kBandDrop;
    if (data >= 0)
        w = data ? w | kBandData : w & ~kBandData;
}

// The value must look like "|hex bytes|". Each decoded byte sets one bit in a 32-byte, 256-bit
// set: byte 0x41 (65) sets bit 1 of set[8]. Bits are only added, never cleared, so repeated
// attributes merge.
bool hex_set(parse_info *pi, const char *v, uint8_t *set)
{
    const int length = static_cast<int>(strlen(v));
    uint8_t bytes[256];
    int count = static_cast<int>(sizeof bytes);
    // The hex text is decoded before the trailing '|' is checked; count starts as the capacity of
    // bytes and holds the decoded length afterwards.
    if (length < 2 || v[0] != '|' || hexpipe(v + 1, length - 1, bytes, &count) != 1 || v[length - 1] != '|') {
        errf(pi, "invalid hex char list");
        return false;
    }
    for (int k = 0; k < count; k++)
        set[bytes[k] / 8] = static_cast<uint8_t>(set[bytes[k] / 8] | 1u << (bytes[k] % 8));
    return true;
}

void uri_options(parse_info *pi, const char **attributes)
{
    struct flag_row {
        const char *name;
        uint8_t bit;
    };
    static const flag_row kFlags[] = {{"latin1_raw", 0x40}, {"ctrl_raw", 0x20}, {"latin1_uri", 0x10},
                                      {"latin1_query", 0x08}, {"nocheck_traversal", 0x04}};
    struct field_row {
        const char *name;
        size_t offset;
    };
    static const field_row kFields[] = {
        {"max_pathdepth", 96},        {"max_pathlen", 98},         {"detect_pathdepth", 102},
        {"detect_traversal", 104},    {"detect_illegalchar", 106}, {"detect_invalidutf8", 110},
        {"detect_invalidhex", 112},   {"detect_uripathlen", 114},  {"detect_disabledchar", 116},
        {"detect_doubledecode", 118},
    };
    // Layout of pi->uri_options: three 32-byte sets at offsets 0, 32 and 64, a flag byte at 100,
    // and 16-bit limits at the offsets in kFields.
    uint8_t *b = pi->uri_options;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        bool known = false;
        if (is(n, "raw_disallowed")) {
            // For raw_disallowed, bit 0x80 of the flag byte is set only when the set parsed, which
            // marks that a raw set was given.
            if (hex_set(pi, v, b))
                b[100] |= 0x80;
            known = true;
        } else if (is(n, "uri_disallowed")) {
            hex_set(pi, v, b + 32);
            known = true;
        } else if (is(n, "query_disallowed")) {
            hex_set(pi, v, b + 64);
            known = true;
        }
        // The names in the three groups are all different, so each attribute matches at most one
        // row; known stays false for anything else.
        for (const flag_row &f : kFlags) {
            if (is(n, f.name)) {
                // The low bit of the value sets or clears the named bit in the flag byte.
                b[100] = static_cast<uint8_t>((intattr(v) & 1) ? b[100] | f.bit : b[100] & ~f.bit);
                known = true;
            }
        }
        for (const field_row &f : kFields) {
            if (is(n, f.name)) {
                zvx::st16(b + f.offset, static_cast<uint16_t>(intattr(v)));
                known = true;
            }
        }
        if (!known)
            errf(pi, "unrecognised attribute");
    }
}

void filter_options(parse_info *pi, const char **attributes)
{
    // Option bits live in the 32-bit word at offset 24 of the open filter definition; with none
    // open, only the debug log flag below can still change.
    uint8_t *f = open_fltdef(pi);
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        uint32_t bit = 0;
        if (is(n, "packet_reset"))
            bit = kPacketReset;
        else if (is(n, "message_reset"))
            bit = kMessageReset;
        else if (is(n, "debug_mode"))
            bit = kDebugMode;
        if (bit == 0) {
            errf(pi, "unrecognised attribute");
            continue;
        }
        const bool on = (intattr(a[1]) & 1) != 0;
        if (f != nullptr) {
            const uint32_t w = zvx::ld32(f + 24);
            zvx::st32(f + 24, on ? w | bit : w & ~bit);
        }
        // debug_mode also turns on debug logging for the whole parse; turning it off clears only
        // the filter bit, not kFlagDebugLog.
        if (bit == kDebugMode && on)
            pi->flags |= kFlagDebugLog;
    }
}

/* ---- structured control ---- */

code_block *top(parse_info *pi) { return pi->blocks.empty() ? nullptr : &pi->blocks.back(); }

// An if block's second field is -1 until its <then/>, then holds the index of the pending kIfThen,
// and equals the block's own index once a plain else was seen.
void code_then(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockIf) {
        errf(pi, "<then/> not directly inside <if>");
        return;
    }
    if (b->second >= 0) {
        errf(pi, "misplaced <then/> clause");
        return;
    }
    append_op(pi, op::kNop, 0);
    // The kIfThen operand starts as the block index; code_else or end_if later overwrites it with
    // where execution goes when the test fails.
    append_op(pi, op::kIfThen, b->index);
    b->second = pi->ops.count - 1;
}

void code_else(parse_info *pi, bool plain_else)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockIf) {
        errf(pi, "else/elsif not directly inside <if>");
        return;
    }
    // else or elseif needs an open <then/>, and nothing may follow a plain else.
    if (b->second < 0) {
        errf(pi, "else without preceding <then> clause");
        return;
    }
    if (b->second == b->index) {
        errf(pi, "extraneous else clause");
        return;
    }
    append_op(pi, op::kNop, 0);
    // The jump at the end of each branch goes to the end of the if; its key becomes a real target
    // only in end_if.
    append_op(pi, op::kSymbolicJump, target_key(b->index, kEndOfIf));
    // The pending kIfThen now points just past this jump, at the first instruction of the next
    // branch.
    if (b->second < pi->ops.count)
        zvx::st32(op_at(pi, b->second) + 4, static_cast<uint32_t>(pi->ops.count));
    // A plain else marks the block with its own index; an elseif resets it to -1, so a new <then/>
    // must follow before another else or the end.
    b->second = plain_else ? b->index : -1;
}

void code_for(parse_info *pi, const char **attributes)
{
    int regs[3] = {0, 0, 0};
    const char *names[3] = {"map", "i", "v"};
    bool ok = true;
    // All three attributes must name registers; any missing or invalid one fails the whole
    // element, and nothing is emitted.
    for (int k = 0; k < 3; k++) {
        const char *v = attr(attributes, names[k]);
        if (v == nullptr || !isreg(pi, v, &regs[k]))
            ok = false;
    }
    if (!ok) {
        errf(pi, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
        return;
    }
    // The kTableFirst op keeps the map register in the top 4 bits of its 16-bit word at offset 2
    // with bit 10 set, and the i and v registers in its two 32-bit operands.
    uint8_t *slot = growops(&pi->ops);
    zvx::st16(slot, op::kTableFirst);
    zvx::st16(slot + 2, static_cast<uint16_t>((regs[0] & 0xf) << 12 | 1u << 10));
    zvx::st32(slot + 4, static_cast<uint32_t>(regs[1]));
    zvx::st32(slot + 8, static_cast<uint32_t>(regs[2]));
    pi->ops.count++;
    append_op(pi, op::kIfThen, 0);
    // The block index is the kIfThen that follows the kTableFirst, so the kTableFirst sits at
    // index - 1; end_for relies on this.
    pi->blocks.push_back({kBlockFor, pi->ops.count - 1, -1});
}

void code_break(parse_info *pi, bool is_break)
{
    const code_block *found = nullptr;
    // break and continue bind to the innermost enclosing for, even inside nested ifs.
    for (auto it = pi->blocks.rbegin(); it != pi->blocks.rend(); ++it) {
        if (it->kind == kBlockFor) {
            found = &*it;
            break;
        }
    }
    if (found == nullptr) {
        errf(pi, "<break/continue> not inside <for>");
        return;
    }
    if (found->second >= 0) {
        errf(pi, "misplaced <break/continue> clause");
        return;
    }
    // break is keyed on the kIfThen index, and continue on the kTableFirst index one below it,
    // matching the keys end_for registers.
    append_op(pi, op::kSymbolicJump,
              is_break ? target_key(found->index, kForBreak) : target_key(found->index - 1, kForContinue));
}

/* ---- rules ---- */

bool is_rule_element(const char *name)
{
    // Rule elements of every kind, counter included; parsePayloadFilter accepts them only in
    // filter state, and end_payload_element closes them.
    for (const char *r : {"rule", "fwd", "uri", "uriquery", "rev", "init", "bwd", "counter"})
        if (is(name, r))
            return true;
    return false;
}

// Allocated on first use with kMaxCounters + 2 zeroed slots, so counter numbers 0 to kMaxCounters
// + 1 fit.
int *counter_map(tag_record &tr)
{
    if (tr.counter_pattern == nullptr)
        tr.counter_pattern = static_cast<int *>(calloc(kMaxCounters + 2, sizeof(int)));
    return tr.counter_pattern;
}

void read_distance(const char *v, const rec &r)
{
    int values[2] = {0, 0};
    // "a,b" sets first and second distance; a single value "a" sets both to a; unparsed values
    // stay 0.
    const int got = scan_ints(v, "%d,%d", values, 2);
    if (got == 1)
        values[1] = values[0];
    r.set_i16(re::kFirst, static_cast<int16_t>(values[0]));
    r.set_i16(re::kSecond, static_cast<int16_t>(values[1]));
}

void start_rule(parse_info *pi, const char *name, const char **attributes)
{
    uint8_t bytes[kRuleEntry] = {};
    const rec r(bytes, sizeof bytes);
    // Resets the per-rule state that end_rule checks and clears again.
    pi->rule_code_start = pi->ops.count;
    pi->max_jump = 0;
    pi->pattern_counted = false;
    pi->event_rule = false;
    pi->special_rule = false;
    erfu.rule++;

    int tag;
    if (is(name, "uri"))
        tag = 2;
    else if (is(name, "uriquery"))
        tag = 3;
    else if (pi->pragma_tag != 0)
        tag = pi->pragma_tag;
    else
        tag = (is(name, "bwd") || is(name, "rev")) ? 1 : 0;
    bool init = false;
    if (is(name, "init")) {
        init = true;
        pi->special_rule = true;
    }
    int pending = 0;
    // After a rule that left a counter pending, the next rule must be a counter. It takes the
    // previous rule's tag and is counted as special; a counter with nothing pending is dropped.
    if (pi->counter_pending != 0) {
        if (!is(name, "counter"))
            errf(pi, "missing counter");
        tag = pi->last_tag;
        pi->special_rule = true;
        pending = pi->counter_pending;
    } else if (is(name, "counter")) {
        errf(pi, "counter without rule");
        return;
    }
    pi->code_on = true;

    const bool has_attributes = attributes[0] != nullptr;
    // A plain rule without attributes records no entry and turns code off, so end_payload_element
    // will not call end_rule for it.
    if (!pi->special_rule && !has_attributes) {
        pi->code_on = false;
        return;
    }
    const uint8_t *f = open_fltdef(pi);
    // Class and ordinal come from the open filter definition (byte 1 and the 16-bit word at offset
    // 2), or 0 when none is open.
    const int cls = f != nullptr ? f[1] : 0;
    r.set_u16(re::kOrdinal, f != nullptr ? zvx::ld16(f + 2) : 0);
    r.set_u8(re::kClass, static_cast<uint8_t>(cls));
    // The rule's code starts at the next instruction to be emitted, so its body follows directly.
    r.set_i32(re::kCode, pi->ops.count);
    r.set_u8(re::kState, static_cast<uint8_t>(pi->rule_state));
    uint64_t flags = static_cast<uint64_t>(pi->rule_cmask & 0xf) << re::kCmaskShift |
                     static_cast<uint64_t>(pi->rule_ctest & 0xf) << re::kCtestShift;
    if (init)
        flags |= re::kInit;
    const char *pattern = nullptr;
    const char *event = nullptr;
    bool gap = false;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "pat")) {
            pattern = v;
        } else if (is(n, "event")) {
            event = v;
        } else if (is(n, "state")) {
            r.set_u8(re::kState, static_cast<uint8_t>(get_state(v)));
        } else if (is(n, "cmask")) {
            flags = (flags & ~(0xfull << re::kCmaskShift)) | static_cast<uint64_t>(intattr(v) & 0xf) << re::kCmaskShift;
        } else if (is(n, "ctest")) {
            flags = (flags & ~(0xfull << re::kCtestShift)) | static_cast<uint64_t>(intattr(v) & 0xf) << re::kCtestShift;
        } else if (is(n, "distmin")) {
            r.set_i16(re::kFirst, static_cast<int16_t>(intattr(v)));
        } else if (is(n, "distmax")) {
            r.set_i16(re::kSecond, static_cast<int16_t>(intattr(v)));
        } else if (is(n, "gap")) {
            // The gap class comes from the character after the first one of the value; an empty
            // value gives -1 and an error.
            const int cls_code = v[0] != '\0' ? getclass(static_cast<unsigned char>(v[1])) : -1;
            if (cls_code < 1)
                errf(pi, "invalid gap class");
            else
                r.set_u8(re::kGap, static_cast<uint8_t>(cls_code));
            gap = true;
        } else if (is(n, "dist")) {
            read_distance(v, r);
        } else if (is(n, "offset")) {
            // offset fills the same two distance fields as dist and only adds the kOffsetGiven
            // bit.
            read_distance(v, r);
            flags |= re::kOffsetGiven;
        } else if (is(n, "case")) {
            if (boolattr(v))
                flags |= re::kCase;
        } else if (is(n, "reverse")) {
            tag = get_tag(pi, "bwd");
        } else if (is(n, "tag")) {
            tag = get_tag(pi, v);
        } else {
            errf(pi, "unrecognised attribute\n");
        }
    }
    // A gap needs a nonzero second (maximum) distance.
    if (gap && r.i16(re::kSecond) == 0)
        errf(pi, "must specify (max)distance constraint with gap");

    const uint8_t dir = pi->direction[cls];
    if (dir & kDirTcp)
        flags |= re::kTcpType;
    if (dir & kDirUdp)
        flags |= re::kUdpType;
    // The contype flags use the tag before the inbound move below, so a rule whose tag moves to 6
    // or 7 still counts as tag 0 or 1 here.
    if (pi->contype_count > 0) {
        if (uint8_t *ct = first_contype(pi, cls)) {
            uint32_t add = 0;
            if (pattern != nullptr)
                add = tag == 0 ? kTag0Patterns : tag == 1 ? kTag1Patterns : 0;
            else if (init)
                add = kTag0Patterns | kTag1Patterns;
            zvx::st32(ct + kContypeFlags, zvx::ld32(ct + kContypeFlags) | add);
        }
    }
    if ((tag == 0 || tag == 1) && f != nullptr && (zvx::ld32(f + 24) & kFilterInbound) && pi->pragma_tag == 0)
        tag += 6;
    pi->last_tag = tag;
    pi->rule_tag = tag;
    // tag_count stays one above the highest tag used.
    if (tag + 1 > pi->tag_count)
        pi->tag_count = tag + 1;
    if (init)
        pi->tags[tag].init_rules++;
    r.set_u64(re::kFlags, flags);

    // An event rule goes into the event-rule vector with its event number in the string field. An
    // unknown event is reported and stored as event 0.
    if (event != nullptr) {
        const int number = smap_find(pi->events, event);
        if (number == -1)
            errf(pi, "event name '%s' not defined", event);
        if (pattern != nullptr)
            errf(pi, "pattern cannot be specified for event rule");
        r.set_u32(re::kString, static_cast<uint32_t>(number == -1 ? 0 : number));
        void *block = pi->eventrules.v;
        grow(&block, &pi->eventrules.cap, pi->eventrules.count, kRuleEntry);
        pi->eventrules.v = static_cast<uint8_t *>(block);
        memcpy(pi->eventrules.v + static_cast<size_t>(pi->eventrules.count) * kRuleEntry, bytes, kRuleEntry);
        pi->eventrules.count++;
        pi->event_rule = true;
        // Marked counted so end_rule does not advance the tag's pattern count for an event rule.
        pi->pattern_counted = true;
        return;
    }
    pi->current_tag = tag;
    // current_pattern gives the slot for the next entry of current_tag; the count itself advances
    // only in end_rule.
    uint8_t *entry = current_pattern(pi);
    if (entry == nullptr) {
        errf(pi, "out of memory");
        return;
    }
    tag_record &tr = pi->tags[tag];
    const int index = tr.patterns.count;
    memcpy(entry, bytes, kRuleEntry);
    if (pending != 0) {
        // A pending counter number maps to this entry's index within its tag, for numbers inside
        // the allocated range.
        if (int *map = counter_map(tr); map != nullptr && pending >= 0 && pending <= kMaxCounters + 1)
            map[pending] = index;
        pi->counter_pending = 0;
    }
    if (pattern != nullptr) {
        const rec pd(pi->directory, zvx::kPatternDirSize);
        const int at = addstr_nt(pi->header, pattern);
        zvx::st32(entry + re::kString, static_cast<uint32_t>(at));
        // The pattern text is stored in the header and its offset written into the entry before
        // parsing; a negative parse result skips the length update.
        if (parsepat(pi, pattern, static_cast<int>(strlen(pattern)), 0, 0) >= 0) {
            /* the string area ends right after the pattern bytes */
            int64_t end = at;
            // Scans this entry and any entries parsepat wrote after it, within capacity, for the
            // furthest string offset plus length. For example, offset 100 and length 6 give 106,
            // and a stored string length of 120 is then lowered to 106.
            for (int k = index; k <= tr.patterns.count && k < tr.patterns.cap; k++) {
                const uint8_t *e = tr.patterns.v + static_cast<size_t>(k) * kRuleEntry;
                const int64_t stop = static_cast<int64_t>(zvx::ld32(e + re::kString)) + e[re::kLength];
                if (stop > end)
                    end = stop;
            }
            if (end < pd.i32(zvx::pd::kStringLength))
                pd.set_i32(zvx::pd::kStringLength, static_cast<int32_t>(end));
        }
    }
}

void end_rule(parse_info *pi)
{
    // Turns code off first, so later closing tags are no longer taken for this rule.
    pi->code_on = false;
    tag_record &tr = pi->tags[pi->rule_tag];
    // The entry written by start_rule is counted here, unless it was an event rule or no pattern
    // vector exists.
    if (!pi->pattern_counted && tr.patterns.v != nullptr)
        tr.patterns.count++;
    if (pi->special_rule) {
        pi->special_rule = false;
        tr.init_counter_rules++;
    }
    // A jump recorded in the rule body must land inside the code emitted so far.
    if (pi->max_jump != 0 && pi->max_jump >= pi->ops.count)
        errf(pi, "jump outside instruction block");
    if (pi->ops.count == pi->rule_code_start)
        notef(pi, "rule does not have code block");
    pi->rule_count++;
    two_breaks(pi);
    pi->event_rule = false;
    pi->pattern_counted = false;
    pi->max_jump = 0;
}

// Closes the innermost if, which must have a <then/>.
void end_if(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockIf || b->second < 0) {
        errf(pi, "missing <then> clause");
        return;
    }
    append_op(pi, op::kNop, 0);
    // Patches the pending kIfThen to point past the closing nop, unless a plain else already took
    // the failure path.
    if (b->second != b->index && b->second < pi->ops.count)
        zvx::st32(op_at(pi, b->second) + 4, static_cast<uint32_t>(pi->ops.count));
    // Resolves every end-of-if jump of this block to the instruction after the closing nop.
    imap_add(&pi->jump_targets, target_key(b->index, kEndOfIf), pi->ops.count);
    pi->blocks.pop_back();
}

void end_for(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockFor) {
        errf(pi, "misplace end of <for> construct");
        return;
    }
    // i is the kIfThen index; the kTableFirst is at i - 1.
    const int i = b->index;
    pi->blocks.pop_back();
    // continue lands on the kTableNext appended next.
    imap_add(&pi->jump_targets, target_key(i - 1, kForContinue), pi->ops.count);
    uint8_t first[zvx::kSubopSize];
    // kTableNext reuses the kTableFirst instruction with only the opcode changed, so it keeps the
    // same registers.
    memcpy(first, op_at(pi, i - 1), sizeof first);
    zvx::st16(first, op::kTableNext);
    memcpy(growops(&pi->ops), first, sizeof first);
    pi->ops.count++;
    // After advancing, control returns to the kIfThen test at i.
    append_op(pi, op::kJump, i);
    const int endfor = pi->ops.count;
    append_op(pi, op::kTableEndFor, 0);
    // kTableEndFor copies the top 4 bits of the word at offset 2 of the kIfThen at i.
    zvx::st16(op_at(pi, endfor) + 2, static_cast<uint16_t>(zvx::ld16(op_at(pi, i) + 2) & 0xf000));
    // break and a failed kIfThen test both land on kTableEndFor.
    imap_add(&pi->jump_targets, target_key(i, kForBreak), endfor);
    zvx::st32(op_at(pi, i) + 4, static_cast<uint32_t>(endfor));
}

// Init blocks are chained: a new block ends with a jump to the block recorded before and becomes
// the recorded start. If the first fwd block started at 10 and the second at 30, the second jumps
// to 10 and the field becomes 30.
void end_init_code(parse_info *pi, bool forward)
{
    // An empty block is reported and left out of the chain.
    if (pi->ops.count == pi->element_start) {
        errf(pi, forward ? "empty fwd init code" : "empty bwd init code");
        return;
    }
    uint8_t *ct = first_contype(pi, pi->current_ctype);
    if (ct == nullptr)
        return;
    const size_t field = forward ? kContypeFwd : kContypeBwd;
    const uint32_t existing = zvx::ld32(ct + field);
    if (existing != 0)
        append_op(pi, op::kJump, static_cast<int32_t>(existing));
    zvx::st32(ct + field, static_cast<uint32_t>(pi->element_start));
}

} // namespace

// Dispatches an opening element inside a payload filter or code body. Rule elements count only in
// filter state; in other states they give "unexpected element".
void parsePayloadFilter(parse_info *pi, const char *name, const char **attributes)
{
    if (is(name, "if")) {
        // The if block starts with second = -1, so a <then/> is required before any else or the
        // end.
        pi->blocks.push_back({kBlockIf, pi->ops.count, -1});
    } else if (is(name, "then")) {
        code_then(pi);
    } else if (is(name, "else") || is(name, "elseif")) {
        code_else(pi, is(name, "else"));
    } else if (is(name, "for")) {
        code_for(pi, attributes);
    } else if (is(name, "break") || is(name, "continue")) {
        code_break(pi, is(name, "break"));
    } else if (is(name, "var")) {
        filter_var(pi, attributes);
    } else if (is(name, "log_options")) {
        log_options(pi, attributes);
    } else if (is(name, "urioptions")) {
        uri_options(pi, attributes);
    } else if (is(name, "filter_options")) {
        filter_options(pi, attributes);
    } else if (is(name, "SystemSetting")) {
        parse_system_setting(pi, name, attributes);
    } else if (is_rule_element(name) && pi->state == kStateFilter) {
        start_rule(pi, name, attributes);
    } else {
        errf(pi, "unexpected element");
    }
}

// Runs the closing work for an element end; which branch applies depends on the current state.
void end_payload_element(parse_info *pi, const char *name)
{
    const int state = pi->state;
    // A rule end is checked first and only while its code is on, so a rule opened without code
    // gets no closing work.
    if (state == kStateFilter && pi->code_on && is_rule_element(name)) {
        end_rule(pi);
        return;
    }
    if (state == kStateCode || state == kStateFilter) {
        if (is(name, "if")) {
            end_if(pi);
            return;
        }
        if (is(name, "for")) {
            end_for(pi);
            return;
        }
    }
    // Closing a sub drops any if or for blocks still open, returns to conType state and ends the
    // sub's code with two breaks.
    if (state == kStateCode && is(name, "sub") && pi->sub_open && !pi->typedef_on) {
        pi->sub_open = false;
        pi->blocks.clear();
        pi->state = kStateConType;
        if (pi->nesting > 0)
            pi->nesting--;
        two_breaks(pi);
        pi->last_ops = pi->ops.count;
        return;
    }
    // At conType level, init chains are linked, and any code emitted since the last mark is ended
    // with two breaks.
    if (state == kStateConType) {
        if (is(name, "fwd") || is(name, "bwd"))
            end_init_code(pi, is(name, "fwd"));
        if (pi->ops.count != pi->last_ops)
            two_breaks(pi);
        pi->last_ops = pi->ops.count;
    }
}

} // namespace zvc
