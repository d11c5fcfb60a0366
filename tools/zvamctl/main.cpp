/* zvamctl: sends agent commands to the daemon and reads its agent events. */
#include "zvamctl_core.h"

int main(int argc, char **argv) { return zvamctl::Main(argc, argv); }
