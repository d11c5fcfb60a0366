/* The health-check engine as the daemon program calls it. */
#ifndef ZV_AM_HC_H
#define ZV_AM_HC_H

#if defined(ZV_HAVE_HEALTHCHECK)
#include "kesp_healthcheck.h"
#else
/* GAP: libkesp_healthcheck is not in the tree yet; start-up and shutdown skip the
 * engine until it is. */
inline int InitHCEngine() { return 0; }
inline void FiniHCEngine() {}
#endif

#endif
