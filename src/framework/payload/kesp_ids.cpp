/* Payload helpers of the event vocabulary. The big-endian payloads are written and
 * read byte by byte, so the host's own byte order never matters. */
#include "kespcommon/kesp_ids.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/kesp_payload_log.h"

/* Bytes of a big-endian 32-bit payload. */
static const uint64_t kBe32PayloadSize = 4;
/* Source label of the VM id lines. */
static const char kVmIdSrc[] = "kesp_ids";
/* Room for a VM id as the log shows it: each byte as \xNN at worst, a NUL. */
static const size_t kVmIdShownSize = 4 * KESP_VM_ID_SIZE + 4;

// Returns a 4-byte heap buffer with the value's most significant byte first, or null when out of
// memory. Example: -2 is 0xFFFFFFFE, written as FF FF FF FE, which kesp_event_get_be32 reads back
// as -2.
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
    // The size must be exactly 4; any other payload is refused rather than read in part, and
    // *value is then left untouched.
    if (payload == nullptr || size != kBe32PayloadSize || value == nullptr)
        return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(payload);
    const uint32_t v = (static_cast<uint32_t>(bytes[0]) << 24) |
                       (static_cast<uint32_t>(bytes[1]) << 16) |
                       (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    *value = static_cast<int32_t>(v);
    return 0;
}

// Writes KESP_VM_ID_SIZE bytes: zeroes them all, then copies at most KESP_VM_ID_SIZE - 1, so the
// field always ends in NUL. A longer id is cut; a null id leaves the field empty.
void kesp_vm_id_copy(char *field, const char *vm_id)
{
    if (field == nullptr)
        return;
    memset(field, 0, KESP_VM_ID_SIZE);
    if (vm_id != nullptr)
        memcpy(field, vm_id, strnlen(vm_id, KESP_VM_ID_SIZE - 1));
}

static bool vm_id_byte_ok(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

int kesp_vm_id_valid(const char *vm_id)
{
    if (vm_id == nullptr)
        return 0;
    // strnlen stops at KESP_VM_ID_SIZE, so a text with no NUL in that range counts as too long and
    // is read no further.
    const size_t length = strnlen(vm_id, KESP_VM_ID_SIZE);
    if (length == 0 || length >= KESP_VM_ID_SIZE)
        return 0;
    // As path components, "." and ".." would name a directory itself or its parent instead of a
    // VM's own folder.
    if (strcmp(vm_id, ".") == 0 || strcmp(vm_id, "..") == 0)
        return 0;
    for (size_t i = 0; i < length; ++i)
        if (!vm_id_byte_ok(static_cast<unsigned char>(vm_id[i])))
            return 0;
    return 1;
}

/* The id as a log line may show it: at most KESP_VM_ID_SIZE bytes, printable ASCII
 * as it stands, every other byte as \xNN, "..." when no NUL came. */
static const char *shown_vm_id(const char *vm_id, char *out, size_t size)
{
    if (vm_id == nullptr)
        return "(null)";
    // Each byte becomes 1 or 4 characters; with all KESP_VM_ID_SIZE bytes escaped plus "..." the
    // text needs 4 * KESP_VM_ID_SIZE + 3 bytes and a NUL, which is kVmIdShownSize. A backslash is
    // escaped too, so a literal "\x41" in an id cannot pass for an escaped byte.
    size_t at = 0;
    size_t i = 0;
    for (; i < KESP_VM_ID_SIZE && vm_id[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(vm_id[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out[at++] = static_cast<char>(c);
        else
            at += static_cast<size_t>(snprintf(out + at, size - at, "\\x%02X", c));
    }
    // i reaches KESP_VM_ID_SIZE only when no NUL came within range.
    if (i == KESP_VM_ID_SIZE) {
        memcpy(out + at, "...", 3);
        at += 3;
    }
    out[at] = '\0';
    return out;
}

// Returns 0, -EINVAL when out has no room or the id is refused, or -ENAMETOOLONG when the joined
// text does not fit; a null prefix or suffix counts as empty.
int kesp_vm_id_path(char *out, size_t size, const char *prefix, const char *vm_id,
                    const char *suffix)
{
    char shown[kVmIdShownSize];
    if (out == nullptr || size == 0) {
        KESP_LOG_AS(kVmIdSrc, KESP_LOG_ERR, "No room for the path of VM id '%s'",
                    shown_vm_id(vm_id, shown, sizeof(shown)));
        return -EINVAL;
    }
    // Emptied before any check, so every later failure leaves an empty string, never a partial
    // path.
    out[0] = '\0';
    if (!kesp_vm_id_valid(vm_id)) {
        KESP_LOG_AS(kVmIdSrc, KESP_LOG_ERR,
                    "VM id '%s' refused as part of a path: it must be 1 to 47 letters, digits, "
                    "'.', '_' or '-', and not '.' or '..'",
                    shown_vm_id(vm_id, shown, sizeof(shown)));
        return -EINVAL;
    }
    const int n = snprintf(out, size, "%s%s%s", prefix != nullptr ? prefix : "", vm_id,
                           suffix != nullptr ? suffix : "");
    // snprintf returns the length it wanted; size or more means the text was cut. Example: size 16
    // with "../guests/" and "vm01" needs 14 bytes plus NUL and fits; "vm0123" needs 16 plus NUL
    // and fails.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        KESP_LOG_AS(kVmIdSrc, KESP_LOG_ERR, "Path of VM id '%s' does not fit in %zu bytes", vm_id,
                    size);
        return -ENAMETOOLONG;
    }
    return 0;
}

// Creates "quarantined" inside ../guests/<vm_id>, relative to the working directory. Returns 0 or
// a negative errno; any refusal by kesp_vm_id_path becomes -EINVAL.
int kesp_vm_quarantine_folder_make(const char *vm_id, unsigned int mode)
{
    // Room for "../guests/" (10 bytes), an id of at most KESP_VM_ID_SIZE - 1 bytes and the NUL.
    char path[KESP_VM_ID_SIZE + 32];
    if (kesp_vm_id_path(path, sizeof(path), "../guests/", vm_id, "") != 0)
        return -EINVAL;
    // open fails when the last component is a symbolic link or not a directory; the owner check
    // and mkdirat then go through this descriptor, so they act on the directory that was opened.
    const int vm = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (vm < 0)
        return -errno;
    struct stat st;
    int rc = 0;
    // A directory whose owner is not the effective user is refused with -EPERM; rc keeps the first
    // failure.
    if (fstat(vm, &st) != 0)
        rc = -errno;
    else if (st.st_uid != geteuid())
        rc = -EPERM;
    else if (mkdirat(vm, "quarantined", static_cast<mode_t>(mode)) != 0)
        rc = -errno;
    // Reached on every path after a successful open, so the descriptor is always closed.
    close(vm);
    return rc;
}
