/* The payload-language assembler's tables and the helpers the element parsers share. */
#ifndef ZVC_ASM_H
#define ZVC_ASM_H

#include <stddef.h>
#include <stdint.h>

#include "zvc_pinfo.h"

namespace zvc {

/* Op codes the compiler itself writes. */
namespace op {
constexpr int kNop = 0;
constexpr int kBreak = 1;
constexpr int kTableFirst = 118;
constexpr int kTableNext = 119;
constexpr int kTableEndFor = 120;
constexpr int kJump = 64;
constexpr int kIfThen = 65;
constexpr int kSymbolicJump = 66;
constexpr int kModInsert = 70;
constexpr int kModRemove = 71;
constexpr int kDruleAlloc = 87;
constexpr int kDruleAdd = 97;
} // namespace op

/* One row of the op table: the mnemonic's op name and its code ("!" names a negated
 * form, code + 128). */
struct op_row {
    const char *name;
    int code;
};
extern const op_row kOpTable[];
extern const size_t kOpTableRows;

/* A built-in table function: name, op, operand count and the kinds allowed for each
 * operand (1 number, 2 string, 4 register, 8 table register). */
struct table_function {
    const char *name;
    int op;
    int operands;
    int kinds[3];
};
extern const table_function kTableFunctions[];
extern const size_t kTableFunctionRows;

/* Whether element text is assembled as instructions in the current state. */
bool code_allowed(const parse_info *pi);
/* Stores an edit string (escapes and hex pipes read) as a length byte and the bytes;
 * the offset of the length byte, or -1 after an error (reported). */
int addprocstr(parse_info *pi, const char *text);
/* The fltdef of the open filter element, or null outside one. */
uint8_t *open_fltdef(parse_info *pi);
/* Appends one instruction {op, 0, value1, 0}. */
void append_op(parse_info *pi, int op, int32_t value1);
/* The op checking table (checked for codes out of range and repeats), the op presets
 * and the built-in function names; and their removal at the end of a run. */
void init_op_tables(parse_info *pi);
void clear_op_tables(parse_info *pi);

} // namespace zvc

#endif
