/* The checks of libkvcfg's fuzz targets. Each takes one input, aborts when the
 * library breaks a promise, and returns 0. The libFuzzer entry points
 * (kvcfg_fuzz_entry_*.cpp) call them; the unit tests replay each committed corpus
 * through them. */
#ifndef KVCFG_FUZZ_H
#define KVCFG_FUZZ_H

#include <stddef.h>
#include <stdint.h>

/* Binary reader: a form is refused, or it reads into a tree that writes back to the
 * same form and prints to XML text that loads again to the same text. */
int kvcfg_fuzz_bin(const uint8_t *data, size_t size);
/* XML text loader: a text that loads prints to a text that loads and prints the
 * same; its elements and attributes go through the binary form and back whole. */
int kvcfg_fuzz_text(const uint8_t *data, size_t size);
/* Path calls: a script of changes and queries on a document; after every call the
 * printed document loads again and prints the same. */
int kvcfg_fuzz_path(const uint8_t *data, size_t size);

#endif
