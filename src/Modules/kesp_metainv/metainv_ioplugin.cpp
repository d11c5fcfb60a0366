/* The module's own io-plugin: a file descriptor behind the engine's file-access
 * record, used when a query's caller brings no plug-in. Only regular files are
 * accepted, opened without blocking, so a FIFO or device put in a file's place cannot
 * hold a hashing thread. Reads stop at the file's size at open: a file that grows while
 * it is hashed is read no further. The record is allocated whole (with empty free and
 * ioctl slots) though the engine reads only its first 72 bytes, in one block with the
 * private data. */
#define METAINV_LOG_SRC "metainv_ioplugin"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metainv_core.h"
#include "metainv_log.h"
#include "scanfile/scanfile.h"

namespace {

/* The private data: the descriptor, where its reads stop, and its position as the
 * plug-in's seeks, reads and writes left it (read_at, when read_at_known). */
struct OpenFile {
    int fd;
    uint32_t read_at_known;
    uint64_t read_end;
    uint64_t read_at;
};

/* The plug-in and its private data in one block: the plug-in comes first, so the block
 * is freed through the plug-in's address. */
struct PluginBlock {
    KXIOPlugIn plugin;
    OpenFile file;
};

/* Flags of the open: read-only, never blocking, never a controlling terminal. */
const int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

OpenFile *FileOf(void *handle) { return static_cast<OpenFile *>(handle); }
int DescriptorOf(void *handle) { return handle != nullptr ? FileOf(handle)->fd : -1; }

int ioplugin_getsize(void *handle, int32_t *size)
{
    struct stat st;
    int rc = fstat(DescriptorOf(handle), &st);
    if (rc != 0) {
        METAINV_LOG(KESP_LOG_ERR, "fstat(%ld) = %d", static_cast<long>(DescriptorOf(handle)), rc);
        return -1;
    }
    if (st.st_size > INT32_MAX) {
        /* The slot's size is 32-bit: a larger size would wrap. */
        METAINV_LOG(KESP_LOG_ERR, "fstat(%ld): size %jd does not fit the 32-bit size",
                    static_cast<long>(DescriptorOf(handle)), static_cast<intmax_t>(st.st_size));
        return -1;
    }
    if (size != nullptr)
        *size = static_cast<int32_t>(st.st_size);
    return 0;
}

/* The target is worked out before the descriptor moves, so a refused seek leaves the
 * position where it was. */
int ioplugin_seek(void *handle, int64_t offset, int32_t *new_position, int whence)
{
    if (handle == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "lseek() = %d", -1);
        return -1;
    }
    const int fd = DescriptorOf(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        off_t current = FileOf(handle)->read_at_known ? static_cast<off_t>(FileOf(handle)->read_at)
                                                      : lseek(fd, 0, SEEK_CUR);
        if (current < 0) {
            METAINV_LOG(KESP_LOG_ERR, "lseek() = %d", static_cast<int>(current));
            return -1;
        }
        base = current;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            METAINV_LOG(KESP_LOG_ERR, "fstat(%ld) = %d", static_cast<long>(fd), -1);
            return -1;
        }
        base = st.st_size;
    } else if (whence != SEEK_SET) {
        METAINV_LOG(KESP_LOG_ERR, "seek(%ld) refused: whence %d", static_cast<long>(fd), whence);
        return -1;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        METAINV_LOG(KESP_LOG_ERR, "seek(%ld) refused: offset %jd from %d is before the start",
                    static_cast<long>(fd), static_cast<intmax_t>(offset), whence);
        return -1;
    }
    if (new_position != nullptr && target > INT32_MAX) {
        /* A position past 2 GiB cannot be reported in the 32-bit field. */
        METAINV_LOG(KESP_LOG_ERR, "seek(%ld) refused: position %jd does not fit the 32-bit field",
                    static_cast<long>(fd), static_cast<intmax_t>(target));
        return -1;
    }
    off_t position = lseek(fd, static_cast<off_t>(target), SEEK_SET);
    scanfile_read_moved(&FileOf(handle)->read_at, &FileOf(handle)->read_at_known, position);
    if (position != static_cast<off_t>(target)) {
        METAINV_LOG(KESP_LOG_ERR, "lseek() = %d", static_cast<int>(position));
        return -1;
    }
    if (new_position != nullptr)
        *new_position = static_cast<int32_t>(position);
    return 0;
}

int ioplugin_read(void *handle, char *buffer, uint32_t size, uint32_t *bytes_read)
{
    ssize_t n = handle != nullptr
                    ? scanfile_read_kept(DescriptorOf(handle), buffer, size, FileOf(handle)->read_end,
                                         &FileOf(handle)->read_at, &FileOf(handle)->read_at_known)
                    : -1;
    if (n < 0) {
        METAINV_LOG(KESP_LOG_ERR, "read() = %d", static_cast<int>(n));
        return -1;
    }
    if (bytes_read != nullptr)
        *bytes_read = static_cast<uint32_t>(n);
    return 0;
}

int ioplugin_write(void *handle, char *data, uint32_t size, uint32_t *bytes_written)
{
    ssize_t n;
    do {
        n = write(DescriptorOf(handle), data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        METAINV_LOG(KESP_LOG_ERR, "write() = %d", static_cast<int>(n));
        return -1;
    }
    if (handle != nullptr && FileOf(handle)->read_at_known)
        FileOf(handle)->read_at += static_cast<uint64_t>(n);
    if (bytes_written != nullptr)
        *bytes_written = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

extern "C" KXIOPlugIn *CreateMetaInvIOPlugin(const char *path)
{
    if (path == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "Invalid parameter");
        return nullptr;
    }
    int fd = open(path, kOpenFlags);
    if (fd < 0) {
        METAINV_LOG(KESP_LOG_ERR, "open(%s) failed", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        METAINV_LOG(KESP_LOG_ERR, "open(%s) failed: not a regular file", path);
        close(fd);
        return nullptr;
    }
    PluginBlock *block = static_cast<PluginBlock *>(calloc(1, sizeof(PluginBlock)));
    if (block == nullptr) {
        METAINV_LOG(KESP_LOG_ERR, "open(%s) failed: out of memory", path);
        close(fd);
        return nullptr;
    }
    block->file.fd = fd;
    block->file.read_end = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    block->file.read_at_known = 1; /* just opened: at its start */
    KXIOPlugIn *plugin = &block->plugin;
    plugin->size = KX_IOPLUGIN_ENGINE_SIZE;
    plugin->priv = &block->file;
    plugin->cf_GetSize = ioplugin_getsize;
    plugin->cf_Seek = ioplugin_seek;
    plugin->cf_Read = ioplugin_read;
    plugin->cf_Write = ioplugin_write;
    return plugin;
}

extern "C" void FreeMetaInvIOPlugin(KXIOPlugIn *plugin)
{
    if (plugin == nullptr)
        return;
    int fd = DescriptorOf(plugin->priv);
    if (fd >= 0 && close(fd) != 0)
        METAINV_LOG(KESP_LOG_ERR, "close(%d) failed", fd);
    free(reinterpret_cast<PluginBlock *>(plugin)); /* the block starts with the plug-in */
}

extern "C" int MetaInvIOPluginDescriptor(const KXIOPlugIn *plugin)
{
    return plugin != nullptr ? DescriptorOf(plugin->priv) : -1;
}
