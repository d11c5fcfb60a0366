/* Engines: the registry of live handles, clones, settings, pattern families and quorel
 * lists.
 *
 * Every handle is looked up in a registry before use, so a stale or foreign handle
 * gets KXERR_INVALID_HANDLE instead of a crash. An engine's settings and its pattern
 * bundle are guarded by the engine's own mutex; a scan takes a snapshot of both at its
 * start, so clones of one engine scan in parallel while the bundle (immutable, shared by
 * reference count) stays alive for as long as any of them holds it. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "brenic_internal.h"

namespace brenic {

namespace {

// The value a live Engine carries in magic. The destructor zeroes it, so memory of a destroyed
// engine no longer shows it.
const uint64_t kEngineMagic = 0x454e47494e45424bull; /* "KBENGINE" */

// Guards Registry(); every find, insert and erase in this file takes this lock first. It is never
// held while an engine's own mutex is being acquired.
std::mutex g_registry_mutex;
// Maps the raw handle, which is the Engine's own address, to the shared_ptr that keeps the engine
// alive. The map is created on the first call and never deleted.
std::unordered_map<const void *, std::shared_ptr<Engine>> &Registry()
{
    static auto *registry = new std::unordered_map<const void *, std::shared_ptr<Engine>>();
    return *registry;
}

} // namespace

// A new engine starts with the ProcessAllFile and ProcessAllFileInArc flags set. g_live_engines
// counts engines constructed and not yet destroyed.
Engine::Engine() : magic(kEngineMagic)
{
    settings.flags[kFlagProcessAllFile] = 1;
    settings.flags[kFlagProcessAllFileInArc] = 1;
    ++g_live_engines;
}

// Runs when the last shared_ptr goes away, which can be after KXQuit if a call still holds a copy
// from LookUp.
Engine::~Engine()
{
    magic = 0;
    --g_live_engines;
}

// Returns a copy of the registered shared_ptr, so the engine stays alive for the caller even if
// KXQuit erases it meanwhile. Null and unregistered handles give nullptr. Only the registry lock
// is held, never the engine's.
std::shared_ptr<Engine> LookUp(KXHANDLE handle)
{
    if (handle == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = Registry().find(handle);
    return it == Registry().end() ? nullptr : it->second;
}

// Either output may be null to skip it. Copying the bundle pointer shares ownership, so replacing
// engine->bundle later does not free the bundle a scan already holds.
void Snapshot(const Engine *engine, Settings *settings, std::shared_ptr<const Bundle> *bundle)
{
    std::lock_guard<std::mutex> lock(engine->mutex);
    if (settings != nullptr)
        *settings = engine->settings;
    if (bundle != nullptr)
        *bundle = engine->bundle;
}

// Takes the text after the last '.' of the part after the last '/'. For "/a.b/c.TXT" the extension
// is "TXT", which matches a "txt" entry regardless of case. For "/a.b/c" the extension is "",
// which only an empty entry matches.
bool ExtensionIn(const std::vector<std::string> &table, const char *name)
{
    if (name == nullptr)
        return false;
    const char *slash = strrchr(name, '/');
    const char *base = slash != nullptr ? slash + 1 : name;
    const char *dot = strrchr(base, '.');
    const char *ext = dot != nullptr ? dot + 1 : "";
    for (const std::string &entry : table)
        if (strcasecmp(entry.c_str(), ext) == 0)
            return true;
    return false;
}

namespace {

/* Runs body on a live engine with its mutex held. */
template <typename Body>
int WithEngine(KXHANDLE handle, Body body)
{
    // The engine's mutex is held for the whole of body. std::mutex is not recursive, so body must
    // not call anything that locks the same engine again.
    std::shared_ptr<Engine> engine = LookUp(handle);
    if (engine == nullptr)
        return KXERR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(engine->mutex);
    return body(*engine);
}

// Returns false on an open or read error, or as soon as the total would pass limit; a file of
// exactly limit bytes is accepted. On failure, text may hold part of the file.
bool ReadWholeFile(const std::string &path, std::string *text, size_t limit)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    char buffer[65536];
    text->clear();
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (text->size() + (size_t)n > limit) {
            ok = false;
            break;
        }
        text->append(buffer, (size_t)n);
    }
    close(fd);
    return ok;
}

// Describes the best pattern file found so far: its directory entry name, its parsed version and
// ParsePattern's status for it.
struct Candidate {
    std::string name;
    uint32_t version = 0;
    int status = 0;
};

/* Pattern files of prefix in folder: <prefix>NNN whose version agrees with NNN. With
 * full, only those that parse whole; the highest version is returned. */
int NewestPattern(const char *folder, const char *prefix, bool full, Candidate *best,
                  std::unique_ptr<PatternSet> *loaded)
{
    // A name must be the prefix followed by exactly three digits. With prefix "abc", "abc042"
    // passes, while "abc42" and "abc0420" are skipped without being read.
    if (folder == nullptr || prefix == nullptr || prefix[0] == '\0')
        return KXERR_INVALID_PARAMETER;
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return KXERR_PATTERN_NOT_FOUND;
    size_t plen = strlen(prefix);
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix, plen) != 0 || strlen(name) != plen + 3 ||
            !isdigit((unsigned char)name[plen]) || !isdigit((unsigned char)name[plen + 1]) ||
            !isdigit((unsigned char)name[plen + 2]))
            continue;
        std::string path = std::string(folder) + "/" + name;
        std::string text;
        // Files that cannot be read or are over kMaxPatternFileSize are skipped silently.
        if (!ReadWholeFile(path, &text, kMaxPatternFileSize))
            continue;
        std::unique_ptr<PatternSet> set(new PatternSet());
        size_t line;
        int status = ParsePattern(text.data(), text.size(), set.get(), !full, &line, nullptr);
        // A failed parse is still kept when it produced a version, and its status travels with the
        // candidate.
        if (status != 0 && set->version == 0)
            continue; /* not even a head */
        // The three digits must equal (version / 100) % 1000. Version 1234567 gives 12345 % 1000 =
        // 345, so only "abc345" fits. atoi reads "042" as 42.
        if ((int)((set->version / 100) % 1000) != atoi(name + plen))
            continue;
        // With full, a file that parsed only in part is dropped here, after its number has been
        // checked.
        if (full && status != 0)
            continue;
        // For equal versions the first file readdir returns is kept, and readdir gives no fixed
        // order.
        if (found && set->version <= best->version)
            continue;
        found = true;
        best->name = name;
        best->version = set->version;
        best->status = status;
        // Only the current best set is handed out; a set that is later beaten is freed when it is
        // replaced.
        if (loaded != nullptr)
            *loaded = std::move(set);
    }
    closedir(dir);
    // A folder that cannot be opened and a folder with no fitting file both report
    // KXERR_PATTERN_NOT_FOUND.
    return found ? 0 : KXERR_PATTERN_NOT_FOUND;
}

// Copies at most size - 1 bytes and always ends with NUL, so a longer text is truncated. size must
// be at least 1.
void CopyText(char *out, size_t size, const std::string &text)
{
    size_t n = std::min(size - 1, text.size());
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Accepts any text of 1 to 63 characters. A lone "." passes, and AddToTable then stores it as "",
// which ExtensionIn matches against names that have no dot.
bool ValidExtension(const char *ext) { return ext != nullptr && ext[0] != '\0' && strlen(ext) < 64; }

} // namespace

} // namespace brenic

using namespace brenic;

/* ---- start, patterns, versions ---- */

extern "C" BRENIC_API int KXGetVersion(KXVERSION *version)
{
    // Needs no engine handle.
    return Api("KXGetVersion", nullptr, 0, 0, [&] {
        if (version == nullptr)
            return KXERR_INVALID_PARAMETER;
        CurrentVersion(version);
        return 0;
    });
}

extern "C" BRENIC_API int KXInit(int32_t reserved, const char *product, KXHANDLE parent,
                                 KXHANDLE *out)
{
    (void)reserved;
    (void)product;
    // reserved and product are ignored. A clone copies its parent's settings and pattern_path but
    // not its bundle, so it has no patterns until KXReadVirusPattern loads or shares them. If the
    // parent is invalid, the new engine is dropped at return.
    return Api("KXInit", parent, 0, 0, [&] {
        if (out == nullptr)
            return KXERR_INVALID_PARAMETER;
        std::shared_ptr<Engine> engine(new Engine());
        if (parent != nullptr) {
            std::shared_ptr<Engine> source = LookUp(parent);
            if (source == nullptr)
                return KXERR_INVALID_HANDLE;
            // This lock ends with its block, before the registry lock below is taken, so the two
            // are never held together here.
            std::lock_guard<std::mutex> lock(source->mutex);
            engine->settings = source->settings;
            engine->pattern_path = source->pattern_path;
        }
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        Registry()[engine.get()] = engine;
        *out = engine.get();
        return 0;
    });
}

// The entry is moved out and erased under the registry lock. The engine is destroyed after that
// lock is released, or later by the last holder of a LookUp copy. A second KXQuit on the same
// handle gets KXERR_INVALID_HANDLE.
extern "C" BRENIC_API int KXQuit(KXHANDLE handle)
{
    return Api("KXQuit", handle, 0, 0, [&] {
        std::shared_ptr<Engine> engine; /* freed here, or by the last call still using it */
        {
            std::lock_guard<std::mutex> lock(g_registry_mutex);
            auto it = Registry().find(handle);
            if (handle == nullptr || it == Registry().end())
                return KXERR_INVALID_HANDLE;
            engine = std::move(it->second);
            Registry().erase(it);
        }
        return 0;
    });
}

// Only stores the folder; it is not checked here and is first read by the next KXReadVirusPattern.
extern "C" BRENIC_API int KXSetPatternPath(KXHANDLE handle, const char *path)
{
    return Api("KXSetPatternPath", handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            if (path == nullptr || path[0] == '\0')
                return KXERR_INVALID_PARAMETER;
            e.pattern_path = path;
            return 0;
        });
    });
}

extern "C" BRENIC_API int KXGetLastPattern(const char *folder, const char *prefix,
                                           KXPATTERNINFO *info, int validate)
{
    // Works without an engine. The search uses full = false, so the newest file may be one that
    // parsed only in part. validate reads that file again and parses it fully, putting the result
    // in pi_Status while the call itself still returns 0.
    return Api("KXGetLastPattern", nullptr, 0, validate, [&] {
        if (info == nullptr)
            return KXERR_INVALID_PARAMETER;
        Candidate best;
        int rc = NewestPattern(folder, prefix, false, &best, nullptr);
        if (rc != 0)
            return rc;
        memset(info, 0, sizeof(*info));
        CopyText(info->pi_FileName, sizeof(info->pi_FileName), best.name);
        info->pi_Number = (int32_t)((best.version / 100) % 1000);
        info->pi_Version = best.version;
        if (validate) {
            std::string text;
            PatternSet set;
            size_t line;
            // folder is non-null here, because NewestPattern has already rejected a null folder.
            if (!ReadWholeFile(std::string(folder) + "/" + best.name, &text, kMaxPatternFileSize))
                info->pi_Status = KXERR_OPEN;
            else
                info->pi_Status =
                    ParsePattern(text.data(), text.size(), &set, false, &line, nullptr);
        }
        return 0;
    });
}

extern "C" BRENIC_API int KXFindNewestPattern(KXHANDLE handle, const char *folder,
                                              const char *prefix, char *file_name)
{
    // The handle is only checked for being live. The folder comes from the caller, not from the
    // engine's pattern_path, and only files that parse whole count.
    return Api("KXFindNewestPattern", handle, 0, 0, [&] {
        if (LookUp(handle) == nullptr)
            return KXERR_INVALID_HANDLE;
        if (file_name == nullptr)
            return KXERR_INVALID_PARAMETER;
        Candidate best;
        int rc = NewestPattern(folder, prefix, true, &best, nullptr);
        if (rc != 0)
            return rc == KXERR_PATTERN_NOT_FOUND ? KXERR_NO_PATTERN : rc;
        // file_name must have room for KX_PATTERN_FILE_NAME_SIZE bytes.
        CopyText(file_name, KX_PATTERN_FILE_NAME_SIZE, best.name);
        return 0;
    });
}

extern "C" BRENIC_API int KXReadVirusPattern(KXHANDLE handle, KXHANDLE source_handle,
                                             const char *prefix, uint64_t *set_out)
{
    // With source_handle, the source's bundle pointer is shared as it is and prefix is ignored.
    // When both handles are the same engine, Snapshot releases the mutex before it is locked again
    // at assignment.
    return Api("KXReadVirusPattern", handle, 0, (int64_t)(intptr_t)source_handle, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        if (source_handle != nullptr) {
            std::shared_ptr<Engine> source = LookUp(source_handle);
            if (source == nullptr)
                return KXERR_INVALID_HANDLE;
            std::shared_ptr<const Bundle> bundle;
            Snapshot(source.get(), nullptr, &bundle);
            if (bundle == nullptr)
                return KXERR_NO_PATTERN;
            std::lock_guard<std::mutex> lock(engine->mutex);
            engine->bundle = bundle;
            return 0;
        }
        if (prefix == nullptr || prefix[0] == '\0')
            return KXERR_INVALID_PARAMETER;
        // pattern_path is copied under the lock so that the directory scan and parse below run
        // without holding it. An empty path makes opendir fail, which is reported as
        // KXERR_NO_PATTERN.
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(engine->mutex);
            folder = engine->pattern_path;
        }
        Candidate best;
        std::unique_ptr<PatternSet> set;
        int rc = NewestPattern(folder.c_str(), prefix, true, &best, &set);
        if (rc != 0)
            return rc == KXERR_PATTERN_NOT_FOUND ? KXERR_NO_PATTERN : rc;
        set->prefix = prefix;
        set->file_name = best.name;
        // Copy-on-write: a new bundle takes the current families and quorel lists, replaces only
        // this prefix's family, is rebuilt, and then swapped in. Scans holding the old bundle keep
        // it. The merge uses whichever bundle is current at this point, including changes made
        // during the scan.
        std::lock_guard<std::mutex> lock(engine->mutex);
        std::shared_ptr<Bundle> bundle(new Bundle());
        if (engine->bundle != nullptr) {
            bundle->families = engine->bundle->families;
            bundle->cdf = engine->bundle->cdf;
            bundle->udf = engine->bundle->udf;
        }
        bundle->families[prefix] = std::shared_ptr<const PatternSet>(set.release());
        bundle->Build();
        engine->bundle = bundle;
        // Written only on success, with the full version number.
        if (set_out != nullptr)
            *set_out = best.version;
        return 0;
    });
}

extern "C" BRENIC_API int KXGetPatternProperty(KXHANDLE handle, uint32_t id,
                                               const void *argument, void *value)
{
    return Api("KXGetPatternProperty", handle, id, 0, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        std::shared_ptr<const Bundle> bundle;
        Snapshot(engine.get(), nullptr, &bundle);
        // Without a bundle, or without a family for that prefix, value is left untouched and 0 is
        // still returned, so the caller should preset it.
        if (id == KXPP_PATTERN_VERSION) {
            if (argument == nullptr || value == nullptr)
                return KXERR_INVALID_PARAMETER;
            if (bundle == nullptr)
                return 0;
            auto it = bundle->families.find(static_cast<const char *>(argument));
            if (it != bundle->families.end())
                *static_cast<uint32_t *>(value) = it->second->version;
            return 0;
        }
        if (id == KXPP_QUERY_MAJOR) {
            auto *query = static_cast<KXMAJORTYPEQUERY *>(value);
            if (query == nullptr)
                return KXERR_INVALID_PARAMETER;
            // The 17 standard names come first, then each major name from the signatures not
            // already listed, in the families' map order. The linear search keeps the list free of
            // duplicates.
            std::vector<std::string> names(kStandardMajorTypes, kStandardMajorTypes + 17);
            if (bundle != nullptr)
                for (const auto &family : bundle->families)
                    for (const Signature &sig : family.second->signatures)
                        if (std::find(names.begin(), names.end(), sig.major) == names.end())
                            names.push_back(sig.major);
            /* The count call also leaves the count in the query, so that a second
             * call that only puts an array in fills that many entries. */
            if (query->mq_Types == nullptr) {
                // In count-only mode the return value is the count itself, not 0.
                query->mq_Count = (int32_t)names.size();
                return (int)names.size();
            }
            if (query->mq_Count < 0)
                return KXERR_INVALID_PARAMETER;
            // Fills min(available, mq_Count) entries; mt_Index is the position in the list. Each
            // entry is zeroed before it is filled and copied whole.
            size_t n = std::min(names.size(), (size_t)query->mq_Count);
            for (size_t i = 0; i < n; ++i) {
                KXMAJORTYPE entry;
                memset(&entry, 0, sizeof(entry));
                entry.mt_Index = (uint16_t)i;
                CopyText(entry.mt_Name, sizeof(entry.mt_Name), names[i]);
                memcpy(&query->mq_Types[i], &entry, sizeof(entry));
            }
            return (int)n;
        }
        return KXERR_NOT_SUPPORTED;
    });
}

extern "C" BRENIC_API int KXLoadQuorelList(KXHANDLE handle, uint32_t size, const void *record)
{
    return Api("KXLoadQuorelList", handle, 0, size, [&] {
        std::shared_ptr<Engine> engine = LookUp(handle);
        if (engine == nullptr)
            return KXERR_INVALID_HANDLE;
        // The record need not be aligned, so the header is copied out with memcpy instead of being
        // read in place.
        if (record == nullptr || size < sizeof(KXQUORELHEADER))
            return KXERR_INVALID_PARAMETER;
        KXQUORELHEADER header;
        memcpy(&header, record, sizeof(header));
        if (header.qh_HeaderSize != sizeof(KXQUORELHEADER) || header.qh_Version != 1 ||
            (header.qh_SourceType != KX_QUOREL_CDF && header.qh_SourceType != KX_QUOREL_UDF))
            return KXERR_QUOREL_FORMAT;
        // The count is widened to 64 bits before the multiply, so a large qh_Count cannot wrap.
        // Example: with size = header + 3 entries, a count of 4 is rejected. Trailing bytes past
        // the entries are allowed.
        if ((uint64_t)header.qh_Count * sizeof(KXQUORELENTRY) > size - sizeof(KXQUORELHEADER))
            return KXERR_QUOREL_FORMAT;
        std::shared_ptr<QuorelList> list(new QuorelList());
        list->source = header.qh_SourceType;
        list->entries.resize(header.qh_Count);
        if (header.qh_Count > 0)
            memcpy(list->entries.data(), static_cast<const uint8_t *>(record) + sizeof(header),
                   (size_t)header.qh_Count * sizeof(KXQUORELENTRY));
        // Same copy-on-write as KXReadVirusPattern, except that only the cdf or the udf list is
        // replaced.
        std::lock_guard<std::mutex> lock(engine->mutex);
        std::shared_ptr<Bundle> bundle(new Bundle());
        if (engine->bundle != nullptr) {
            bundle->families = engine->bundle->families;
            bundle->cdf = engine->bundle->cdf;
            bundle->udf = engine->bundle->udf;
        }
        (header.qh_SourceType == KX_QUOREL_CDF ? bundle->cdf : bundle->udf) = list;
        bundle->Build();
        engine->bundle = bundle;
        return 0;
    });
}

/* ---- settings ---- */

extern "C" BRENIC_API int KXSetConfig(KXHANDLE handle, uint32_t id, int32_t value,
                                      int32_t *previous)
{
    return Api("KXSetConfig", handle, id, value, [&] {
        return WithEngine(handle, [&](Engine &e) {
            // Any id is accepted; only KXCFG_GREY_FLAG has its range, 0 to 255, checked. previous
            // gets the value Config reports before the new one is stored.
            if (id == KXCFG_GREY_FLAG && (value < 0 || value > 255))
                return KXERR_INVALID_PARAMETER;
            if (previous != nullptr)
                *previous = e.settings.Config(id);
            e.settings.config[id] = value;
            return 0;
        });
    });
}

extern "C" BRENIC_API int KXGetConfig(KXHANDLE handle, uint32_t id, int32_t *value)
{
    return Api("KXGetConfig", handle, id, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            if (value == nullptr)
                return KXERR_INVALID_PARAMETER;
            *value = e.settings.Config(id);
            return 0;
        });
    });
}

extern "C" BRENIC_API int KXSetConfigEx(KXHANDLE handle, uint32_t id, void *value, int32_t size)
{
    return Api("KXSetConfigEx", handle, id, (int64_t)(intptr_t)value, [&] {
        return WithEngine(handle, [&](Engine &e) {
            (void)size;
            if (id == KXCFG_QUILM_HANDLE) {
                auto *quilm = static_cast<KX_QUILM_HANDLE *>(value);
                if (quilm != nullptr &&
                    (quilm->qh_Size != sizeof(KX_QUILM_HANDLE) || quilm->qh_Query == nullptr ||
                     quilm->qh_FreeBucket == nullptr))
                    return KXERR_INVALID_PARAMETER;
                e.settings.quilm = quilm;
                return 0;
            }
            if (id == KXCFG_BRENIC_RULE_EXCLUSION) {
                const char *rule = static_cast<const char *>(value);
                // The rule must be non-empty and shorter than KX_VIRUS_NAME_SIZE. Exclusions are
                // only added here, never removed.
                if (rule == nullptr || rule[0] == '\0' || strlen(rule) >= KX_VIRUS_NAME_SIZE)
                    return KXERR_INVALID_PARAMETER;
                e.settings.rule_exclusions.insert(rule);
                return 0;
            }
            e.settings.config_ex[id] = value;
            return 0;
        });
    });
}

extern "C" BRENIC_API int KXGetConfigEx(KXHANDLE handle, uint32_t id, KXCONFIGQUERY *query)
{
    return Api("KXGetConfigEx", handle, id, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            // cq_Size must equal the structure size. KXCFG_TELVEXX_DETAILS reports the value
            // stored under KXCFG_TELVEXX_SCAN_FLAG.
            if (query == nullptr || query->cq_Size != sizeof(KXCONFIGQUERY))
                return KXERR_INVALID_PARAMETER;
            if (id == KXCFG_TELVEXX_DETAILS)
                query->cq_Value = e.settings.Config(KXCFG_TELVEXX_SCAN_FLAG);
            else
                query->cq_Value = e.settings.Config(id);
            return 0;
        });
    });
}

// The setter stores value != 0, so any nonzero value becomes 1. The getter returns the flag as its
// result. KX_FLAG_SETTINGS expands this once per flag name, and each name needs a matching
// kFlag<name>.
#define BRENIC_DEFINE_FLAG(name)                                                            \
    extern "C" BRENIC_API int KXSet##name##Flag(KXHANDLE handle, int32_t value)             \
    {                                                                                       \
        return Api("KXSet" #name "Flag", handle, 0, value, [&] {                             \
            return WithEngine(handle, [&](Engine &e) {                                      \
                e.settings.flags[kFlag##name] = value != 0;                                 \
                return 0;                                                                   \
            });                                                                             \
        });                                                                                 \
    }                                                                                       \
    extern "C" BRENIC_API int KXGet##name##Flag(KXHANDLE handle)                            \
    {                                                                                       \
        return Api("KXGet" #name "Flag", handle, 0, 0, [&] {                                 \
            return WithEngine(handle, [&](Engine &e) { return e.settings.flags[kFlag##name]; }); \
        });                                                                                 \
    }
KX_FLAG_SETTINGS(BRENIC_DEFINE_FLAG)
#undef BRENIC_DEFINE_FLAG

namespace {

int SetRange(const char *function, KXHANDLE handle, int32_t value, int32_t min, int32_t max,
             int32_t Settings::*field, int32_t *previous)
{
    // Both bounds are inclusive. On a value out of range nothing changes and previous is not
    // written; for example, KXSetHeuristicLevel with 5 is rejected.
    return Api(function, handle, 0, value, [&] {
        return WithEngine(handle, [&](Engine &e) {
            if (value < min || value > max)
                return KXERR_INVALID_PARAMETER;
            if (previous != nullptr)
                *previous = e.settings.*field;
            e.settings.*field = value;
            return 0;
        });
    });
}

int GetValue(const char *function, KXHANDLE handle, int32_t Settings::*field, int32_t *value)
{
    return Api(function, handle, 0, 0, [&] {
        // With value null the field is returned as the call's result; otherwise it is written to
        // value and 0 is returned.
        return WithEngine(handle, [&](Engine &e) {
            if (value == nullptr)
                return e.settings.*field;
            *value = e.settings.*field;
            return 0;
        });
    });
}

int SetPath(const char *function, KXHANDLE handle, const char *path, std::string Settings::*field)
{
    return Api(function, handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            // The path must be shorter than 4096 bytes; an empty path is stored as it is.
            if (path == nullptr || strlen(path) >= 4096)
                return KXERR_INVALID_PARAMETER;
            e.settings.*field = path;
            return 0;
        });
    });
}

int GetPath(const char *function, KXHANDLE handle, char *path, uint32_t size,
            std::string Settings::*field)
{
    return Api(function, handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            const std::string &text = e.settings.*field;
            // size must count the NUL: "/tmp" needs at least 5 bytes, and with 4 nothing is
            // written and INVALID_PARAMETER is returned.
            if (path == nullptr || size <= text.size())
                return KXERR_INVALID_PARAMETER;
            memcpy(path, text.c_str(), text.size() + 1);
            return 0;
        });
    });
}

int ClearTable(const char *function, KXHANDLE handle, std::vector<std::string> Settings::*table)
{
    return Api(function, handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            (e.settings.*table).clear();
            return 0;
        });
    });
}

int AddToTable(const char *function, KXHANDLE handle, const char *ext,
               std::vector<std::string> Settings::*table)
{
    return Api(function, handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) {
            if (!ValidExtension(ext))
                return KXERR_INVALID_PARAMETER;
            // One leading dot is dropped, so ".txt" and "txt" are stored alike. Duplicates are
            // appended again, and the returned count includes them.
            const char *name = ext[0] == '.' ? ext + 1 : ext;
            (e.settings.*table).push_back(name);
            return (int)(e.settings.*table).size();
        });
    });
}

int TableCount(const char *function, KXHANDLE handle, std::vector<std::string> Settings::*table)
{
    return Api(function, handle, 0, 0, [&] {
        return WithEngine(handle, [&](Engine &e) { return (int)(e.settings.*table).size(); });
    });
}

} // namespace

extern "C" BRENIC_API int KXSetDecompressLayer(KXHANDLE h, int32_t layers)
{
    // The decompress depth must be at least 1, while the OLE embed depth below may be 0.
    return SetRange("KXSetDecompressLayer", h, layers, 1, KX_MAX_LAYER, &Settings::decompress_layer,
                    nullptr);
}
extern "C" BRENIC_API int KXGetDecompressLayer(KXHANDLE h)
{
    return GetValue("KXGetDecompressLayer", h, &Settings::decompress_layer, nullptr);
}
extern "C" BRENIC_API int KXSetOleEmbedScanLayer(KXHANDLE h, int32_t layers)
{
    return SetRange("KXSetOleEmbedScanLayer", h, layers, 0, KX_MAX_LAYER, &Settings::ole_layer,
                    nullptr);
}
extern "C" BRENIC_API int KXGetOleEmbedScanLayer(KXHANDLE h)
{
    return GetValue("KXGetOleEmbedScanLayer", h, &Settings::ole_layer, nullptr);
}
extern "C" BRENIC_API int KXSetExtractFileCountLimit(KXHANDLE h, int32_t v, int32_t *previous)
{
    return SetRange("KXSetExtractFileCountLimit", h, v, 0, INT32_MAX, &Settings::extract_count,
                    previous);
}
extern "C" BRENIC_API int KXSetExtractFileRatioLimit(KXHANDLE h, int32_t v, int32_t *previous)
{
    return SetRange("KXSetExtractFileRatioLimit", h, v, 0, INT32_MAX, &Settings::extract_ratio,
                    previous);
}
extern "C" BRENIC_API int KXSetExtractFileSizeLimit(KXHANDLE h, int32_t v, int32_t *previous)
{
    return SetRange("KXSetExtractFileSizeLimit", h, v, 0, INT32_MAX, &Settings::extract_size,
                    previous);
}
extern "C" BRENIC_API int KXGetExtractFileCountLimit(KXHANDLE h, int32_t *value)
{
    // Null is rejected before GetValue, so these getters always report through value and return 0
    // on success.
    if (value == nullptr)
        return KXERR_INVALID_PARAMETER;
    return GetValue("KXGetExtractFileCountLimit", h, &Settings::extract_count, value);
}
extern "C" BRENIC_API int KXGetExtractFileRatioLimit(KXHANDLE h, int32_t *value)
{
    if (value == nullptr)
        return KXERR_INVALID_PARAMETER;
    return GetValue("KXGetExtractFileRatioLimit", h, &Settings::extract_ratio, value);
}
extern "C" BRENIC_API int KXGetExtractFileSizeLimit(KXHANDLE h, int32_t *value)
{
    if (value == nullptr)
        return KXERR_INVALID_PARAMETER;
    return GetValue("KXGetExtractFileSizeLimit", h, &Settings::extract_size, value);
}
extern "C" BRENIC_API int KXSetVirusHospitalPath(KXHANDLE h, const char *path)
{
    return SetPath("KXSetVirusHospitalPath", h, path, &Settings::hospital_path);
}
extern "C" BRENIC_API int KXSetTempPath(KXHANDLE h, const char *path)
{
    return SetPath("KXSetTempPath", h, path, &Settings::temp_path);
}
extern "C" BRENIC_API int KXGetVirusHospitalPath(KXHANDLE h, char *path, uint32_t size)
{
    return GetPath("KXGetVirusHospitalPath", h, path, size, &Settings::hospital_path);
}
extern "C" BRENIC_API int KXGetTempPath(KXHANDLE h, char *path, uint32_t size)
{
    return GetPath("KXGetTempPath", h, path, size, &Settings::temp_path);
}
extern "C" BRENIC_API int KXSetHeuristicLevel(KXHANDLE h, int16_t level)
{
    return SetRange("KXSetHeuristicLevel", h, level, 0, 4, &Settings::heuristic_level, nullptr);
}
extern "C" BRENIC_API int KXGetHeuristicLevel(KXHANDLE h)
{
    return GetValue("KXGetHeuristicLevel", h, &Settings::heuristic_level, nullptr);
}
extern "C" BRENIC_API int KXSetMemoryDecompressSize(KXHANDLE h, uint32_t size)
{
    // Any uint32_t is accepted, including 0.
    return Api("KXSetMemoryDecompressSize", h, 0, size, [&] {
        return WithEngine(h, [&](Engine &e) {
            e.settings.memory_decompress_size = size;
            return 0;
        });
    });
}
extern "C" BRENIC_API int KXGetMemoryDecompressSize(KXHANDLE h, uint32_t *size)
{
    return Api("KXGetMemoryDecompressSize", h, 0, 0, [&] {
        return WithEngine(h, [&](Engine &e) {
            if (size == nullptr)
                return KXERR_INVALID_PARAMETER;
            *size = e.settings.memory_decompress_size;
            return 0;
        });
    });
}
extern "C" BRENIC_API int KXSetKXVerboseLevel(KXHANDLE h, int32_t level)
{
    // Levels 0 to 9 are accepted.
    return SetRange("KXSetKXVerboseLevel", h, level, 0, 9, &Settings::verbose_level, nullptr);
}
extern "C" BRENIC_API int KXGetKXVerboseLevel(KXHANDLE h)
{
    return GetValue("KXGetKXVerboseLevel", h, &Settings::verbose_level, nullptr);
}

extern "C" BRENIC_API int KXClearProcessExcludeExtNameTable(KXHANDLE h)
{
    // The three extension tables below are what ExtensionIn is given to match file names against.
    return ClearTable("KXClearProcessExcludeExtNameTable", h, &Settings::process_exclude_ext);
}
extern "C" BRENIC_API int KXAddProcessExcludeExtName(KXHANDLE h, const char *ext)
{
    return AddToTable("KXAddProcessExcludeExtName", h, ext, &Settings::process_exclude_ext);
}
extern "C" BRENIC_API int KXGetProcessExcludeExtNameCount(KXHANDLE h)
{
    return TableCount("KXGetProcessExcludeExtNameCount", h, &Settings::process_exclude_ext);
}
extern "C" BRENIC_API int KXClearArchProcessExtNameTable(KXHANDLE h)
{
    return ClearTable("KXClearArchProcessExtNameTable", h, &Settings::arch_process_ext);
}
extern "C" BRENIC_API int KXAddArchProcessExtName(KXHANDLE h, const char *ext)
{
    return AddToTable("KXAddArchProcessExtName", h, ext, &Settings::arch_process_ext);
}
extern "C" BRENIC_API int KXGetArchProcessExtNameCount(KXHANDLE h)
{
    return TableCount("KXGetArchProcessExtNameCount", h, &Settings::arch_process_ext);
}
extern "C" BRENIC_API int KXClearArchProcessExcludeExtNameTable(KXHANDLE h)
{
    return ClearTable("KXClearArchProcessExcludeExtNameTable", h, &Settings::arch_exclude_ext);
}
extern "C" BRENIC_API int KXAddArchProcessExcludeExtName(KXHANDLE h, const char *ext)
{
    return AddToTable("KXAddArchProcessExcludeExtName", h, ext, &Settings::arch_exclude_ext);
}
extern "C" BRENIC_API int KXGetArchProcessExcludeExtNameCount(KXHANDLE h)
{
    return TableCount("KXGetArchProcessExcludeExtNameCount", h, &Settings::arch_exclude_ext);
}

// A null callback is accepted and clears the stored one. Only whether a callback was given is
// passed to Api.
#define BRENIC_DEFINE_CALLBACK(function, type, field)                                       \
    extern "C" BRENIC_API int function(KXHANDLE h, type callback)                           \
    {                                                                                       \
        return Api(#function, h, 0, callback != nullptr, [&] {                               \
            return WithEngine(h, [&](Engine &e) {                                           \
                e.settings.field = callback;                                                \
                return 0;                                                                   \
            });                                                                             \
        });                                                                                 \
    }
// Defines the four callback setters, each storing into its own settings field.
BRENIC_DEFINE_CALLBACK(KXSetProcessFileCallBackFunc, KXPROCESSFILECB, process_file)
BRENIC_DEFINE_CALLBACK(KXSetPreExtractArchFunc, KXPREEXTRACTCB, pre_extract)
BRENIC_DEFINE_CALLBACK(KXSetPostExtractArchFunc, KXPOSTEXTRACTCB, post_extract)
BRENIC_DEFINE_CALLBACK(KXSetOleEmbedCallBackFunc, KXOLEEMBEDCB, ole_embed)
#undef BRENIC_DEFINE_CALLBACK
