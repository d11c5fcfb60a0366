/* The module's circular doubly linked lists: a head node in the context, a link node in
 * each task. An empty list is a head that points to itself both ways. */
#include "full_scan.h"

namespace {

void link_between(list_head *node, list_head *prev, list_head *next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

void unlink_node(list_head *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

void splice_between(list_head *list, list_head *prev, list_head *next)
{
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

}  // namespace

extern "C" {

void list_add(list_head *node, list_head *head) { link_between(node, head, head->next); }

void list_add_tail(list_head *node, list_head *head) { link_between(node, head->prev, head); }

void list_del(list_head *node)
{
    unlink_node(node);
    node->next = nullptr;
    node->prev = nullptr;
}

void list_del_init(list_head *node)
{
    unlink_node(node);
    node->next = node;
    node->prev = node;
}

void list_move(list_head *node, list_head *head)
{
    unlink_node(node);
    list_add(node, head);
}

void list_move_tail(list_head *node, list_head *head)
{
    unlink_node(node);
    list_add_tail(node, head);
}

int list_empty(const list_head *head) { return head->next == head ? 1 : 0; }

void list_splice(list_head *list, list_head *head)
{
    if (!list_empty(list))
        splice_between(list, head, head->next);
}

void list_splice_init(list_head *list, list_head *head)
{
    if (!list_empty(list)) {
        splice_between(list, head, head->next);
        list->next = list;
        list->prev = list;
    }
}

}  // extern "C"
