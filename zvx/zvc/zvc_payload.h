/* Element parsers of application-type bodies, payload-filter bodies and type
 * definitions, with their closing work, and the lexop kinds the compiler writes. */
#ifndef ZVC_PAYLOAD_H
#define ZVC_PAYLOAD_H

#include <stdint.h>

#include "zvc_pinfo.h"

namespace zvc {

namespace lex {
constexpr int kExec = 30;
constexpr int kLabelJump = 35;
constexpr int kJump = 36;
constexpr int kRet = 55;
constexpr int kSkip = 27;
/* Label keys of kind-35 entries: the block's index and what kind of block names it, so
 * an if, a while and a try that start at the same position never share a label. */
constexpr int32_t label_key(int index, int block) { return static_cast<int32_t>(index) * 4 + block; }
constexpr int kLabelIf = 0;
constexpr int kLabelWhile = 1;
constexpr int kLabelTry = 2;
} // namespace lex

/* Appends one lexop entry {kind, value}, growing the program as needed. */
void lexop_append(parse_info *pi, int kind, int32_t value);

void parseConType(parse_info *pi, const char *name, const char **attributes);
void parsePayloadFilter(parse_info *pi, const char *name, const char **attributes);
void parseTypedef(parse_info *pi, const char *name, const char **attributes);

/* Closing work at an element end, after processTextData: type-definition constructs
 * (state 1, and the end of an exec block) and payload-language constructs. */
void end_typedef_element(parse_info *pi, const char *name);
void end_payload_element(parse_info *pi, const char *name);

} // namespace zvc

#endif
