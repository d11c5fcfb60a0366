/* Type definitions: the elements of a lexer, struct or type become lexop entries of the
 * type-definition program; string searches, regular expressions and byte sets get their
 * own records. Block elements (if, while, limit, try, tokbuf) keep a stack whose
 * entries the closing work resolves; jumps to a block's end are label entries (kind
 * 35) that the back end resolves through the label map. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_asm.h"
#include "zvc_internal.h"
#include "zvc_payload.h"
#include "zvx_search.h"

using zvx::rec;

namespace zvc {

namespace {

// Block kinds pushed on pi->blocks. Each equals the lexop kind its opening element emits: 37 then,
// 38 do, 40 limit, 42 try, 44 catch, 46 tokbuf. A try block changes its kind to kBlockCatch once
// its catch appears.
constexpr int kBlockIf = 37;
constexpr int kBlockWhile = 38;
constexpr int kBlockLimit = 40;
constexpr int kBlockTry = 42;
constexpr int kBlockCatch = 44;
constexpr int kBlockTokbuf = 46;
// Initial capacity of the lexop program. lexop_append then grows it by half each time it fills,
// for example 32, 48, 72 entries.
constexpr int kFirstLexops = 32;

// Maps a plug attribute to the number stored in a kind-51 lexop. A name not in this table gets
// only a note and no entry.
struct plugin {
    const char *name;
    int number;
};
const plugin kPlugins[] = {
    {"http:uri", 1},     {"http:response", 2}, {"http:header", 3},  {"http:value", 4},
    {"http:post", 5},    {"http:get", 6},      {"http:method", 7},  {"http:connect", 8},
    {"http:headers_end", 9}, {"http:socks", 16},
};

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

bool one_of(const char *name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (is(name, n))
            return true;
    return false;
}

// Each lexop entry is kLexopSize bytes, with the kind as a 32-bit word at offset 0 and the value
// at offset 4.
uint8_t *lexop(parse_info *pi, int i) { return pi->lexprog.v + static_cast<size_t>(i) * zvx::kLexopSize; }
int lex_kind(parse_info *pi, int i) { return static_cast<int32_t>(zvx::ld32(lexop(pi, i))); }
// Writes only inside the program, so an out-of-range index, such as a block's -1, changes nothing.
void set_lex_value(parse_info *pi, int i, int32_t v)
{
    if (i >= 0 && i < pi->lexprog.count)
        zvx::st32(lexop(pi, i) + 4, static_cast<uint32_t>(v));
}

// Makes room for one more fixed-size record at position count, zeroes it and returns it. The count
// is not advanced, so the caller must increment it after filling the slot.
uint8_t *record_slot(vec &v, size_t size)
{
    void *block = v.v;
    grow(&block, &v.cap, v.count, size);
    v.v = static_cast<uint8_t *>(block);
    uint8_t *slot = v.v + static_cast<size_t>(v.count) * size;
    memset(slot, 0, size);
    return slot;
}

/* Reports attributes the element does not take. */
void check_attributes(parse_info *pi, const char **attributes, std::initializer_list<const char *> allowed)
{
    // Expat passes name/value pairs ending in a null name. Each unlisted name gives its own error,
    // and an empty list reports every attribute.
    for (const char **a = attributes; a[0] != nullptr; a += 2)
        if (!one_of(a[0], allowed))
            errf(pi, "unrecognised attribute");
}

// Returns the value of the first attribute with this name, or null when it is absent.
const char *attr(const char **attributes, const char *name)
{
    for (const char **a = attributes; a[0] != nullptr; a += 2)
        if (is(a[0], name))
            return a[1];
    return nullptr;
}

// The innermost open block, or null when none is open.
code_block *top(parse_info *pi) { return pi->blocks.empty() ? nullptr : &pi->blocks.back(); }

/* The bytes of an edit string stored by addprocstr (length byte first). */
const uint8_t *edit_bytes(parse_info *pi, int at, int *n)
{
    // The byte at `at` in the pattern directory's string area holds the length, so a stored string
    // has at most 255 bytes, and the content follows it.
    const rec pd(pi->directory, zvx::kPatternDirSize);
    uint8_t *area = pd.ptr(zvx::pd::kStrings);
    *n = area[at];
    return area + at + 1;
}

void string_search(parse_info *pi, const char *name, const char **attributes)
{
    check_attributes(pi, attributes, {"pat", "nocase", "hold"});
    const char *pat = attr(attributes, "pat");
    const char *nocase_text = attr(attributes, "nocase");
    const bool hold = attr(attributes, "hold") != nullptr && boolattr(attr(attributes, "hold"));
    if (pat == nullptr) {
        errf(pi, "missing pat attribute");
        return;
    }
    // The istr element is always case-insensitive; str and string are only when nocase holds a
    // nonzero number.
    const bool nocase = is(name, "istr") || (nocase_text != nullptr && intattr(nocase_text) != 0);
    const int at = addprocstr(pi, pat);
    if (at < 0)
        return;
    int n = 0;
    uint8_t *bytes = const_cast<uint8_t *>(edit_bytes(pi, at, &n));
    // The record number is the count before appending, so the lexop value indexes pi->searches.
    const int number = pi->searches.count;
    uint8_t *record = record_slot(pi->searches, zvx::kStrSearchSize);
    // hp_prep fills the search record. The string offset and nocase flag are then stored in its
    // word slots so the matcher can find the source bytes.
    hp_prep(bytes, static_cast<uint32_t>(n), record, nocase ? 1 : 0);
    zvx::st32(record + 4 * ZVX_HP_STRING, static_cast<uint32_t>(at));
    zvx::st32(record + 4 * ZVX_HP_NOCASE, nocase ? 1 : 0);
    pi->searches.count++;
    // Kind 8 is the hold form and 7 the plain one; both take the search record number.
    lexop_append(pi, hold ? 8 : 7, number);
}

void munch(parse_info *pi, const char **attributes)
{
    check_attributes(pi, attributes, {"pat"});
    const char *pat = attr(attributes, "pat");
    if (pat == nullptr) {
        errf(pi, "missing munch set");
        return;
    }
    const int at = addprocstr(pi, pat);
    if (at < 0)
        return;
    int n = 0;
    const uint8_t *bytes = edit_bytes(pi, at, &n);
    uint8_t set[zvx::kMunchSize];
    // A leading '^' inverts the set. For "^ab" every byte value is 255 except 'a' and 'b', which
    // are 0; for "ab" only 'a' and 'b' are 1. The set is indexed by byte value.
    const bool complement = n > 0 && bytes[0] == '^';
    memset(set, complement ? 255 : 0, sizeof set);
    for (int k = complement ? 1 : 0; k < n; k++)
        set[bytes[k]] = complement ? 0 : 1;
    const int number = pi->munches.count;
    memcpy(record_slot(pi->munches, zvx::kMunchSize), set, sizeof set);
    pi->munches.count++;
    lexop_append(pi, 15, number);
}

void integer(parse_info *pi, const char *name, const char **attributes)
{
    check_attributes(pi, attributes, {"min", "max"});
    // A byte needs no byte order and becomes kind 0 with value 1.
    if (is(name, "byte")) {
        lexop_append(pi, 0, 1);
    } else if (pi->byte_order == 0) {
        errf(pi, "no preceeding default endian in type");
        return;
    } else {
        // The byte order is 1 after <le/> and 3 after <be/>. int2 takes that kind and int or int4
        // the next one, so le gives 1 or 2 and be gives 3 or 4.
        lexop_append(pi, is(name, "int2") ? pi->byte_order : pi->byte_order + 1, 0);
    }
    const char *min = nullptr;
    const char *max = nullptr;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (is(a[0], "min")) {
            min = a[1];
            // Constraints follow the integer entry in attribute order. After <be/>, <int4 min="1"
            // max="9"/> gives (4,0), (24,1), (25,9).
            lexop_append(pi, 24, intattr(a[1]));
        } else if (is(a[0], "max")) {
            max = a[1];
            lexop_append(pi, 25, intattr(a[1]));
        }
    }
    // The entries are already appended when min > max is reported.
    if (min != nullptr && max != nullptr && intattr(max) < intattr(min))
        errf(pi, "int constraint error min > max");
}

void break_continue(parse_info *pi, bool is_break)
{
    int levels = 0;
    const code_block *loop = nullptr;
    // Walks from the innermost block outward to the nearest while. Each try, limit or tokbuf
    // crossed counts one level; if and catch bodies are crossed without counting.
    for (auto it = pi->blocks.rbegin(); it != pi->blocks.rend() && loop == nullptr; ++it) {
        switch (it->kind) {
        case kBlockTry:
        case kBlockLimit:
        case kBlockTokbuf:
            levels++;
            break;
        case kBlockIf:
        case kBlockCatch:
            break;
        case kBlockWhile:
            loop = &*it;
            break;
        default:
            errf(pi, "internal error break/continue inside unexpected scope");
            return;
        }
    }
    if (loop == nullptr) {
        errf(pi, "break/continue not within loop");
        return;
    }
    // Kind 39 carries how many counted scopes lie between the statement and its loop.
    if (levels > 0)
        lexop_append(pi, 39, levels);
    // break jumps to the label keyed on the position after the loop's do entry, which close_while
    // maps to the loop's end. continue jumps back to the while start, where the condition is
    // tested again.
    if (is_break)
        lexop_append(pi, lex::kLabelJump, lex::label_key(loop->second, lex::kLabelWhile));
    else
        lexop_append(pi, lex::kJump, loop->index);
}

void typedef_if_part(parse_info *pi, const char *name)
{
    code_block *b = top(pi);
    if (is(name, "then")) {
        if (b == nullptr || b->kind != kBlockIf) {
            errf(pi, "<then/> not directly inside <if>");
            return;
        }
        // second >= 0 means a then is already pending, so a second then in the same branch is
        // rejected.
        if (b->second >= 0) {
            errf(pi, "misplaced <then/> clause");
            return;
        }
        // second records the kind-37 entry so a later else, elseif or the if's end can patch its
        // value. The value b->index written now is replaced then.
        b->second = pi->lexprog.count;
        lexop_append(pi, 37, b->index);
        return;
    }
    if (b == nullptr || b->kind != kBlockIf) {
        errf(pi, "else/elsif not directly inside <if>");
        return;
    }
    if (b->second < 0) {
        errf(pi, "else without preceding <then> clause");
        return;
    }
    // second equal to index marks that an else was taken, so nothing may follow it.
    if (b->second == b->index) {
        errf(pi, "extraneous else clause");
        return;
    }
    // The branch just ended jumps to the if's end label. The pending then entry is patched to
    // point here, where the alternative starts. If the then entry is at 12 and else arrives at 20,
    // the jump is entry 20 and entry 12 gets 21.
    lexop_append(pi, lex::kLabelJump, lex::label_key(b->index, lex::kLabelIf));
    set_lex_value(pi, b->second, pi->lexprog.count);
    // An else marks the if closed to further branches. An elseif resets to -1 so a new <then/> is
    // required.
    b->second = is(name, "else") ? b->index : -1;
}

/* Elements that need the type-definition flag. */
bool needs_typedef(const char *name)
{
    // These elements are rejected unless a type definition is open. Others in parseTypedef, such
    // as exec, if, while or try, are not checked here.
    return one_of(name, {"string", "str", "istr", "dstring", "regex", "limit", "bytescan", "munch", "be",
                         "bigendian", "le", "littleendian", "int", "int2", "int4", "byte", "blob", "loop",
                         "rep", "skip", "scan", "process", "struct", "tokbuf", "tokclr", "tok", "tokcmp",
                         "plug", "dbg", "ret", "t", "f", "onerror"});
}

} // namespace

void lexop_append(parse_info *pi, int kind, int32_t value)
{
    vec &l = pi->lexprog;
    if (l.count >= l.cap) {
        // New space is zeroed, so entries above count read as kind 0 and value 0.
        const int cap = l.cap == 0 ? kFirstLexops : l.cap + l.cap / 2;
        l.v = static_cast<uint8_t *>(xrealloc(l.v, static_cast<size_t>(cap) * zvx::kLexopSize));
        memset(l.v + static_cast<size_t>(l.cap) * zvx::kLexopSize, 0,
               static_cast<size_t>(cap - l.cap) * zvx::kLexopSize);
        l.cap = cap;
    }
    uint8_t *e = l.v + static_cast<size_t>(l.count) * zvx::kLexopSize;
    zvx::st32(e, static_cast<uint32_t>(kind));
    zvx::st32(e + 4, static_cast<uint32_t>(value));
    l.count++;
}

void parseTypedef(parse_info *pi, const char *name, const char **attributes)
{
    /* Instructions written between elements run at this point of the parse. */
    if (pi->ops.count != pi->last_ops) {
        lexop_append(pi, lex::kExec, pi->last_ops);
        // The two kBreak ops end the flushed run of instructions that the kExec entry starts.
        append_op(pi, op::kBreak, 0);
        append_op(pi, op::kBreak, 0);
        pi->last_ops = pi->ops.count;
    }
    // This check comes after the flush, so even a rejected element first places pending code in
    // the program.
    if (needs_typedef(name) && !pi->typedef_on) {
        errf(pi, "not in type def");
        return;
    }
    const auto no_attributes = [&]() { check_attributes(pi, attributes, {}); };
    // Position of this element's first entry; blocks use it as their index.
    const int here = pi->lexprog.count;
    if (is(name, "exec")) {
        no_attributes();
        // The exec entry names the first op of the code that follows. Switching to the code state
        // routes the element's text to the instruction parser until close_exec.
        lexop_append(pi, lex::kExec, pi->ops.count);
        pi->state = kStateCode;
        pi->last_ops = pi->ops.count;
    } else if (one_of(name, {"string", "str", "istr"})) {
        string_search(pi, name, attributes);
    } else if (is(name, "dstring")) {
        check_attributes(pi, attributes, {"reg", "nocase", "hold"});
        const char *reg = attr(attributes, "reg");
        if (reg == nullptr) {
            errf(pi, "missing <reg> for dstring");
            return;
        }
        int number = 0;
        // A non-register operand is read as a plain number.
        if (!isreg(pi, reg, &number))
            number = intattr(reg);
        const char *nocase = attr(attributes, "nocase");
        const char *hold = attr(attributes, "hold");
        lexop_append(pi, nocase != nullptr && intattr(nocase) != 0 ? 11 : 10, number);
        // The search entry gets -1 instead of a record number. The string is taken from the
        // register named by the preceding kind 10 or 11.
        lexop_append(pi, hold != nullptr && boolattr(hold) ? 8 : 7, -1);
        lexop_append(pi, 12, 1);
    } else if (is(name, "regex")) {
        check_attributes(pi, attributes, {"pat"});
        const char *pat = attr(attributes, "pat");
        if (pat == nullptr) {
            errf(pi, "missing <name> for type");
            return;
        }
        uint8_t record[zvx::kRegexSize] = {};
        if (bpreg_compile(pat, strlen(pat), record) != 0) {
            errf(pi, "error in regexp");
            return;
        }
        const int number = pi->regexes.count;
        memcpy(record_slot(pi->regexes, zvx::kRegexSize), record, sizeof record);
        pi->regexes.count++;
        lexop_append(pi, 13, number);
    } else if (is(name, "limit")) {
        check_attributes(pi, attributes, {"len"});
        const char *len = attr(attributes, "len");
        if (len == nullptr) {
            errf(pi, "limit missing required len attribute");
            return;
        }
        lexop_append(pi, 40, intattr(len));
        // The block index is the entry after the kind-40 one, which is the first entry of the
        // limited body; kind 41 at the close refers back to it.
        pi->blocks.push_back({kBlockLimit, here + 1, -1});
    } else if (is(name, "bytescan")) {
        check_attributes(pi, attributes, {"byte", "pat"});
        int byte = -1;
        // The last byte or pat attribute wins. A pat whose first byte is 128 or more maps to 256
        // and is rejected as out of range.
        for (const char **a = attributes; a[0] != nullptr; a += 2) {
            if (is(a[0], "byte"))
                byte = intattr(a[1]);
            else if (is(a[0], "pat"))
                byte = static_cast<unsigned char>(a[1][0]) >= 128 ? 256 : static_cast<unsigned char>(a[1][0]);
        }
        if (byte < 0 || byte > 255) {
            errf(pi, "byte scan out of range");
            return;
        }
        lexop_append(pi, 14, byte);
    } else if (is(name, "munch")) {
        munch(pi, attributes);
    } else if (is(name, "be") || is(name, "bigendian")) {
        no_attributes();
        // Only the byte order changes here; it applies to every int, int2 and int4 that follows in
        // the type.
        pi->byte_order = 3;
    } else if (is(name, "le") || is(name, "littleendian")) {
        no_attributes();
        pi->byte_order = 1;
    } else if (one_of(name, {"int", "int2", "int4", "byte"})) {
        integer(pi, name, attributes);
    } else if (is(name, "peek")) {
        no_attributes();
        lexop_append(pi, 17, 1);
    } else if (is(name, "hex") || is(name, "dec")) {
        no_attributes();
        lexop_append(pi, 50, 0);
        lexop_append(pi, 18, is(name, "hex") ? 16 : 10);
    } else if (is(name, "num")) {
        check_attributes(pi, attributes, {"base"});
        const char *b = attr(attributes, "base");
        // Base defaults to 10. Values 0 to 16 pass the range check.
        const int base = b != nullptr ? intattr(b) : 10;
        if (base > 16 || base < 0) {
            errf(pi, "unsupported base");
            return;
        }
        lexop_append(pi, 50, 0);
        lexop_append(pi, 18, base);
    } else if (is(name, "blob")) {
        check_attributes(pi, attributes, {"len"});
        const char *len = attr(attributes, "len");
        lexop_append(pi, 5, len != nullptr ? intattr(len) : 0);
    } else if (is(name, "try")) {
        no_attributes();
        // Value 0 means no catch yet; catch or close_try patches it with the position of the
        // kind-44 entry.
        lexop_append(pi, 42, 0);
        pi->blocks.push_back({kBlockTry, here, -1});
    } else if (is(name, "catch")) {
        no_attributes();
        code_block *b = top(pi);
        if (b == nullptr || b->kind != kBlockTry) {
            errf(pi, "catch must be at top level inside try block");
            return;
        }
        // The try body jumps past the catch to the try's end label. The 42 entry is patched to the
        // new 44 entry at count-1. Turning the block into a catch stops a second catch and
        // uncounts it for break.
        lexop_append(pi, lex::kLabelJump, lex::label_key(b->index, lex::kLabelTry));
        lexop_append(pi, 44, b->index);
        set_lex_value(pi, b->index, pi->lexprog.count - 1);
        b->kind = kBlockCatch;
    } else if (is(name, "while")) {
        no_attributes();
        // A while emits nothing at its start. Its index is where the condition entries begin, and
        // continue and the loop's end jump back there.
        pi->blocks.push_back({kBlockWhile, here, -1});
    } else if (is(name, "do")) {
        no_attributes();
        code_block *b = top(pi);
        if (b == nullptr || b->kind != kBlockWhile) {
            errf(pi, "do must be inside while loop");
            return;
        }
        // Kind 38 gets its target, the loop's end, from close_while. second holds the position
        // after it, the first body entry.
        lexop_append(pi, 38, 0);
        b->second = pi->lexprog.count;
    } else if (is(name, "break") || is(name, "continue")) {
        no_attributes();
        break_continue(pi, is(name, "break"));
    } else if (is(name, "if")) {
        no_attributes();
        pi->blocks.push_back({kBlockIf, here, -1});
    } else if (one_of(name, {"then", "else", "elseif"})) {
        no_attributes();
        typedef_if_part(pi, name);
    } else if (is(name, "loop")) {
        no_attributes();
        // A nested loop is reported, but its start still replaces the outer one.
        if (pi->loop_start >= 0)
            errf(pi, "nested loop not allowed");
        lexop_append(pi, 31, 0);
        pi->loop_start = pi->lexprog.count;
    } else if (is(name, "rep")) {
        no_attributes();
        if (pi->loop_start < 0) {
            errf(pi, "no loop start defined for rep");
            return;
        }
        lexop_append(pi, 32, pi->loop_start);
        pi->loop_start = -1;
    } else if (is(name, "skip")) {
        check_attributes(pi, attributes, {"levels"});
        const char *levels = attr(attributes, "levels");
        const int n = levels != nullptr ? intattr(levels) : 0;
        // Both entries carry the same level count, 0 when levels is absent.
        lexop_append(pi, 27, n);
        lexop_append(pi, 28, n);
    } else if (is(name, "scan") || is(name, "process")) {
        check_attributes(pi, attributes, {"tag", "break"});
        const char *tag = attr(attributes, "tag");
        // Kind 26 is used when break is given, else 27. Only scan adds kind 29 with a tag number
        // from get_tag, or 0 without a tag.
        lexop_append(pi, attr(attributes, "break") != nullptr ? 26 : 27, 0);
        if (is(name, "scan"))
            lexop_append(pi, 29, tag != nullptr ? get_tag(pi, tag) : 0);
    } else if (is(name, "choice")) {
        no_attributes();
        if (pi->choice_on) {
            errf(pi, "choices can not be nested");
            return;
        }
        lexop_append(pi, 20, 0);
        pi->choice_on = true;
    } else if (is(name, "case")) {
        check_attributes(pi, attributes, {"val", "default"});
        if (!pi->choice_on) {
            errf(pi, "case can only be used inside a choice");
            return;
        }
        const char *val = attr(attributes, "val");
        // default wins over val when both are given; a case without either matches value 0.
        if (attr(attributes, "default") != nullptr)
            lexop_append(pi, 23, 0);
        else
            lexop_append(pi, 22, val != nullptr ? intattr(val) : 0);
    } else if (is(name, "struct")) {
        check_attributes(pi, attributes, {"name"});
        const char *s = attr(attributes, "name");
        if (s == nullptr) {
            errf(pi, "missing <name> for type");
            return;
        }
        // The struct must already be defined, because lookup is by name in pi->lexer_types.
        const int number = smap_find(pi->lexer_types, s);
        if (number == -1) {
            errf(pi, "struct name not found");
            return;
        }
        lexop_append(pi, 6, number);
    } else if (is(name, "tokbuf")) {
        no_attributes();
        lexop_append(pi, 46, 0);
        // As with limit, the index is the first body entry; the closing kind 47 refers to it.
        pi->blocks.push_back({kBlockTokbuf, here + 1, -1});
    } else if (is(name, "tokclr")) {
        no_attributes();
        lexop_append(pi, 48, 0);
    } else if (is(name, "tok")) {
        check_attributes(pi, attributes, {"pat", "delim", "cont", "append"});
        const char *set = attr(attributes, "pat");
        if (set == nullptr)
            set = attr(attributes, "delim");
        if (set == nullptr) {
            errf(pi, "missing delim set");
            return;
        }
        const int at = addprocstr(pi, set);
        if (at < 0)
            return;
        // Without cont or append the token buffer is cleared first (kind 48) before tokenising
        // with the stored set.
        if (attr(attributes, "cont") == nullptr && attr(attributes, "append") == nullptr)
            lexop_append(pi, 48, 0);
        lexop_append(pi, 16, at);
    } else if (is(name, "tokcmp")) {
        check_attributes(pi, attributes, {"pat"});
        const char *pat = attr(attributes, "pat");
        if (pat == nullptr) {
            errf(pi, "missing tokcmp pat");
            return;
        }
        const int at = addprocstr(pi, pat);
        if (at >= 0)
            lexop_append(pi, 49, at);
    } else if (is(name, "plug")) {
        check_attributes(pi, attributes, {"plug"});
        const char *p = attr(attributes, "plug");
        if (p == nullptr) {
            errf(pi, "missing plugin name");
            return;
        }
        for (const plugin &row : kPlugins) {
            if (is(p, row.name)) {
                lexop_append(pi, 51, row.number);
                return;
            }
        }
        // Unknown plugins are only noted, so the document still compiles without an entry for
        // them.
        notef(pi, "plug name '%s' not known", p);
    } else if (is(name, "dbg")) {
        check_attributes(pi, attributes, {"dbg"});
        const char *d = attr(attributes, "dbg");
        if (d == nullptr) {
            errf(pi, "missing dbg name");
            return;
        }
        // The debug name is stored as a string in the filter header, and kind 52 carries its
        // offset.
        lexop_append(pi, 52, addstr_nt(pi->header, d));
    } else if (is(name, "ret") || is(name, "t") || is(name, "f")) {
        no_attributes();
        lexop_append(pi, is(name, "ret") ? 55 : is(name, "t") ? 53 : 54, 0);
    } else if (is(name, "onerror")) {
        check_attributes(pi, attributes, {"handler"});
        const char *h = attr(attributes, "handler");
        if (h == nullptr) {
            errf(pi, "missing handler= for <onerror>");
            return;
        }
        const int number = smap_find(pi->lexer_types, h);
        if (number == -1) {
            errf(pi, "handler struct name not found");
            return;
        }
        lexop_append(pi, 34, number);
    } else {
        // Any other element name must be a defined type, and it is embedded like <struct
        // name=...>.
        const int number = smap_find(pi->lexer_types, name);
        if (number == -1) {
            errf(pi, "unrecognised element");
            return;
        }
        lexop_append(pi, 6, number);
    }
}

namespace {

void close_choice(parse_info *pi)
{
    // Kind 21 ends the choice. Every case end (kind 33) back to the choice's kind-20 start is
    // patched to jump past it. Choices do not nest, so the nearest 20 is this choice's start. For
    // a choice at 4 ending at 30, each 33 in between gets 31.
    lexop_append(pi, 21, 0);
    const int after = pi->lexprog.count;
    for (int i = after - 2; i >= 0; i--) {
        const int kind = lex_kind(pi, i);
        if (kind == 20)
            break;
        if (kind == 33)
            set_lex_value(pi, i, after);
    }
    pi->choice_on = false;
}

void close_while(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockWhile || b->second < 0) {
        errf(pi, "error in while loop, possible missing <do/> clause?");
        if (b != nullptr && b->kind == kBlockWhile)
            pi->blocks.pop_back();
        return;
    }
    // A while at 5 with do at 8 gives j = 9. The back jump is entry 13, after = 14, entry 8 gets
    // 14, and label (9, while) maps to 14 for break.
    const int j = b->second;
    lexop_append(pi, lex::kJump, b->index);
    const int after = pi->lexprog.count;
    set_lex_value(pi, j - 1, after);
    imap_add(&pi->labels, lex::label_key(j, lex::kLabelWhile), after);
    pi->blocks.pop_back();
}

void close_try(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || (b->kind != kBlockTry && b->kind != kBlockCatch))
        return;
    const int k = b->index;
    pi->blocks.pop_back();
    // The try's own kind-42 entry must still be at its index, otherwise the block record is
    // inconsistent.
    if (k < 0 || k >= pi->lexprog.count || lex_kind(pi, k) != 42) {
        errf(pi, "internal error parsing try block");
        return;
    }
    // A try with no catch gets an empty one here, so every try has the same shape: a jump to the
    // end label, a kind-44 entry and the patched 42 value.
    if (zvx::ld32(lexop(pi, k) + 4) == 0) {
        lexop_append(pi, lex::kLabelJump, lex::label_key(k, lex::kLabelTry));
        set_lex_value(pi, k, pi->lexprog.count);
        lexop_append(pi, 44, k);
    }
    // Order: catch body, kind 45, then the try's end label on the kind-43 entry, so the try body's
    // jump lands on 43.
    lexop_append(pi, 45, k);
    imap_add(&pi->labels, lex::label_key(k, lex::kLabelTry), pi->lexprog.count);
    lexop_append(pi, 43, k);
}

void close_if(parse_info *pi)
{
    code_block *b = top(pi);
    if (b == nullptr || b->kind != kBlockIf || b->second < 0) {
        errf(pi, "missing <then> clause");
        if (b != nullptr && b->kind == kBlockIf)
            pi->blocks.pop_back();
        return;
    }
    const int k = b->index;
    // second equal to k means an else was taken and nothing is pending. Otherwise the last then
    // jumps to the if's end when its condition fails.
    if (b->second != k)
        set_lex_value(pi, b->second, pi->lexprog.count);
    // The label resolves every jump from the ends of the branches.
    imap_add(&pi->labels, lex::label_key(k, lex::kLabelIf), pi->lexprog.count);
    pi->blocks.pop_back();
}

void close_exec(parse_info *pi)
{
    const int last = pi->lexprog.count - 1;
    int start = pi->ops.count;
    // The last entry is expected to be this block's kExec; its value gives where the block's ops
    // begin.
    if (last >= 0 && lex_kind(pi, last) == lex::kExec) {
        start = static_cast<int32_t>(zvx::ld32(lexop(pi, last) + 4));
        bool module = false;
        for (int i = start < 0 ? 0 : start; i < pi->ops.count; i++) {
            // The low 7 bits of each 16-bit op word are the opcode tested for module insert or
            // remove.
            const int code = zvx::ld16(pi->ops.ops + static_cast<size_t>(i) * zvx::kSubopSize) & 0x7f;
            module = module || code == op::kModInsert || code == op::kModRemove;
        }
        if (module) {
            uint8_t exec[zvx::kLexopSize];
            // When a module op is present, the exec entry becomes a kSkip with value 0. A new
            // kExec with the same start follows it, one entry later.
            memcpy(exec, lexop(pi, last), sizeof exec);
            zvx::st32(lexop(pi, last), lex::kSkip);
            zvx::st32(lexop(pi, last) + 4, 0);
            lexop_append(pi, lex::kExec, static_cast<int32_t>(zvx::ld32(exec + 4)));
        }
    }
    // With no ops, the block is reported and the last entry is removed. Otherwise two kBreak ops
    // end the run.
    if (pi->ops.count == start) {
        notef(pi, "empty exec block");
        if (pi->lexprog.count > 0)
            pi->lexprog.count--;
    } else {
        append_op(pi, op::kBreak, 0);
        append_op(pi, op::kBreak, 0);
    }
    pi->state = kStateTypedef;
}

} // namespace

void end_typedef_element(parse_info *pi, const char *name)
{
    // Closing an exec is checked first because the state is then kStateCode, which the test below
    // would reject.
    if (pi->state == kStateCode && pi->typedef_on && is(name, "exec")) {
        close_exec(pi);
        pi->last_ops = pi->ops.count;
        return;
    }
    if (pi->state != kStateTypedef)
        return;
    // A limit whose body was empty deferred its kind 41 to here. After a self-closing <limit/>,
    // the next element's entries fall between 40 and 41.
    if (pi->limit_pending) {
        lexop_append(pi, 41, pi->limit_pending_index);
        pi->limit_pending = false;
    }
    if (pi->ops.count != pi->last_ops) {
        // Ops written since the last element are wrapped in an exec entry, unless the last entry
        // is already an exec.
        if (pi->lexprog.count == 0 || lex_kind(pi, pi->lexprog.count - 1) != lex::kExec)
            lexop_append(pi, lex::kExec, pi->last_ops);
        append_op(pi, op::kBreak, 0);
        append_op(pi, op::kBreak, 0);
    }
    pi->last_ops = pi->ops.count;
    if (is(name, "case")) {
        if (pi->choice_on)
            lexop_append(pi, 33, 0);
    } else if (is(name, "choice")) {
        if (pi->choice_on)
            close_choice(pi);
    } else if (is(name, "limit")) {
        code_block *b = top(pi);
        if (b == nullptr || b->kind != kBlockLimit)
            return;
        const int first = b->index;
        pi->blocks.pop_back();
        // The kind-40 entry is still last, so the limit had no body; the close is deferred through
        // limit_pending.
        if (pi->lexprog.count > 0 && lex_kind(pi, pi->lexprog.count - 1) == 40) {
            pi->limit_pending = true;
            pi->limit_pending_index = first;
        } else {
            lexop_append(pi, 41, first);
        }
    } else if (is(name, "tokbuf")) {
        code_block *b = top(pi);
        if (b == nullptr || b->kind != kBlockTokbuf)
            return;
        lexop_append(pi, 47, b->index);
        pi->blocks.pop_back();
    } else if (is(name, "while")) {
        close_while(pi);
    } else if (is(name, "try")) {
        close_try(pi);
    } else if (is(name, "if")) {
        close_if(pi);
    } else if (is(name, "type")) {
        // Ending a type returns from its program and resets all type-definition state; blocks
        // still open are dropped without a report.
        lexop_append(pi, lex::kRet, 0);
        pi->typedef_on = false;
        pi->choice_on = false;
        pi->loop_start = -1;
        pi->blocks.clear();
        // nesting is decremented only for a type marked as nested, and never below 0.
        if (pi->type_nested && pi->nesting > 0)
            pi->nesting--;
        pi->type_nested = false;
        pi->state = kStateConType;
    }
}

} // namespace zvc
