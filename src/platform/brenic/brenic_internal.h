/* Internals of the stand-in scan engine, shared by its units (and its tests and fuzz
 * targets, which build the sources themselves). */
#ifndef BRENIC_INTERNAL_H
#define BRENIC_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "brenic/brenic.h"

namespace brenic {

/* ---- hooks (brenic_hooks.cpp) ---- */

extern std::atomic<int64_t> g_live_engines;
extern std::atomic<int64_t> g_live_resources;
extern std::atomic<int64_t> g_live_sets;

/* The injected result of function for this call, or 0 when it runs normally. */
int InjectedFailure(const char *function);
void Trace(const char *function, const void *handle, uint64_t id, int64_t value, int64_t result);

/* Runs body unless a failure is injected, and traces the call. The errno that body
 * left is what the caller sees (a failed write tells its reason so). */
template <typename Body>
auto Api(const char *function, const void *handle, uint64_t id, int64_t value, Body body)
    -> decltype(body())
{
    int injected = InjectedFailure(function);
    decltype(body()) rc = injected != 0 ? static_cast<decltype(body())>(injected) : body();
    const int err = errno;
    Trace(function, handle, id, value, static_cast<int64_t>(rc));
    errno = err;
    return rc;
}

void CurrentVersion(KXVERSION *version);

/* ---- checksums (brenic_sha1.cpp) ---- */

struct Sha1 {
    uint32_t h[5];
    uint64_t length = 0;
    uint8_t block[64];
    size_t used = 0;
    Sha1();
    void Update(const void *data, size_t size);
    void Final(uint8_t digest[20]);
};
uint32_t Crc32(uint32_t crc, const void *data, size_t size);

/* ---- patterns (brenic_patterns.cpp) ---- */

struct Signature {
    std::string marker;
    std::string name;
    int32_t level = 0;
    std::string major;
    uint16_t first_action = 0;
    uint16_t second_action = 0;
    bool uncleanable = false;
    bool cloud = false;
    bool short_record = false;
    int32_t unscannable = 0; /* negative status instead of a detection */
    int32_t error = 0;       /* negative scan-error status instead of a detection */
    uint32_t delay_ms = 0;
};

#define BRENIC_PATTERN_HEADER "BRENIC-PATTERN 1"
const size_t kMinMarker = 4;
const size_t kMaxMarker = 256;
const size_t kMaxPatternFileSize = 64u << 20;
const size_t kMaxSignatures = 100000;

struct PatternSet {
    std::string prefix;
    std::string file_name;
    uint32_t version = 0;
    std::vector<Signature> signatures;
    PatternSet() { ++g_live_sets; }
    ~PatternSet() { --g_live_sets; }
    PatternSet(const PatternSet &) = delete;
    PatternSet &operator=(const PatternSet &) = delete;
};

/* Parses a pattern file's text: 0, or KXERR_PATTERN_FORMAT with *error_line set (and
 * *error the reason). head_only stops after the version line. */
int ParsePattern(const char *text, size_t size, PatternSet *set, bool head_only,
                 size_t *error_line, std::string *error);

struct QuorelList {
    int source = 0;
    std::vector<KXQUORELENTRY> entries;
    QuorelList() { ++g_live_sets; }
    ~QuorelList() { --g_live_sets; }
    QuorelList(const QuorelList &) = delete;
    QuorelList &operator=(const QuorelList &) = delete;
};

/* Multi-marker search: markers of 4 to 256 bytes. Every marker is at least step + 3
 * bytes long, and each gives its four-byte keys at offsets 0 to step - 1; the search
 * probes the data at every step-th position only, so each occurrence of a marker holds
 * exactly one probed position among its first step bytes. A bit filter over the keys
 * passes few probes on to the key table. Hits come out in the order of a search that
 * tried every position in turn: by offset, then in the order of the signatures. */
class Matcher {
public:
    explicit Matcher(std::vector<const Signature *> signatures);
    size_t MaxMarker() const { return m_max; }
    size_t Step() const { return m_step; }
    /* Calls hit(signature, offset) for every marker starting in data[0, limit) that
     * ends within size; base is the offset of data[0] in the object. */
    void Find(const uint8_t *data, size_t size, size_t limit, int64_t base,
              const std::function<void(const Signature *, int64_t)> &hit) const;
    bool Empty() const { return m_signatures.empty(); }

private:
    struct Entry {
        uint32_t index;  /* in m_signatures */
        uint32_t offset; /* of the key in the marker */
    };
    std::vector<const Signature *> m_signatures;
    std::vector<uint64_t> m_filter;
    std::unordered_map<uint32_t, std::vector<Entry>> m_by_key;
    size_t m_max = kMinMarker;
    size_t m_step = 1;
};

/* What an engine scans with: its pattern families, quorel lists and their matcher.
 * Immutable once built; engines share it. */
struct Bundle {
    std::map<std::string, std::shared_ptr<const PatternSet>> families;
    std::shared_ptr<const QuorelList> cdf;
    std::shared_ptr<const QuorelList> udf;
    std::unique_ptr<Matcher> matcher;
    bool has_cloud = false;
    /* Builds the matcher over the families (and the built-in test-file signature when
     * there is at least one family). */
    void Build();
    const Signature *FindName(const char *name) const;
};
const Signature &EicarSignature();
extern const char *const kStandardMajorTypes[17];

/* ---- engines (brenic_engine.cpp) ---- */

struct Settings {
    int32_t flags[32] = {};
    int32_t decompress_layer = KX_MAX_LAYER;
    int32_t ole_layer = KX_MAX_LAYER;
    int32_t extract_count = 0;
    int32_t extract_ratio = 0;
    int32_t extract_size = 0;
    std::string hospital_path;
    std::string temp_path;
    int32_t heuristic_level = 0;
    uint32_t memory_decompress_size = 0;
    int32_t verbose_level = 0;
    std::map<uint32_t, int32_t> config;
    std::map<uint32_t, void *> config_ex;
    std::set<std::string> rule_exclusions;
    std::vector<std::string> process_exclude_ext;
    std::vector<std::string> arch_process_ext;
    std::vector<std::string> arch_exclude_ext;
    KX_QUILM_HANDLE *quilm = nullptr;
    KXPROCESSFILECB process_file = nullptr;
    KXPREEXTRACTCB pre_extract = nullptr;
    KXPOSTEXTRACTCB post_extract = nullptr;
    KXOLEEMBEDCB ole_embed = nullptr;
    int32_t Config(uint32_t id) const
    {
        auto it = config.find(id);
        return it == config.end() ? 0 : it->second;
    }
};

/* Flag slots of Settings::flags, in the order of KX_FLAG_SETTINGS. */
enum FlagSlot {
#define BRENIC_FLAG_ENUM(name) kFlag##name,
    KX_FLAG_SETTINGS(BRENIC_FLAG_ENUM)
#undef BRENIC_FLAG_ENUM
    kFlagCount
};

struct Engine {
    uint64_t magic;
    mutable std::mutex mutex;
    Settings settings;
    std::string pattern_path = ".";
    std::shared_ptr<const Bundle> bundle;
    Engine();
    ~Engine();
};

/* A live engine, or none. The reference keeps it alive while a call uses it, even when
 * another thread quits it meanwhile. */
std::shared_ptr<Engine> LookUp(KXHANDLE handle);
/* Snapshot of an engine's settings and bundle, for one scan. */
void Snapshot(const Engine *engine, Settings *settings, std::shared_ptr<const Bundle> *bundle);

bool ExtensionIn(const std::vector<std::string> &table, const char *name);

/* ---- resources (brenic_resource.cpp) ---- */

/* Random access over a resource's bytes. Read returns the count (short only at the end)
 * or a KXERR_* code. */
class Source {
public:
    virtual ~Source() = default;
    virtual int64_t Read(int64_t offset, void *buffer, uint32_t length) = 0;
    virtual int Write(int64_t offset, const void *buffer, uint32_t length)
    {
        (void)offset, (void)buffer, (void)length;
        return KXERR_NOT_SUPPORTED;
    }
    virtual int Truncate(int64_t size)
    {
        (void)size;
        return KXERR_NOT_SUPPORTED;
    }
    /* Bytes, or -1 when only reading to the end tells. */
    virtual int64_t Size() { return -1; }
};

std::unique_ptr<Source> IoPluginSource(KXIOPlugIn *io, bool writable);
std::unique_ptr<Source> FdSource(int fd, bool writable); /* takes over fd */
std::unique_ptr<Source> BufferSource(std::string data);
/* length bytes of base from offset (base outlives it). */
std::unique_ptr<Source> WindowSource(Source *base, int64_t offset, int64_t length);

struct ResourceImpl {
    RESOURCE pub;
    KXRESHANDLE handle;
    std::unique_ptr<Source> source;
    std::string name;
    int64_t position = 0;
    bool writable = false;
    uint32_t magic = 0;
    ResourceImpl();
    ~ResourceImpl();
};
ResourceImpl *ResourceOf(RESOURCE *resource);
int OpenPathResource(const char *path, bool writable, ResourceImpl **out);
KXDATATYPE ClassifyBytes(const unsigned char *data, size_t length);

/* ---- scanning (brenic_scan.cpp) ---- */

struct Hit {
    const Signature *signature;
    int64_t offset;
};
/* Every marker in source[offset, offset + length) (length -1: to the end), at most
 * max_hits; digest (when given) gets the SHA-1 of the bytes. Returns the bytes read or a
 * KXERR_* code. */
int64_t FindMarkers(Source *source, int64_t offset, int64_t length, const Matcher &matcher,
                    const std::set<std::string> *excluded, std::vector<Hit> *hits,
                    size_t max_hits, bool distinct, uint8_t *digest);
/* Overwrites every marker of source[offset, offset + length): 0 or a KXERR_* code. */
int CleanRange(Source *source, int64_t offset, int64_t length, const Matcher &matcher,
               const std::set<std::string> *excluded);

/* ---- backups (brenic_backup.cpp) ---- */

struct BackupHeader {
    KXBACKUPINFO info;
    uint64_t body_length = 0;
    uint32_t body_crc = 0;
    size_t body_offset = 0;
};
/* Parses a backup's head from its first bytes (size of them known): 0 or a code. */
int ParseBackupHeader(const uint8_t *data, size_t size, BackupHeader *header);
/* Decodes body bytes in place; position is their offset in the body. */
void DecodeBody(uint8_t *data, size_t size, uint64_t position, uint64_t body_length);

} // namespace brenic

#endif
