/* Record layer of the compiled filter file.
 *
 * Every record of the file is kept in memory as its bytes in file order and read and
 * written through big-endian accessors at fixed byte offsets, never through a C struct.
 * Fields of the format overlap (a flags word over schedule bytes, one 32-bit view of two
 * 16-bit flag fields, bitmaps of 32- and 64-bit words); on bytes these views agree by
 * construction, and the file is the same on every host.
 *
 * A pointer slot (8 bytes) holds the address of a table as a big-endian u64: what the
 * big-endian driver reads as a native pointer. */
#ifndef ZVX_QKF_BYTES_H
#define ZVX_QKF_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace zvx {

inline uint16_t ld16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ld32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t ld64(const uint8_t *p) { return static_cast<uint64_t>(ld32(p)) << 32 | ld32(p + 4); }

inline void st16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void st32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void st64(uint8_t *p, uint64_t v)
{
    st32(p, static_cast<uint32_t>(v >> 32));
    st32(p + 4, static_cast<uint32_t>(v));
}

/* A view of one record: its bytes and their number. Offsets beyond the record are a
 * programming error and abort at once rather than touch a neighbour. */
class rec {
public:
    rec(void *bytes, size_t size) : p_(static_cast<uint8_t *>(bytes)), n_(size) {}

    uint8_t *data() const { return p_; }
    size_t size() const { return n_; }

    uint8_t u8(size_t off) const { return p_[at(off, 1)]; }
    uint16_t u16(size_t off) const { return ld16(p_ + at(off, 2)); }
    int16_t i16(size_t off) const { return static_cast<int16_t>(u16(off)); }
    uint32_t u32(size_t off) const { return ld32(p_ + at(off, 4)); }
    int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
    uint64_t u64(size_t off) const { return ld64(p_ + at(off, 8)); }
    uint8_t *ptr(size_t off) const
    {
        return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(u64(off)));
    }

    void set_u8(size_t off, uint8_t v) const { p_[at(off, 1)] = v; }
    void set_u16(size_t off, uint16_t v) const { st16(p_ + at(off, 2), v); }
    void set_i16(size_t off, int16_t v) const { set_u16(off, static_cast<uint16_t>(v)); }
    void set_u32(size_t off, uint32_t v) const { st32(p_ + at(off, 4), v); }
    void set_i32(size_t off, int32_t v) const { set_u32(off, static_cast<uint32_t>(v)); }
    void set_u64(size_t off, uint64_t v) const { st64(p_ + at(off, 8), v); }
    void set_ptr(size_t off, const void *v) const
    {
        set_u64(off, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
    }

private:
    size_t at(size_t off, size_t width) const
    {
        if (off > n_ || width > n_ - off)
            abort();
        return off;
    }

    uint8_t *p_;
    size_t n_;
};

} // namespace zvx

#endif
