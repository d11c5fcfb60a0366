/* Symbol maps of the rule compiler: ordered maps on red-black trees.
 *
 * A map is the root pointer of its tree, empty when null; callers pass its address to
 * the functions that change it. Keys are compared by true three-way comparisons (never
 * by the difference of two ints, which overflows for keys far apart and breaks the
 * order of the tree).
 *
 *   fltmap  (application type, ordinal) -> filter name (the map owns the name)
 *   smap    text (copied) -> int, in strcmp order
 *   imap    int -> int
 *   ctmap   groups of contype records (first index, count) in the contype vector */
#ifndef ZVX_MAPS_H
#define ZVX_MAPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zvx_rb_link {
    struct zvx_rb_link *left;
    struct zvx_rb_link *right;
    struct zvx_rb_link *parent;
    int red;
};

struct fltmap_node {
    struct zvx_rb_link link; /* first member */
    int ctype;
    int ordinal;
    char *name;
};
typedef struct fltmap_node *fltmap;

struct smap_node {
    struct zvx_rb_link link;
    char *text;
    int value;
};
typedef struct smap_node *smap;

struct imap_node {
    struct zvx_rb_link link;
    int key;
    int value;
};
typedef struct imap_node *imap;

struct ctmap_node {
    struct zvx_rb_link link;
    int first;
    int count;
};
typedef struct ctmap_node *ctmap;

/* 0 added (the map now owns `name`); -1 key present (the new node is discarded, `name`
 * stays the caller's); -2 out of memory. */
int fltmap_add(fltmap *map, int ctype, int ordinal, char *name);
const char *fltmap_find(fltmap map, int ctype, int ordinal);
/* Removes the key and frees its name: 0, or -1 when absent. */
int fltmap_del(fltmap *map, int ctype, int ordinal);
void fltmap_clear(fltmap *map);

/* 0 added; -1 already present (the first value stays); -2 out of memory. */
int smap_add(smap *map, const char *text, int value);
/* The value, or -1. */
int smap_find(smap map, const char *text);
/* The value of the removed entry, or -1 when absent. */
int smap_del(smap *map, const char *text);
/* In-order walk: smallest text first. */
struct smap_node *smap_first(smap map);
struct smap_node *smap_next(struct smap_node *node);
void smap_clear(smap *map);

/* 0 added; -1 present, or out of memory ("malloc error" on standard error). */
int imap_add(imap *map, int key, int value);
/* The value, or -1. */
int imap_find(imap map, int key);
void imap_clear(imap *map);

/* Adds the group of `count` contype records (36 bytes each) from index `first` of the
 * vector `contypes`: none when added (or out of memory), else the node of the equal
 * group already present (the new group is not added). */
struct ctmap_node *ctmap_add(ctmap *map, int first, int count, const uint8_t *contypes);
void ctmap_clear(ctmap *map);
/* The group order: <0, 0, >0. */
int cmp_contype(int first_a, int count_a, int first_b, int count_b, const uint8_t *contypes);

#ifdef __cplusplus
}
#endif

#endif
