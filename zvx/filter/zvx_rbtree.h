/* Intrusive red-black tree under the symbol maps (insert and erase with the usual
 * recolouring and rotations; parent links, null leaves). A map's node starts with a
 * zvx_rb_link; the comparison is given per call as a function of one node: < 0 when the
 * key sorts before the node, > 0 after it, 0 equal. */
#ifndef ZVX_RBTREE_H
#define ZVX_RBTREE_H

#include "zvx_maps.h"

namespace zvx {

using rb_link = zvx_rb_link;

rb_link *rb_first(rb_link *root);
rb_link *rb_next(rb_link *node);
/* Links `node` (red) under `parent` on the given side and rebalances. */
void rb_link_node(rb_link **root, rb_link *node, rb_link *parent, bool left);
void rb_erase(rb_link **root, rb_link *node);

/* Finds the node equal to the key, or where the key would go. */
template <typename Cmp>
rb_link *rb_find(rb_link *root, Cmp cmp)
{
    rb_link *n = root;
    while (n != nullptr) {
        const int c = cmp(n);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

/* Inserts `node` unless an equal node exists; returns that node, or null when inserted. */
template <typename Cmp>
rb_link *rb_insert(rb_link **root, rb_link *node, Cmp cmp)
{
    rb_link *parent = nullptr;
    rb_link *n = *root;
    bool left = false;
    while (n != nullptr) {
        const int c = cmp(n);
        if (c == 0)
            return n;
        parent = n;
        left = c < 0;
        n = left ? n->left : n->right;
    }
    rb_link_node(root, node, parent, left);
    return nullptr;
}

/* Test aid: black height of a valid tree, or -1 when a rule is broken (red root, red
 * node with a red child, unequal black heights, wrong parent link). */
int rb_check(const rb_link *root);

/* Post-order release of every node through `free_node`. */
template <typename Free>
void rb_clear(rb_link **root, Free free_node)
{
    rb_link *n = *root;
    while (n != nullptr) {
        if (n->left != nullptr) {
            n = n->left;
        } else if (n->right != nullptr) {
            n = n->right;
        } else {
            rb_link *p = n->parent;
            if (p != nullptr) {
                if (p->left == n)
                    p->left = nullptr;
                else
                    p->right = nullptr;
            }
            free_node(n);
            n = p;
        }
    }
    *root = nullptr;
}

} // namespace zvx

#endif
