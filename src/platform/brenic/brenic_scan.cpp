/* Scanning: the marker search over a source, the walk through the engine's own
 * container format, the callbacks, and the actions taken on members.
 *
 * Container format (all numbers little-endian):
 *   "BRNCPACK" then members up to the end of the enclosing object, each
 *   u16 name length (1 to 1024), the name (no NUL), u32 data length, the data.
 * A member's data may be a container again (nesting up to KX_MAX_LAYER, opened up to
 * the decompress layer). "BRNCEMBD" starts a document whose members are embedded
 * objects (reported through the OLE-embed callback instead of pre/post-extract; opened
 * up to the OLE-embed layer). Members come before their container in the callbacks.
 *
 * Everything is read through the resource's Source in chunks of kChunk bytes; the last
 * MaxMarker-1 bytes of a chunk are carried into the next, so markers across chunk
 * ends are found. Actions on members write through the same Source: a clean overwrites
 * the markers in place, a delete moves the rest of the file over the member, shrinks
 * the file and lowers the length fields of the enclosing containers. */
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "brenic_internal.h"

namespace brenic {

namespace {

// Eight bytes with no terminator, always compared with memcmp over 8 bytes.
const char kPackMagic[8] = {'B', 'R', 'N', 'C', 'P', 'A', 'C', 'K'};
const char kEmbedMagic[8] = {'B', 'R', 'N', 'C', 'E', 'M', 'B', 'D'};
// Every read of marker search, tail move and walk is at most this many bytes.
const uint32_t kChunk = 65536;
// A plain object reports at most 64 distinct signatures. A clean pass collects up to 65536 hits so
// that it can overwrite every occurrence.
const size_t kMaxDetectHits = 64;
const size_t kMaxCleanHits = 65536;
const uint32_t kMaxMemberName = 1024;
// Overwriting can join fill bytes with neighbours into new markers, so cleaning searches again, up
// to this many passes.
const int kCleanPasses = 4;
const uint8_t kCleanFill = 0;

uint32_t LoadU32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void StoreU32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

} // namespace

// Searches [offset, offset + length), or up to the end when length < 0. Hit offsets are relative
// to offset and reach on_hit in rising order. Excluded names are dropped, the max_hits cap holds,
// and distinct keeps one hit per signature. With a digest pointer, the SHA-1 of every byte read
// goes there. Returns the byte count or a negative error.
int64_t FindMarkers(Source *source, int64_t offset, int64_t length, const Matcher &matcher,
                    const std::set<std::string> *excluded, std::vector<Hit> *hits,
                    size_t max_hits, bool distinct, uint8_t *digest)
{
    size_t keep = matcher.MaxMarker() - 1;
    /* Not zeroed: only what was read is looked at. */
    std::unique_ptr<uint8_t[]> room(new uint8_t[keep + kChunk]);
    uint8_t *buffer = room.get();
    size_t have = 0;
    int64_t base = 0;
    int64_t read = 0;
    Sha1 sha;
    auto on_hit = [&](const Signature *sig, int64_t at) {
        // Once the cap is reached, further hits are dropped and the search runs on, so the digest
        // still covers every byte.
        if (hits->size() >= max_hits)
            return;
        if (excluded != nullptr && !excluded->empty() && excluded->count(sig->name) != 0)
            return;
        if (distinct)
            for (const Hit &h : *hits)
                if (h.signature == sig)
                    return;
        hits->push_back(Hit{sig, at});
    };
    for (;;) {
        uint32_t want = kChunk;
        if (length >= 0 && length - read < want)
            want = (uint32_t)(length - read);
        int64_t n = want > 0 ? source->Read(offset + read, buffer + have, want) : 0;
        if (n < 0)
            return n;
        if (digest != nullptr)
            sha.Update(buffer + have, (size_t)n);
        have += (size_t)n;
        read += n;
        // A short read is taken as the end of data, as is a length that is used up.
        bool end = n < want || want == 0;
        // Starts within the last keep bytes wait for the next round, when a whole marker of up to
        // keep + 1 bytes fits after them. With keep 255, a first chunk of 65536 gives limit 65281,
        // so 255 bytes are carried and base becomes 65281.
        size_t limit = end ? have : (have > keep ? have - keep : 0);
        matcher.Find(buffer, have, limit, base, on_hit);
        if (end)
            break;
        // The regions overlap, so memmove is needed; memcpy is not safe here.
        memmove(buffer, buffer + limit, have - limit);
        base += (int64_t)limit;
        have -= limit;
    }
    if (digest != nullptr)
        sha.Final(digest);
    return read;
}

// Overwrites every hit in the range with zero bytes, then searches again. It returns 0 once a
// search finds nothing, and KXERR_UNCLEANABLE if hits remain after four passes. Each pass first
// checks all its hits: a single uncleanable hit returns before anything of that pass is written.
// length -1 means up to the end.
int CleanRange(Source *source, int64_t offset, int64_t length, const Matcher &matcher,
               const std::set<std::string> *excluded)
{
    for (int pass = 0; pass < kCleanPasses; ++pass) {
        std::vector<Hit> hits;
        int64_t n = FindMarkers(source, offset, length, matcher, excluded, &hits, kMaxCleanHits,
                                false, nullptr);
        if (n < 0)
            return (int)n;
        if (hits.empty())
            return 0;
        for (const Hit &h : hits)
            if (h.signature->uncleanable)
                return KXERR_UNCLEANABLE;
        // kMaxMarker bytes cover the longest marker, so one fill buffer serves every hit.
        std::vector<uint8_t> fill(kMaxMarker, kCleanFill);
        for (const Hit &h : hits) {
            int rc = source->Write(offset + h.offset, fill.data(),
                                   (uint32_t)h.signature->marker.size());
            if (rc != 0)
                return rc;
        }
    }
    return KXERR_UNCLEANABLE; /* the fill keeps forming markers */
}

namespace {

// One frame per open container, innermost last. DeleteMember adjusts them all.
struct Frame {
    int64_t length_field; /* offset of the container's u32 length, -1 for the file */
    int64_t end;          /* end of its members, -1: the end of the file */
};

// State of one KXScanResource call. stopped is set once a callback returns KXERR_STOPPED. error_rc
// keeps the first error. members counts against extract_count across the whole scan, and
// embed_depth counts the embedded documents currently open.
struct Scan {
    KXHANDLE handle = nullptr;
    Settings settings;
    std::shared_ptr<const Bundle> bundle;
    void *user = nullptr;
    Source *top = nullptr;
    std::string path;
    bool stopped = false;
    int error_rc = 0;
    int members = 0;
    int embed_depth = 0;
    bool quorel = false;
    bool multi = false;
    std::vector<std::string> names; /* names[i]: the member at layer i + 1 */
    // Indexed like names: entry i describes the member at layer i + 1.
    int16_t types[KX_MAX_LAYER];
    int16_t subtypes[KX_MAX_LAYER];
    std::vector<Frame> frames;
};

/* Storage of one object's virus record. */
struct Detection {
    // The entries point into long_names and digests. Those pointers are taken only after every
    // push_back, since growing a vector can move its elements.
    KXVIRUSRECORD record;
    std::vector<KXDETECTIONENTRY> entries;
    std::vector<std::string> long_names;
    std::vector<std::array<uint8_t, 20>> digests;
};

// Anything short of length bytes means the container promised more than the source holds.
int ReadExact(Source *source, int64_t offset, void *buffer, uint32_t length)
{
    int64_t n = source->Read(offset, buffer, length);
    if (n < 0)
        return (int)n;
    return n == length ? 0 : KXERR_CORRUPT_CONTAINER;
}

/* Moves the bytes from from to the end of the file down to to and shrinks the file. */
int MoveTail(Source *source, int64_t from, int64_t to)
{
    // Copies forward, reading each chunk before writing it lower down, which is safe because to <
    // from. For a 1000-byte file, from 600 and to 400 copy bytes 600 to 999 onto 400 to 799, then
    // truncate to 800.
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        int64_t n = source->Read(from, buffer.data(), kChunk);
        if (n < 0)
            return (int)n;
        if (n == 0)
            break;
        int rc = source->Write(to, buffer.data(), (uint32_t)n);
        if (rc != 0)
            return rc;
        from += n;
        to += n;
    }
    return source->Truncate(to);
}

/* Deletes the member whose header starts at header and whose data ends at data_end from
 * the innermost container of the scan. */
int DeleteMember(Scan &sc, int64_t header, int64_t data_end)
{
    // Every open frame encloses the member, so each end known in advance moves down by span and
    // each container length field drops by span. Those fields lie before the member, so the move
    // leaves their offsets unchanged. For example, with span 30 a length of 500 becomes 470. The
    // file frame has no field.
    int64_t span = data_end - header;
    int rc = MoveTail(sc.top, data_end, header);
    if (rc != 0)
        return rc;
    for (Frame &frame : sc.frames) {
        if (frame.end >= 0)
            frame.end -= span;
        if (frame.length_field < 0)
            continue;
        uint8_t field[4];
        rc = ReadExact(sc.top, frame.length_field, field, 4);
        if (rc != 0)
            return rc;
        StoreU32(field, LoadU32(field) - (uint32_t)span);
        rc = sc.top->Write(frame.length_field, field, 4);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Cuts at size - 1 bytes and always terminates the result; size must be at least 1.
void CopyName(char *out, size_t size, const char *text, size_t length)
{
    size_t n = std::min(size - 1, length);
    memcpy(out, text, n);
    out[n] = '\0';
}

/* The member of the current object, for delete: header offset and data end. */
struct MemberPlace {
    int64_t header = -1;
    int64_t data = -1;
    int64_t data_end = -1;
};

/* Calls the process-file callback for one object and takes a member's action.
 * Returns 1 when the member was deleted. */
int Report(Scan &sc, int layer, const char *name, int status, int32_t first_action,
           KXVIRUSRECORD *record, const MemberPlace &place)
{
    // Without the callback, nothing is reported and no action is taken.
    if (sc.settings.process_file == nullptr)
        return 0;
    KXPFCB pfcb;
    memset(&pfcb, 0, sizeof(pfcb));
    pfcb.pfcb_Status = status;
    pfcb.pfcb_CompressLayer = layer;
    pfcb.pfcb_UserData = sc.user;
    // WalkContainer has sized names to at least layer, and these pointers stay valid only while
    // the callback runs.
    for (int i = 0; i < layer && i < KX_MAX_LAYER; ++i) {
        pfcb.pfcb_NameInArchive[i] = sc.names[i].c_str();
        pfcb.pfcb_Type[i] = sc.types[i];
        pfcb.pfcb_SubType[i] = sc.subtypes[i];
    }
    pfcb.pfcb_VirusRecord = record;
    pfcb.pfcb_FileName = name;
    pfcb.pfcb_NewName = "";
    pfcb.pfcb_FilePath = sc.path.c_str();
    int32_t action = first_action;
    // The callback may replace the action in its out value, which starts as first_action.
    int rc = sc.settings.process_file(sc.handle, &pfcb, KX_TIME_SCAN, &action);
    if (rc == KXERR_STOPPED) {
        sc.stopped = true;
        return 0;
    }
    // The top object (layer 0), clean or failed objects, and any action other than clean, delete
    // and bypass end here. Bypass still gets the second callback, with result 0.
    if (layer == 0 || status <= 0 ||
        (action != KX_ACTION_CLEAN && action != KX_ACTION_DELETE && action != KX_ACTION_BYPASS))
        return 0;
    int result = 0;
    bool deleted = false;
    if (action == KX_ACTION_CLEAN) {
        // The record's flag is checked first, so an uncleanable detection never writes to the
        // member.
        if (record != nullptr && (record->vi_Flags & KX_VIRUS_UNCLEANABLE) != 0)
            result = KXERR_UNCLEANABLE;
        else
            result = CleanRange(sc.top, place.data, place.data_end - place.data,
                                *sc.bundle->matcher, &sc.settings.rule_exclusions);
    } else if (action == KX_ACTION_DELETE) {
        result = DeleteMember(sc, place.header, place.data_end);
        deleted = result == 0;
    }
    pfcb.pfcb_Status = result;
    int32_t done = action;
    rc = sc.settings.process_file(sc.handle, &pfcb, KX_TIME_ACTION1, &done);
    if (rc == KXERR_STOPPED) {
        sc.stopped = true;
        return deleted;
    }
    // Having seen the result, the callback may return 1 and ask for a delete. The delete is then
    // done and reported again at the second action time.
    if (rc == 1 && done == KX_ACTION_DELETE && !deleted) {
        result = DeleteMember(sc, place.header, place.data_end);
        deleted = result == 0;
        pfcb.pfcb_Status = result;
        int32_t second = KX_ACTION_DELETE;
        if (sc.settings.process_file(sc.handle, &pfcb, KX_TIME_ACTION2, &second) ==
            KXERR_STOPPED)
            sc.stopped = true;
    }
    return deleted;
}

// Adds one entry for each list row whose SHA-1 equals digest, so duplicate rows add several
// entries. Names are read with strnlen because a row's name need not be terminated. The first
// listed name found is kept for the record.
void AddListEntries(const QuorelList *list, uint16_t kind, const uint8_t digest[20],
                    Detection *d, std::string *first_name)
{
    if (list == nullptr)
        return;
    for (const KXQUORELENTRY &entry : list->entries) {
        if (memcmp(entry.qe_Sha1, digest, 20) != 0)
            continue;
        char name[sizeof(entry.qe_VirusName) + 1];
        CopyName(name, sizeof(name), entry.qe_VirusName,
                 strnlen(entry.qe_VirusName, sizeof(entry.qe_VirusName)));
        d->long_names.push_back(name);
        std::array<uint8_t, 20> sha;
        memcpy(sha.data(), digest, 20);
        d->digests.push_back(sha);
        KXDETECTIONENTRY e;
        memset(&e, 0, sizeof(e));
        e.de_Valid = 1;
        e.de_Kind = kind;
        e.de_Action = (uint16_t)entry.qe_Action;
        d->entries.push_back(e);
        if (first_name->empty())
            *first_name = name;
    }
}

/* Decides and reports a plain object from its marker hits. */
int ReportPlain(Scan &sc, int layer, const char *name, std::vector<Hit> &hits,
                const uint8_t digest[20], const MemberPlace &place)
{
    std::vector<const Signature *> found;
    bool cloud_asked = false;
    // Hits are handled in order. The first cloud hit asks the cloud once with the digest, and a
    // non-zero answer reports the object as unscannable. Any hit's delay is slept out. The first
    // hit carrying unscannable or error returns at once with that status.
    for (const Hit &h : hits) {
        const Signature *sig = h.signature;
        if (sig->cloud) {
            KX_QUILM_HANDLE *quilm = sc.settings.quilm;
            if (quilm == nullptr)
                continue; /* without the cloud, a cloud row detects nothing */
            if (!cloud_asked) {
                cloud_asked = true;
                uint8_t *result = nullptr;
                uint32_t result_length = 0;
                void *bucket = nullptr;
                int32_t answer = quilm->qh_Query(quilm, KX_QUILM_QUERY_SHA1, digest, 20, &result,
                                                 &result_length, KX_QUILM_TIMEOUT_MS, &bucket);
                if (bucket != nullptr)
                    quilm->qh_FreeBucket(quilm, bucket);
                if (answer != 0)
                    return Report(sc, layer, name, KXERR_CLOUD_UNSCANNABLE, KX_ACTION_NONE,
                                  nullptr, place);
            }
        }
        if (sig->delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sig->delay_ms));
        if (sig->unscannable != 0)
            return Report(sc, layer, name, sig->unscannable, KX_ACTION_NONE, nullptr, place);
        if (sig->error != 0) {
            if (sc.error_rc == 0)
                sc.error_rc = sig->error;
            return Report(sc, layer, name, sig->error, 0, nullptr, place);
        }
        found.push_back(sig);
    }

    Detection d;
    memset(&d.record, 0, sizeof(d.record));
    std::string list_name;
    // UDF entries come before CDF entries, so a UDF name wins for the record when both lists
    // match.
    if (sc.quorel) {
        AddListEntries(sc.bundle->udf.get(), KX_DETECT_UDF, digest, &d, &list_name);
        AddListEntries(sc.bundle->cdf.get(), KX_DETECT_CDF, digest, &d, &list_name);
    }
    // Without multi-detection, list entries replace every pattern hit, and with no list entries
    // only the first hit is kept. With hits A and B and no lists, only A is reported. With
    // multi-detection, list entries come first and then every pattern hit.
    bool lists = !d.entries.empty();
    if (lists && !sc.multi)
        found.clear();
    if (!lists && !sc.multi && found.size() > 1)
        found.resize(1);
    if (found.empty() && !lists)
        return Report(sc, layer, name, 0, KX_ACTION_NONE, nullptr, place);

    const Signature *lead = found.empty() ? nullptr : found[0];
    for (const Signature *sig : found) {
        KXDETECTIONENTRY e;
        memset(&e, 0, sizeof(e));
        e.de_Valid = 1;
        e.de_Kind = KX_DETECT_PATTERN;
        e.de_Action = sig->first_action;
        d.long_names.push_back(sig->name);
        d.digests.push_back({});
        d.entries.push_back(e);
        if (sig->uncleanable)
            d.record.vi_Flags |= KX_VIRUS_UNCLEANABLE;
        if (sig->cloud)
            d.record.vi_Flags |= KX_VIRUS_CLOUD;
    }
    for (size_t i = 0; i < d.entries.size(); ++i) {
        d.entries[i].de_LongName = d.long_names[i].c_str();
        // Only list entries carry a digest; pattern entries get null.
        d.entries[i].de_Sha1 = d.entries[i].de_Kind == KX_DETECT_PATTERN ? nullptr
                                                                        : d.digests[i].data();
    }
    const std::string &virus = lead != nullptr ? lead->name : list_name;
    CopyName(d.record.vi_VirusName, sizeof(d.record.vi_VirusName), virus.c_str(), virus.size());
    if (lead != nullptr) {
        d.record.vi_Level = lead->level;
        d.record.vi_FirstAction = lead->first_action;
        d.record.vi_SecondAction = lead->second_action;
    }
    // A short record carries no entries, so it is used only when the lead asks for it and no list
    // matched.
    if (lead != nullptr && lead->short_record && !lists) {
        d.record.vi_Size = KX_VIRUS_RECORD_SHORT;
    } else {
        d.record.vi_Size = KX_VIRUS_RECORD_FULL;
        d.record.vi_EntryCount = (uint16_t)d.entries.size();
        d.record.vi_Entries = d.entries.data();
    }
    // Status 1 marks a detection; Report's result, 1 on delete, is passed on to WalkContainer.
    return Report(sc, layer, name, 1, KX_ACTION_NONE, &d.record, place);
}

// Classifies up to one probe's worth of bytes from the member's start. A failed read classifies
// zero bytes.
KXDATATYPE MemberType(Scan &sc, int64_t offset, int64_t length)
{
    unsigned char probe[KX_DATATYPE_PROBE_SIZE];
    int64_t n = sc.top->Read(offset, probe, (uint32_t)std::min<int64_t>(length, sizeof(probe)));
    return ClassifyBytes(probe, n > 0 ? (size_t)n : 0);
}

int ScanObject(Scan &sc, int64_t offset, int64_t length, int layer, const char *name,
               const MemberPlace &place, int64_t length_field);

/* Walks the members of a container whose members start at start. Returns the
 * container's own status: 0, or the code of what ended the walk. */
int WalkContainer(Scan &sc, int64_t start, int64_t end, int layer, bool embedded,
                  const char *container_name, int64_t length_field)
{
    // The frame's end is read again on every round because deletes inside this container lower it.
    sc.frames.push_back(Frame{length_field, end});
    size_t frame = sc.frames.size() - 1;
    int64_t pos = start;
    int status = 0;
    while (!sc.stopped) {
        int64_t limit = sc.frames[frame].end;
        if (limit >= 0 && pos >= limit)
            break;
        uint8_t field[4];
        int64_t n = sc.top->Read(pos, field, 2);
        if (n < 0) {
            status = (int)n;
            break;
        }
        // With a known limit, reading nothing before it means the container is cut short and falls
        // to the corrupt case below.
        if (n == 0 && limit < 0)
            break; /* the end of the file */
        uint32_t name_length = n == 2 ? (uint32_t)field[0] | (uint32_t)field[1] << 8 : 0;
        if (n != 2 || name_length == 0 || name_length > kMaxMemberName ||
            (limit >= 0 && limit - pos < 6 + (int64_t)name_length)) {
            status = KXERR_CORRUPT_CONTAINER;
            break;
        }
        std::string member(name_length, '\0');
        int rc = ReadExact(sc.top, pos + 2, &member[0], name_length);
        if (rc == 0)
            rc = ReadExact(sc.top, pos + 2 + name_length, field, 4);
        if (rc != 0 || member.find('\0') != std::string::npos) {
            status = rc != 0 ? rc : KXERR_CORRUPT_CONTAINER;
            break;
        }
        int64_t member_field = pos + 2 + name_length;
        int64_t data = member_field + 4;
        int64_t data_length = LoadU32(field);
        // Compared as a difference so that data + data_length cannot overflow past the limit test.
        if (limit >= 0 && data_length > limit - data) {
            status = KXERR_CORRUPT_CONTAINER;
            break;
        }
        if (limit < 0 && data_length > 0) {
            /* The end of the file is not known: the member's last byte must be there (a
             * plug-in may refuse to seek past the end). */
            uint8_t last;
            rc = ReadExact(sc.top, data + data_length - 1, &last, 1);
            if (rc != 0) {
                status = rc == KXERR_SEEK ? KXERR_CORRUPT_CONTAINER : rc;
                break;
            }
        }
        int64_t next = data + data_length;
        // Embedded members are never skipped. Otherwise, with the process-all flag only the
        // exclude extensions are skipped, and without it everything outside the process extensions
        // is. Skipped members do not count against extract_count.
        bool skip = !embedded && (sc.settings.flags[kFlagProcessAllFileInArc] != 0
                                      ? ExtensionIn(sc.settings.arch_exclude_ext, member.c_str())
                                      : !ExtensionIn(sc.settings.arch_process_ext, member.c_str()));
        if (skip) {
            pos = next;
            continue;
        }
        // A zero extract_count means no limit. The count covers members at every depth.
        if (sc.settings.extract_count > 0 && sc.members >= sc.settings.extract_count) {
            status = KXERR_COUNT_LIMIT;
            break;
        }
        ++sc.members;
        int member_layer = layer + 1;
        // Drops the names of members deeper than this one left by the previous member.
        sc.names.resize(member_layer);
        sc.names[layer] = member;
        MemberPlace place;
        place.header = pos;
        place.data = data;
        place.data_end = next;
        if (sc.settings.extract_size > 0 && data_length > sc.settings.extract_size) {
            // Oversized members are not classified, so their types are -1.
            sc.types[layer] = -1;
            sc.subtypes[layer] = -1;
            Report(sc, member_layer, member.c_str(), KXERR_SIZE_LIMIT, KX_ACTION_NONE, nullptr,
                   place);
            pos = next;
            continue;
        }
        // Lives only for this member. The callbacks get its pub, and it is destroyed at the end of
        // each round, continue included.
        ResourceImpl resource;
        resource.source = WindowSource(sc.top, data, data_length);
        resource.name = member;
        resource.pub.r_Type = KX_RESOURCE_MEMBER;
        resource.pub.r_Name = resource.name.c_str();
        resource.pub.r_Length = data_length;
        KXDATATYPE type = MemberType(sc, data, data_length);
        resource.handle.h_DataType = type.dt_Type;
        resource.handle.h_DataSubType = type.dt_SubType;
        sc.types[layer] = type.dt_Type;
        sc.subtypes[layer] = type.dt_SubType;
        if (!embedded) {
            if (sc.settings.pre_extract != nullptr &&
                sc.settings.pre_extract(sc.handle, container_name, member.c_str(), sc.user) != 0) {
                pos = next;
                continue;
            }
            if (sc.settings.post_extract != nullptr)
                sc.settings.post_extract(sc.handle, &resource.pub, sc.user);
        } else if (sc.settings.ole_embed != nullptr) {
            KXOLEEMBEDINFO info;
            info.oei_Size = sizeof(info);
            info.oei_Layer = member_layer;
            info.oei_Resource = &resource.pub;
            sc.settings.ole_embed(sc.handle, &info, sc.user);
        }
        if (embedded)
            ++sc.embed_depth;
        // member_field is passed so that a delete inside this member lowers its own length field
        // too.
        int deleted = ScanObject(sc, data, data_length, member_layer, member.c_str(), place,
                                 member_field);
        if (embedded)
            --sc.embed_depth;
        // Nothing is re-read after a delete: what followed the member was moved down to pos.
        if (deleted)
            continue; /* what followed the member now starts at pos */
        /* A member deleted inside this one shrank it: read its length again. */
        rc = ReadExact(sc.top, member_field, field, 4);
        if (rc != 0) {
            status = rc;
            break;
        }
        pos = data + LoadU32(field);
    }
    sc.frames.pop_back();
    return status;
}

int ScanObject(Scan &sc, int64_t offset, int64_t length, int layer, const char *name,
               const MemberPlace &place, int64_t length_field)
{
    uint8_t head[8];
    // Reads up to the 8 magic bytes; an unknown length (< 0) asks for all 8.
    uint32_t want = length < 0 || length >= 8 ? 8 : (uint32_t)length;
    int64_t n = sc.top->Read(offset, head, want);
    if (n < 0) {
        if (sc.error_rc == 0)
            sc.error_rc = (int)n;
        return Report(sc, layer, name, (int)n, KX_ACTION_NONE, nullptr, place);
    }
    bool pack = n == 8 && memcmp(head, kPackMagic, 8) == 0;
    bool embed = n == 8 && memcmp(head, kEmbedMagic, 8) == 0;
    // With decompress_layer 1, the top container (layer 0) is opened, but containers inside it, at
    // layer 1, are scanned as plain data.
    bool open_pack = pack && layer + 1 <= sc.settings.decompress_layer;
    bool open_embed = embed && sc.embed_depth + 1 <= sc.settings.ole_layer;
    // A container beyond KX_MAX_LAYER is reported as a nesting error even when the settings would
    // leave it unopened.
    if ((pack || embed) && layer + 1 > KX_MAX_LAYER) /* whatever the settings */
        return Report(sc, layer, name, KXERR_NESTING, KX_ACTION_NONE, nullptr, place);
    if (open_pack || open_embed) {
        int64_t end = length < 0 ? -1 : offset + length;
        // The members are walked and reported before the container itself.
        int status = WalkContainer(sc, offset + 8, end, layer, open_embed, name, length_field);
        if (sc.stopped)
            return 0;
        // A corrupt container or a count limit is reported only on the container. Other failures,
        // such as plug-in errors, also become the scan's return code.
        if (status < 0 && status != KXERR_COUNT_LIMIT && sc.error_rc == 0 &&
            status != KXERR_CORRUPT_CONTAINER)
            sc.error_rc = status; /* an io-plugin failure */
        if (status != 0)
            return Report(sc, layer, name, status, KX_ACTION_NONE, nullptr, place);
        if (!sc.quorel)
            return Report(sc, layer, name, 0, KX_ACTION_NONE, nullptr, place);
        /* The container itself may be listed: only its digest is wanted. */
        static const Matcher none(std::vector<const Signature *>{});
        std::vector<Hit> hits;
        uint8_t digest[20];
        int64_t got = FindMarkers(sc.top, offset, length, none, nullptr, &hits, 0, true, digest);
        if (got < 0)
            return Report(sc, layer, name, (int)got, KX_ACTION_NONE, nullptr, place);
        return ReportPlain(sc, layer, name, hits, digest, place);
    }
    std::vector<Hit> hits;
    uint8_t digest[20] = {};
    // The digest is computed only when a list or the cloud could use it; otherwise it stays zero.
    bool want_digest = sc.quorel || (sc.bundle->has_cloud && sc.settings.quilm != nullptr);
    int64_t got = FindMarkers(sc.top, offset, length, *sc.bundle->matcher,
                              &sc.settings.rule_exclusions, &hits, kMaxDetectHits, true,
                              want_digest ? digest : nullptr);
    if (got < 0) {
        if (sc.error_rc == 0)
            sc.error_rc = (int)got;
        return Report(sc, layer, name, (int)got, KX_ACTION_NONE, nullptr, place);
    }
    // Hits arrive rising by offset from FindMarkers. Sorting keeps that order for ReportPlain,
    // which lets the earliest marker lead.
    std::sort(hits.begin(), hits.end(),
              [](const Hit &a, const Hit &b) { return a.offset < b.offset; });
    return ReportPlain(sc, layer, name, hits, digest, place);
}

} // namespace

} // namespace brenic

using namespace brenic;

extern "C" BRENIC_API int KXScanResource(KXHANDLE handle, KXSCANTARGET *target, void *user)
{
    // Snapshot fills the settings and bundle once, at the start, and the bundle is held through
    // the shared pointer for the whole scan. List lookups run only when the flag equals 1 and at
    // least one list is loaded. A path target is opened read-only, so clean and delete actions on
    // it get KXERR_NOT_SUPPORTED from the file source.
    return Api("KXScanResource", handle, 0, 0, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        if (target == nullptr)
            return KXERR_INVALID_PARAMETER;
        Scan sc;
        Snapshot(engine.get(), &sc.settings, &sc.bundle);
        if (sc.bundle == nullptr)
            return KXERR_NO_PATTERN;
        sc.handle = handle;
        sc.user = user;
        sc.path = target->st_Path != nullptr ? target->st_Path : "";
        sc.quorel = sc.settings.Config(KXCFG_QUOREL_FLAG) == 1 &&
                    (sc.bundle->cdf != nullptr || sc.bundle->udf != nullptr);
        sc.multi = sc.settings.Config(KXCFG_ENABLE_MULTI_DETECTION_FLAG) == 1;
        std::unique_ptr<ResourceImpl> own;
        if (target->st_Resource != nullptr) {
            ResourceImpl *impl = ResourceOf(target->st_Resource);
            if (impl == nullptr)
                return KXERR_INVALID_PARAMETER;
            sc.top = impl->source.get();
        } else {
            if (target->st_Path == nullptr)
                return KXERR_INVALID_PARAMETER;
            ResourceImpl *impl = nullptr;
            int rc = OpenPathResource(target->st_Path, false, &impl);
            if (rc != 0)
                return rc;
            own.reset(impl);
            sc.top = impl->source.get();
        }
        // The top object is layer 0, with no member place and no length field. Its length is the
        // source's Size(); a negative size makes the search and walk run to the end of data.
        ScanObject(sc, 0, sc.top->Size(), 0, sc.path.c_str(), MemberPlace(), -1);
        // Detections are not errors: without a stop, only the first read or plug-in error is
        // returned.
        return sc.stopped ? KXERR_STOPPED : sc.error_rc;
    });
}

extern "C" BRENIC_API int KXGetVirusPropertyByName(KXHANDLE handle, const char *name, uint32_t id,
                                                   int32_t reserved, KXVIRUSPROPERTY *property)
{
    (void)reserved;
    // Only the major-type query is answered, and the first signature with that name wins. The
    // property is zeroed before its actions and major type are set.
    return Api("KXGetVirusPropertyByName", handle, id, 0, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        if (name == nullptr || property == nullptr)
            return KXERR_INVALID_PARAMETER;
        if (id != KXVPN_QUERY_MAJOR)
            return KXERR_NOT_SUPPORTED;
        std::shared_ptr<const Bundle> bundle;
        Snapshot(engine.get(), nullptr, &bundle);
        const Signature *sig = bundle != nullptr ? bundle->FindName(name) : nullptr;
        if (sig == nullptr)
            return KXERR_NO_PATTERN;
        memset(property, 0, sizeof(*property));
        property->vp_FirstAction = sig->first_action;
        property->vp_SecondAction = sig->second_action;
        CopyName(property->vp_MajorType, sizeof(property->vp_MajorType), sig->major.c_str(),
                 sig->major.size());
        return 0;
    });
}

// Classifies bytes from offset 0 of the resource behind record, whatever that resource's read
// position is, and writes the types into the caller's record.
extern "C" BRENIC_API int KXDataTypeFD(KXHANDLE handle, KXRESHANDLE *record)
{
    return Api("KXDataTypeFD", handle, 0, 0, [&] {
        if (LookUp(handle) == nullptr)
            return KXERR_INVALID_HANDLE;
        if (record == nullptr || record->h_Size != sizeof(KXRESHANDLE))
            return KXERR_INVALID_PARAMETER;
        ResourceImpl *impl = ResourceOf(record->h_Resource);
        if (impl == nullptr)
            return KXERR_INVALID_PARAMETER;
        unsigned char probe[KX_DATATYPE_PROBE_SIZE];
        int64_t n = impl->source->Read(0, probe, sizeof(probe));
        if (n < 0)
            return (int)n;
        KXDATATYPE type = ClassifyBytes(probe, (size_t)n);
        record->h_DataType = type.dt_Type;
        record->h_DataSubType = type.dt_SubType;
        return 0;
    });
}

extern "C" BRENIC_API int KXCleanVirus(KXHANDLE handle, const char *path, int32_t reserved1,
                                       int32_t reserved2, int32_t reserved3)
{
    (void)reserved1;
    (void)reserved2;
    (void)reserved3;
    // Opens the path writable and runs CleanRange over the whole file with the engine's rule
    // exclusions. own closes the file on every return.
    return Api("KXCleanVirus", handle, 0, 0, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        if (path == nullptr)
            return KXERR_INVALID_PARAMETER;
        Settings settings;
        std::shared_ptr<const Bundle> bundle;
        Snapshot(engine.get(), &settings, &bundle);
        if (bundle == nullptr)
            return KXERR_NO_PATTERN;
        ResourceImpl *impl = nullptr;
        int rc = OpenPathResource(path, true, &impl);
        if (rc != 0)
            return rc;
        std::unique_ptr<ResourceImpl> own(impl);
        return CleanRange(impl->source.get(), 0, -1, *bundle->matcher, &settings.rule_exclusions);
    });
}
