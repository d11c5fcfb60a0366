/* Symbol maps on one intrusive red-black tree (see zvx_rbtree.h). */
#include "zvx_maps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvx_rbtree.h"

namespace zvx {

namespace {

// An intrusive red-black tree, whose nodes are rb_link structs with parent, left, right and a red
// flag: insertion fix-up, erase, in-order walk and a checker; null counts as black throughout.
// Four maps are built on it. fltmap maps (ctype, ordinal) to a name, smap maps text to an int,
// imap maps an int to an int, and ctmap holds groups of contype records. Each map node has its
// rb_link as first member, so node_of and link_of convert between node and link. root_ref lends a
// map's root to rb_insert, rb_erase or rb_clear for one call and writes the new root back.
// Comparators return three_way results, and callers treat a non-null rb_insert result as an equal
// node already present.
bool is_red(const rb_link *n) { return n != nullptr && n->red; }

// x must have a right child y. y takes x's place under x's parent, or as root; y's left subtree
// becomes x's right; x becomes y's left child. The in-order sequence is unchanged.
void rotate_left(rb_link **root, rb_link *x)
{
    rb_link *y = x->right;
    x->right = y->left;
    if (y->left != nullptr)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr)
        *root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

// The mirror of rotate_left: x must have a left child, which rises to x's place while x becomes
// its right child.
void rotate_right(rb_link **root, rb_link *x)
{
    rb_link *y = x->left;
    x->left = y->right;
    if (y->right != nullptr)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nullptr)
        *root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Hangs v, which may be null, where u was in u's parent, or makes v the root. u's own child links
// are left as they were, for rb_erase to reuse.
void transplant(rb_link **root, rb_link *u, rb_link *v)
{
    if (u->parent == nullptr)
        *root = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v != nullptr)
        v->parent = u->parent;
}

// Returns -1, 0 or 1 by comparison, never by subtraction, so three_way(INT_MIN, 1) is -1 where a -
// b would overflow.
template <typename T>
int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// The leftmost node, which comes first in order, or null for an empty tree.
rb_link *rb_first(rb_link *root)
{
    if (root == nullptr)
        return nullptr;
    while (root->left != nullptr)
        root = root->left;
    return root;
}

// The in-order successor: the leftmost node of the right subtree, or else the first ancestor
// reached from a left child. Returns null after the last node.
rb_link *rb_next(rb_link *node)
{
    if (node->right != nullptr)
        return rb_first(node->right);
    rb_link *p = node->parent;
    while (p != nullptr && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p;
}

// The caller has already found the empty slot: parent and side, with null parent meaning an empty
// tree. z goes in red, and the loop removes any red-red pair. A red uncle means recolouring and
// moving up two levels. Otherwise z is rotated in line with its parent and the grandparent is
// rotated. The root is always left black.
void rb_link_node(rb_link **root, rb_link *z, rb_link *parent, bool left)
{
    z->left = z->right = nullptr;
    z->parent = parent;
    z->red = 1;
    if (parent == nullptr)
        *root = z;
    else if (left)
        parent->left = z;
    else
        parent->right = z;

    while (is_red(z->parent)) {
        rb_link *p = z->parent;
        rb_link *g = p->parent; /* exists: a red node is never the root */
        if (p == g->left) {
            rb_link *u = g->right;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            // z is an inner grandchild. Rotating at p makes p the outer child, so one rotation at
            // g then balances both.
            if (z == p->right) {
                z = p;
                rotate_left(root, z);
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_right(root, g);
        } else {
            rb_link *u = g->left;
            if (is_red(u)) {
                p->red = u->red = 0;
                g->red = 1;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(root, z);
                p = z->parent;
            }
            p->red = 0;
            g->red = 1;
            rotate_left(root, g);
        }
    }
    (*root)->red = 0;
}

// Removes z. With two children, its successor y, the leftmost of the right subtree, takes z's
// place and colour, so the colour actually lost is y's. x is whatever moved into the vacated slot
// and may be null, so its parent is kept in xp.
void rb_erase(rb_link **root, rb_link *z)
{
    rb_link *x;
    rb_link *xp; /* parent of x, which may be null */
    int removed_red = z->red;
    if (z->left == nullptr) {
        x = z->right;
        xp = z->parent;
        transplant(root, z, z->right);
    } else if (z->right == nullptr) {
        x = z->left;
        xp = z->parent;
        transplant(root, z, z->left);
    } else {
        rb_link *y = rb_first(z->right);
        removed_red = y->red;
        x = y->right;
        // When y is z's right child, x stays under y, which becomes the parent.
        if (y->parent == z) {
            xp = y;
        } else {
            xp = y->parent;
            transplant(root, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(root, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->red = z->red;
    }
    // Removing a red node leaves every black height unchanged, so no fix-up is needed.
    if (removed_red)
        return;

    // x carries one extra black. A red sibling is first rotated so the sibling is black. A sibling
    // with two black children is recoloured red and the deficit moves up to xp. Otherwise the far
    // nephew is made red if needed, then one rotation at xp settles it and x jumps to the root to
    // end the loop.
    while (x != *root && !is_red(x)) {
        if (x == xp->left) {
            rb_link *w = xp->right;
            if (is_red(w)) {
                w->red = 0;
                xp->red = 1;
                rotate_left(root, xp);
                w = xp->right;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = 1;
                x = xp;
                xp = x->parent;
            } else {
                if (!is_red(w->right)) {
                    w->left->red = 0;
                    w->red = 1;
                    rotate_right(root, w);
                    w = xp->right;
                }
                w->red = xp->red;
                xp->red = 0;
                if (w->right != nullptr)
                    w->right->red = 0;
                rotate_left(root, xp);
                x = *root;
                xp = nullptr;
            }
        } else {
            rb_link *w = xp->left;
            if (is_red(w)) {
                w->red = 0;
                xp->red = 1;
                rotate_right(root, xp);
                w = xp->left;
            }
            if (!is_red(w->right) && !is_red(w->left)) {
                w->red = 1;
                x = xp;
                xp = x->parent;
            } else {
                if (!is_red(w->left)) {
                    w->right->red = 0;
                    w->red = 1;
                    rotate_left(root, w);
                    w = xp->left;
                }
                w->red = xp->red;
                xp->red = 0;
                if (w->left != nullptr)
                    w->left->red = 0;
                rotate_right(root, xp);
                x = *root;
                xp = nullptr;
            }
        }
    }
    // x may be null when the removed node had no children.
    if (x != nullptr)
        x->red = 0;
}

namespace {

// Returns the black height of the subtree, counting a null child as 1, or -1 on a wrong parent
// link, a red node with a red child, or unequal heights. A lone black root has null children of
// height 1 each, so it gives 2.
int check_node(const rb_link *n, const rb_link *parent)
{
    if (n == nullptr)
        return 1;
    if (n->parent != parent)
        return -1;
    if (n->red && (is_red(n->left) || is_red(n->right)))
        return -1;
    const int l = check_node(n->left, n);
    const int r = check_node(n->right, n);
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (n->red ? 0 : 1);
}

} // namespace

// A red root is refused before the recursive check. The result is the tree's black height, or -1.
int rb_check(const rb_link *root)
{
    if (is_red(root))
        return -1;
    return check_node(root, nullptr);
}

} // namespace zvx

using namespace zvx;

namespace {

// A null link converts to a null node, so a failed rb_find reaches callers as null.
template <typename Node>
Node *node_of(rb_link *l)
{
    return reinterpret_cast<Node *>(l); /* the link is the node's first member */
}

template <typename Node>
rb_link *link_of(Node *n)
{
    return n == nullptr ? nullptr : &n->link;
}

/* The map's root as a tree root for the length of one change, stored back at the end. */
template <typename Node>
class root_ref {
public:
    // The destructor writes the root back. A temporary built in a call expression lives until the
    // end of that full expression, so the store happens after rb_insert, rb_erase or rb_clear
    // returns.
    explicit root_ref(Node **map) : map_(map), root_(link_of(*map)) {}
    ~root_ref() { *map_ = node_of<Node>(root_); }
    rb_link **get() { return &root_; }

private:
    Node **map_;
    rb_link *root_;
};

// Orders by the first pair member, then by the second.
int cmp_pair(int a1, int b1, int a2, int b2)
{
    const int c = three_way(a1, a2);
    return c != 0 ? c : three_way(b1, b2);
}

} // namespace

/* ---- fltmap ---- */

extern "C" int fltmap_add(fltmap *map, int ctype, int ordinal, char *name)
{
    // On success the map owns name, and fltmap_del and fltmap_clear free it. The result is -2 when
    // allocation fails.
    fltmap_node *n = static_cast<fltmap_node *>(calloc(1, sizeof *n));
    if (n == nullptr)
        return -2;
    n->ctype = ctype;
    n->ordinal = ordinal;
    n->name = name;
    // An equal (ctype, ordinal) already present: the new node is freed, -1 is returned, and name
    // stays with the caller.
    if (rb_insert(root_ref<fltmap_node>(map).get(), &n->link, [&](rb_link *o) {
            const fltmap_node *e = node_of<fltmap_node>(o);
            return cmp_pair(ctype, ordinal, e->ctype, e->ordinal);
        }) != nullptr) {
        free(n);
        return -1;
    }
    return 0;
}

// Shared by fltmap_find and fltmap_del; null when no node has this key.
static fltmap_node *fltmap_lookup(fltmap map, int ctype, int ordinal)
{
    return node_of<fltmap_node>(rb_find(link_of(map), [&](rb_link *o) {
                                            const fltmap_node *e = node_of<fltmap_node>(o);
                                            return cmp_pair(ctype, ordinal, e->ctype, e->ordinal);
                                        }));
}

extern "C" const char *fltmap_find(fltmap map, int ctype, int ordinal)
{
    const fltmap_node *n = fltmap_lookup(map, ctype, ordinal);
    return n == nullptr ? nullptr : n->name;
}

// Frees the node and its name; -1 when the key is absent.
extern "C" int fltmap_del(fltmap *map, int ctype, int ordinal)
{
    fltmap_node *n = fltmap_lookup(*map, ctype, ordinal);
    if (n == nullptr)
        return -1;
    rb_erase(root_ref<fltmap_node>(map).get(), &n->link);
    free(n->name);
    free(n);
    return 0;
}

// Frees every node and the name it holds.
extern "C" void fltmap_clear(fltmap *map)
{
    rb_clear(root_ref<fltmap_node>(map).get(), [](rb_link *l) {
        fltmap_node *n = node_of<fltmap_node>(l);
        free(n->name);
        free(n);
    });
}

/* ---- smap ---- */

static smap_node *smap_lookup(smap map, const char *text)
{
    // Orders by strcmp, so iteration with smap_first and smap_next runs in byte order of the
    // texts.
    return node_of<smap_node>(rb_find(link_of(map), [&](rb_link *o) {
        return three_way(strcmp(text, node_of<smap_node>(o)->text), 0);
    }));
}

extern "C" int smap_add(smap *map, const char *text, int value)
{
    // The duplicate check comes before allocation, so rb_insert's result can be ignored below. -1
    // means the text is present, -2 means allocation failed.
    if (smap_lookup(*map, text) != nullptr)
        return -1;
    smap_node *n = static_cast<smap_node *>(calloc(1, sizeof *n));
    if (n == nullptr)
        return -2;
    // The map keeps its own copy, so the caller's text may change or be freed after the call.
    n->text = strdup(text);
    if (n->text == nullptr) {
        free(n);
        return -2;
    }
    n->value = value;
    rb_insert(root_ref<smap_node>(map).get(), &n->link,
              [&](rb_link *o) { return three_way(strcmp(text, node_of<smap_node>(o)->text), 0); });
    return 0;
}

extern "C" int smap_find(smap map, const char *text)
{
    const smap_node *n = smap_lookup(map, text);
    // -1 both for absent text and for a stored value of -1.
    return n == nullptr ? -1 : n->value;
}

// Returns the removed value, or -1 when the text is absent.
extern "C" int smap_del(smap *map, const char *text)
{
    smap_node *n = smap_lookup(*map, text);
    if (n == nullptr)
        return -1;
    const int value = n->value;
    rb_erase(root_ref<smap_node>(map).get(), &n->link);
    free(n->text);
    free(n);
    return value;
}

extern "C" struct smap_node *smap_first(smap map)
{
    return node_of<smap_node>(rb_first(link_of(map)));
}

extern "C" struct smap_node *smap_next(struct smap_node *node)
{
    return node_of<smap_node>(rb_next(&node->link));
}

extern "C" void smap_clear(smap *map)
{
    rb_clear(root_ref<smap_node>(map).get(), [](rb_link *l) {
        smap_node *n = node_of<smap_node>(l);
        free(n->text);
        free(n);
    });
}

/* ---- imap ---- */

extern "C" int imap_add(imap *map, int key, int value)
{
    // Allocation failure prints a message and returns -1, the same code as a duplicate key.
    imap_node *n = static_cast<imap_node *>(calloc(1, sizeof *n));
    if (n == nullptr) {
        fputs("malloc error", stderr);
        return -1;
    }
    n->key = key;
    n->value = value;
    if (rb_insert(root_ref<imap_node>(map).get(), &n->link,
                  [&](rb_link *o) { return three_way(key, node_of<imap_node>(o)->key); }) != nullptr) {
        free(n);
        return -1;
    }
    return 0;
}

extern "C" int imap_find(imap map, int key)
{
    const imap_node *n = node_of<imap_node>(rb_find(
        link_of(map), [&](rb_link *o) { return three_way(key, node_of<imap_node>(o)->key); }));
    return n == nullptr ? -1 : n->value;
}

extern "C" void imap_clear(imap *map)
{
    rb_clear(root_ref<imap_node>(map).get(), [](rb_link *l) { free(node_of<imap_node>(l)); });
}

/* ---- ctmap ---- */

/* Groups compare by size first; then record by record: the ICMP bit; an SSL
 * configuration on either side makes the groups differ by position (such groups are
 * never merged); then the TCP, UDP and inbound bits and the two ports. */
extern "C" int cmp_contype(int first_a, int count_a, int first_b, int count_b, const uint8_t *contypes)
{
    // Groups of different sizes order by count alone; for example, 2 records against 3 gives -1.
    if (count_a != count_b)
        return three_way(count_a, count_b);
    for (int i = 0; i < count_a; i++) {
        // Record i of a group lies at (first + i) × kContypeSize in contypes, and both groups read
        // from the same array.
        const rec a(const_cast<uint8_t *>(contypes) + static_cast<size_t>(first_a + i) * kContypeSize, kContypeSize);
        const rec b(const_cast<uint8_t *>(contypes) + static_cast<size_t>(first_b + i) * kContypeSize, kContypeSize);
        const uint32_t fa = a.u32(contype::kFlags);
        const uint32_t fb = b.u32(contype::kFlags);
        int c = three_way(fa & contype::kIcmp, fb & contype::kIcmp);
        if (c != 0)
            return c;
        // Comparing the start indices makes two different groups never compare equal when either
        // record has SSL. ctmap_add then inserts both, while a group compared with itself still
        // gives 0.
        if ((fa | fb) & contype::kSsl) {
            c = three_way(first_a, first_b);
            if (c != 0)
                return c;
        }
        for (uint32_t bit : {contype::kTcp, contype::kUdp, contype::kInbound}) {
            c = three_way(fa & bit, fb & bit);
            if (c != 0)
                return c;
        }
        c = three_way(a.u32(contype::kLowPort), b.u32(contype::kLowPort));
        if (c != 0)
            return c;
        c = three_way(a.u32(contype::kHighPort), b.u32(contype::kHighPort));
        if (c != 0)
            return c;
    }
    return 0;
}

// Returns the existing node when an equal group is already stored, and the new node is freed.
// Returns null both when the group was added and when allocation failed.
extern "C" struct ctmap_node *ctmap_add(ctmap *map, int first, int count, const uint8_t *contypes)
{
    ctmap_node *n = static_cast<ctmap_node *>(calloc(1, sizeof *n));
    if (n == nullptr)
        return nullptr;
    n->first = first;
    n->count = count;
    rb_link *old = rb_insert(root_ref<ctmap_node>(map).get(), &n->link, [&](rb_link *o) {
        const ctmap_node *e = node_of<ctmap_node>(o);
        return cmp_contype(first, count, e->first, e->count, contypes);
    });
    if (old != nullptr) {
        free(n);
        return node_of<ctmap_node>(old);
    }
    return nullptr;
}

// Frees every node; the contype records they index are not touched.
extern "C" void ctmap_clear(ctmap *map)
{
    rb_clear(root_ref<ctmap_node>(map).get(), [](rb_link *l) { free(node_of<ctmap_node>(l)); });
}
