/* Bodies of the module's fuzz targets, shared by the libFuzzer entries (fuzz_*_main.cpp)
 * and the unit tests that replay the corpora. Each aborts on a broken property. */
#ifndef SCANCTRL_FUZZ_TARGETS_H
#define SCANCTRL_FUZZ_TARGETS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* A dt.ini override file: read, dumped, read back from the dump to the same table. */
int FuzzDtIni(const uint8_t *data, size_t size);
/* A list text (first byte: allow-blank flag): split as the reference reads it. */
int FuzzStrsplit(const uint8_t *data, size_t size);
/* A target, its volume fields and the lists of a configuration (fuzz_exclude.cpp). */
int FuzzExclude(const uint8_t *data, size_t size);
/* A quorel list file, loaded into engine: the result its count calls for. */
int FuzzQuorelList(const uint8_t *data, size_t size, void *engine);
/* The input of the running FuzzQuorelList. */
const std::string &QuorelFuzzInput();

/* The text toolkit over random text, checked against plain readings (fuzz_text.cpp). */
int FuzzTextToolkit(const uint8_t *data, size_t size);

/* scan_file over random input in a random read unit with a toy keyword scanner and
 * nested contexts behind random pre-scans (fuzz_scan.cpp). */
int FuzzScanFile(const uint8_t *data, size_t size);

/* Markup read by scan_file in a read unit from the input and whole (fuzz_markup.cpp);
 * the tables must be built (sapscan_scan_init). */
int FuzzMarkup(const uint8_t *data, size_t size);

/* The data-type check of uploads and the PDF, GIF and JAR scanners over random input
 * (fuzz_upload.cpp); the tables must be built (sapscan_scan_init). */
int FuzzUpload(const uint8_t *data, size_t size);

#endif
