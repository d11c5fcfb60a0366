/*
 * Writes each fuzz input as pardex.idx of one scratch folder and queries it twice with fixed
 * digests and ttl 100. Whatever the index held, both calls must be misses with the same 40-digit
 * lower-case name, because no .qtn copy exists there; anything else aborts. The folder is made on
 * first use, reused for every input and removed at exit.
 */
#include "fuzz_index.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pardexcache/pardexcache.h"

namespace {

/* A plain array: still there when the exit handler runs. */
char g_folder[4096];

// Runs from atexit; it removes only the index, so rmdir fails if anything else is left in the
// folder.
void RemoveFolder()
{
    std::string index = std::string(g_folder) + PARDEX_INDEX_NAME;
    unlink(index.c_str());
    rmdir(g_folder);
}

std::string Folder()
{
    if (g_folder[0] == '\0') {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/pardexfuzz.XXXXXX";
        // Two bytes of room are for the appended "/" and the NUL; mkdtemp replaces XXXXXX in
        // place.
        if (templ.size() + 2 > sizeof(g_folder) || mkdtemp(&templ[0]) == nullptr)
            abort();
        snprintf(g_folder, sizeof(g_folder), "%s/", templ.c_str());
        atexit(RemoveFolder);
    }
    return g_folder;
}

bool Hex40(const char *name)
{
    if (strlen(name) != PARDEX_COPY_NAME_LEN)
        return false;
    for (const char *p = name; *p != '\0'; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

}  // namespace

int PardexFuzzIndex(const uint8_t *data, size_t size)
{
    const std::string index = Folder() + PARDEX_INDEX_NAME;
    // O_TRUNC makes each input replace the previous index entirely.
    int fd = open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);
    unsigned char file_sha1[20], path_sha1[20];
    memset(file_sha1, 0x5a, sizeof(file_sha1));
    memset(path_sha1, 0xa5, sizeof(path_sha1));
    // 64-byte buffers pass the 41-byte minimum for a name.
    char first[64] = {0}, second[64] = {0};
    uint32_t n1 = sizeof(first), n2 = sizeof(second);
    uint32_t s1 = query_copy_file(Folder().c_str(), file_sha1, path_sha1, 2, "v", 100, &n1, first);
    /* No copy is ever stored here: a known entry is a miss under the same name. */
    uint32_t s2 = query_copy_file(Folder().c_str(), file_sha1, path_sha1, 2, "v", 100, &n2, second);
    if (s1 != PARDEX_STATUS_MISS || s2 != PARDEX_STATUS_MISS)
        abort();
    if (!Hex40(first) || strcmp(first, second) != 0)
        abort();
    return 0;
}
