/* Resources: what the engine reads and writes. A resource wraps a Source: the caller's
 * io-plugin (seek and read slots only, in whole chunks, short reads repeated until the
 * end; writes through the write and set-size slots), a file opened by path, bytes in
 * memory, or a window of another source (a member inside a container). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brenic_internal.h"
#include "kespcommon/kesp_ioplugin.h"

namespace brenic {

namespace {

// Keeps m_position so that reads following one another skip the seek slot. -1 means the plug-in's
// position is unknown and forces a seek. The plug-in is not owned.
class IoSource : public Source {
public:
    IoSource(KXIOPlugIn *io, bool writable) : m_io(io), m_writable(writable) {}

    // Repeats short reads until length bytes have arrived or a zero count marks the end, and
    // returns the count read. Any failure forgets the position.
    int64_t Read(int64_t offset, void *buffer, uint32_t length) override
    {
        if (offset < 0)
            return KXERR_SEEK;
        int rc = SeekTo(offset);
        if (rc != 0)
            return rc;
        uint32_t have = 0;
        while (have < length) {
            uint32_t count = 0;
            if (m_io->cf_Read(m_io->priv, static_cast<char *>(buffer) + have, length - have,
                              &count) < 0) {
                m_position = -1;
                return KXERR_READ;
            }
            // A count larger than the room left would push have past the buffer, so it is treated
            // as a failed read.
            if (count > length - have) {
                m_position = -1;
                return KXERR_READ; /* more than the room it was given */
            }
            if (count == 0)
                break;
            have += count;
        }
        m_position = offset + have;
        return have;
    }

    // Needs a writable resource and a write slot. A zero count fails instead of looping forever.
    // The const_cast is there only because the slot takes a non-const pointer.
    int Write(int64_t offset, const void *buffer, uint32_t length) override
    {
        if (!m_writable || m_io->cf_Write == nullptr)
            return KXERR_NOT_SUPPORTED;
        int rc = SeekTo(offset);
        if (rc != 0)
            return rc;
        uint32_t done = 0;
        while (done < length) {
            uint32_t count = 0;
            if (m_io->cf_Write(m_io->priv,
                               const_cast<char *>(static_cast<const char *>(buffer)) + done,
                               length - done, &count) < 0 ||
                count == 0 || count > length - done) {
                m_position = -1;
                return KXERR_WRITE;
            }
            done += count;
        }
        m_position = offset + length;
        return 0;
    }

    // The set-size slot takes 32 bits, so sizes above INT32_MAX are refused. The position is
    // forgotten because the plug-in's position after a resize is not known.
    int Truncate(int64_t size) override
    {
        if (!m_writable || m_io->cf_SetSize == nullptr)
            return KXERR_NOT_SUPPORTED;
        if (size < 0 || size > INT32_MAX)
            return KXERR_INVALID_PARAMETER;
        m_position = -1;
        return m_io->cf_SetSize(m_io->priv, (int32_t)size) < 0 ? KXERR_WRITE : 0;
    }

    /* The size slot is not asked: it gives 32 bits only (a file of 5 GiB would be
     * scanned in part), so only reading to the end tells. */

private:
    // Seeks only when offset differs from the known position. The returned position is checked
    // only when the offset fits in 32 bits; at 5 GiB it cannot be reported, so the slot's return
    // code alone decides.
    int SeekTo(int64_t offset)
    {
        if (offset == m_position)
            return 0;
        int32_t position = -1;
        if (m_io->cf_Seek(m_io->priv, offset, &position, SEEK_SET) < 0 ||
            (offset <= INT32_MAX && position != (int32_t)offset)) {
            m_position = -1;
            return KXERR_SEEK;
        }
        m_position = offset;
        return 0;
    }

    KXIOPlugIn *m_io;
    bool m_writable;
    int64_t m_position = -1;
};

// Owns fd and closes it on destruction. pread and pwrite leave the file offset alone, so unlike
// IoSource no position is tracked. EINTR is retried.
class FileSource : public Source {
public:
    FileSource(int fd, bool writable) : m_fd(fd), m_writable(writable) {}
    ~FileSource() override { close(m_fd); }

    int64_t Read(int64_t offset, void *buffer, uint32_t length) override
    {
        if (offset < 0)
            return KXERR_SEEK;
        uint32_t have = 0;
        while (have < length) {
            ssize_t n = pread(m_fd, static_cast<char *>(buffer) + have, length - have,
                              offset + have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return KXERR_READ;
            // Zero bytes means the end of the file, so a short count is returned, not an error.
            if (n == 0)
                break;
            have += (uint32_t)n;
        }
        return have;
    }

    int Write(int64_t offset, const void *buffer, uint32_t length) override
    {
        if (!m_writable)
            return KXERR_NOT_SUPPORTED;
        uint32_t done = 0;
        while (done < length) {
            ssize_t n = pwrite(m_fd, static_cast<const char *>(buffer) + done, length - done,
                               offset + done);
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write is a failure; retrying it could loop forever.
            if (n <= 0)
                return KXERR_WRITE;
            done += (uint32_t)n;
        }
        return 0;
    }

    int Truncate(int64_t size) override
    {
        if (!m_writable)
            return KXERR_NOT_SUPPORTED;
        return ftruncate(m_fd, size) != 0 ? KXERR_WRITE : 0;
    }

    // Asks the file each time, so the size seen after a Truncate is the new one. Gives -1 if fstat
    // fails.
    int64_t Size() override
    {
        struct stat st;
        return fstat(m_fd, &st) == 0 ? st.st_size : -1;
    }

private:
    int m_fd;
    bool m_writable;
};

// Holds its own copy of the bytes and serves reads from it. A read at or past the end gives 0.
class MemorySource : public Source {
public:
    explicit MemorySource(std::string data) : m_data(std::move(data)) {}
    int64_t Read(int64_t offset, void *buffer, uint32_t length) override
    {
        if (offset < 0)
            return KXERR_SEEK;
        if ((uint64_t)offset >= m_data.size())
            return 0;
        // Clamps to what is left: with 10 bytes held, offset 8 and length 5 give 2 bytes.
        size_t n = std::min((size_t)length, m_data.size() - (size_t)offset);
        memcpy(buffer, m_data.data() + offset, n);
        return (int64_t)n;
    }
    int64_t Size() override { return (int64_t)m_data.size(); }

private:
    std::string m_data;
};

// Maps offsets 0 to m_length onto m_offset and up in m_base, which is borrowed and must outlive
// the window. Reads are clipped at the window's end. Writes crossing the end are refused, so an
// action on a member cannot reach its neighbours through this window.
class Window : public Source {
public:
    Window(Source *base, int64_t offset, int64_t length)
        : m_base(base), m_offset(offset), m_length(length)
    {
    }
    int64_t Read(int64_t offset, void *buffer, uint32_t length) override
    {
        if (offset < 0)
            return KXERR_SEEK;
        if (offset >= m_length)
            return 0;
        int64_t n = std::min((int64_t)length, m_length - offset);
        return m_base->Read(m_offset + offset, buffer, (uint32_t)n);
    }
    int Write(int64_t offset, const void *buffer, uint32_t length) override
    {
        if (offset < 0 || offset + length > m_length)
            return KXERR_INVALID_PARAMETER;
        return m_base->Write(m_offset + offset, buffer, length);
    }
    int64_t Size() override { return m_length; }

private:
    Source *m_base;
    int64_t m_offset;
    int64_t m_length;
};

} // namespace

std::unique_ptr<Source> IoPluginSource(KXIOPlugIn *io, bool writable)
{
    return std::unique_ptr<Source>(new IoSource(io, writable));
}
std::unique_ptr<Source> FdSource(int fd, bool writable)
{
    return std::unique_ptr<Source>(new FileSource(fd, writable));
}
std::unique_ptr<Source> BufferSource(std::string data)
{
    return std::unique_ptr<Source>(new MemorySource(std::move(data)));
}
// base is borrowed; the returned window only forwards to it.
std::unique_ptr<Source> WindowSource(Source *base, int64_t offset, int64_t length)
{
    return std::unique_ptr<Source>(new Window(base, offset, length));
}

namespace {
// Tag that ResourceOf checks so that only a live ResourceImpl is accepted.
const uint32_t kResourceMagic = 0x52455343u;
}

// Links the three parts together: pub points at handle, handle points back at pub, and r_Private
// points at this object. r_Length -1 and data types -1 mean not yet known. Every constructed
// resource, member resources on a scan's stack included, raises g_live_resources.
ResourceImpl::ResourceImpl()
{
    memset(&pub, 0, sizeof(pub));
    memset(&handle, 0, sizeof(handle));
    pub.r_Size = sizeof(RESOURCE);
    pub.r_Handle = &handle;
    pub.r_Length = -1;
    pub.r_Private = this;
    handle.h_Size = sizeof(KXRESHANDLE);
    handle.h_DataType = -1;
    handle.h_DataSubType = -1;
    handle.h_Resource = &pub;
    magic = kResourceMagic;
    ++g_live_resources;
}

// Clears the tag that ResourceOf tests and lowers the live count.
ResourceImpl::~ResourceImpl()
{
    magic = 0;
    --g_live_resources;
}

// Accepts a RESOURCE only when its size field matches, its private pointer leads to an object
// whose pub is this very struct, and the tag is set. Anything else gives null.
ResourceImpl *ResourceOf(RESOURCE *resource)
{
    if (resource == nullptr || resource->r_Size != sizeof(RESOURCE) || resource->r_Private == nullptr)
        return nullptr;
    ResourceImpl *impl = static_cast<ResourceImpl *>(resource->r_Private);
    return &impl->pub == resource && impl->magic == kResourceMagic ? impl : nullptr;
}

// Only regular files are accepted, and the descriptor is closed on every failure. r_Name points
// into impl->name, so name must not change later. r_Length is the size at open time.
int OpenPathResource(const char *path, bool writable, ResourceImpl **out)
{
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return KXERR_OPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return KXERR_OPEN;
    }
    ResourceImpl *impl = new ResourceImpl();
    impl->source = FdSource(fd, writable);
    impl->name = path;
    impl->writable = writable;
    impl->pub.r_Type = KX_RESOURCE_PATH;
    impl->pub.r_Name = impl->name.c_str();
    impl->pub.r_Length = st.st_size;
    *out = impl;
    return 0;
}

} // namespace brenic

using namespace brenic;

// Opens a path through OpenPathResource or wraps a caller's io-plugin, and accepts no other kind.
// The caller releases the result with KXCloseResource. For a plug-in, r_Length stays -1 and no
// name is set.
extern "C" BRENIC_API int KXOpenResource(const void *source, int32_t kind, int32_t writable,
                                         int32_t reserved1, int32_t reserved2,
                                         RESOURCE **resource)
{
    (void)reserved1;
    (void)reserved2;
    return Api("KXOpenResource", nullptr, (uint64_t)kind, writable, [&] {
        if (source == nullptr || resource == nullptr)
            return KXERR_INVALID_PARAMETER;
        if (kind == KX_RESOURCE_PATH) {
            ResourceImpl *impl = nullptr;
            int rc = OpenPathResource(static_cast<const char *>(source), writable != 0, &impl);
            if (rc != 0)
                return rc;
            *resource = &impl->pub;
            return 0;
        }
        if (kind != KX_RESOURCE_IOPLUGIN)
            return KXERR_NOT_SUPPORTED;
        KXIOPlugIn *io = static_cast<KXIOPlugIn *>(const_cast<void *>(source));
        // The caller's struct must at least reach past cf_Read, and the seek and read slots are
        // required. The write and set-size slots are checked only when used.
        if (io->size < offsetof(KXIOPlugIn, cf_Read) + sizeof(io->cf_Read) ||
            io->cf_Seek == nullptr || io->cf_Read == nullptr)
            return KXERR_INVALID_IOPLUGIN;
        ResourceImpl *impl = new ResourceImpl();
        impl->source = IoPluginSource(io, writable != 0);
        impl->writable = writable != 0;
        impl->pub.r_Type = KX_RESOURCE_IOPLUGIN;
        *resource = &impl->pub;
        return 0;
    });
}

extern "C" BRENIC_API int KXCloseResource(RESOURCE *resource)
{
    return Api("KXCloseResource", resource, 0, 0, [&] {
        ResourceImpl *impl = ResourceOf(resource);
        // Member resources are built on the scan's stack in WalkContainer, so deleting one here is
        // refused.
        if (impl == nullptr || impl->pub.r_Type == KX_RESOURCE_MEMBER)
            return KXERR_INVALID_PARAMETER; /* members belong to the scan that made them */
        delete impl;
        return 0;
    });
}

// Moves only the resource's own position; no seek reaches the source until a read. SEEK_END needs
// a non-negative Size(). Both directions are checked for overflow: position 100 with SEEK_CUR -150
// gives KXERR_SEEK. A position past the end is allowed, and reads there give 0 bytes.
extern "C" BRENIC_API int64_t KXLseekResource(RESOURCE *resource, int64_t offset, int whence)
{
    return Api("KXLseekResource", resource, (uint64_t)whence, offset, [&]() -> int64_t {
        ResourceImpl *impl = ResourceOf(resource);
        if (impl == nullptr)
            return KXERR_INVALID_PARAMETER;
        int64_t base;
        if (whence == SEEK_SET) {
            base = 0;
        } else if (whence == SEEK_CUR) {
            base = impl->position;
        } else if (whence == SEEK_END) {
            base = impl->source->Size();
            if (base < 0)
                return KXERR_NOT_SUPPORTED;
        } else {
            return KXERR_INVALID_PARAMETER;
        }
        if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
            return KXERR_SEEK;
        impl->position = base + offset;
        return impl->position;
    });
}

// Reads at the resource's position and advances it by the bytes read. Since length is 16-bit,
// *count always fits. A short count marks the end and 0 means nothing was left.
extern "C" BRENIC_API int KXReadResource(RESOURCE *resource, void *buffer, uint16_t length,
                                         uint16_t *count)
{
    return Api("KXReadResource", resource, 0, length, [&] {
        ResourceImpl *impl = ResourceOf(resource);
        if (impl == nullptr || buffer == nullptr || count == nullptr)
            return KXERR_INVALID_PARAMETER;
        int64_t n = impl->source->Read(impl->position, buffer, length);
        if (n < 0)
            return (int)n;
        impl->position += n;
        *count = (uint16_t)n;
        return 0;
    });
}

// Unlike the other entry points, this one is not wrapped in Api. It copies the bytes, so data may
// be freed afterwards. A length of 0 with a null data pointer gives an empty resource.
extern "C" BRENIC_API int brenic_standin_buffer_resource(const void *data, uint32_t length,
                                                         RESOURCE **resource)
{
    if (resource == nullptr || (data == nullptr && length > 0))
        return KXERR_INVALID_PARAMETER;
    ResourceImpl *impl = new ResourceImpl();
    impl->source = BufferSource(length > 0 ? std::string(static_cast<const char *>(data), length)
                                           : std::string());
    impl->pub.r_Type = KX_RESOURCE_BUFFER;
    impl->pub.r_Length = length;
    *resource = &impl->pub;
    return 0;
}
