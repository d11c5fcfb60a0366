/*
 * Configuration paths: 'module[@name="scan"]/param[2]/@value' and the like.
 *
 * A path is split at '/' into steps; each step is a name part (name, '*' or
 * '@name') and predicates, scanned into a flat table of at most 256 entries
 * {bracket depth, kind, left operand, value}. Nesting is expressed by depth, and
 * the evaluator walks the table with an index: each entry evaluated on a node
 * answers how many entries it used (0 = the node fails), so a child test can
 * consume the predicates written inside or after it. The table lives on the
 * evaluating call's stack; the step text is copied once and cut in place.
 *
 * Resolving walks step by step from a start node, keeping the list of nodes
 * reached; building makes the missing rest as a detached chain of elements.
 */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "kvcfg_internal.h"

namespace {

/* Predicate kinds. */
enum Kind {
    K_POS = 0,     /* [n] */
    K_LAST = 1,    /* [last()] */
    K_CHILD = 2,   /* [name] or name[...] */
    K_HAS = 3,     /* [@name], [@*] */
    // K_EQ to K_LT compare an attribute, written '@name' on the left, with a quoted text or a
    // number: =, !=, >=, >, <=, <.
    K_EQ = 4,
    K_NE = 5,
    K_GE = 6,
    K_GT = 7,
    K_LE = 8,
    K_LT = 9,
};

/* Value types of an entry. */
enum VType { V_TEXT = 0, V_INT = 1, V_DOUBLE = 3 };

// One scanned predicate item: depth is its bracket nesting (0 for the step's own predicates), left
// is the attribute operand of a comparison, and text, ival or dval hold the operand chosen by
// vtype; text also holds the name of K_CHILD and K_HAS entries. Every string points into the
// step's copy.
struct Entry {
    int depth;
    int kind;
    const char *left;
    int vtype;
    const char *text;
    int32_t ival;
    double dval;
};

/* Delimiters of the predicate scanner. */
constexpr char PRED_DELIMS[] = "[]<>=! ";

/* strtok-like reader that also reports the delimiter that ended the token. */
char *next_token(char **cursor, const char *delims, char *delim)
{
    // Leading delimiters are skipped; the delimiter that ends the token is overwritten with NUL
    // and reported, and the cursor moves past it. Example: with "/" and the cursor at "//a/b" it
    // returns "a", reports '/', and leaves the cursor at "b". At the end it returns NULL and
    // reports NUL.
    char *s = *cursor;
    *delim = '\0';
    while (*s != '\0' && strchr(delims, *s) != nullptr)
        s++;
    if (*s == '\0') {
        *cursor = s;
        return nullptr;
    }
    char *tok = s;
    while (*s != '\0' && strchr(delims, *s) == nullptr)
        s++;
    if (*s != '\0') {
        *delim = *s;
        *s = '\0';
        s++;
    }
    *cursor = s;
    return tok;
}

size_t count_closing(const char *s)
{
    size_t n = 0;
    // How many ']' follow directly; each one steps out of a nested child predicate.
    while (s[n] == ']')
        n++;
    return n;
}

/* Scans the predicates of one step (the text after its first '['). */
int scan_predicates(char *text, Entry *entries, int max)
{
    // Each loop reads one token and classifies it by the delimiter after it, adding at most one
    // entry, so count never passes max. Example: 'b[@x=1]]' (from the step 'a[b[@x=1]]') gives
    // K_CHILD b at depth 0 and K_EQ @x=1 at depth 1, and the depth is back at 0 afterwards.
    int count = 0;
    int depth = 0;
    char *cur = text;
    while (*cur != '\0' && count < max) {
        char delim = '\0';
        char *tok = next_token(&cur, PRED_DELIMS, &delim);
        if (tok == nullptr)
            break;
        // A space after the token is skipped and the next character taken as its delimiter, so '@x
        // = "v"' reads like '@x="v"'.
        if (delim == ' ') {
            while (*cur == ' ')
                cur++;
            delim = *cur;
            if (*cur != '\0')
                cur++;
        }
        Entry e{};
        e.depth = depth;
        switch (delim) {
        case '=':
        case '!':
        case '<':
        case '>': {
            // '!' and '=' are both delimiters, so '!=' stops the token at '!' and the '=' is
            // skipped here; '<=' and '>=' are read the same way.
            if (delim == '=') {
                e.kind = K_EQ;
            } else if (delim == '!') {
                e.kind = K_NE;
                if (*cur == '=')
                    cur++;
            } else if (delim == '<') {
                e.kind = K_LT;
                if (*cur == '=') {
                    e.kind = K_LE;
                    cur++;
                }
            } else {
                e.kind = K_GT;
                if (*cur == '=') {
                    e.kind = K_GE;
                    cur++;
                }
            }
            e.left = tok;
            while (*cur == ' ')
                cur++;
            // A quoted value is cut in place at its closing quote; without a closing quote no
            // entry is added for it.
            if (*cur == '"') {
                char *close = strchr(cur + 1, '"');
                if (close == nullptr)
                    return count; /* unclosed quote: the rest of the step is ignored */
                *close = '\0';
                e.vtype = V_TEXT;
                e.text = cur + 1;
                cur = close + 1;
            } else {
                char *end = nullptr;
                errno = 0;
                // strtol with base 0 also reads 0x10 and 010; a '.' after the digits reparses the
                // value as double, a 'U' suffix as unsigned long kept in a double (e.g.
                // 4000000000U), and otherwise the value is cut to 32 bits.
                long v = strtol(cur, &end, 0);
                if (*end == '.') {
                    e.dval = strtod(cur, &end);
                    e.vtype = V_DOUBLE;
                } else if (*end == 'U') {
                    e.dval = static_cast<double>(strtoul(cur, &end, 0));
                    e.vtype = V_DOUBLE;
                    if (*end == 'U')
                        end++;
                } else {
                    e.ival = static_cast<int32_t>(v);
                    e.vtype = V_INT;
                }
                cur = end;
            }
            entries[count++] = e;
            size_t n = count_closing(cur);
            // The first ']' after a comparison value is its own closing bracket, which for the
            // other entries next_token has already consumed; only the ones after it leave a child
            // predicate, hence n - 1. The depth never drops below 0.
            if (n > 1 && static_cast<int>(n) - 1 <= depth)
                depth -= static_cast<int>(n) - 1;
            break;
        }
        case '[':
            // The token before '[' names a child, or an attribute when it starts with '@', whose
            // own predicates follow one level deeper.
            e.kind = tok[0] == '@' ? K_HAS : K_CHILD;
            e.vtype = V_TEXT;
            e.text = tok;
            entries[count++] = e;
            depth++;
            break;
        case ']': {
            char *end = nullptr;
            long v = 0;
            // A token closed by ']' is last(), an attribute test, a whole number taken as a
            // position, or else a child name.
            if (strcmp(tok, "last()") == 0) {
                e.kind = K_LAST;
            } else if (tok[0] == '@') {
                e.kind = K_HAS;
                e.vtype = V_TEXT;
                e.text = tok;
            } else if ((v = strtol(tok, &end, 0)), end != tok && *end == '\0') {
                e.kind = K_POS;
                e.vtype = V_INT;
                e.ival = static_cast<int32_t>(v);
            } else {
                e.kind = K_CHILD;
                e.vtype = V_TEXT;
                e.text = tok;
            }
            entries[count++] = e;
            size_t n = count_closing(cur);
            if (n > 0 && static_cast<int>(n) <= depth)
                depth -= static_cast<int>(n);
            break;
        }
        // A token ended by the end of the text or by another character adds no entry, e.g. a
        // trailing '2' with no closing bracket.
        default:
            break;
        }
    }
    return count;
}

// present is kept apart from the result because an attribute may exist without a value; nodes
// other than elements report no attribute.
const char *attr_value(IXML_Node *node, const char *name, bool *present)
{
    *present = false;
    if (node == nullptr || node->nodeType != eELEMENT_NODE)
        return nullptr;
    for (IXML_Node *a = node->firstAttr; a != nullptr; a = a->nextSibling) {
        if (a->nodeName != nullptr && strcmp(a->nodeName, name) == 0) {
            *present = true;
            return a->nodeValue;
        }
    }
    return nullptr;
}

bool is_named_element(IXML_Node *n, const char *name)
{
    return n->nodeType == eELEMENT_NODE && n->nodeName != nullptr && strcmp(n->nodeName, name) == 0;
}

struct Step {
    Entry *entries;
    int count;
};

int eval_entry(const Step &st, int j, IXML_Node *node, long k);

// sign is -1, 0 or 1 for an attribute below, equal to or above the literal.
bool compare(int kind, int sign)
{
    switch (kind) {
    case K_EQ: return sign == 0;
    case K_NE: return sign != 0;
    case K_GE: return sign >= 0;
    case K_GT: return sign > 0;
    case K_LE: return sign <= 0;
    case K_LT: return sign < 0;
    default: return false;
    }
}

// A K_CHILD entry passes when node has a child element of that name for which the entries after it
// pass, and returns 1 plus the entries used, so the caller skips them. The entries tried are those
// after j at the depth of entry j+1: the predicates nested in the child test or, when none are
// nested, the ones written after it. Example: 'a[b[1]]' finds the second <b> child (positions from
// 0) and returns 2.
int eval_child(const Step &st, int j, IXML_Node *node)
{
    const Entry &e = st.entries[j];
    const char *name = e.text;
    bool has_last = false;
    for (int i = j + 1; i < st.count && st.entries[i].depth > e.depth; i++)
        if (st.entries[i].kind == K_LAST)
            has_last = true;
    // When a nested entry is last(), only the last child of that name is tried, and only the entry
    // right after j is evaluated on it.
    if (has_last) {
        IXML_Node *last = nullptr;
        long m = 0;
        for (IXML_Node *c = node->firstChild; c != nullptr; c = c->nextSibling) {
            if (is_named_element(c, name)) {
                last = c;
                m++;
            }
        }
        if (last == nullptr)
            return 0;
        if (j == st.count - 1)
            return 1;
        int r = eval_entry(st, j + 1, last, m);
        return r != 0 ? r + 1 : 0;
    }
    long m = 0;
    for (IXML_Node *c = node->firstChild; c != nullptr; c = c->nextSibling) {
        if (!is_named_element(c, name))
            continue;
        // A child test at the end of the table needs nothing more than a child of that name.
        if (j == st.count - 1)
            return 1;
        int idx = j + 1;
        int depth = st.entries[idx].depth;
        int used = 0;
        bool ok = true;
        for (;;) {
            int r = eval_entry(st, idx, c, m);
            if (r == 0) {
                ok = false;
                break;
            }
            used += r;
            idx += r;
            if (idx >= st.count || st.entries[idx].depth != depth)
                break;
        }
        if (ok)
            return 1 + used;
        // m counts the same-named children tried so far, so it is c's 0-based position, which
        // K_POS entries compare.
        m++;
    }
    return 0;
}

int eval_entry(const Step &st, int j, IXML_Node *node, long k)
{
    const Entry &e = st.entries[j];
    switch (e.kind) {
    case K_POS:
        // k is the node's 0-based position among the candidates, as given by the caller.
        return k == e.ival ? 1 : 0;
    case K_LAST:
        // last() always passes here because the candidates were already cut down to the last one.
        return 1;
    case K_HAS: {
        const char *name = e.text + 1;
        // '@*' passes for any element with at least one attribute.
        if (name[0] == '*')
            return node->nodeType == eELEMENT_NODE && node->firstAttr != nullptr ? 1 : 0;
        bool present = false;
        attr_value(node, name, &present);
        return present ? 1 : 0;
    }
    case K_CHILD:
        return eval_child(st, j, node);
    default: {
        // Comparisons need an '@name' left side; a missing attribute or one without a value fails
        // every operator, '!=' included.
        if (e.left == nullptr || e.left[0] != '@')
            return 0;
        bool present = false;
        const char *a = attr_value(node, e.left + 1, &present);
        if (a == nullptr)
            return 0;
        int sign;
        if (e.vtype == V_TEXT) {
            int c = strcmp(a, e.text);
            sign = c < 0 ? -1 : c > 0 ? 1 : 0;
        } else if (e.vtype == V_INT) {
            // The attribute text is read like the literal (base 0, cut to 32 bits), and text that
            // is no number reads as 0. Example: [@n>=10] passes for n="0x10", read as 16.
            int32_t av = static_cast<int32_t>(strtol(a, nullptr, 0));
            sign = av < e.ival ? -1 : av > e.ival ? 1 : 0;
        } else {
            double av = strtod(a, nullptr);
            sign = av < e.dval ? -1 : av > e.dval ? 1 : 0;
        }
        return compare(e.kind, sign) ? 1 : 0;
    }
    }
}

/* Growing node list with a tail pointer. */
struct ListBuilder {
    IXML_NodeList *head = nullptr;
    IXML_NodeList *tail = nullptr;
    bool failed = false;

    // Cells come from malloc and are released with free_list; a failed allocation drops that node
    // and sets failed, which the callers check.
    void add(IXML_Node *n)
    {
        IXML_NodeList *cell = static_cast<IXML_NodeList *>(malloc(sizeof(IXML_NodeList)));
        if (cell == nullptr) {
            failed = true;
            return;
        }
        cell->nodeItem = n;
        cell->next = nullptr;
        if (tail == nullptr)
            head = cell;
        else
            tail->next = cell;
        tail = cell;
    }
};

/* Adds the results of one step from one context node. */
void select_step(const char *name, const Step &st, IXML_Node *ctx, ListBuilder &out)
{
    std::vector<IXML_Node *> cands;
    // '@name' yields at most the first attribute of that name; any other name yields the matching
    // element children, and '*' every element child.
    if (name[0] == '@') {
        if (ctx->nodeType == eELEMENT_NODE)
            for (IXML_Node *a = ctx->firstAttr; a != nullptr; a = a->nextSibling)
                if (a->nodeName != nullptr && strcmp(a->nodeName, name + 1) == 0) {
                    cands.push_back(a);
                    break;
                }
    } else {
        bool all = strcmp(name, "*") == 0;
        for (IXML_Node *c = ctx->firstChild; c != nullptr; c = c->nextSibling)
            if (c->nodeType == eELEMENT_NODE && (all || is_named_element(c, name)))
                cands.push_back(c);
    }
    if (cands.empty())
        return;
    // Any last() entry in the table, nested ones included, cuts the candidates down to the last
    // one, which then has position 0.
    for (int i = 0; i < st.count; i++) {
        if (st.entries[i].kind == K_LAST) {
            IXML_Node *last = cands.back();
            cands.assign(1, last);
            break;
        }
    }
    // Each candidate runs the table from its start, and each result must land on another top-level
    // entry or on the end, otherwise the candidate fails; a step without predicates keeps every
    // candidate. Example: with children <p/><p x="1"/><p/>, 'p[@x]' keeps the second and 'p[2]'
    // the third.
    for (size_t k = 0; k < cands.size(); k++) {
        bool pass = true;
        int idx = 0;
        while (idx < st.count) {
            int r = eval_entry(st, idx, cands[k], static_cast<long>(k));
            if (r == 0) {
                pass = false;
                break;
            }
            idx += r;
            if (idx < st.count && st.entries[idx].depth != st.entries[0].depth) {
                pass = false;
                break;
            }
        }
        if (pass)
            out.add(cands[k]);
    }
}

void free_list(IXML_NodeList *l)
{
    while (l != nullptr) {
        IXML_NodeList *next = l->next;
        free(l);
        l = next;
    }
}

// ASCII letters only; kv_valid_name still checks the whole name afterwards.
bool starts_with_letter(const char *s)
{
    unsigned char c = static_cast<unsigned char>(s[0]);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Walks the path from start one step at a time, replacing the list with the matches under every
// node of it, in order. The path is cut in place, so it must be writable. Empty steps are skipped,
// so leading, doubled or trailing '/' do not matter. At the first step with no match it returns
// the nodes reached so far and points *rest at that step; when every step matched, *rest points at
// the end. NULL comes only from missing arguments or lack of memory, as the list starts with
// start.
extern "C" KVCFG_API IXML_NodeList *ixmlNode_parsePath_KV(IXML_Node *start, char *path, char **rest)
{
    if (start == nullptr || path == nullptr)
        return nullptr;
    ListBuilder cur;
    cur.add(start);
    if (cur.failed)
        return nullptr;
    char *cursor = path;
    if (rest != nullptr)
        *rest = path + strlen(path);
    for (;;) {
        char delim = '\0';
        char *step = next_token(&cursor, "/", &delim);
        if (step == nullptr)
            break;
        /* The step is scanned in a copy: the path keeps its text for `rest`. */
        char *copy = strdup(step);
        if (copy == nullptr) {
            free_list(cur.head);
            return nullptr;
        }
        char *bracket = strchr(copy, '[');
        // The table lives on this frame for one step; a step without '[' has no entries.
        Entry entries[KVCFG_PATH_MAX_ENTRIES];
        Step st{entries, 0};
        if (bracket != nullptr) {
            *bracket = '\0';
            st.count = scan_predicates(bracket + 1, entries, KVCFG_PATH_MAX_ENTRIES);
        }
        ListBuilder next;
        for (IXML_NodeList *l = cur.head; l != nullptr && !next.failed; l = l->next)
            select_step(copy, st, l->nodeItem, next);
        free(copy);
        if (next.failed) {
            free_list(next.head);
            free_list(cur.head);
            return nullptr;
        }
        if (next.head == nullptr) {
            // Puts back the '/' that next_token cut after this step, so *rest reads the whole
            // unmatched tail. Example: with <cfg><a/></cfg> and "/cfg/a/b/c" the result is the
            // list [a] and *rest is "b/c".
            if (delim != '\0')
                cursor[-1] = delim;
            if (rest != nullptr)
                *rest = step;
            return cur.head;
        }
        free_list(cur.head);
        cur = next;
    }
    if (rest != nullptr)
        *rest = cursor;
    return cur.head;
}

// Builds the unmatched tail as a detached chain of new elements owned by doc, one per step, each
// the only child of the one before, with *deepest set to the last. The first step may carry [n],
// the others only [0] or nothing; names must begin with an ASCII letter and be valid names, else
// the result is NULL and nothing stays allocated. The caller links the chain. Example: "b/c[0]"
// gives <b><c/></b> with deepest c.
extern "C" KVCFG_API IXML_Node *ixmlNode_pathMakeNode_KV(IXML_Document *doc, IXML_NodeList *list,
                                                         char *rest, IXML_Node **deepest)
{
    if (deepest != nullptr)
        *deepest = nullptr;
    if (doc == nullptr || rest == nullptr)
        return nullptr;
    char *cursor = rest;
    char delim;
    char *step = next_token(&cursor, "/", &delim);
    if (step == nullptr || !starts_with_letter(step))
        return nullptr;
    long n = 0;
    char *bracket = strchr(step, '[');
    if (bracket != nullptr) {
        char *end = nullptr;
        // [n] must be a whole decimal number whose ']' ends the step.
        n = strtol(bracket + 1, &end, 10);
        if (end == bracket + 1 || *end != ']' || end[1] != '\0')
            return nullptr;
        *bracket = '\0';
    }
    /* A name the text parser would refuse would make the document unloadable
     * once saved. */
    if (!kv_valid_name(step))
        return nullptr;
    // A positive n is accepted only when every list node already has at least n children of that
    // name.
    if (n > 0) {
        for (IXML_NodeList *l = list; l != nullptr; l = l->next) {
            long have = 0;
            if (l->nodeItem == nullptr)
                continue;
            for (IXML_Node *c = l->nodeItem->firstChild; c != nullptr && have < n; c = c->nextSibling)
                if (c->nodeName != nullptr && strcmp(c->nodeName, step) == 0)
                    have++;
            if (have < n)
                return nullptr;
        }
    }
    IXML_Node *top = kv_new_element(doc, step);
    if (top == nullptr)
        return nullptr;
    IXML_Node *last = top;
    while ((step = next_token(&cursor, "/", &delim)) != nullptr) {
        bracket = strchr(step, '[');
        if (!starts_with_letter(step) || (bracket != nullptr && strcmp(bracket, "[0]") != 0)) {
            kv_free_tree(top);
            return nullptr;
        }
        if (bracket != nullptr)
            *bracket = '\0';
        if (!kv_valid_name(step)) {
            kv_free_tree(top);
            return nullptr;
        }
        IXML_Node *el = kv_new_element(doc, step);
        if (el == nullptr) {
            kv_free_tree(top);
            return nullptr;
        }
        kv_link_last(last, el);
        last = el;
    }
    if (deepest != nullptr)
        *deepest = last;
    return top;
}

/* -------------------------------------------------- library path operations */

const char *kv_prefix(kvcfg_t *cfg)
{
    // Handles without their own prefix use "/cfg/".
    return cfg->prefix != nullptr ? cfg->prefix : KVCFG_DEFAULT_PREFIX;
}

// The path is appended as given, so "net" with the default prefix gives "/cfg/net"; the result is
// false when allocation fails or the joined text exceeds KVCFG_PATH_MAX.
bool kv_full_path(kvcfg_t *cfg, const char *path, std::string &out)
{
    try {
        out = kv_prefix(cfg);
        out += path;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return out.size() <= KVCFG_PATH_MAX;
}

IXML_NodeList *kv_resolve(IXML_Document *doc, const std::string &full, bool *complete)
{
    *complete = false;
    if (doc == nullptr)
        return nullptr;
    // The walk cuts its input, so it gets a writable copy; complete is true only when every step
    // matched. The list may hold partial matches, and the caller frees it either way.
    std::vector<char> buf(full.begin(), full.end());
    buf.push_back('\0');
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_KV(&doc->n, buf.data(), &rest);
    *complete = list != nullptr && rest != nullptr && *rest == '\0';
    return list;
}

void kv_list_free(IXML_NodeList *list)
{
    free_list(list);
}

/* Appends a chain to `parent`; ixml's code. */
static int kv_append(IXML_Node *parent, IXML_Node *chain)
{
    return ixmlNode_appendChild(parent, chain);
}

/* True when building under `list` would put a second element beside the
 * document's root element (a path whose first step is not the root's name, as
 * with a prefix that does not follow the root): the saved text would not load. */
static bool kv_second_root(IXML_Document *doc, IXML_NodeList *list)
{
    // The list starts at the document node only when even the first step missed the root element,
    // and building there would add a second top-level element. Example: prefix "/cfg/" on a
    // document whose root is <conf>.
    return list != nullptr && list->nodeItem != nullptr &&
           list->nodeItem->nodeType == eDOCUMENT_NODE && kv_root_element(doc) != nullptr;
}

/* Elements from the document down to `node`, itself included. */
static int kv_element_depth(IXML_Node *node)
{
    // The document node is not counted, so the root element has depth 1.
    int depth = 0;
    for (; node != nullptr; node = node->parentNode)
        if (node->nodeType == eELEMENT_NODE)
            depth++;
    return depth;
}

/* Elements along a freshly built chain (each link has at most one element child). */
static int kv_chain_depth(IXML_Node *chain)
{
    int depth = 0;
    for (IXML_Node *n = chain; n != nullptr;) {
        if (n->nodeType == eELEMENT_NODE)
            depth++;
        IXML_Node *next = nullptr;
        for (IXML_Node *c = n->firstChild; c != nullptr; c = c->nextSibling)
            if (c->nodeType == eELEMENT_NODE) {
                next = c;
                break;
            }
        n = next;
    }
    return depth;
}

/* True when hanging `chain` under any node of `list` nests elements deeper than the
 * parser takes: the saved text would not load again. */
static bool kv_too_deep(IXML_NodeList *list, IXML_Node *chain)
{
    // Example: a list node at depth 255 and a chain of 2 elements give 257, above KVCFG_MAX_DEPTH,
    // so the build is refused.
    const int below = kv_chain_depth(chain);
    for (IXML_NodeList *l = list; l != nullptr; l = l->next)
        if (kv_element_depth(l->nodeItem) + below > KVCFG_MAX_DEPTH)
            return true;
    return false;
}

// When every step matched it returns KVCFG_ERR_EXISTS with the list handed back. Otherwise the
// unmatched tail is built once, appended to the first node reached and cloned under every other
// one, so each match gets the same missing elements. A tail that cannot be built, would add a
// second root or would nest too deep gives KVCFG_ERR_KIND with nothing changed; chains appended
// before a later failure stay.
int kv_ensure(kvcfg_t *cfg, const char *path, IXML_NodeList **want)
{
    if (want != nullptr)
        *want = nullptr;
    std::string full;
    if (!kv_full_path(cfg, path, full))
        return KVCFG_ERR_NOMEM;
    if (cfg->doc == nullptr)
        return KVCFG_ERR_ARG;
    std::vector<char> buf(full.begin(), full.end());
    buf.push_back('\0');
    char *rest = nullptr;
    IXML_NodeList *list = ixmlNode_parsePath_KV(&cfg->doc->n, buf.data(), &rest);
    if (list == nullptr)
        return KVCFG_ERR_NOMEM;
    if (*rest == '\0') {
        if (want != nullptr)
            *want = list;
        else
            free_list(list);
        return KVCFG_ERR_EXISTS;
    }
    IXML_Node *chain =
        kv_second_root(cfg->doc, list) ? nullptr : ixmlNode_pathMakeNode_KV(cfg->doc, list, rest, nullptr);
    if (chain != nullptr && kv_too_deep(list, chain)) {
        kv_free_tree(chain);
        chain = nullptr;
    }
    if (chain == nullptr) {
        free_list(list);
        return KVCFG_ERR_KIND;
    }
    int rc = KVCFG_OK;
    if (kv_append(list->nodeItem, chain) != IXML_SUCCESS) {
        kv_free_tree(chain);
        rc = KVCFG_ERR_DOM;
    }
    for (IXML_NodeList *l = list->next; l != nullptr && rc == KVCFG_OK; l = l->next) {
        IXML_Node *copy = kv_clone_tree(chain, cfg->doc);
        if (copy == nullptr) {
            rc = KVCFG_ERR_DOM;
        } else if (kv_append(l->nodeItem, copy) != IXML_SUCCESS) {
            kv_free_tree(copy);
            rc = KVCFG_ERR_DOM;
        }
    }
    free_list(list);
    if (rc != KVCFG_OK || want == nullptr)
        return rc;
    bool complete = false;
    // Resolved again over the full path so the list holds the new elements, not the parents they
    // were hung under.
    list = kv_resolve(cfg->doc, full, &complete);
    if (!complete) {
        free_list(list);
        return KVCFG_ERR_DOM;
    }
    *want = list;
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_mkpath(kvcfg_t *cfg, const char *path)
{
    if (cfg == nullptr || path == nullptr)
        return KVCFG_ERR_ARG;
    int rc = kv_ensure(cfg, path, nullptr);
    // Only a real build marks the handle dirty; an existing path leaves it as it was.
    if (rc == KVCFG_OK)
        cfg->dirty = 1;
    return rc;
}

static bool differs(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a != b;
    return strcmp(a, b) != 0;
}

/* Sets a value on the nodes of `list`: below them as the new chain `make` (when
 * not empty), else as attribute `attr` or as element text. */
static int kv_set_value(kvcfg_t *cfg, IXML_NodeList *list, const char *make, const char *attr,
                        const char *value, bool copy_failure_is_error)
{
    // With make, the chain is built under the first node of list, the value goes on its deepest
    // element (as attribute, or as text when not empty), the ADDED hook fires once, and clones of
    // the finished chain, value included, go under each other node. Without make, every node must
    // be an element and takes the value directly.
    const char *v = value != nullptr ? value : "";
    IXML_Document *doc = cfg->doc;
    if (list == nullptr)
        return KVCFG_ERR_NOTFOUND;
    if (make != nullptr && make[0] != '\0') {
        if (kv_second_root(doc, list))
            return KVCFG_ERR_KIND;
        std::vector<char> buf(make, make + strlen(make) + 1);
        IXML_Node *deepest = nullptr;
        IXML_Node *chain = ixmlNode_pathMakeNode_KV(doc, list, buf.data(), &deepest);
        if (chain == nullptr)
            return KVCFG_ERR_KIND;
        if (kv_append(list->nodeItem, chain) != IXML_SUCCESS) {
            kv_free_tree(chain);
            return KVCFG_ERR_DOM;
        }
        if (attr != nullptr) {
            if (kv_set_attr(doc, deepest, attr, v) != IXML_SUCCESS)
                return KVCFG_ERR_DOM;
        } else if (value != nullptr && value[0] != '\0') {
            IXML_Node *text = nullptr;
            if (ixmlDocument_createTextNodeEx(doc, const_cast<char *>(value), &text) !=
                IXML_SUCCESS)
                return KVCFG_ERR_DOM;
            if (kv_append(deepest, text) != IXML_SUCCESS) {
                kv_free_tree(text);
                return KVCFG_ERR_DOM;
            }
        }
        kvcfg_hook(cfg, KVCFG_HOOK_ADDED, deepest, attr, nullptr);
        for (IXML_NodeList *l = list->next; l != nullptr; l = l->next) {
            IXML_Node *copy = kv_clone_tree(chain, doc);
            if (copy == nullptr)
                return copy_failure_is_error ? KVCFG_ERR_DOM : KVCFG_OK;
            if (kv_append(l->nodeItem, copy) != IXML_SUCCESS) {
                kv_free_tree(copy);
                return KVCFG_ERR_DOM;
            }
        }
        return KVCFG_OK;
    }
    bool first = true;
    for (IXML_NodeList *l = list; l != nullptr; l = l->next, first = false) {
        IXML_Node *node = l->nodeItem;
        if (node->nodeType != eELEMENT_NODE)
            return KVCFG_ERR_KIND;
        if (attr != nullptr) {
            // The hooks fire only for the first node, with the old value when an existing
            // attribute changes; the attribute itself is set on every node.
            if (first) {
                bool present = false;
                const char *old = attr_value(node, attr, &present);
                if (!present)
                    kvcfg_hook(cfg, KVCFG_HOOK_ADDED, node, attr, nullptr);
                else if (differs(old, v))
                    kvcfg_hook(cfg, KVCFG_HOOK_CHANGED, node, attr, old);
            }
            if (kv_set_attr(doc, node, attr, v) != IXML_SUCCESS)
                return KVCFG_ERR_DOM;
            continue;
        }
        /* An empty value is no text node: the saved document could not tell it
         * from an element without a value, and would load back as that. */
        IXML_Node *fc = node->firstChild;
        // An element whose first child is text has that text changed, or removed for an empty
        // value; the CHANGED hook fires even when the text stays the same.
        if (fc != nullptr && fc->nodeType == eTEXT_NODE) {
            if (first)
                kvcfg_hook(cfg, KVCFG_HOOK_CHANGED, node, nullptr, fc->nodeValue);
            if (v[0] == '\0') {
                kv_unlink(fc);
                kv_free_tree(fc);
            } else if (ixmlNode_setNodeValue(fc, v) != IXML_SUCCESS) {
                return KVCFG_ERR_DOM;
            }
        } else if (fc == nullptr) {
            if (first)
                kvcfg_hook(cfg, KVCFG_HOOK_ADDED, node, nullptr, nullptr);
            if (v[0] == '\0')
                continue;
            IXML_Node *text = nullptr;
            if (ixmlDocument_createTextNodeEx(doc, const_cast<char *>(v), &text) != IXML_SUCCESS)
                return KVCFG_ERR_DOM;
            if (kv_append(node, text) != IXML_SUCCESS) {
                kv_free_tree(text);
                return KVCFG_ERR_DOM;
            }
        } else {
            // An element whose first child is not text, such as another element or a comment, is
            // refused; nodes earlier in the list have already been changed.
            return KVCFG_ERR_KIND;
        }
    }
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_add(kvcfg_t *cfg, const char *subpath, const char *value,
                                   const char *base)
{
    if (cfg == nullptr || subpath == nullptr || base == nullptr)
        return KVCFG_ERR_ARG;
    /* A value the saved document could not carry is refused before anything is
     * built, so the document stays as it was. */
    if (value != nullptr && !kv_valid_text(value))
        return KVCFG_ERR_DOM;
    if (strlen(subpath) > KVCFG_PATH_MAX)
        return KVCFG_ERR_NOMEM;
    std::string make;
    const char *attr = nullptr;
    std::string attr_buf;
    // subpath is split at its last '/': a final '@name' sets that attribute on the deepest new
    // element, or on the base nodes themselves when nothing comes before it; otherwise all of
    // subpath is built, with value as the text of its deepest element. Elements are always made
    // anew, even beside same-named ones. Example: base "list" and subpath "item/@id" add a new
    // <item id=value> under each list node, making the base first when missing.
    const char *slash = strrchr(subpath, '/');
    const char *last = slash != nullptr ? slash + 1 : subpath;
    try {
        if (last[0] == '@') {
            attr_buf = last + 1;
            attr = attr_buf.c_str();
            make.assign(subpath, static_cast<size_t>(last - subpath));
            if (!make.empty() && make.back() == '/')
                make.pop_back();
        } else {
            make = subpath;
        }
    } catch (const std::bad_alloc &) {
        return KVCFG_ERR_NOMEM;
    }
    if (attr == nullptr && make.empty())
        return KVCFG_ERR_ARG;
    /* An attribute name the saved document could not carry is refused like an
     * element name, before anything is built. */
    if (attr != nullptr && !kv_valid_name(attr))
        return KVCFG_ERR_KIND;
    IXML_NodeList *list = nullptr;
    int rc = kv_ensure(cfg, base, &list);
    if (rc != KVCFG_OK && rc != KVCFG_ERR_EXISTS)
        return rc;
    rc = kv_set_value(cfg, list, make.c_str(), attr, value, true);
    free_list(list);
    if (rc == KVCFG_OK)
        cfg->dirty = 1;
    return rc;
}

extern "C" KVCFG_API int kvcfg_set(kvcfg_t *cfg, const char *value, const char *path)
{
    if (cfg == nullptr || value == nullptr || path == nullptr)
        return KVCFG_ERR_ARG;
    /* Refused before the path is made, so the document stays as it was. */
    if (!kv_valid_text(value))
        return KVCFG_ERR_DOM;
    if (strlen(path) > KVCFG_PATH_MAX)
        return KVCFG_ERR_NOMEM;
    // A final '/@name' step sets that attribute on the element path before it; otherwise value
    // becomes the text of each element found. The path must contain '/', so a single step needs a
    // leading one, as in "/net". Example: "net/@ip" makes /cfg/net when missing and sets ip on
    // every net found.
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return KVCFG_ERR_KIND;
    std::string elem;
    std::string attr_buf;
    const char *attr = nullptr;
    try {
        if (slash[1] == '@') {
            attr_buf = slash + 2;
            attr = attr_buf.c_str();
            elem.assign(path, static_cast<size_t>(slash - path));
        } else {
            elem = path;
        }
    } catch (const std::bad_alloc &) {
        return KVCFG_ERR_NOMEM;
    }
    if (attr != nullptr && !kv_valid_name(attr))
        return KVCFG_ERR_KIND;
    IXML_NodeList *list = nullptr;
    int rc = kv_ensure(cfg, elem.c_str(), &list);
    if (rc != KVCFG_OK && rc != KVCFG_ERR_EXISTS)
        return rc;
    rc = kv_set_value(cfg, list, "", attr, value, true);
    free_list(list);
    // Marked dirty even on failure, as kv_ensure may already have built part of the path.
    cfg->dirty = 1;
    return rc;
}

/* Name of the root element the current prefix stands for. */
static std::string kv_prefix_root_name(kvcfg_t *cfg)
{
    std::string p = kv_prefix(cfg);
    size_t b = p.find_first_not_of('/');
    if (b == std::string::npos)
        return KVCFG_DEFAULT_ROOT;
    size_t e = p.find_first_of("/[", b);
    std::string name = p.substr(b, e == std::string::npos ? std::string::npos : e - b);
    /* kvcfg_set_xroot takes any text ('*', predicates): a root the saved
     * document could not carry is never made. */
    return kv_valid_name(name.c_str()) ? name : std::string(KVCFG_DEFAULT_ROOT);
}

extern "C" KVCFG_API int kvcfg_path_get(kvcfg_t *cfg, const char **value, int index, int del,
                                        const char *path)
{
    // One resolver for three uses: with del unset and value given, the match at index (from 0)
    // yields its text; without value the result is how many nodes match; with del every match is
    // removed. A missing path gives KVCFG_ERR_NOTFOUND rather than 0, and a joined path that is
    // too long gives KVCFG_ERR_ARG.
    if (value != nullptr)
        *value = nullptr;
    if (cfg == nullptr || path == nullptr || cfg->doc == nullptr)
        return KVCFG_ERR_ARG;
    std::string full;
    if (!kv_full_path(cfg, path, full))
        return KVCFG_ERR_ARG;
    bool complete = false;
    IXML_NodeList *list = kv_resolve(cfg->doc, full, &complete);
    if (list == nullptr)
        return KVCFG_ERR_NOMEM;
    if (!complete) {
        free_list(list);
        return KVCFG_ERR_NOTFOUND;
    }
    if (!del) {
        int rc;
        if (value != nullptr) {
            IXML_NodeList *l = list;
            for (int i = 0; l != nullptr && i < index; i++)
                l = l->next;
            if (index < 0 || l == nullptr) {
                rc = KVCFG_ERR_NOTFOUND;
            } else {
                IXML_Node *n = l->nodeItem;
                // A node with its own value returns it, an attribute without one reads as "", and
                // an element reads as its first child's text when that child is text, otherwise
                // KVCFG_ERR_KIND. The pointer refers into the document.
                if (n->nodeValue != nullptr) {
                    *value = n->nodeValue;
                    rc = KVCFG_OK;
                } else if (n->nodeType == eATTRIBUTE_NODE) {
                    *value = "";
                    rc = KVCFG_OK;
                } else if (n->firstChild != nullptr && n->firstChild->nodeType == eTEXT_NODE) {
                    *value = n->firstChild->nodeValue != nullptr ? n->firstChild->nodeValue : "";
                    rc = KVCFG_OK;
                } else {
                    rc = KVCFG_ERR_KIND;
                }
            }
        } else {
            rc = 0;
            for (IXML_NodeList *l = list; l != nullptr; l = l->next)
                rc++;
        }
        free_list(list);
        return rc;
    }
    // The DELETED hook fires once, for the first match only, before anything is removed.
    kvcfg_hook(cfg, KVCFG_HOOK_DELETED, list->nodeItem, nullptr, nullptr);
    int rc = KVCFG_OK;
    for (IXML_NodeList *l = list; l != nullptr; l = l->next) {
        if (ixmlNode_removeNode_KV(l->nodeItem) != IXML_SUCCESS) {
            rc = KVCFG_ERR_DOM;
            break;
        }
    }
    free_list(list);
    // Deleting the prefix path itself removes the root element, which is the case caught here.
    if (kv_root_element(cfg->doc) == nullptr) {
        /* Never leave a document without its root: make it again under the name
         * the root prefix stands for, so later changes land inside it. */
        IXML_Node *root = kv_new_element(cfg->doc, kv_prefix_root_name(cfg).c_str());
        if (root == nullptr)
            rc = KVCFG_ERR_DOM;
        else
            kv_link_last(&cfg->doc->n, root);
    }
    cfg->dirty = 1;
    return rc;
}

extern "C" KVCFG_API int kvcfg_get(kvcfg_t *cfg, const char **value, int index, const char *path)
{
    // value is required here; kvcfg_cnt is the call that counts.
    if (value == nullptr)
        return KVCFG_ERR_ARG;
    return kvcfg_path_get(cfg, value, index, 0, path);
}

extern "C" KVCFG_API int kvcfg_cnt(kvcfg_t *cfg, const char *path)
{
    // The number of matches, or an error code when the path is absent.
    return kvcfg_path_get(cfg, nullptr, 0, 0, path);
}

extern "C" KVCFG_API int kvcfg_del(kvcfg_t *cfg, const char *path)
{
    // Removes every match; the result is KVCFG_OK only when something was found and removed, which
    // the surplus loop of the migration uses to stop.
    return kvcfg_path_get(cfg, nullptr, 0, 1, path);
}
