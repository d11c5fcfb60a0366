/* Output switches of the filter file code (see zvx_filefmt.h). */
#include "zvx_filefmt.h"

extern "C" {
int zvx_debug = 0;
int zvc_stdout = 1;
}
