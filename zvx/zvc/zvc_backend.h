/* Back-end steps of parsefilters that work on the whole document. */
#ifndef ZVC_BACKEND_H
#define ZVC_BACKEND_H

#include "zvc_pinfo.h"

namespace zvc {

/* Merges the compiled file preload.qkf of the document's folder into the parse state;
 * a missing, unreadable, other-version or corrupt file is ignored with a message. */
void preload(parse_info *pi, const char *folder);
/* Label entries of the type-definition program become jumps to their positions. */
void fix_labels(parse_info *pi);
/* Ports covered by more than one application type, and too many or ambiguous ones. */
void analyze_contypes(parse_info *pi);
/* fltdef entries 1 onwards in class and ordinal order (entry 0 stays first). */
void sort_fltdefs(parse_info *pi);
/* Sorted event rules with their sentinel, and the index of each event's first rule. */
void build_event_index(parse_info *pi);
/* The option blocks and the record vectors of the type-definition program. */
void option_blocks(parse_info *pi);
/* Dynamic-port allocations, symbolic jumps and the op check over the instructions. */
void fix_instructions(parse_info *pi);

} // namespace zvc

#endif
