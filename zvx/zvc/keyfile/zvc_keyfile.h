/* The password of encrypted rule documents.
 *
 * It is a setting of the installation, never a constant of the program: a key file at
 * a fixed place holds it as 64 hexadecimal digits (blanks and line ends between them
 * are allowed). The file must be a regular file of root or the running user with no
 * group or other permission bit (0400 or 0600). The rule compiler zvc reads it to
 * decrypt, the tool zvc_crypt to encrypt and to make a new one. */
#ifndef ZVC_KEYFILE_H
#define ZVC_KEYFILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVC_KEY_FILE "/opt/zv_agent/zvc.key"
#define ZVC_PASSWORD_SIZE 32

/* 1 with the password in `password`; 0 after one line on standard error naming the
 * file and the reason (never the content). */
int zvc_read_key_file(const char *path, unsigned char password[ZVC_PASSWORD_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
