/* The record "<id>.inf" kept beside each backup "<id>.qtn" of the quarantine store.
 *
 * It starts with the former path of the file and its NUL, as the former-path file of
 * older stores did. The current form (magic "ZVQREC02") goes on with the detection's
 * name and its NUL, then a fixed tail (Tail) that carries the id the record belongs to,
 * the state, the file's size, owner and mode, its SHA-256, the keyed digest of the
 * backup, the id of the key that made the digests, and last the keyed digest
 * (HMAC-SHA-256 under the store's key "qtn.key") of all that comes before it and of the
 * id the record is read under. Between the detection's NUL and the tail a record may
 * hold where the file was (Place: the device and inode of the folder it left and of the
 * file itself); the tail's place_length gives its size, 0 in records written before
 * there was one, which read as they always did. The form written by the previous
 * version ("ZVQREC01") ends after the path's NUL with a shorter tail (TailV1): no
 * detection, no id, no key id, and a digest that covered the path and the tail of a
 * finished record only.
 *
 * Parsing here checks the form alone; the digests are checked by the store, which
 * holds the key. Readers without the key (the quarantine listing) take the path, the
 * detection, the state and the size from a record of either form. */
#ifndef KESP_QTN_RECORD_H
#define KESP_QTN_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace kesp_qtn {

constexpr size_t kDigestSize = 32;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kIdSize = 64;          /* the id, NUL-padded (ids are shorter) */
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxDetection = 256;
constexpr uint32_t kPending = 1;        /* the backup is being made */
constexpr uint32_t kDone = 2;           /* the backup is complete and its digest set */
constexpr uint32_t kVersion1 = 1;
constexpr uint32_t kVersion2 = 2;
constexpr char kMagicV1[8] = {'Z', 'V', 'Q', 'R', 'E', 'C', '0', '1'};
constexpr char kMagicV2[8] = {'Z', 'V', 'Q', 'R', 'E', 'C', '0', '2'};

/* The previous version's tail: 144 bytes after the path's NUL. */
struct TailV1 {
    char magic[8];
    uint32_t version;
    uint32_t state;
    uint64_t size;
    int64_t usage_kb;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint32_t path_length;
    unsigned char content_sha256[kDigestSize];
    unsigned char backup_mac[kDigestSize];
    unsigned char record_mac[kDigestSize];
};
static_assert(sizeof(TailV1) == 144, "record tail size");

/* The current tail, at the record's end. */
struct Tail {
    char magic[8];
    uint32_t version;
    uint32_t state;
    uint64_t size;      /* bytes of the quarantined file */
    int64_t usage_kb;   /* what its backup counts in the store's usage */
    uint32_t uid;       /* owner, group and mode of the file */
    uint32_t gid;
    uint32_t mode;
    uint32_t path_length;
    unsigned char content_sha256[kDigestSize];
    unsigned char backup_mac[kDigestSize]; /* keyed digest of the whole ".qtn" */
    unsigned char key_id[kKeyIdSize];      /* which key made the digests */
    uint32_t detection_length;
    uint32_t place_length;                 /* bytes of the Place before the tail: 0 or its size */
    char id[kIdSize];                      /* the id the record belongs to */
    unsigned char record_mac[kDigestSize]; /* keyed digest of the id read under and all before */
};
static_assert(sizeof(Tail) == 224, "record tail size");
static_assert(offsetof(Tail, content_sha256) == 48, "record tail layout");
static_assert(offsetof(Tail, record_mac) == 192, "record tail layout");

/* Where the quarantined file was, as far as the quarantine could tell: flags say which
 * parts hold. A file system that reuses inode numbers gives each new inode another
 * generation, where it tells one (FS_IOC_GETVERSION). */
constexpr uint32_t kPlaceFolder = 1;  /* the folder the file left (its entry was the file) */
constexpr uint32_t kPlaceFile = 2;    /* the file itself */
constexpr uint32_t kPlaceRemoved = 4; /* the quarantine removes the file (a suspicious
                                       * file's backup leaves it in place) */
constexpr uint32_t kPlaceFolderGeneration = 8; /* folder_generation holds */
constexpr uint32_t kPlaceFileGeneration = 16;  /* file_generation holds */
struct Place {
    uint32_t flags;
    uint32_t reserved;
    uint64_t folder_dev;
    uint64_t folder_ino;
    uint64_t file_dev;
    uint64_t file_ino;
    uint32_t folder_generation;
    uint32_t file_generation;
};
static_assert(sizeof(Place) == 48, "record place size");

/* The largest record of either form: the path and the detection at their longest, each
 * with its NUL, a place and the current (longer) tail. A longer ".inf" is refused
 * unread. */
constexpr size_t kMaxRecordSize = kMaxPath + kMaxDetection + 2 + sizeof(Place) + sizeof(Tail);
static_assert(sizeof(Tail) > sizeof(TailV1), "the current tail is the longer one");

/* A record as read: the previous version's tail is carried over into Tail (no key id,
 * no id), with its own bytes kept for the check of its digest. */
struct Record {
    uint32_t version = 0;
    std::string path;
    std::string detection;
    bool has_place = false; /* the current form with a place */
    Place place;
    Tail tail;
    TailV1 v1;
    Record()
    {
        memset(&place, 0, sizeof(place));
        memset(&tail, 0, sizeof(tail));
        memset(&v1, 0, sizeof(v1));
    }
};

enum class Form { kLegacy, kBad, kV1, kV2 };

/* The form of a record's bytes. kLegacy: a bare former path (the oldest stores),
 * taken into path; kBad: neither form. */
inline Form Parse(const std::string &bytes, Record *out)
{
    const size_t nul = bytes.find('\0');
    out->path = bytes.substr(0, nul);
    if (nul == std::string::npos)
        return Form::kLegacy;
    if (bytes.size() >= sizeof(Tail) &&
        memcmp(bytes.data() + bytes.size() - sizeof(Tail), kMagicV2, sizeof(kMagicV2)) == 0) {
        memcpy(&out->tail, bytes.data() + bytes.size() - sizeof(Tail), sizeof(Tail));
        const Tail &t = out->tail;
        if (t.version != kVersion2 || t.path_length != nul || t.detection_length > kMaxDetection ||
            (t.place_length != 0 && t.place_length != sizeof(Place)) ||
            nul + 1 + (size_t)t.detection_length + 1 + t.place_length + sizeof(Tail) !=
                bytes.size() ||
            bytes[nul + 1 + t.detection_length] != '\0' ||
            memchr(t.id, '\0', sizeof(t.id)) == nullptr)
            return Form::kBad;
        out->detection = bytes.substr(nul + 1, t.detection_length);
        if (out->detection.find('\0') != std::string::npos)
            return Form::kBad;
        out->has_place = t.place_length != 0;
        if (out->has_place)
            memcpy(&out->place, bytes.data() + nul + 1 + t.detection_length + 1, sizeof(Place));
        out->version = kVersion2;
        return Form::kV2;
    }
    if (bytes.size() - nul - 1 == sizeof(TailV1) &&
        memcmp(bytes.data() + nul + 1, kMagicV1, sizeof(kMagicV1)) == 0) {
        memcpy(&out->v1, bytes.data() + nul + 1, sizeof(TailV1));
        const TailV1 &v = out->v1;
        if (v.version != kVersion1 || v.path_length != nul)
            return Form::kBad;
        Tail &t = out->tail;
        memcpy(t.magic, v.magic, sizeof(t.magic));
        t.version = v.version;
        t.state = v.state;
        t.size = v.size;
        t.usage_kb = v.usage_kb;
        t.uid = v.uid;
        t.gid = v.gid;
        t.mode = v.mode;
        t.path_length = v.path_length;
        memcpy(t.content_sha256, v.content_sha256, kDigestSize);
        memcpy(t.backup_mac, v.backup_mac, kDigestSize);
        memcpy(t.record_mac, v.record_mac, kDigestSize);
        out->version = kVersion1;
        return Form::kV1;
    }
    /* A path followed by bytes of no known form: a damaged record, or a path-only
     * record of an older store whose path was cut short by a NUL. */
    return bytes.size() == nul + 1 ? Form::kLegacy : Form::kBad;
}

/* The current form's bytes of record (its tail's record_mac and place_length as set;
 * the place is written when has_place is). */
inline std::string Bytes(const Record &record)
{
    std::string out = record.path;
    out.push_back('\0');
    out += record.detection;
    out.push_back('\0');
    if (record.has_place)
        out.append(reinterpret_cast<const char *>(&record.place), sizeof(record.place));
    out.append(reinterpret_cast<const char *>(&record.tail), sizeof(record.tail));
    return out;
}

}  // namespace kesp_qtn

#endif
