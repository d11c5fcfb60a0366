/* Small file-system helpers of the host part. */
#ifndef ZVA_HOST_FS_UTIL_H
#define ZVA_HOST_FS_UTIL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace ZvaCore {

/* Makes path and its missing parents with mode; true when it is a folder afterwards. */
bool MakeDirs(const std::string &path, mode_t mode);

/* Appends text to the file with one write (O_APPEND, made with mode when missing,
 * links refused). */
bool AppendToFile(const std::string &path, const std::string &text, mode_t mode);

/* Reads a regular file of at most max bytes, following no link at its end. */
bool ReadSmallFile(const std::string &path, std::string &out, size_t max = 1024 * 1024);

/* Escapes '\\', '\n' and '\r' so the text stays on one line. */
std::string EscapeLine(const std::string &text);

/* Parses "key=value" lines: '#' at the start (after blanks) marks a comment, blanks
 * around the key and before the value are dropped, a '\r' before the line end too.
 * True and the value when key is found (the last line with it counts). */
bool FindSetting(const std::string &content, const std::string &key, std::string &value);

/* The pid in a pid file's text: digits, then only blanks and line ends; 0 otherwise
 * (also for 0, negative numbers and values beyond pid_t). */
pid_t ParsePid(const std::string &text);

} // namespace ZvaCore

#endif
