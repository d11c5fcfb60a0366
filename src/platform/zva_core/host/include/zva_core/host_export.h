/* Export marker of the agent core's host part (libzva_core_host). The library is built
 * with hidden visibility; what the agent host and the Lua binder call carries
 * ZVA_HOST_API. Plain-named functions are extern "C". */
#ifndef ZVA_CORE_HOST_EXPORT_H
#define ZVA_CORE_HOST_EXPORT_H

#define ZVA_HOST_API __attribute__((visibility("default")))

#endif
