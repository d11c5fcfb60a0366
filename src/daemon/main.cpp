/* zv_am: the anti-malware daemon program. */
#include "zv_am_worker.h"

int main(int argc, char **argv)
{
    return zv_am_main(argc, argv);
}
