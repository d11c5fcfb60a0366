/* The scan caches' intrusive red-black tree against std::set, with its invariants
 * checked after every change. */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "scancache/rbtree.h"

namespace {

// The links live inside the item, so the tree holds pointers into pool; pool is never resized, so
// those addresses stay valid for the whole sweep.
struct Item {
    int value;
    RbLinks<Item> links;
};

// Items with equal value compare as 0, so the tree keeps at most one item per value, matching
// std::set<int>.
struct ItemCmp {
    static int compare(const Item *a, const Item *b)
    {
        return a->value < b->value ? -1 : (a->value > b->value ? 1 : 0);
    }
};

typedef RbTree<Item, &Item::links, ItemCmp> ItemTree;

} // namespace

TEST(ScanCacheTree, RandomSweepMatchesStdSet)
{
    /* Small value ranges force duplicates and removals of inner nodes; large ones
     * grow deep trees. */
    for (int range : {8, 64, 1000, 100000}) {
        // Seeding with the range makes each sweep repeatable.
        std::mt19937 rng(range);
        std::vector<Item> pool(2000);
        for (size_t i = 0; i < pool.size(); i++)
            pool[i].value = (int)(rng() % (unsigned)range);
        ItemTree tree;
        std::set<int> reference;
        std::vector<Item *> held;
        std::vector<bool> in_tree(pool.size(), false);
        for (int step = 0; step < 6000; step++) {
            // With nothing held the step must insert; otherwise about two steps in three insert.
            bool do_insert = held.empty() || rng() % 3 != 0;
            if (do_insert) {
                size_t index = rng() % pool.size();
                Item *item = &pool[index];
                // An item already linked is skipped, since inserting it again would reuse links
                // still in use.
                if (in_tree[index])
                    continue;
                // insert returns null when the item was linked and otherwise the item already
                // holding that value; the assert ties this to std::set's inserted flag.
                Item *present = tree.insert(item);
                bool fresh = reference.insert(item->value).second;
                ASSERT_EQ(present == nullptr, fresh) << "range " << range << " step " << step;
                if (fresh) {
                    held.push_back(item);
                    in_tree[index] = true;
                }
                else
                    ASSERT_EQ(present->value, item->value);
            } else {
                size_t at = rng() % held.size();
                // The pool index is recovered from the pointer so the in_tree flag can be cleared.
                in_tree[(size_t)(held[at] - pool.data())] = false;
                tree.remove(held[at]);
                reference.erase(held[at]->value);
                // The last held item fills the gap, so held keeps no order.
                held[at] = held.back();
                held.pop_back();
            }
            // check() runs after every insert and removal; a negative result fails the step.
            ASSERT_GE(tree.check(), 0) << "range " << range << " step " << step;
            if (reference.empty())
                ASSERT_EQ(tree.min(), nullptr);
            else
                ASSERT_EQ(tree.min()->value, *reference.begin());
        }
        for (int v = 0; v < range && v < 2000; v++) {
            // The probe is never inserted; find relies only on the comparator.
            Item probe{v, {}};
            Item *found = tree.find(&probe);
            ASSERT_EQ(found != nullptr, reference.count(v) == 1) << v;
        }
        /* Draining by minimum yields the reference order. */
        for (int expected : reference) {
            // min() must give the reference's next smallest value each time.
            Item *least = tree.min();
            ASSERT_NE(least, nullptr);
            ASSERT_EQ(least->value, expected);
            tree.remove(least);
            ASSERT_GE(tree.check(), 0);
        }
        EXPECT_TRUE(tree.empty());
    }
}
