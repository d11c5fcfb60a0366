/* Internal interfaces of the rule compiler: messages, attribute readers, element
 * handlers, system settings and the back-end steps. */
#ifndef ZVC_INTERNAL_H
#define ZVC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <expat.h>

#include "zvc.h"
#include "zvc_pinfo.h"

namespace zvc {

/* ---- messages (zvc_msg.cpp) ---- */

/* Errors are counted; the eleventh ends the run ("exit after %d errs"). Lines start
 * with the document's line number (0 while no parser exists). */
void errf(parse_info *pi, const char *format, ...) __attribute__((format(printf, 2, 3)));
void notef(parse_info *pi, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A line of the same shape with "warning": not counted, the document still compiles. */
void warnf(parse_info *pi, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Ends the run through zvc_exit_hook; when the hook returns, parsing stops. */
void end_run(parse_info *pi, int status);

/* ---- attribute and operand readers (zvc_attr.cpp) ---- */

bool boolattr(const char *text);
int intattr(const char *text);
int get_state(const char *text);
/* Tag number 0 to 15: "#n", a number, or a tag name. */
int get_tag(parse_info *pi, const char *text);
/* A register operand "r0".."r7", "b0".."b7", "c0".."c7" (8 to 15), "t0".."t7".
 * `buffer_start`, when given, is where the text's line begins: only then is the byte
 * before the text read (a register never follows a double quote). */
int isreg(parse_info *pi, const char *text, int *out, const char *buffer_start = nullptr);
/* Dotted IPv4 text with "*" fields; the address and mask in host order. Returns the
 * position after the fourth field, or null after an error. */
const char *parseIpv4(parse_info *pi, const char *text, uint32_t *address, uint32_t *mask);
/* The 168-character hour-of-week bitmap into 21 bytes; true when it restricts (holds
 * both 0 and 1). */
bool schedattr(parse_info *pi, const char *text, uint8_t bits[21]);
/* sscanf-like reader of "%d" fields and literal characters: the number of fields read.
 * Numbers beyond the int range saturate instead of being undefined. */
int scan_ints(const char *text, const char *format, int *out, int max_fields);

extern char tag_names[kMaxTags][kTagNameMax + 1];

/* ---- element handlers (zvc_doc.cpp) ---- */

void XMLCALL start(void *user, const XML_Char *name, const XML_Char **attributes);
void XMLCALL end(void *user, const XML_Char *name);
/* Character data of payload code (assembler: processTextData). */
void XMLCALL text(void *user, const XML_Char *data, int length);
void processTextData(parse_info *pi);

/* ---- system settings (zvc_settings.cpp) ---- */

enum setting_kind : uint8_t { kNum, kMsec, kIp, kNum64, kBool, kCheck, kThrottle };
struct system_setting {
    int index;
    const char *name; /* null in the end row */
    setting_kind kind;
    uint32_t fallback; /* the default */
};
/* 141 named rows, then an end row without a name. */
extern const system_setting systemsettings[];
extern const size_t kSystemSettingRows;

void store_setting_defaults(struct filter_header *header);
void parse_system_setting(parse_info *pi, const char *name, const char **attributes);
void override_system_settings(parse_info *pi);
uint32_t setting(const parse_info *pi, int index);
void set_setting(parse_info *pi, int index, uint32_t value);

/* Setting indexes the compiler reads or writes by name. */
namespace sset {
constexpr int kMaxConnectionsPacketizedCleanup = 38;
constexpr int kDebugMode = 44;
constexpr int kPduStatefulPeriod = 49;
constexpr int kProfileMode = 62;
constexpr int kBlockIpv6 = 20;
constexpr int kFilterIpv4Tunnels = 76;
constexpr int kFilterIpv6Tunnels = 77;
constexpr int kDropIpv6SiteLocal = 85;
constexpr int kDropIpv6Reserved = 86;
constexpr int kDropIpv6Bogons = 87;
constexpr int kDrop6to4Bogons = 88;
constexpr int kFirewallEnabled = 90;
constexpr int kDeepPacketInspection = 91;
constexpr int kFailureHard = 110;
constexpr int kFailureSoft = 111;
constexpr int kFailureSystem = 112;
constexpr int kFailOpenSystem = 116;
constexpr int kFailOpenSanity = 117;
} // namespace sset

/* ---- pattern strings (zvc_pattern.cpp) ---- */

/* The class code of an escape letter (a d w s p c, upper case = complement, "."), or -1. */
int getclass(int letter);
/* Hexadecimal byte pairs up to a "|" or the end of `length` characters, blanks and "-"
 * skipped; *count: in, the most bytes allowed; out, the bytes written. Returns the
 * characters left (the "|" counted), 0 when the text ran out, -1 on an error. */
int hexpipe(const char *text, int length, uint8_t *out, int *count);
/* The current pattern entry of the current tag (made room for: 128 entries at first,
 * then 1.5 times + 128 when fewer than 128 are free), or null without memory. */
uint8_t *current_pattern(parse_info *pi);
/* Fills the current pattern entry from the pattern text; bytes go into the string area
 * at the entry's string offset (the area grows when the caller left no room). The end
 * position, or -1 after an error (reported). */
int parsepat(parse_info *pi, const char *text, int length, int start, int continuation);

/* ---- back end: automata of the tags (zvc_parse.cpp) ---- */

void build_automata(parse_info *pi);

/* ---- paths of the driver (zvc_driver.cpp) ---- */

/* The folder of the input: before its last "/", else before its last "\\", else "". */
std::string input_folder(const std::string &input);
/* The input path without everything from its last "." (of the whole path), + ".qkf". */
std::string default_output(const std::string &input);

/* ---- parse state life (zvc_parse.cpp) ---- */

/* Frees what the parse state still owns and clears it. */
void release_parse_state();
/* The program's end of a run (the default zvc_exit_hook): frees the tables of the
 * file being built, which only the header's big-endian slots name, and exits. */
[[noreturn]] void exit_run(int status);

} // namespace zvc

#endif
