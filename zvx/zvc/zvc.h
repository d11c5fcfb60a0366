/* zvc, the rule compiler: what its parts share.
 *
 * main (zvc_driver.cpp) reads the command line, sets up the input stream
 * (zvc_crypto.cpp), runs parsefilters (zvc_parse.cpp: the expat frame and the back
 * end) with the element handlers of zvc_doc.cpp and zvc_settings.cpp, and hands the
 * result to the file writer of zvx_filefmt.h. */
#ifndef ZVC_H
#define ZVC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <openssl/bio.h>

#include "zvx_filefmt.h"

#define ZVC_VERSION "12.6.0.4123"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVC_EXPORT __attribute__((visibility("default")))

/* Process-wide settings of the compiler. */
extern int zvc_use_bio;      /* 1: the input is encrypted; 0: raw mode ("-r") */
extern int zvc_is_guest;     /* guest mode ("-g") */
extern FILE *zvc_statsfp;    /* statistics file ("-s"), or null */
extern unsigned char trlower[256];
extern unsigned char trupper[256];

/* Where the input password is read from. The program never changes it; in-process
 * tests point it at a key file of their own. */
extern const char *zvc_key_path;

/* The input's name as given on the command line, for messages about the document as
 * a whole; null (the default, as in-process runs leave it) names it "the document". */
extern const char *zvc_input_name;

/* Ends the run with a status: in the program it frees the tables and exits. A test or
 * fuzz harness may put a function here that returns; the compiler then stops reading
 * the document and parsefilters returns -1. */
extern void (*zvc_exit_hook)(int status);

/* Host helpers the shared filter code expects. */
ZVC_EXPORT void qk_panic(void);
ZVC_EXPORT void qk_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
ZVC_EXPORT void QK_Fingerprint_Debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
ZVC_EXPORT void produce_output(void *ignored, const void *data, size_t length, const int *flag);

/* Fills trlower and trupper. */
void zvc_fill_case_tables(void);

/* Wraps an open input file (which stays the caller's) into the stream parsefilters
 * reads: raw, or past "Salted__" and the salt through an AES-256-CBC decrypting
 * stream, with a buffer on top. Null after a message on standard error. */
BIO *zvc_crypto_setup(FILE *file);
void zvc_crypto_cleanup(BIO *stream);

/* Compiles the document read from `stream` into `header` (cleared by the caller).
 * Ends the process with status 1 when the document has errors; returns 0, or -1 when
 * the run was ended while zvc_exit_hook returned. */
int parsefilters(const char *folder, BIO *stream, struct filter_header *header);

/* The program: command line, input, compile, output. Returns the exit status. */
int zvc_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
