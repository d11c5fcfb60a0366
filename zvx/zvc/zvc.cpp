/* zvc: compiles a rule document into a compiled filter file (see zvc.h). */
#include "zvc.h"

int main(int argc, char **argv) { return zvc_main(argc, argv); }
