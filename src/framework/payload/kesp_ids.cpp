/* Payload helpers of the event vocabulary. The big-endian payloads are written and
 * read byte by byte, so the host's own byte order never matters. */
#include "kespcommon/kesp_ids.h"

#include <stdlib.h>
#include <string.h>

/* Bytes of a big-endian 32-bit payload. */
static const uint64_t kBe32PayloadSize = 4;

void *kesp_event_new_be32(int32_t value)
{
    unsigned char *bytes = static_cast<unsigned char *>(malloc(kBe32PayloadSize));
    if (bytes == nullptr)
        return nullptr;
    const uint32_t v = static_cast<uint32_t>(value);
    bytes[0] = static_cast<unsigned char>(v >> 24);
    bytes[1] = static_cast<unsigned char>(v >> 16);
    bytes[2] = static_cast<unsigned char>(v >> 8);
    bytes[3] = static_cast<unsigned char>(v);
    return bytes;
}

int kesp_event_get_be32(const void *payload, uint64_t size, int32_t *value)
{
    if (payload == nullptr || size != kBe32PayloadSize || value == nullptr)
        return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(payload);
    const uint32_t v = (static_cast<uint32_t>(bytes[0]) << 24) |
                       (static_cast<uint32_t>(bytes[1]) << 16) |
                       (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    *value = static_cast<int32_t>(v);
    return 0;
}

void kesp_vm_id_copy(char *field, const char *vm_id)
{
    if (field == nullptr)
        return;
    memset(field, 0, KESP_VM_ID_SIZE);
    if (vm_id != nullptr)
        memcpy(field, vm_id, strnlen(vm_id, KESP_VM_ID_SIZE - 1));
}
