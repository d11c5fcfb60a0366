/* The payload-language assembler: element text into 12-byte instructions.
 *
 * The character data of payload filters, subs, contexts and type definitions is
 * collected by `text` and assembled a line at a time by processTextData (also called at
 * every element start and end, so instructions land between the elements around them).
 * Outside code only pragmas and comments are expected. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_asm.h"
#include "zvc_internal.h"

using zvx::rec;

namespace zvc {

/* ---- the op table ---- */

const op_row kOpTable[] = {
    {"NOP", op::kNop}, {"BREAK", op::kBreak}, {"EQ", 2}, {"MASK", 3}, {"AND", 4}, {"GT", 5}, {"LT", 6},
    {"UGT", 7}, {"ULT", 8}, {"MGT", 9}, {"MLT", 10}, {"ADD", 11}, {"XOR", 12}, {"SUB", 13}, {"OR", 14},
    {"MUL", 15}, {"DIV", 16}, {"MOD", 17}, {"SHIFTL", 18}, {"SHIFTR", 19}, {"LOADIMM", 21}, {"LOADIMMH", 22},
    {"LOAD1", 23}, {"LOAD2BE", 24}, {"LOAD2LE", 25}, {"LOAD4BE", 26}, {"LOAD4LE", 27}, {"LOADVAR", 28},
    {"STOREVAR", 29}, {"GLOADVAR", 30}, {"GSTOREVAR", 31}, {"GADD", 32}, {"PGSET", 33}, {"PGCLR", 34},
    {"PGTEST", 35}, {"PGRESET", 36}, {"PGCMPEQ", 37}, {"PGCMPEQNODUP", 38}, {"EDREPLACE", 42},
    {"EDREPLACEFILL", 43}, {"EDINSERT", 44}, {"EDDELETE", 45}, {"EDCOPY", 46}, {"STARTCOUNT", 49},
    {"CLRCOUNT", 50}, {"DROP", 51}, {"DROPQ", 52}, {"SETDROP", 53}, {"CLRDROP", 54}, {"LOG", 55}, {"LOGR", 56},
    {"OPEN", 57}, {"CLOSE", 58}, {"CANCEL", 59}, {"FLUSH", 60}, {"IFOPEN", 61}, {"SKIP", 62}, {"CALL", 63},
    {"JUMP", op::kJump}, {"IFTHEN", op::kIfThen}, {"LEX", 67}, {"LEXREGION", 68}, {"MODINSERT", op::kModInsert},
    {"MODREMOVE", op::kModRemove}, {"MODSCOPE", 72}, {"STRALLOC", 73}, {"STRFREE", 74}, {"STRCAT", 75},
    {"STRLOAD", 76}, {"STRTOD", 77}, {"STRTOX", 78}, {"STRFMTX", 79}, {"STRFMTD", 80}, {"STRGET", 81},
    {"STRSET", 82}, {"STRLEN", 83}, {"STRTRUNK", 84}, {"STRSUBSTR", 85}, {"STRNOTE2", 86},
    {"DRULE_ALLOC", op::kDruleAlloc}, {"DRULE_SOURCE_IP", 88}, {"DRULE_SOURCE_IP_MASK", 89},
    {"DRULE_DEST_IP", 90}, {"DRULE_DEST_IP_MASK", 91}, {"DRULE_SOURCE_PORTS", 92}, {"DRULE_DEST_PORTS", 93},
    {"DRULE_PROTO", 94}, {"DRULE_TIMEOUT", 95}, {"DRULE_INCOMING", 96}, {"DRULE_ADD", op::kDruleAdd},
    {"SOURCE_PORT", 98}, {"DEST_PORT", 99}, {"SOURCE_IP", 100}, {"DEST_IP", 101}, {"CONN_PROTO", 102},
    {"PACKET_IP_PROTO", 103}, {"PACKET_INTERFACE", 104}, {"PACKET_IP_HEADER_LEN", 105},
    {"PACKET_TRANSPORT_HEADER_LEN", 106}, {"PACKET_TRANSPORT_DATA_LEN", 107}, {"PACKET_TRANSPORT_HEADER_LEX", 108},
    {"PACKET_IP_HEADER_LEX", 109}, {"PACKET_DEBUG", 110}, {"SIGNAL", 111}, {"DEBUG", 112}, {"DUMP", 113},
    {"OFFSET", 114}, {"TABLE_GET", 115}, {"TABLE_SET", 116}, {"TABLE_FIND", 117}, {"TABLE_FIRST", 118},
    {"TABLE_NEXT", 119}, {"TABLE_ENDFOR", 120},
    {"!EQ", 130}, {"!MASK", 131}, {"!GT", 133}, {"!LT", 134}, {"!UGT", 135}, {"!ULT", 136}, {"!MGT", 137},
    {"!MLT", 138}, {"!PGTEST", 163}, {"!PGCMPEQ", 165}, {"!PGCMPEQNODUP", 166}, {"!IFOPEN", 189},
};
// init_op_tables marks each code of kOpTable as valid, and finish refuses any op not marked; a
// negated row is its base code plus 0x80, so "!EQ" is 2 + 128 = 130.
const size_t kOpTableRows = sizeof kOpTable / sizeof kOpTable[0];

// Each row gives the name, the op, the operand count and, per operand, a mask of allowed kinds
// (number 1, string 2, register 4, table register 8): table_set's {8, 6, 5} asks for a table
// register, then a string or register, then a number or register. The row index is the value
// registered in builtin_names.
const table_function kTableFunctions[] = {
    {"table_set", 116, 3, {8, 6, 5}},   {"table_get", 115, 3, {8, 6, 4}},  {"table_find", 117, 3, {8, 6, 8}},
    {"packet_debug", 110, 1, {5, 0, 0}}, {"table_first", 118, 3, {8, 8, 4}}, {"table_next", 119, 3, {8, 8, 4}},
};
// try_table_function also checks the index found in builtin_names against this count before using
// the row.
const size_t kTableFunctionRows = sizeof kTableFunctions / sizeof kTableFunctions[0];

namespace {

// A statement with more than 16 operands after its mnemonic is reported and dropped whole.
constexpr int kMaxOperands = 16;
// Added to the op by finish when the statement began with '!', and already part of rows such as
// pgcntne.
constexpr int kNegated = 0x80;
// The flags word keeps the destination register in bits 12-15, bit 11 says the first value is a
// register and bit 10 says the second is; destination r3 with a register source gives 0x3800.
constexpr uint16_t kDestShift = 12;
constexpr uint16_t kSourceReg = 1u << 11;
constexpr uint16_t kSecondReg = 1u << 10;
// addprocstr keeps at most 255 bytes so the length fits the single byte stored in front of the
// text.
constexpr int kMaxEditString = 255;
// An edit string's offset, counted from the open filter's first string, must lie between 0 and
// 255.
constexpr int kPerFilterStrings = 255;
// The most startcount counters one tag may have.
constexpr int kMaxStartCount = 8190;
constexpr int32_t kEditOpsPreset = -9; /* every state but the filter state */
// Bits of the 64-bit word at byte 24 of a pattern entry: startcount sets bit 38 and pg bit 35,
// while the top 16 bits can hold a counter number.
constexpr uint64_t kFlagHasCounter = 1ull << 38;
constexpr uint64_t kFlagPatternGroup = 1ull << 35;
// modinsert stores this in the destination bits when its operand names a lexer type instead of a
// module.
constexpr int kModuleLexer = 2;

/* operand kinds */
constexpr int kNumber = 1;
constexpr int kString = 2;
constexpr int kRegister = 4;
constexpr int kTableRegister = 8;

// modinsert numbers these from 1 in this order, so "top" is 1 and "zed" is 6.
const char *const kModules[] = {"top", "scan", "lex", "base64", "uri", "zed"};

// Quotes are stripped from text but escapes are kept; reg is filled only for register kinds and
// number only for kNumber.
struct operand {
    std::string text;
    bool quoted = false;
    int kind = kString;
    int reg = 0;
    long long number = 0;
};

// Selects the work special() adds after general() has filled in the common fields.
enum class how {
    general,
    state,
    loadsize,
    var,
    gvar,
    tag,
    signed_number,
    none,
    zero,
    skip,
    jump,
    string,
    startcount,
    counter,
    pg,
    value0,
    value255,
    call,
    lex,
    lexregion,
    modinsert,
    strpair,
    strload,
    copy,
    drule_alloc,
    boolean,
    proto,
    signal,
    edit_string,
    edit_value,
    nop,
};

// One assembler mnemonic: its lower-case name, the op written (with kNegated already in it for
// some rows) and how its operands are read.
struct mnemonic {
    const char *name;
    int op;
    how handling;
};

/* LOADBE/LOADLE choose their op by size; the row holds the 2-byte form. */
const mnemonic kMnemonics[] = {
    {"stateset", 21, how::state},    {"setstate", 21, how::state},   {"eq", 2, how::general},
    {"gt", 5, how::general},         {"lt", 6, how::general},        {"ugt", 7, how::general},
    {"ult", 8, how::general},        {"mgt", 9, how::general},       {"mlt", 10, how::general},
    {"mask", 3, how::general},       {"and", 4, how::general},       {"or", 14, how::general},
    {"xor", 12, how::general},       {"add", 11, how::general},      {"sub", 13, how::general},
    {"mul", 15, how::general},       {"div", 16, how::general},      {"mod", 17, how::general},
    {"shiftl", 18, how::general},    {"shiftr", 19, how::general},   {"load", 21, how::general},
    {"loadimm", 21, how::general},   {"loadimmh", 22, how::general}, {"load1", 23, how::general},
    {"loadbe", 24, how::loadsize},   {"loadle", 25, how::loadsize},  {"loadvar", 28, how::var},
    {"storevar", 29, how::var},      {"gloadvar", 30, how::gvar},    {"gstorevar", 31, how::gvar},
    {"gadd", 32, how::gvar},         {"open", 57, how::tag},         {"ifopen", 61, how::tag},
    {"close", 58, how::tag},         {"flush", 60, how::signed_number}, {"cancel", 59, how::none},
    {"break", 1, how::zero},         {"skip", 62, how::skip},        {"jump", 64, how::jump},
    {"log", 55, how::string},        {"logr", 56, how::none},        {"drop", 51, how::string},
    {"dropq", 52, how::string},      {"setdrop", 53, how::string},   {"clrdrop", 54, how::zero},
    {"clrcount", 50, how::none},     {"startcount", 49, how::startcount}, {"counter", 69, how::counter},
    {"pg", 33, how::pg},             {"pgset", 33, how::general},    {"pgclr", 34, how::general},
    {"pgtest", 35, how::general},    {"pgreset", 36, how::general},  {"pgcnteq", 37, how::general},
    {"pgcntne", 37 | kNegated, how::general}, {"pgcnteqx", 38, how::general}, {"pgnone", 37, how::value0},
    {"pgany", 37 | kNegated, how::value0}, {"pgall", 37, how::value255}, {"pgnotall", 37 | kNegated, how::value255},
    {"call", 63, how::call},         {"lex", 67, how::lex},          {"lexregion", 68, how::lexregion},
    {"modscope", 72, how::none},     {"modremove", 71, how::none},   {"modinsert", 70, how::modinsert},
    {"stralloc", 73, how::general},  {"strfree", 74, how::general},  {"strcat", 75, how::general},
    {"strlen", 83, how::general},    {"strtrunk", 84, how::general}, {"strtod", 77, how::general},
    {"strtox", 78, how::general},    {"strfmtx", 79, how::general},  {"strfmtd", 80, how::general},
    {"strget", 81, how::general},    {"strnote2", 86, how::general}, {"strset", 82, how::strpair},
    {"strsubstr", 85, how::strpair}, {"strload", 76, how::strload},  {"copy", 46, how::copy},
    {"drule_alloc", 87, how::drule_alloc}, {"drule_source_ip", 88, how::general},
    {"drule_source_ip_mask", 89, how::general}, {"drule_dest_ip", 90, how::general},
    {"drule_dest_ip_mask", 91, how::general}, {"drule_source_ports", 92, how::general},
    {"drule_dest_ports", 93, how::general}, {"drule_timeout", 95, how::general},
    {"drule_add", 97, how::general}, {"drule_incoming", 96, how::boolean}, {"drule_proto", 94, how::proto},
    {"connection_proto", 102, how::general}, {"connection_source_port", 98, how::general},
    {"connection_dest_port", 99, how::general}, {"connection_source_ip", 100, how::general},
    {"connection_dest_ip", 101, how::general}, {"packet_ip_proto", 103, how::general},
    {"packet_interface", 104, how::general}, {"packet_ip_header_len", 105, how::general},
    {"packet_transport_header_len", 106, how::general}, {"packet_transport_data_len", 107, how::general},
    {"packet_debug", 110, how::general}, {"packet_ip_header_lex", 109, how::lex},
    {"packet_transport_header_lex", 108, how::lex}, {"debug", 112, how::general},
    {"offset", 114, how::general},   {"dump", 113, how::string},     {"signal", 111, how::signal},
    {"table_get", 115, how::general}, {"replace", 42, how::edit_string}, {"insert", 44, how::edit_string},
    {"delete", 45, how::edit_value}, {"fill", 43, how::edit_value},  {"tokcmp", 0, how::nop},
};

// run refuses these inside a sub (nesting != 0) as unrecognised instructions.
bool is_edit(how h) { return h == how::edit_string || h == how::edit_value || h == how::nop; }

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* A whole token read as a number with any base prefix; saturates to the int range. */
bool read_number(const std::string &text, long long *out)
{
    if (text.empty())
        return false;
    const char *s = text.c_str();
    // The token must start with a digit, or a sign followed by a digit, so names such as "r1" or
    // "-x" are never taken as numbers.
    if (!(isdigit(static_cast<unsigned char>(s[0])) ||
          ((s[0] == '-' || s[0] == '+') && isdigit(static_cast<unsigned char>(s[1])))))
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts a 0x prefix for hex and a leading 0 for octal.
    long long v = strtoll(s, &end, 0);
    // When strtoll does not take the whole token, strtoull is tried, and a result above LLONG_MAX
    // is held at LLONG_MAX.
    if (end == s || *end != '\0') {
        /* unsigned 32-bit hex such as 0xffffffff */
        errno = 0;
        const unsigned long long u = strtoull(s, &end, 0);
        if (end == s || *end != '\0')
            return false;
        v = u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    // Values are clamped into what a 32-bit slot can carry: 0x1ffffffff becomes 0xffffffff and
    // -3000000000 becomes INT_MIN.
    if (v > static_cast<long long>(UINT32_MAX))
        v = UINT32_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = v;
    return true;
}

// Instruction i sits i * kSubopSize bytes into the op buffer.
uint8_t *op_at(parse_info *pi, int i) { return pi->ops.ops + static_cast<size_t>(i) * zvx::kSubopSize; }

/* ---- statements ---- */

class assembler {
public:
    // statement_ is held by reference and used only for messages, so the statement must outlive
    // run().
    assembler(parse_info *pi, std::vector<operand> ops, std::string mnem, const std::string &statement)
        : pi_(pi), a_(std::move(ops)), name_(std::move(mnem)), statement_(statement)
    {
    }
    void run();

private:
    // Each call adds the operand's text to the header's string area and returns its offset; a
    // missing operand still adds an empty text.
    int32_t string_of(size_t i)
    {
        if (i >= a_.size())
            return addstr_nt(pi_->header, "");
        return addstr_nt(pi_->header, a_[i].text.c_str());
    }
    // A register operand yields its register index, a number its value, and a missing operand 0; a
    // string operand yields its number field, which stays 0.
    int32_t number_of(size_t i) const
    {
        if (i >= a_.size())
            return 0;
        const operand &o = a_[i];
        if (o.kind == kRegister || o.kind == kTableRegister)
            return o.reg;
        return static_cast<int32_t>(o.number);
    }
    // Only string operands go through string_of, so only they add to the string area.
    int32_t value_of(size_t i)
    {
        if (i >= a_.size())
            return 0;
        if (a_[i].kind == kString)
            return string_of(i);
        return number_of(i);
    }
    bool is_reg(size_t i) const { return i < a_.size() && (a_[i].kind == kRegister || a_[i].kind == kTableRegister); }
    const char *text_of(size_t i) const { return i < a_.size() ? a_[i].text.c_str() : ""; }
    bool try_table_function();
    void general();
    void special(const mnemonic &m);
    void finish(int op);

    parse_info *pi_;
    std::vector<operand> a_;
    std::string name_;
    const std::string &statement_;
    int index_ = 0;
    uint16_t flags_ = 0;
    int32_t value1_ = 0;
    int32_t value2_ = 0;
    size_t source_ = 0; /* index of the source operand */
    bool negated_ = false;
};

// When operand 0 is a register and a second operand exists, operand 0 is the destination and
// operand 1 the source; otherwise operand 0 is the source. "add r1 2" gives r1 in bits 12-15 and
// value1 2; "add r1 r2" adds kSourceReg and value1 is r2's index.
void assembler::general()
{
    source_ = a_.empty() ? 0 : (is_reg(0) && a_.size() >= 2 ? 1 : 0);
    if (!a_.empty() && is_reg(0))
        flags_ = static_cast<uint16_t>((a_[0].reg & 0xf) << kDestShift);
    if (source_ < a_.size()) {
        if (is_reg(source_)) {
            flags_ |= kSourceReg;
            value1_ = a_[source_].reg;
        } else {
            value1_ = value_of(source_);
        }
    }
}

// Returns true whenever the name is a table function, errors or not, so the mnemonic table is then
// not consulted and finish always fills the slot. This runs before the mnemonic lookup, so names
// present in both tables, such as packet_debug and table_get, are assembled here.
bool assembler::try_table_function()
{
    const int row = smap_find(pi_->builtin_names, name_.c_str());
    if (row < 0 || static_cast<size_t>(row) >= kTableFunctionRows)
        return false;
    const table_function &f = kTableFunctions[row];
    int op = f.op;
    if (static_cast<int>(a_.size()) != f.operands) {
        errf(pi_, "incorrect %d args for %s (requires %d)", static_cast<int>(a_.size()), f.name, f.operands);
    } else {
        // Each operand's kind must share a bit with its mask in the row.
        for (int i = 0; i < f.operands; i++)
            if ((a_[static_cast<size_t>(i)].kind & f.kinds[i]) == 0)
                errf(pi_, "invalid arg %d type for %s", i + 1, f.name);
        if (!is_reg(0))
            errf(pi_, "dst not reg");
        flags_ = static_cast<uint16_t>((number_of(0) & 0xf) << kDestShift);
        if (a_.size() > 1) {
            value1_ = value_of(1);
            if (is_reg(1))
                flags_ |= kSourceReg;
        }
        if (a_.size() > 2) {
            value2_ = value_of(2);
            if (is_reg(2))
                flags_ |= kSecondReg;
        }
    }
    finish(op);
    return true;
}

/* The state, tag, variable, sub and type lookups of the special mnemonics. */
void assembler::special(const mnemonic &m)
{
    // in_sub is true inside a sub; second is operand 1 as a number, packed into the high half by
    // the edit mnemonics.
    int op = m.op;
    const bool in_sub = pi_->nesting != 0;
    const int32_t second = a_.size() > 1 ? number_of(1) : 0;
    switch (m.handling) {
    case how::general:
        break;
    // value1 is the state looked up from the source operand's text, and flags are cleared so no
    // register bits survive from general().
    case how::state:
        flags_ = 0;
        value1_ = source_ < a_.size() ? get_state(text_of(source_)) : 0;
        break;
    // Size 2 keeps the row's op (24 or 25) and size 4 adds 2 (26 or 27), so "loadbe r1 4 r2"
    // becomes op 26 with r2 as a register source; any other size is reported. The value comes from
    // the third operand.
    case how::loadsize: {
        const int32_t size = source_ < a_.size() ? number_of(source_) : 0;
        if (size == 4)
            op += 2;
        else if (size != 2)
            errf(pi_, "invalid load size");
        flags_ &= static_cast<uint16_t>(~kSourceReg);
        value1_ = 0;
        if (a_.size() >= 3) {
            if (is_reg(2)) {
                flags_ |= kSourceReg;
                value1_ = a_[2].reg;
            } else {
                value1_ = static_cast<int32_t>(a_[2].number);
            }
        }
        break;
    }
    // At the top level, a name not found as given is tried again as "<filter id>:<name>", with the
    // id read at byte 8 of the open filter: filter 2 and name x give "2:x".
    case how::var: {
        const char *name = text_of(source_);
        int v = smap_find(pi_->variables, name);
        if (v == -1 && pi_->nesting == 0) {
            const uint8_t *f = open_fltdef(pi_);
            const uint32_t id = f != nullptr ? zvx::ld32(f + 8) : 0;
            const std::string scoped = std::to_string(id) + ":" + name;
            v = smap_find(pi_->variables, scoped.c_str());
        }
        if (v == -1)
            errf(pi_, "undefined variable name %s", name);
        else
            value1_ = v;
        break;
    }
    // The global's name is operand 1, after the register.
    case how::gvar: {
        const char *name = text_of(1);
        const int v = smap_find(pi_->globals, name);
        if (v == -1)
            errf(pi_, "undefined variable name %s", name);
        else
            value1_ = v;
        break;
    }
    case how::tag:
        value1_ = get_tag(pi_, text_of(source_));
        break;
    case how::signed_number:
        value1_ = number_of(source_);
        break;
    case how::none:
        break;
    case how::zero:
        value1_ = 0;
        break;
    case how::skip:
        if (a_.empty())
            flags_ |= kSourceReg;
        break;
    // value1 is an absolute instruction index: this instruction's index plus the distance, so
    // "jump 3" at index 10 targets 13; max_jump keeps the largest target seen. A distance below 1
    // only gets a note.
    case how::jump: {
        const int32_t distance = number_of(0);
        if (distance < 1)
            notef(pi_, "invalid non forward jump");
        value1_ = index_ + distance;
        if (value1_ > pi_->max_jump)
            pi_->max_jump = value1_;
        break;
    }
    case how::string:
        value1_ = string_of(0);
        break;
    // Refused in subs and event rules. Counters are numbered per tag from 1; when a pattern entry
    // is open, its flags word gets bit 38, and if byte 17 of the entry is 0 the counter number
    // replaces the top 16 bits (the third counter stores 3 << 48); otherwise the number already
    // there plus 1 must equal the new count.
    case how::startcount: {
        if (a_.empty())
            flags_ |= kSourceReg;
        if (in_sub || pi_->event_rule) {
            errf(pi_, "cannot use startcount in sub");
            break;
        }
        tag_record &tr = pi_->tags[pi_->current_tag];
        uint8_t *entry = tr.patterns.v != nullptr ? current_pattern(pi_) : nullptr;
        tr.counters++;
        if (tr.counters > kMaxStartCount) {
            errf(pi_, "too many counters");
            tr.counters--;
            break;
        }
        if (entry != nullptr) {
            const rec r(entry, 32);
            uint64_t flags = r.u64(24) | kFlagHasCounter;
            if (r.u8(17) == 0)
                flags = (flags & 0x0000ffffffffffffull) | static_cast<uint64_t>(tr.counters) << 48;
            else if (static_cast<int>(flags >> 48) + 1 != tr.counters)
                errf(pi_, "internal error on suffix counter");
            r.set_u64(24, flags);
        }
        pi_->counter_pending = tr.counters;
        break;
    }
    case how::counter:
        value1_ = number_of(0);
        break;
    // Each pg takes the next pattern-group number from pg_next and, outside event rules, marks the
    // current pattern entry with bit 35.
    case how::pg:
        if (in_sub) {
            errf(pi_, "can't use 'pg' in sub, use explicit pgset instead");
            break;
        }
        value1_ = pi_->pg_next++;
        if (pi_->tags[pi_->current_tag].patterns.v != nullptr && !pi_->event_rule) {
            uint8_t *entry = current_pattern(pi_);
            if (entry != nullptr)
                zvx::st64(entry + 24, zvx::ld64(entry + 24) | kFlagPatternGroup);
        }
        break;
    case how::value0:
        value1_ = 0;
        break;
    case how::value255:
        value1_ = 255;
        break;
    case how::call: {
        const int v = smap_find(pi_->subs, text_of(0));
        if (v == -1)
            errf(pi_, "sub name not found");
        else
            value1_ = v;
        break;
    }
    case how::lex:
    case how::lexregion: {
        const int v = smap_find(pi_->lexer_types, text_of(0));
        if (v == -1)
            errf(pi_, "lex type not defined");
        else
            value1_ = v;
        break;
    }
    // value1 is the operand after the name. A module name puts its number 1 to 6 in bits 12-15;
    // otherwise the name must be a lexer type, whose index goes to value2 with kModuleLexer in
    // bits 12-15.
    case how::modinsert: {
        flags_ &= static_cast<uint16_t>(~kSourceReg);
        value1_ = number_of(source_ + 1);
        value2_ = 0;
        int module = 0;
        for (size_t k = 0; k < sizeof kModules / sizeof kModules[0]; k++)
            if (strcmp(text_of(source_), kModules[k]) == 0)
                module = static_cast<int>(k) + 1;
        if (module != 0) {
            flags_ = static_cast<uint16_t>((flags_ & 0x0fff) | module << kDestShift);
        } else {
            const int type = smap_find(pi_->lexer_types, text_of(0));
            if (type == -1) {
                errf(pi_, "unrecognised module/type name");
            } else {
                value2_ = type;
                flags_ = static_cast<uint16_t>((flags_ & 0x0fff) | kModuleLexer << kDestShift);
            }
        }
        break;
    }
    case how::strpair:
        // Packs two numbers as operand 1 shifted left by 8, OR operand 2: 3 and 5 give 0x305.
        value1_ = static_cast<int32_t>(static_cast<uint32_t>(number_of(1)) << 8 | static_cast<uint32_t>(number_of(2)));
        break;
    case how::strload:
        value1_ = addprocstr(pi_, text_of(1));
        break;
    case how::copy:
        // Operand 2 goes to the high 16 bits and operand 1 to the low 16: 4 and 10 give
        // 0x0004000a.
        value1_ = static_cast<int32_t>(static_cast<uint32_t>(number_of(2)) << 16 |
                                       (static_cast<uint32_t>(number_of(1)) & 0xffff));
        break;
    // A name already defined or announced reuses its index; a new name takes the next
    // dynport_counter value and is recorded as announced.
    case how::drule_alloc: {
        const char *name = text_of(0);
        int index = smap_find(pi_->dynports_defined, name);
        if (index == -1)
            index = smap_find(pi_->dynports_announced, name);
        if (index == -1) {
            index = pi_->dynport_counter++;
            if (smap_add(&pi_->dynports_announced, name, index) == -2)
                errf(pi_, "out of memory");
        }
        value1_ = index;
        break;
    }
    case how::boolean:
        value1_ = boolattr(text_of(0)) ? 1 : 0;
        break;
    // "tcp" gives 6 and "udp" 17; any other text keeps the value general() stored.
    case how::proto:
        if (strcmp(text_of(0), "tcp") == 0)
            value1_ = 6;
        else if (strcmp(text_of(0), "udp") == 0)
            value1_ = 17;
        break;
    case how::signal: {
        if (pi_->event_rule)
            errf(pi_, "cannot signal another event from inside an event rule");
        const int v = smap_find(pi_->events, text_of(0));
        if (v == -1)
            errf(pi_, "event name '%s' not defined", text_of(0));
        else
            value1_ = v;
        break;
    }
    // The text goes into the pattern directory's string area, and its offset relative to the open
    // filter's first string (the word at byte 88) fills the low 16 bits, operand 1 the high 16:
    // first 100, text at 130 and operand 4 give 0x0004001e. When addprocstr fails, the relative
    // part stays 0.
    case how::edit_string: {
        flags_ = is_reg(1) ? kSourceReg : 0;
        const int at = addprocstr(pi_, text_of(0));
        int relative = 0;
        const uint8_t *f = open_fltdef(pi_);
        if (at >= 0 && f != nullptr) {
            const uint32_t first = zvx::ld32(f + 88);
            relative = at - static_cast<int>(first);
            if (relative > kPerFilterStrings || relative < 0)
                errf(pi_, "per filter string data limit exceeded");
        }
        value1_ = static_cast<int32_t>(static_cast<uint32_t>(second) << 16 | (static_cast<uint32_t>(relative) & 0xffff));
        break;
    }
    // Same packing as edit_string, with operand 0's number in the low half.
    case how::edit_value:
        flags_ = is_reg(1) ? kSourceReg : 0;
        value1_ = static_cast<int32_t>(static_cast<uint32_t>(second) << 16 | (static_cast<uint32_t>(number_of(0)) & 0xffff));
        break;
    case how::nop:
        break;
    }
    finish(op);
    // lexregion is followed by two more instructions, op 58 (CLOSE in kOpTable) and a module
    // remove with value 1; they are appended after this one's slot and written without the finish
    // checks.
    if (m.handling == how::lexregion) {
        uint8_t *slot = growops(&pi_->ops);
        zvx::st16(slot, 58);
        pi_->ops.count++;
        slot = growops(&pi_->ops);
        zvx::st16(slot, op::kModRemove);
        zvx::st32(slot + 4, 1);
        pi_->ops.count++;
    }
}

/* Checks and stores the statement's instruction (already counted). */
void assembler::finish(int op)
{
    // op_preset[base] is a bit mask of the states in which the base op is refused; states outside
    // 0 to 31 skip this check.
    const int base = op & 0x7f;
    if (base < kOpPresets && pi_->state >= 0 && pi_->state < 32 &&
        (static_cast<uint32_t>(pi_->op_preset[base]) >> pi_->state & 1) != 0)
        errf(pi_, "instruction not allowed in this context");
    // Negation is added after the preset check, so a negated op is judged by its base op.
    if (negated_)
        op += kNegated;
    // Even when this check fails the instruction is still stored.
    if (op >= kOpCodes || pi_->op_check[op] == 0)
        errf(pi_, "internal op table check failed, instruction %s", statement_.c_str());
    // The 12-byte layout: 16-bit op, 16-bit flags, value1 at byte 4 and value2 at byte 8.
    uint8_t *slot = op_at(pi_, index_);
    zvx::st16(slot, static_cast<uint16_t>(op));
    zvx::st16(slot + 2, flags_);
    zvx::st32(slot + 4, static_cast<uint32_t>(value1_));
    zvx::st32(slot + 8, static_cast<uint32_t>(value2_));
}

void assembler::run()
{
    // A leading '!' is stripped and remembered, so "!eq" is looked up as "eq" and finish adds
    // kNegated.
    negated_ = false;
    if (!name_.empty() && name_[0] == '!') {
        negated_ = true;
        name_.erase(0, 1);
    }
    // The slot is reserved and counted before any lookup, so index_ is fixed for jump targets and
    // lexregion's extra instructions come after it.
    growops(&pi_->ops);
    index_ = pi_->ops.count++;
    if (try_table_function())
        return;
    const mnemonic *m = nullptr;
    for (const mnemonic &row : kMnemonics)
        if (name_ == row.name)
            m = &row;
    if (m == nullptr || (is_edit(m->handling) && pi_->nesting != 0)) {
        errf(pi_, "unrecognised instruction");
        return;
    }
    general();
    special(*m);
}

} // namespace

namespace {

/* ---- text outside code: pragmas ---- */

bool read_quoted_name(const char *&p, std::string *out)
{
    // Reads a name between double quotes of at most kTagNameMax characters and moves p past the
    // closing quote; on failure p is left as it was.
    if (*p != '"')
        return false;
    const char *close = strchr(p + 1, '"');
    if (close == nullptr || close - p - 1 > kTagNameMax)
        return false;
    out->assign(p + 1, static_cast<size_t>(close - p - 1));
    p = close + 1;
    return true;
}

// p advances only when the whole literal matches.
bool skip_literal(const char *&p, const char *literal)
{
    const size_t n = strlen(literal);
    if (strncmp(p, literal, n) != 0)
        return false;
    p += n;
    return true;
}

// Base 10, clamped to the int range; strtol also skips leading white space.
bool read_int(const char *&p, int *out)
{
    char *end = nullptr;
    const long v = strtol(p, &end, 10);
    if (end == p)
        return false;
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    p = end;
    return true;
}

void declare_tag(parse_info *pi, const char *p)
{
    int tag = 0;
    std::string name;
    bool ok = read_int(p, &tag) && skip_literal(p, ",");
    if (ok) {
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        ok = read_quoted_name(p, &name) && skip_literal(p, ")");
    }
    if (!ok) {
        errf(pi, "syntax error in declare_tag pragma");
        return;
    }
    if (tag < 0 || tag >= kMaxTags) {
        errf(pi, "invalid tag value");
        tag = 1;
    }
    if (tag_names[tag][0] != '\0' && strcmp(tag_names[tag], name.c_str()) != 0)
        errf(pi, "tag name already defined");
    snprintf(tag_names[tag], sizeof tag_names[tag], "%s", name.c_str());
}

void pragma(parse_info *pi, const char *text)
{
    const char *p = text;
    if (skip_literal(p, "#pragma declare_tag(")) {
        declare_tag(pi, p);
    } else if (skip_literal(p, "#pragma use_tag(")) {
        std::string name;
        if (!read_quoted_name(p, &name) || !skip_literal(p, ")")) {
            errf(pi, "syntax error in use_tag pragma");
            return;
        }
        pi->pragma_tag = name.empty() ? 0 : get_tag(pi, name.c_str());
    } else if (skip_literal(p, "#pragma tag(")) {
        int tag = 0;
        if (!read_int(p, &tag) || !skip_literal(p, ")")) {
            errf(pi, "syntax error in tag pragma");
            return;
        }
        if (tag < 0 || tag >= kMaxTags) {
            errf(pi, "invalid tag value");
            tag = 1;
        }
        pi->pragma_tag = tag;
    } else if (strncmp(text, "#pragma declare_tag", 19) == 0) {
        errf(pi, "syntax error in declare_tag pragma");
    } else if (strncmp(text, "#pragma use_tag", 15) == 0) {
        errf(pi, "syntax error in use_tag pragma");
    } else if (strncmp(text, "#pragma tag", 11) == 0) {
        errf(pi, "syntax error in tag pragma");
    } else {
        fprintf(stderr, "note: unrecognised pragma %s\n", text);
    }
}

void outside_code(parse_info *pi, const std::string &text)
{
    const size_t at = text.find("#pragma");
    if (at != std::string::npos) {
        std::string line = text.substr(at);
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        pragma(pi, line.c_str());
        return;
    }
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c)))
            continue;
        if (c != '#')
            notef(pi, "spurious non comment text between elements");
        return;
    }
}

/* ---- text in code: statements ---- */

void assemble(parse_info *pi, const std::string &statement)
{
    // Tokens are split on white space; a quoted token runs to the next unescaped quote and keeps
    // its backslashes, which addprocstr resolves later. The first token is the mnemonic; an
    // unquoted operand is a register (a "t" prefix making it a table register), a number, or else
    // a string.
    std::vector<operand> parts;
    std::string mnem;
    bool have_mnem = false;
    size_t i = 0;
    const size_t n = statement.size();
    while (i < n) {
        while (i < n && isspace(static_cast<unsigned char>(statement[i])))
            i++;
        if (i >= n)
            break;
        operand o;
        if (statement[i] == '"') {
            o.quoted = true;
            size_t j = i + 1;
            while (j < n && statement[j] != '"') {
                if (statement[j] == '\\' && j + 1 < n)
                    j++;
                j++;
            }
            o.text = statement.substr(i + 1, (j < n ? j : n) - i - 1);
            i = j < n ? j + 1 : n;
        } else {
            size_t j = i;
            while (j < n && !isspace(static_cast<unsigned char>(statement[j])))
                j++;
            o.text = statement.substr(i, j - i);
            i = j;
        }
        if (!have_mnem) {
            mnem = o.text;
            have_mnem = true;
            continue;
        }
        if (parts.size() == kMaxOperands) {
            errf(pi, "cmd too long in one line");
            return;
        }
        if (!o.quoted) {
            int reg = 0;
            if (isreg(pi, o.text.c_str(), &reg)) {
                o.kind = o.text[0] == 't' ? kTableRegister : kRegister;
                o.reg = reg;
            } else if (read_number(o.text, &o.number)) {
                o.kind = kNumber;
            }
        }
        parts.push_back(std::move(o));
    }
    // A statement of only white space or a comment assembles nothing.
    if (!have_mnem)
        return;
    assembler(pi, std::move(parts), mnem, statement).run();
}

// Statements end at a newline or ';' outside quotes; '#' outside quotes starts a comment up to
// that end; inside quotes a backslash keeps the next character. "add r1 1; sub r1 2 # x\n" becomes
// two statements, and the final flush takes text with no newline after it.
void in_code(parse_info *pi, const std::string &text)
{
    std::string statement;
    bool quote = false;
    bool comment = false;
    const auto flush = [&]() {
        if (quote)
            notef(pi, "missing end quote on cmd %s", statement.c_str());
        assemble(pi, statement);
        statement.clear();
        quote = false;
        comment = false;
    };
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (quote) {
            statement += c;
            if (c == '\\' && i + 1 < text.size())
                statement += text[++i];
            else if (c == '"')
                quote = false;
            continue;
        }
        if (c == '\n' || c == ';') {
            flush();
            continue;
        }
        if (comment)
            continue;
        if (c == '#') {
            comment = true;
            continue;
        }
        if (c == '"')
            quote = true;
        statement += c;
    }
    flush();
}

} // namespace

bool code_allowed(const parse_info *pi)
{
    switch (pi->state) {
    case kStateTypedef:
    case kStateCode:
    case kStateConType:
        return true;
    case kStateFilter:
        return pi->code_on;
    default:
        return false;
    }
}

// The collected text is taken out of pi->text before it is handled, so the calls made at each
// element start and end never assemble the same text twice.
void processTextData(parse_info *pi)
{
    if (pi->text.empty())
        return;
    std::string text;
    text.swap(pi->text);
    if (code_allowed(pi))
        in_code(pi, text);
    else
        outside_code(pi, text);
}

// Expat may deliver text in pieces; it is only processed once a piece ends in a newline, so a
// statement split across pieces is assembled whole. Text is ignored after the run has stopped.
void XMLCALL text(void *user, const XML_Char *data, int length)
{
    parse_info *pi = static_cast<parse_info *>(user);
    if (length <= 0 || pi->stopped)
        return;
    pi->text.append(data, static_cast<size_t>(length));
    if (data[length - 1] == '\n')
        processTextData(pi);
}

int addprocstr(parse_info *pi, const char *text)
{
    uint8_t out[kMaxEditString + 1];
    int n = 0;
    const int length = static_cast<int>(strlen(text));
    bool too_long = false;
    const auto put = [&](uint8_t b) {
        if (n >= kMaxEditString)
            too_long = true;
        else
            out[n++] = b;
    };
    for (int i = 0; i < length; i++) {
        const char c = text[i];
        if (c == '|') {
            uint8_t bytes[256];
            int count = static_cast<int>(sizeof bytes);
            // hexpipe gets the text after the opening '|' and returns how much is left from the
            // closing '|'; for "|41|", left is 1, so i becomes 3, the closing '|', which the loop
            // then steps past.
            const int left = hexpipe(text + i + 1, length - i - 1, bytes, &count);
            if (left < 0) {
                errf(pi, "parse error in hexpipe");
                return -1;
            }
            if (left == 0) {
                errf(pi, "unterminated hexpipe");
                return -1;
            }
            for (int k = 0; k < count; k++)
                put(bytes[k]);
            i = length - left; /* the closing "|" */
            continue;
        }
        if (c != '\\') {
            put(static_cast<uint8_t>(c));
            continue;
        }
        if (i + 1 >= length) {
            errf(pi, "missing escape char");
            return -1;
        }
        const char d = text[++i];
        switch (d) {
        case '"':
        case '\\':
        case '|':
            put(static_cast<uint8_t>(d));
            break;
        case 'n':
            put('\n');
            break;
        case 'r':
            put('\r');
            break;
        case 'x': {
            // Two characters must follow the x.
            if (i + 2 >= length) {
                errf(pi, "missing hex byte");
                return -1;
            }
            const int hi = hex_digit(static_cast<unsigned char>(text[i + 1]));
            const int lo = hex_digit(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0) {
                errf(pi, "invalid hex byte");
                return -1;
            }
            put(static_cast<uint8_t>(hi << 4 | lo));
            i += 2;
            break;
        }
        default:
            errf(pi, "unrecognised escape char");
            return -1;
        }
    }
    if (too_long) {
        errf(pi, "edit string too long");
        return -1;
    }
    // addstrn takes the area and its length by address, so both are stored back into the directory
    // afterwards.
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *area = pd.ptr(zvx::pd::kStrings);
    int32_t len = pd.i32(zvx::pd::kStringLength);
    const uint8_t count = static_cast<uint8_t>(n);
    const int at = addstrn(&area, &len, &count, 1);
    if (n > 0)
        addstrn(&area, &len, out, n);
    pd.set_ptr(zvx::pd::kStrings, area);
    pd.set_i32(zvx::pd::kStringLength, len);
    return at;
}

// The filter being built is the entry at index count, not yet counted; null outside filter state
// or when that index is past the capacity.
uint8_t *open_fltdef(parse_info *pi)
{
    if (pi->state != kStateFilter || pi->fltdefs.v == nullptr || pi->fltdefs.count >= pi->fltdefs.cap)
        return nullptr;
    return pi->fltdefs.v + static_cast<size_t>(pi->fltdefs.count) * zvx::kFltdefSize;
}

// Appends one instruction with only the op and value1 written, and counts it.
void append_op(parse_info *pi, int op, int32_t value1)
{
    uint8_t *slot = growops(&pi->ops);
    zvx::st16(slot, static_cast<uint16_t>(op));
    zvx::st32(slot + 4, static_cast<uint32_t>(value1));
    pi->ops.count++;
}

// op_check marks each code of kOpTable, reporting out-of-range or repeated codes; codes 42, 43,
// 44, 45, 49, 51, 55 and 56 get kEditOpsPreset; each table function's name is registered with its
// row index for try_table_function.
void init_op_tables(parse_info *pi)
{
    memset(pi->op_check, 0, sizeof pi->op_check);
    for (size_t i = 0; i < kOpTableRows; i++) {
        const int code = kOpTable[i].code;
        if (code < 0 || code >= kOpCodes) {
            errf(pi, "internal error in optable, invalid op");
            continue;
        }
        if (pi->op_check[code] != 0)
            errf(pi, "internal error in optable, repeat entry");
        pi->op_check[code] = 1;
    }
    memset(pi->op_preset, 0, sizeof pi->op_preset);
    for (int code : {42, 43, 44, 45, 49, 51, 55, 56})
        pi->op_preset[code] = kEditOpsPreset;
    for (size_t i = 0; i < kTableFunctionRows; i++)
        smap_add(&pi->builtin_names, kTableFunctions[i].name, static_cast<int>(i));
}

// Undoes init_op_tables, including removing the table-function names from builtin_names.
void clear_op_tables(parse_info *pi)
{
    memset(pi->op_check, 0, sizeof pi->op_check);
    memset(pi->op_preset, 0, sizeof pi->op_preset);
    for (size_t i = 0; i < kTableFunctionRows; i++)
        smap_del(&pi->builtin_names, kTableFunctions[i].name);
}

} // namespace zvc
