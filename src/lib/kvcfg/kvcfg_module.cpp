/*
 * Modules and parameters, content copy between documents and migration.
 *
 * A module is an element named after the module (found anywhere in the document,
 * first in document order); its parameters are its element children of one name,
 * each with a "value" and an optional "option" attribute.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kvcfg_internal.h"

/* Size of migration paths. */
static constexpr size_t KV_MIGRATE_PATH_BUF = 1024;
/* Source children that content copies leave out. */
static constexpr const char KV_HEAD_CHECK[] = "HEAD_CHECK";
static constexpr const char KV_TAIL_CHECK[] = "TAIL_CHECK";
/* Attributes of a parameter element. */
static constexpr const char KV_ATTR_VALUE[] = "value";
static constexpr const char KV_ATTR_OPTION[] = "option";

/* ---------------------------------------------------- modules and params */

namespace {

/* First element of that name in document order, without recursion. */
IXML_Node *find_first_element(IXML_Document *doc, const char *name)
{
    if (doc == nullptr)
        return nullptr;
    // Preorder walk over child links only, so attributes are never visited: it descends into a
    // first child when there is one, else climbs parents until one has a next sibling, and
    // climbing back to the document node means the whole tree was seen. Example: in
    // <cfg><a><m/></a><m/></cfg> the inner m is met first and returned.
    IXML_Node *n = doc->n.firstChild;
    while (n != nullptr) {
        if (n->nodeType == eELEMENT_NODE && n->nodeName != nullptr && strcmp(n->nodeName, name) == 0)
            return n;
        if (n->firstChild != nullptr) {
            n = n->firstChild;
            continue;
        }
        while (n != nullptr && n->nextSibling == nullptr) {
            n = n->parentNode;
            if (n == &doc->n)
                return nullptr;
        }
        // A climb that runs out of parent links ends the loop with no match.
        if (n != nullptr)
            n = n->nextSibling;
    }
    return nullptr;
}

// Only element nodes with exactly that name match; text, comments and other node kinds are passed
// over.
bool named(IXML_Node *n, const char *name)
{
    return n->nodeType == eELEMENT_NODE && n->nodeName != nullptr && strcmp(n->nodeName, name) == 0;
}

/* The module's parameters of that name, in document order. */
std::vector<IXML_Node *> params_of(IXML_Node *module, const char *param)
{
    // Only direct children count, so same-named elements deeper inside the module are not
    // parameters; the vector keeps document order, which the 0-based list index of the callers
    // refers to.
    std::vector<IXML_Node *> out;
    for (IXML_Node *c = module->firstChild; c != nullptr; c = c->nextSibling)
        if (named(c, param))
            out.push_back(c);
    return out;
}

// Same rule as params_of, stopping at the first match; the single-parameter calls read, change and
// delete only this one.
IXML_Node *first_param(IXML_Node *module, const char *param)
{
    for (IXML_Node *c = module->firstChild; c != nullptr; c = c->nextSibling)
        if (named(c, param))
            return c;
    return nullptr;
}

IXML_Attr *attr_node(IXML_Node *el, const char *name)
{
    // ixml's lookup takes a non-const name, hence the cast; the result is NULL when the element
    // has no attribute of that name.
    return ixmlElement_getAttributeNode(reinterpret_cast<IXML_Element *>(el),
                                        const_cast<char *>(name));
}

int set_attr(IXML_Node *el, const char *name, const char *value)
{
    // Goes through kv_set_attr in the element's own document, so names that ixml's own setter
    // refuses are still taken.
    return kv_set_attr(el->ownerDocument, el, name, value);
}

bool differs(const char *a, const char *b)
{
    // Two NULLs count as equal and one NULL as different, so an attribute without a value differs
    // from any given text.
    if (a == nullptr || b == nullptr)
        return a != b;
    return strcmp(a, b) != 0;
}

/* A new parameter element with its attributes; NULL on failure. */
IXML_Node *make_param(IXML_Document *doc, const char *param, const char *value, const char *option)
{
    // A NULL value or option leaves that attribute out rather than writing an empty one; on any
    // failed set the half-built element is freed, so callers get a complete parameter or nothing.
    IXML_Node *p = kv_new_element(doc, param);
    if (p == nullptr)
        return nullptr;
    if ((value != nullptr && set_attr(p, KV_ATTR_VALUE, value) != IXML_SUCCESS) ||
        (option != nullptr && set_attr(p, KV_ATTR_OPTION, option) != IXML_SUCCESS)) {
        kv_free_tree(p);
        return nullptr;
    }
    return p;
}

/* A new module holding one parameter, appended to the root element. */
int add_module(kvcfg_t *cfg, const char *module, const char *param, const char *value,
               const char *option)
{
    // The new module goes at the end of the root element; a document without a root element gives
    // -1 and nothing is made.
    IXML_Node *root = kv_root_element(cfg->doc);
    if (root == nullptr)
        return -1;
    IXML_Node *m = kv_new_element(cfg->doc, module);
    if (m == nullptr)
        return -1;
    IXML_Node *p = make_param(cfg->doc, param, value, option);
    if (p == nullptr) {
        kv_free_tree(m);
        return -1;
    }
    // The parameter is linked into the module before the module is attached, so a failed append
    // frees both with the one kv_free_tree call.
    kv_link_last(m, p);
    if (ixmlNode_appendChild(root, m) != IXML_SUCCESS) {
        kv_free_tree(m);
        return -1;
    }
    cfg->dirty = 1;
    return 0;
}

/* Changes "value" then "option" of a parameter where given and different; the
 * ixml code of a failed set. */
int update_param(kvcfg_t *cfg, IXML_Node *p, const char *value, const char *option)
{
    const char *names[] = {KV_ATTR_VALUE, KV_ATTR_OPTION};
    const char *texts[] = {value, option};
    // Value first, then option; a NULL text leaves that attribute alone, and an attribute already
    // holding the same text is not rewritten, so the handle is marked dirty only on a real change.
    // If the value is set and the option then fails, the value change stays.
    for (int i = 0; i < 2; i++) {
        if (texts[i] == nullptr)
            continue;
        IXML_Attr *a = attr_node(p, names[i]);
        if (a != nullptr && !differs(a->n.nodeValue, texts[i]))
            continue;
        int rc = set_attr(p, names[i], texts[i]);
        if (rc != IXML_SUCCESS)
            return rc;
        cfg->dirty = 1;
    }
    return IXML_SUCCESS;
}

/* Inserts a new parameter at index among n existing ones: before the one at
 * index, or right after the last one. */
int insert_param(kvcfg_t *cfg, IXML_Node *module, const std::vector<IXML_Node *> &params,
                 const char *param, const char *value, const char *option, int index)
{
    IXML_Node *p = make_param(cfg->doc, param, value, option);
    if (p == nullptr)
        return -1;
    // An index below the count inserts before the parameter at that index; any larger index places
    // the new one right after the last parameter, whose next sibling may be another node or NULL
    // (then it is appended). Example: with parameters 0, 1 and 2, index 1 puts it second and index
    // 7 puts it fourth. params must not be empty and index not negative; the callers check both.
    IXML_Node *ref = static_cast<size_t>(index) < params.size() ? params[static_cast<size_t>(index)]
                                                                 : params.back()->nextSibling;
    int rc = ref != nullptr ? ixmlNode_insertBefore(module, p, ref) : ixmlNode_appendChild(module, p);
    if (rc != IXML_SUCCESS) {
        kv_free_tree(p);
        return -1;
    }
    cfg->dirty = 1;
    return 0;
}

bool can_change(kvcfg_t *cfg, const char *module, const char *param)
{
    // Change calls need an open file (fp) as well as a document, while kvcfg_set_param_value asks
    // for the lock instead.
    return cfg != nullptr && cfg->fp != nullptr && cfg->doc != nullptr && module != nullptr &&
           param != nullptr;
}

/* Names and texts a change would store: each must be what the saved document
 * can carry and load again (the texts may be absent). */
bool storable(const char *module, const char *param, const char *value, const char *option)
{
    return kv_valid_name(module) && kv_valid_name(param) &&
           (value == nullptr || kv_valid_text(value)) &&
           (option == nullptr || kv_valid_text(option));
}

}  // namespace

extern "C" KVCFG_API int kvcfg_set_param_value(kvcfg_t *cfg, const char *module, const char *param,
                                               const char *value, const char *option)
{
    if (cfg == nullptr || !cfg->locked || cfg->doc == nullptr || module == nullptr ||
        param == nullptr || !storable(module, param, value, option))
        return KVCFG_ERR_ARG;
    // The module is the first element of that name at any depth. Without one, a new module holding
    // the parameter is added at the end of the root (KVCFG_ERR_NOTFOUND if that fails); with one,
    // its first parameter of that name is updated in place, or a new parameter is appended as the
    // module's last child.
    IXML_Node *m = find_first_element(cfg->doc, module);
    if (m == nullptr)
        return add_module(cfg, module, param, value, option) == 0 ? KVCFG_OK : KVCFG_ERR_NOTFOUND;
    IXML_Node *p = first_param(m, param);
    if (p != nullptr)
        return update_param(cfg, p, value, option) == IXML_SUCCESS ? KVCFG_OK : KVCFG_ERR_ARG;
    IXML_Node *np = make_param(cfg->doc, param, value, option);
    if (np == nullptr)
        return KVCFG_ERR_ARG;
    if (ixmlNode_appendChild(m, np) != IXML_SUCCESS) {
        kv_free_tree(np);
        return KVCFG_ERR_ARG;
    }
    cfg->dirty = 1;
    return KVCFG_OK;
}

/* "value" of a parameter, with its "option" into *option when present. */
static const char *param_texts(IXML_Node *p, const char **option)
{
    // *option is written only when the caller asked for it and the attribute exists, so otherwise
    // the caller's initial value stays; a present attribute without value reads as "". The
    // returned pointers refer to the attribute nodes' own text in the document, not to copies.
    if (option != nullptr) {
        IXML_Attr *o = attr_node(p, KV_ATTR_OPTION);
        if (o != nullptr)
            *option = o->n.nodeValue != nullptr ? o->n.nodeValue : "";
    }
    IXML_Attr *v = attr_node(p, KV_ATTR_VALUE);
    if (v == nullptr)
        return nullptr;
    return v->n.nodeValue != nullptr ? v->n.nodeValue : "";
}

extern "C" KVCFG_API const char *kvcfg_get_param_value(kvcfg_t *cfg, const char *module,
                                                       const char *param, const char **option)
{
    if (cfg == nullptr || module == nullptr || param == nullptr)
        return nullptr;
    IXML_Node *root = kv_root_element(cfg->doc);
    if (root == nullptr)
        return nullptr;
    // This looks only at the root's direct children, and the first module of that name decides: if
    // it lacks the parameter the result is NULL even when a later module has it.
    for (IXML_Node *m = root->firstChild; m != nullptr; m = m->nextSibling) {
        if (!named(m, module))
            continue;
        IXML_Node *p = first_param(m, param);
        return p != nullptr ? param_texts(p, option) : nullptr;
    }
    return nullptr;
}

extern "C" KVCFG_API const char *kvcfg_get_param_list_value(kvcfg_t *cfg, const char *module,
                                                            const char *param, int index,
                                                            const char **option)
{
    // index is 0-based over the module's parameters of that name; a negative index or one past the
    // end gives NULL.
    if (cfg == nullptr || module == nullptr || param == nullptr || index < 0)
        return nullptr;
    IXML_Node *m = find_first_element(cfg->doc, module);
    if (m == nullptr)
        return nullptr;
    std::vector<IXML_Node *> params = params_of(m, param);
    if (static_cast<size_t>(index) >= params.size())
        return nullptr;
    return param_texts(params[static_cast<size_t>(index)], option);
}

extern "C" KVCFG_API int kvcfg_del_param(kvcfg_t *cfg, const char *module, const char *param)
{
    if (!can_change(cfg, module, param))
        return KVCFG_ERR_ARG;
    // Returns 1 when the first parameter of that name was removed, 0 when the module or the
    // parameter is absent; later parameters of that name stay.
    IXML_Node *m = find_first_element(cfg->doc, module);
    IXML_Node *p = m != nullptr ? first_param(m, param) : nullptr;
    if (p == nullptr)
        return 0;
    if (ixmlNode_removeNode_KV(p) != IXML_SUCCESS)
        return KVCFG_ERR_ARG;
    cfg->dirty = 1;
    return 1;
}

extern "C" KVCFG_API int kvcfg_del_module(kvcfg_t *cfg, const char *module)
{
    if (cfg == nullptr || cfg->fp == nullptr || cfg->doc == nullptr || module == nullptr)
        return KVCFG_ERR_ARG;
    // Only the first element of that name found anywhere is removed, with everything inside it; 1
    // when removed, 0 when there is none.
    IXML_Node *m = find_first_element(cfg->doc, module);
    if (m == nullptr)
        return 0;
    if (m->parentNode == nullptr || ixmlNode_removeNode_KV(m) != IXML_SUCCESS)
        return KVCFG_ERR_ARG;
    cfg->dirty = 1;
    return 1;
}

extern "C" KVCFG_API int kvcfg_add_param_list_value(kvcfg_t *cfg, const char *module,
                                                    const char *param, const char *value,
                                                    const char *option, int index)
{
    // Returns how many parameters of that name exist after the insert: 1 when the module or its
    // list had to be started, else the old count plus one. Example: with three parameters index 1
    // puts the new one second and returns 4, and index 9 puts it last and also returns 4. A
    // negative index gives KVCFG_ERR_NOMEM.
    if (!can_change(cfg, module, param) || !storable(module, param, value, option))
        return KVCFG_ERR_ARG;
    if (index < 0)
        return KVCFG_ERR_NOMEM;
    IXML_Node *m = find_first_element(cfg->doc, module);
    if (m == nullptr)
        return add_module(cfg, module, param, value, option) == 0 ? 1 : KVCFG_ERR_NOTFOUND;
    std::vector<IXML_Node *> params = params_of(m, param);
    if (params.empty()) {
        IXML_Node *p = make_param(cfg->doc, param, value, option);
        if (p == nullptr || ixmlNode_appendChild(m, p) != IXML_SUCCESS) {
            kv_free_tree(p);
            return KVCFG_ERR_NOTFOUND;
        }
        cfg->dirty = 1;
        return 1;
    }
    if (insert_param(cfg, m, params, param, value, option, index) != 0)
        return KVCFG_ERR_NOTFOUND;
    return static_cast<int>(params.size()) + 1;
}

extern "C" KVCFG_API int kvcfg_set_param_list_value(kvcfg_t *cfg, const char *module,
                                                    const char *param, const char *value,
                                                    const char *option, int index)
{
    if (!can_change(cfg, module, param) || !storable(module, param, value, option))
        return KVCFG_ERR_ARG;
    if (index < 0)
        return KVCFG_ERR_NOMEM;
    IXML_Node *m = find_first_element(cfg->doc, module);
    std::vector<IXML_Node *> params;
    if (m != nullptr)
        params = params_of(m, param);
    // An index inside the list updates that parameter and returns the unchanged count; an index at
    // or past the end falls through to the add call, which appends and returns the count plus one.
    // Example: two parameters and index 5 give a third one and the result 3.
    if (m == nullptr || params.empty() || static_cast<size_t>(index) >= params.size())
        return kvcfg_add_param_list_value(cfg, module, param, value, option, index);
    if (update_param(cfg, params[static_cast<size_t>(index)], value, option) != IXML_SUCCESS)
        return KVCFG_ERR_NOTFOUND;
    return static_cast<int>(params.size());
}

extern "C" KVCFG_API int kvcfg_del_param_list_value(kvcfg_t *cfg, const char *module,
                                                    const char *param, int index)
{
    if (!can_change(cfg, module, param))
        return KVCFG_ERR_ARG;
    // Returns how many parameters of that name remain, e.g. 2 after removing index 0 of three; an
    // index past the end gives KVCFG_ERR_NOMEM, a missing module or list KVCFG_ERR_NOTFOUND.
    if (index < 0)
        return KVCFG_ERR_NOMEM;
    IXML_Node *m = find_first_element(cfg->doc, module);
    if (m == nullptr)
        return KVCFG_ERR_NOTFOUND;
    std::vector<IXML_Node *> params = params_of(m, param);
    if (params.empty())
        return KVCFG_ERR_NOTFOUND;
    if (static_cast<size_t>(index) >= params.size())
        return KVCFG_ERR_NOMEM;
    if (ixmlNode_removeNode_KV(params[static_cast<size_t>(index)]) != IXML_SUCCESS)
        return KVCFG_ERR_KIND;
    cfg->dirty = 1;
    return static_cast<int>(params.size()) - 1;
}

extern "C" KVCFG_API int kvcfg_count_param_list(kvcfg_t *cfg, const char *module,
                                                const char *param)
{
    if (cfg == nullptr || module == nullptr || param == nullptr)
        return KVCFG_ERR_ARG;
    IXML_Node *m = find_first_element(cfg->doc, module);
    // A missing module gives KVCFG_ERR_NOMEM, while a module without such parameters gives 0.
    if (m == nullptr)
        return KVCFG_ERR_NOMEM;
    return static_cast<int>(params_of(m, param).size());
}

/* ------------------------------------------------------------ content copy */

namespace {

/* True when `full` is the prefix alone, maybe followed by more '/'. */
bool is_root_path(const std::string &full, const char *prefix)
{
    // Compares the first strlen(prefix) characters, so a shorter full path never matches. Example
    // with prefix "/cfg/": "/cfg/" and "/cfg//" are root paths, "/cfg/net" is not.
    size_t n = strlen(prefix);
    if (full.compare(0, n, prefix) != 0)
        return false;
    return full.find_first_not_of('/', n) == std::string::npos;
}

bool is_check(IXML_Node *n)
{
    return named(n, KV_HEAD_CHECK) || named(n, KV_TAIL_CHECK);
}

/* The nodes a content copy takes: the root's children (without the check
 * elements) for the root path, else the nodes found. -3 when not found. */
int source_nodes(kvcfg_t *cfg, const std::string &full, std::vector<IXML_Node *> &out)
{
    bool complete = false;
    IXML_NodeList *list = kv_resolve(cfg->doc, full, &complete);
    if (!complete) {
        kv_list_free(list);
        return KVCFG_ERR_NOTFOUND;
    }
    // On the root path each node found contributes its children with the check elements left out,
    // so the root element itself is never copied; otherwise the matched nodes themselves are
    // taken. The default prefix counts as root path too for handles whose own prefix differs. The
    // pointers refer into cfg's document, not to copies.
    if (is_root_path(full, kv_prefix(cfg)) || full == KVCFG_DEFAULT_PREFIX) {
        for (IXML_NodeList *l = list; l != nullptr; l = l->next)
            for (IXML_Node *c = l->nodeItem->firstChild; c != nullptr; c = c->nextSibling)
                if (!is_check(c))
                    out.push_back(c);
    } else {
        for (IXML_NodeList *l = list; l != nullptr; l = l->next)
            out.push_back(l->nodeItem);
    }
    kv_list_free(list);
    return KVCFG_OK;
}

/* The source side of set/add content: the root's children of a "cfg" document. */
int source_root_children(kvcfg_t *src, std::vector<IXML_Node *> &out)
{
    bool complete = false;
    // Always resolves the default "/cfg/" path in src, whatever src's own prefix is, and takes the
    // children of the first node found.
    IXML_NodeList *list = kv_resolve(src->doc, KVCFG_DEFAULT_PREFIX, &complete);
    if (!complete) {
        kv_list_free(list);
        return KVCFG_ERR_NOTFOUND;
    }
    for (IXML_Node *c = list->nodeItem->firstChild; c != nullptr; c = c->nextSibling)
        if (!is_check(c))
            out.push_back(c);
    kv_list_free(list);
    return KVCFG_OK;
}

/* Copies `nodes` into dst under `parent`, before `ref` (or at the end). */
int place_copies(kvcfg_t *dst, const std::vector<IXML_Node *> &nodes, IXML_Node *parent,
                 IXML_Node *ref)
{
    // Each node is cloned into dst's document; inserting every clone before the same ref keeps
    // their order (A, B, then ref). The ADDED hook runs once per copy. A failure stops the loop
    // and leaves the copies already placed in the tree.
    for (IXML_Node *n : nodes) {
        IXML_Node *copy = kv_clone_tree(n, dst->doc);
        if (copy == nullptr)
            return KVCFG_ERR_DOM;
        int rc = ref != nullptr ? ixmlNode_insertBefore(parent, copy, ref)
                                : ixmlNode_appendChild(parent, copy);
        if (rc != IXML_SUCCESS) {
            kv_free_tree(copy);
            return KVCFG_ERR_DOM;
        }
        kvcfg_hook(dst, KVCFG_HOOK_ADDED, copy, nullptr, nullptr);
    }
    return KVCFG_OK;
}

/* The part of a joined path after the root element's name. */
std::string below_root(const std::string &full, kvcfg_t *cfg)
{
    // full must begin with the prefix, which kv_full_path ensures: with "/cfg/", "/cfg/net/ip"
    // gives "net/ip".
    return full.substr(strlen(kv_prefix(cfg)));
}

}  // namespace

extern "C" KVCFG_API int kvcfg_get_content(kvcfg_t *src, kvcfg_t *dst, const char *path)
{
    if (src == nullptr || dst == nullptr || path == nullptr || src->doc == nullptr ||
        dst->doc == nullptr)
        return KVCFG_ERR_ARG;
    std::string full;
    if (!kv_full_path(src, path, full))
        return KVCFG_ERR_NOMEM;
    std::vector<IXML_Node *> nodes;
    int rc = source_nodes(src, full, nodes);
    if (rc != KVCFG_OK)
        return rc;
    bool complete = false;
    // The copies always land at the end of dst's "/cfg/" root, not under dst's own prefix.
    IXML_NodeList *target = kv_resolve(dst->doc, KVCFG_DEFAULT_PREFIX, &complete);
    if (!complete) {
        kv_list_free(target);
        return KVCFG_ERR_NOTFOUND;
    }
    rc = place_copies(dst, nodes, target->nodeItem, nullptr);
    kv_list_free(target);
    // Marked dirty even when a copy failed, because the copies placed before the failure stay.
    dst->dirty = 1;
    return rc;
}

/* Shared start of add and set: the source's children and the destination list. */
static int content_targets(kvcfg_t *dst, kvcfg_t *src, int flags, const char *path,
                           std::string &full, std::vector<IXML_Node *> &nodes,
                           IXML_NodeList **targets)
{
    *targets = nullptr;
    if (dst == nullptr || src == nullptr || path == nullptr || dst->doc == nullptr ||
        src->doc == nullptr)
        return KVCFG_ERR_ARG;
    // The path is joined with dst's prefix for both making and resolving.
    if (!kv_full_path(dst, path, full))
        return KVCFG_ERR_NOMEM;
    int rc = source_root_children(src, nodes);
    if (rc != KVCFG_OK)
        return rc;
    // Unless KVCFG_CONTENT_NO_MKPATH is given, the part below the prefix is made first; a path
    // that already exists is fine.
    if (!(flags & KVCFG_CONTENT_NO_MKPATH)) {
        rc = kv_ensure(dst, below_root(full, dst).c_str(), nullptr);
        if (rc != KVCFG_OK && rc != KVCFG_ERR_EXISTS)
            return rc;
    }
    bool complete = false;
    *targets = kv_resolve(dst->doc, full, &complete);
    // Every node the path matches becomes a target; a path still not fully matched gives
    // KVCFG_ERR_NOTFOUND.
    if (!complete) {
        kv_list_free(*targets);
        *targets = nullptr;
        return KVCFG_ERR_NOTFOUND;
    }
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_add_content(kvcfg_t *dst, kvcfg_t *src, int flags, const char *path)
{
    std::string full;
    std::vector<IXML_Node *> nodes;
    IXML_NodeList *targets = nullptr;
    int rc = content_targets(dst, src, flags, path, full, nodes, &targets);
    if (rc != KVCFG_OK)
        return rc;
    // A source with no root children besides the check elements is refused; otherwise each target
    // gets its own copy of all source children, after its existing children.
    if (nodes.empty()) {
        kv_list_free(targets);
        return KVCFG_ERR_ARG;
    }
    for (IXML_NodeList *l = targets; l != nullptr && rc == KVCFG_OK; l = l->next)
        rc = place_copies(dst, nodes, l->nodeItem, nullptr);
    kv_list_free(targets);
    dst->dirty = 1;
    return rc;
}

extern "C" KVCFG_API int kvcfg_set_content(kvcfg_t *dst, kvcfg_t *src, int flags, const char *path)
{
    std::string full;
    std::vector<IXML_Node *> nodes;
    IXML_NodeList *targets = nullptr;
    int rc = content_targets(dst, src, flags, path, full, nodes, &targets);
    if (rc != KVCFG_OK)
        return rc;
    // The root path replaces the whole root element by a clone of src's root, under whatever name
    // that root has; the clone is linked before the old root so it keeps its place among any
    // comments or processing instructions beside it.
    if (is_root_path(full, kv_prefix(dst))) {
        kv_list_free(targets);
        IXML_Node *old_root = kv_root_element(dst->doc);
        IXML_Node *copy = kv_clone_tree(kv_root_element(src->doc), dst->doc);
        if (copy == nullptr || old_root == nullptr) {
            kv_free_tree(copy);
            return KVCFG_ERR_DOM;
        }
        kv_link_before(&dst->doc->n, copy, old_root);
        kv_unlink(old_root);
        kv_free_tree(old_root);
        kvcfg_hook(dst, KVCFG_HOOK_CHANGED, copy, nullptr, nullptr);
        dst->dirty = 1;
        return KVCFG_OK;
    }
    /* Within one document the nodes to copy may be among those replaced: copy
     * them aside first, as the removals below would free them. */
    std::vector<IXML_Node *> held;
    if (src->doc == dst->doc) {
        // Each source pointer is replaced by a detached clone kept in held; place_copies clones
        // these again, and the held ones are freed at the end.
        for (IXML_Node *&n : nodes) {
            IXML_Node *copy = kv_clone_tree(n, dst->doc);
            if (copy == nullptr) {
                rc = KVCFG_ERR_DOM;
                break;
            }
            held.push_back(copy);
            n = copy;
        }
    }
    // Each target is replaced in place: the copies go before it, then it is removed, so the new
    // nodes take its position. Example: target b in <a><x/><b/><y/></a> with source children p and
    // q gives <a><x/><p/><q/><y/></a>.
    for (IXML_NodeList *l = targets; l != nullptr && rc == KVCFG_OK; l = l->next) {
        IXML_Node *node = l->nodeItem;
        // A target without a parent has no place where siblings could be inserted, so it is
        // refused.
        if (node->parentNode == nullptr) {
            rc = KVCFG_ERR_KIND;
            break;
        }
        rc = place_copies(dst, nodes, node->parentNode, node);
        if (rc != KVCFG_OK)
            break;
        // The DELETED hook runs while the node is still in the tree.
        kvcfg_hook(dst, KVCFG_HOOK_DELETED, node, nullptr, nullptr);
        if (ixmlNode_removeNode_KV(node) != IXML_SUCCESS)
            rc = KVCFG_ERR_DOM;
    }
    for (IXML_Node *n : held)
        kv_free_tree(n);
    kv_list_free(targets);
    dst->dirty = 1;
    return rc;
}

/* -------------------------------------------------------------- migration */

static void migrate_node(kvcfg_t *dst, IXML_Node *node, const std::string &path, int flags)
{
    // Distinct element child names in order of first appearance, so the siblings of each name are
    // migrated together as one indexed list.
    std::vector<std::string> names;
    for (IXML_Node *c = node->firstChild; c != nullptr; c = c->nextSibling) {
        if (c->nodeType != eELEMENT_NODE || c->nodeName == nullptr)
            continue;
        bool seen = false;
        for (const auto &n : names)
            seen = seen || n == c->nodeName;
        if (!seen)
            names.emplace_back(c->nodeName);
    }
    for (const auto &name : names) {
        std::string q = path + "/" + name;
        // Paths that would not fit in KV_MIGRATE_PATH_BUF are skipped without notice, together
        // with their subtree.
        if (q.size() >= KV_MIGRATE_PATH_BUF)
            continue;
        // With KVCFG_MIGRATE_REPORT_MISSING a name that dst lacks is reported through the hook and
        // its whole subtree skipped; kvcfg_cnt gives an error code rather than 0 for a missing
        // path, hence the test below 1.
        if ((flags & KVCFG_MIGRATE_REPORT_MISSING) && kvcfg_cnt(dst, q.c_str()) < 1) {
            if (dst->hook != nullptr)
                dst->hook(dst, KVCFG_HOOK_MISSING, q.c_str(), nullptr);
            continue;
        }
        int k = 0;
        for (IXML_Node *c = node->firstChild; c != nullptr; c = c->nextSibling) {
            if (!named(c, name.c_str()))
                continue;
            // The index is 0-based, as the path evaluator counts positions. Example: the second
            // <p> under path "/net" is made as "/net/p[1]" and its attribute x set through
            // "/net/p[1]/@x".
            std::string r = q + "[" + std::to_string(k) + "]";
            k++;
            if (r.size() >= KV_MIGRATE_PATH_BUF)
                continue;
            // The result is not checked; an element that already exists is the common case here.
            kvcfg_mkpath(dst, r.c_str());
            for (IXML_Node *a = c->firstAttr; a != nullptr; a = a->nextSibling) {
                std::string ap = r + "/@" + (a->nodeName != nullptr ? a->nodeName : "");
                if (ap.size() >= KV_MIGRATE_PATH_BUF)
                    continue;
                kvcfg_set(dst, a->nodeValue != nullptr ? a->nodeValue : "", ap.c_str());
            }
            migrate_node(dst, c, r, flags);
        }
        // Removes dst elements of that name beyond the source's count: deleting q[k] moves the
        // next one to index k, so the loop repeats until nothing is found there. Example: source
        // 2, dst 4: q[2] is deleted twice and the third try fails.
        std::string surplus = q + "[" + std::to_string(k) + "]";
        if (surplus.size() < KV_MIGRATE_PATH_BUF)
            while (kvcfg_del(dst, surplus.c_str()) == KVCFG_OK) {
            }
    }
}

extern "C" KVCFG_API int kvcfg_migrate_content(kvcfg_t *dst, kvcfg_t *src, int flags,
                                               const char *prefix)
{
    if (dst == nullptr || src == nullptr || prefix == nullptr || dst->doc == nullptr)
        return KVCFG_ERR_ARG;
    IXML_Node *root = kv_root_element(src->doc);
    if (root == nullptr)
        return KVCFG_ERR_ARG;
    // A prefix of KV_MIGRATE_PATH_BUF - 1 characters or more is replaced by the empty path, so the
    // copies go directly below dst's root prefix.
    std::string path = strlen(prefix) < KV_MIGRATE_PATH_BUF - 1 ? prefix : "";
    // With KVCFG_MIGRATE_NEED_PREFIX the prefix path must already exist in dst.
    if ((flags & KVCFG_MIGRATE_NEED_PREFIX) && kvcfg_cnt(dst, path.c_str()) < 1)
        return KVCFG_ERR_NOTFOUND;
    /* A document migrated into itself is read from a copy: the changes would
     * otherwise free the source nodes that the walk is reading. */
    IXML_Document *snapshot = nullptr;
    if (src->doc == dst->doc) {
        if (ixmlCreateDocumentEx_KV(&snapshot) != IXML_SUCCESS)
            return KVCFG_ERR_ARG;
        IXML_Node *copy = kv_clone_tree(root, snapshot);
        if (copy == nullptr) {
            kv_free_doc(snapshot);
            return KVCFG_ERR_ARG;
        }
        kv_link_last(&snapshot->n, copy);
        root = copy;
    }
    // src's root element itself is not copied, only what lies below it, mapped under path; the
    // results of the single make, set and delete calls are not reported, so the result is KVCFG_OK
    // once the walk has run.
    migrate_node(dst, root, path, flags);
    kv_free_doc(snapshot);
    return KVCFG_OK;
}
