/* A reference-counted holder of one heap block. */
#ifndef KESP_BUFFER_H
#define KESP_BUFFER_H

#include <stdint.h>

#include "kespcommon/kesp_export.h"

KESP_C_BEGIN

typedef struct _kesp_buffer {
    void *data;
    int32_t ref_count; /* 0 at allocation; every holder takes its reference */
} kesp_buffer;

KESP_API kesp_buffer *kesp_buffer_alloc(void *data);
KESP_API kesp_buffer *kesp_buffer_addref(kesp_buffer *buffer);
KESP_API void kesp_buffer_release(kesp_buffer *buffer);

KESP_C_END

#endif
