/* An intrusive red-black tree: the links live in the element, so an element can sit
 * in several trees at once and insertion allocates nothing. The algorithms are the
 * classic ones with parent pointers (insert fix-up by recolouring and at most two
 * rotations, removal by splicing the successor into the removed element's place).
 *
 * Cmp::compare(a, b) returns <0, 0 or >0. insert() refuses an element equal to one
 * already present and returns the present one instead. */
#ifndef KESP_SCANCACHE_RBTREE_H
#define KESP_SCANCACHE_RBTREE_H

#include <stddef.h>

template <class Node>
struct RbLinks {
    Node *left = nullptr;
    Node *right = nullptr;
    Node *parent = nullptr;
    bool red = false;
};

/* Links names which RbLinks field of Node this tree uses, so one Node type with several such
   fields can sit in several trees. The tree owns no element: it only rewires the links, and
   clear() leaves the elements' links as they were. */
template <class Node, RbLinks<Node> Node::*Links, class Cmp>
class RbTree {
public:
    bool empty() const { return m_root == nullptr; }
    Node *root() const { return m_root; }

    /* Inserts n, or returns the element equal to n and leaves the tree unchanged. */
    Node *insert(Node *n)
    {
        Node *parent = nullptr;
        /* slot is the link to fill, so the new element is attached by one store whether it becomes
           the root or a child. */
        Node **slot = &m_root;
        while (*slot != nullptr) {
            parent = *slot;
            /* On an equal element it returns before touching n's links, so a refused n keeps
               whatever links it had. */
            int c = Cmp::compare(n, parent);
            if (c < 0)
                slot = &L(parent).left;
            else if (c > 0)
                slot = &L(parent).right;
            else
                return parent;
        }
        L(n).left = L(n).right = nullptr;
        L(n).parent = parent;
        /* A new element is red so no path gains a black; the only possible breakage is a red
           parent, which insert_fixup repairs. */
        L(n).red = true;
        *slot = n;
        insert_fixup(n);
        return nullptr;
    }

    /* Finds the element equal to probe. */
    Node *find(const Node *probe) const
    {
        Node *n = m_root;
        while (n != nullptr) {
            int c = Cmp::compare(probe, n);
            if (c < 0)
                n = L(n).left;
            else if (c > 0)
                n = L(n).right;
            else
                return n;
        }
        return nullptr;
    }

    /* The least element. */
    Node *min() const
    {
        Node *n = m_root;
        if (n == nullptr)
            return nullptr;
        while (L(n).left != nullptr)
            n = L(n).left;
        return n;
    }

    /* Takes n, which must be in this tree, out of it. */
    void remove(Node *n)
    {
        Node *child;
        Node *parent;
        bool red;
        /* At most one child: that child, or none, takes n's place directly. */
        if (L(n).left == nullptr || L(n).right == nullptr) {
            child = L(n).left != nullptr ? L(n).left : L(n).right;
            parent = L(n).parent;
            red = L(n).red;
            if (child != nullptr)
                L(child).parent = parent;
            replace_child(parent, n, child);
        } else {
            /* Splice the successor out of its place, then into n's place. */
            Node *next = L(n).right;
            /* The successor is the leftmost element of n's right subtree, so it has no left child
               and comes out as in the one-child case. */
            while (L(next).left != nullptr)
                next = L(next).left;
            child = L(next).right;
            parent = L(next).parent;
            /* The colour that matters is that of the element that leaves its position (the
               successor), since that is where a path may lose a black; child and parent mark where
               the fix-up starts. */
            red = L(next).red;
            if (child != nullptr)
                L(child).parent = parent;
            replace_child(parent, next, child);
            /* When the successor was n's own right child, its old parent is n, which is leaving;
               the fix-up must start from next, which now stands in n's place. */
            if (parent == n)
                parent = next;
            /* Copying all of n's links, colour included, gives next n's position and colour, so
               the tree above is unchanged in colour. */
            L(next) = L(n);
            replace_child(L(n).parent, n, next);
            L(L(n).left).parent = next;
            if (L(n).right != nullptr)
                L(L(n).right).parent = next;
        }
        /* Cleared links leave n ready to be inserted again. */
        L(n) = RbLinks<Node>();
        /* Taking out a red element changes no black count; only a black one leaves an extra black
           to push up. */
        if (!red)
            remove_fixup(parent, child);
    }

    void clear() { m_root = nullptr; }

    /* Checks order, colours and parent links; returns the black height, or -1 when
     * the tree is broken. For tests. */
    int check() const
    {
        /* A valid root is black and has no parent. */
        if (m_root != nullptr && (L(m_root).red || L(m_root).parent != nullptr))
            return -1;
        return check_subtree(m_root);
    }

private:
    static RbLinks<Node> &L(Node *n) { return n->*Links; }
    static const RbLinks<Node> &L(const Node *n) { return n->*Links; }
    static bool is_red(const Node *n) { return n != nullptr && L(n).red; }

    void replace_child(Node *parent, Node *old_child, Node *new_child)
    {
        /* No parent means old_child was the root. */
        if (parent == nullptr)
            m_root = new_child;
        else if (L(parent).left == old_child)
            L(parent).left = new_child;
        else
            L(parent).right = new_child;
    }

    void rotate_left(Node *n)
    {
        /* Needs a right child; r takes n's place and r's left subtree becomes n's right, so the
           in-order sequence is unchanged. */
        Node *r = L(n).right;
        L(n).right = L(r).left;
        if (L(r).left != nullptr)
            L(L(r).left).parent = n;
        L(r).parent = L(n).parent;
        replace_child(L(n).parent, n, r);
        L(r).left = n;
        L(n).parent = r;
    }

    void rotate_right(Node *n)
    {
        Node *l = L(n).left;
        L(n).left = L(l).right;
        if (L(l).right != nullptr)
            L(L(l).right).parent = n;
        L(l).parent = L(n).parent;
        replace_child(L(n).parent, n, l);
        L(l).right = n;
        L(n).parent = l;
    }

    void insert_fixup(Node *n)
    {
        Node *parent;
        while ((parent = L(n).parent) != nullptr && L(parent).red) {
            Node *grand = L(parent).parent; /* exists: a red node is never the root */
            if (parent == L(grand).left) {
                Node *uncle = L(grand).right;
                /* Red uncle: recolour parent and uncle black and grand red, moving a possible
                   red-red two levels up. */
                if (is_red(uncle)) {
                    L(uncle).red = L(parent).red = false;
                    L(grand).red = true;
                    n = grand;
                    continue;
                }
                /* n is the inner grandchild: rotate it to the outer position and swap the names so
                   parent is again the upper red. */
                if (n == L(parent).right) {
                    rotate_left(parent);
                    Node *t = parent;
                    parent = n;
                    n = t;
                }
                /* Outer case: after the rotation the black parent heads the subtree, so the loop
                   condition fails and it ends. */
                L(parent).red = false;
                L(grand).red = true;
                rotate_right(grand);
            } else {
                Node *uncle = L(grand).left;
                if (is_red(uncle)) {
                    L(uncle).red = L(parent).red = false;
                    L(grand).red = true;
                    n = grand;
                    continue;
                }
                if (n == L(parent).left) {
                    rotate_right(parent);
                    Node *t = parent;
                    parent = n;
                    n = t;
                }
                L(parent).red = false;
                L(grand).red = true;
                rotate_left(grand);
            }
        }
        /* Recolouring can leave the root red; making it black adds one black to every path alike. */
        L(m_root).red = false;
    }

    /* n (possibly none) carries an extra black; parent is its parent. */
    void remove_fixup(Node *parent, Node *n)
    {
        /* Ends when n is red (blackened at the end) or reaches the root, where the extra black is
           simply dropped. */
        while (!is_red(n) && n != m_root) {
            if (L(parent).left == n) {
                Node *s = L(parent).right; /* exists: n's side is a black short */
                /* Red sibling: a rotation gives n a black sibling and a red parent, so the cases
                   below apply. */
                if (L(s).red) {
                    L(s).red = false;
                    L(parent).red = true;
                    rotate_left(parent);
                    s = L(parent).right;
                }
                /* Both nephews black: the sibling turns red, taking a black off its side, and the
                   shortage moves up to parent. */
                if (!is_red(L(s).left) && !is_red(L(s).right)) {
                    L(s).red = true;
                    n = parent;
                    parent = L(n).parent;
                } else {
                    /* Only the near nephew is red: rotate the sibling so the far nephew is red. */
                    if (!is_red(L(s).right)) {
                        L(L(s).left).red = false;
                        L(s).red = true;
                        rotate_right(s);
                        s = L(parent).right;
                    }
                    /* Far nephew red: one rotation at parent makes up the missing black; setting n
                       to the root ends the loop. */
                    L(s).red = L(parent).red;
                    L(parent).red = false;
                    if (L(s).right != nullptr)
                        L(L(s).right).red = false;
                    rotate_left(parent);
                    n = m_root;
                    break;
                }
            } else {
                Node *s = L(parent).left;
                if (L(s).red) {
                    L(s).red = false;
                    L(parent).red = true;
                    rotate_right(parent);
                    s = L(parent).left;
                }
                /* Mirror of the cases above with left and right swapped. */
                if (!is_red(L(s).left) && !is_red(L(s).right)) {
                    L(s).red = true;
                    n = parent;
                    parent = L(n).parent;
                } else {
                    if (!is_red(L(s).left)) {
                        L(L(s).right).red = false;
                        L(s).red = true;
                        rotate_left(s);
                        s = L(parent).left;
                    }
                    L(s).red = L(parent).red;
                    L(parent).red = false;
                    if (L(s).left != nullptr)
                        L(L(s).left).red = false;
                    rotate_right(parent);
                    n = m_root;
                    break;
                }
            }
        }
        if (n != nullptr)
            L(n).red = false;
    }

    int check_subtree(const Node *n) const
    {
        /* An empty subtree counts as one black, so a single black root gives 1 + 1 = 2. */
        if (n == nullptr)
            return 1;
        const Node *l = L(n).left;
        const Node *r = L(n).right;
        /* Strict comparisons reject equal elements too, and a wrong parent link also fails. */
        if (l != nullptr && (L(l).parent != n || Cmp::compare(l, n) >= 0))
            return -1;
        if (r != nullptr && (L(r).parent != n || Cmp::compare(r, n) <= 0))
            return -1;
        if (L(n).red && (is_red(l) || is_red(r)))
            return -1;
        int hl = check_subtree(l);
        int hr = check_subtree(r);
        /* Both sides must be valid and have equal black heights. */
        if (hl < 0 || hr < 0 || hl != hr)
            return -1;
        /* Red elements add nothing to the black height. */
        return hl + (L(n).red ? 0 : 1);
    }

    Node *m_root = nullptr;
};

#endif
