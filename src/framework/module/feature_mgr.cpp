/* Feature manager. The mapping document is
 *   <root> <platform-entry platform="N"> <feature-entry name="F">
 *            <module-entry name="lib.so" id="0x..." args="..."/>
 * element names are not looked at. Every module entry of the running platform adds
 * its ID to its feature's list; the first definition of an ID gives the module's
 * record (its arguments included) when the same module is listed again. One ID
 * naming two different modules refuses the mapping. A module's file name must stay
 * inside the library folder. */
#include "kespcommon/feature_mgr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <tinyxml2.h>

#include "kespcommon/content_mgr.h"
#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"

namespace {

// Used for a platform element without a platform attribute, and held as the platform until Init
// runs, so such elements match only before Init.
const int kNoPlatform = 0;
// Library names and argument strings forced onto these modules after a Linux mapping is loaded
// with rthook support; each string replaces the module's args from the mapping in full.
const char *const kRtscanLib = "libkesp_zva_rtscan.so";
const char *const kRtscanHookArgs = "rtscan_hook_enable=0";
const char *const kBmAdapterLib = "libkesp_bmadapter.so";
const char *const kBmHookArgs = "bm_hook_enable=1";
const char *const kNhAdapterLib = "libkesp_nhadapter.so";
const char *const kNhHookArgs = "nh_hook_enable=1";

/* A file name joined to the library folder must name something inside it: not
 * empty, not absolute, no ".." component. */
bool IsInsideLibraryFolder(const char *name)
{
    // A leading slash would make m_lib_dir + name leave the folder; name must not be null, which
    // the parser ensures by checking the attribute first.
    if (name[0] == '\0' || name[0] == '/')
        return false;
    const char *part = name;
    while (true) {
        const char *slash = strchr(part, '/');
        size_t len = slash != nullptr ? static_cast<size_t>(slash - part) : strlen(part);
        // Each slash-separated part is checked: "sub/../x" fails on its middle part, while "a..b"
        // or "./x" pass because only a part that is exactly ".." counts.
        if (len == 2 && part[0] == '.' && part[1] == '.')
            return false;
        // The last part has no slash after it; a trailing slash leaves an empty last part, which
        // passes.
        if (slash == nullptr)
            return true;
        part = slash + 1;
    }
}

/* The next line of the file without its line feed; false at the end. */
bool ReadLine(FILE *in, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(in)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    // A last line without a line feed is still returned, and after a final line feed the next call
    // reads nothing and returns false. So "a\nb" gives "a", then "b", then false, and an empty
    // line in the middle gives true with an empty string.
    return c != EOF || !line.empty();
}

}  // namespace

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";
const char *FeatureMgr::CoreFeature = "CORE";
const char *FeatureMgr::TestFeature = "TEST";

FeatureMgr *FeatureMgr::GetInstance()
{
    static FeatureMgr instance;
    return &instance;
}

// Uses the library folder from KESPPrefix and the process-wide ContentMgr; the mapping file name
// is passed to the cipher as given, without the library folder.
FeatureMgr::FeatureMgr()
    : FeatureMgr(KESPPrefix::GetInstance()->GetLibDir(), FeatureCfg, ContentMgr::GetInstance())
{
}

// The cipher is held, not owned, and may be null, which makes LoadFeatureSetMappingFile fail.
// Module paths are m_lib_dir joined directly to the entry's name, so lib_dir needs its own
// trailing slash.
FeatureMgr::FeatureMgr(const std::string &lib_dir, const std::string &mapping_file,
                       ContentMgr *cipher)
    : m_rthook_support(false), m_platform(static_cast<ZVA_RUNNING_PLATFORM>(kNoPlatform)),
      m_lib_dir(lib_dir), m_mapping_file(mapping_file), m_cipher(cipher)
{
}

FeatureMgr::~FeatureMgr()
{
    ClearFeatureSetMap();
    ClearModuleInfoMap();
}

// Only stores its arguments and always returns true. It must run before a mapping is loaded,
// because the platform filter and the hook arguments read these fields then.
bool FeatureMgr::Init(ZVA_RUNNING_PLATFORM platform, bool rthook_support)
{
    m_platform = platform;
    m_rthook_support = rthook_support;
    return true;
}

bool FeatureMgr::AddModuleEntry(const char *feature, const char *name, const char *id,
                                const char *args)
{
    if (!IsInsideLibraryFolder(name)) {
        KESP_LOG(KESP_LOG_CRIT, "Invalid module name \"%s\": outside the library folder", name);
        return false;
    }
    // Parsed before the duplicate check, so a malformed ID still yields a value and takes part in
    // that check.
    uint32_t module_id = CovertModuleID(id);
    auto known = m_moduleInfoMap.find(module_id);
    // A repeated ID naming the same path keeps the first record and its args; a later args
    // attribute for it is ignored.
    if (known == m_moduleInfoMap.end()) {
        KESPModuleInfo_t *info = new KESPModuleInfo_t;
        info->module_id = module_id;
        info->path = m_lib_dir + name;
        info->args = args != nullptr ? args : "";
        m_moduleInfoMap[module_id] = info;
    } else if (known->second != nullptr && known->second->path != m_lib_dir + name) {
        /* Only one of them could ever load, and the other's work would silently be
         * missing: such a mapping is refused. */
        KESP_LOG(KESP_LOG_CRIT, "Module ID 0x%08x names two modules: %s and %s; mapping refused",
                 module_id, known->second->path.c_str(), (m_lib_dir + name).c_str());
        return false;
    }
    // The ID is appended even when the feature already lists it, so a feature may hold it twice;
    // GetModuleIDByActiveFeatures drops the repeats.
    m_featureSetMap[feature].push_back(module_id);
    return true;
}

bool FeatureMgr::LoadFeatureSetMappingFile()
{
    const char *file = m_mapping_file.c_str();
    char *buffer = nullptr;
    int length = 0;
    // DecryptFileToBuffer hands back a malloc'd buffer, which the free below releases after
    // parsing.
    if (m_cipher == nullptr || !m_cipher->DecryptFileToBuffer(file, &buffer, length)) {
        KESP_LOG(KESP_LOG_ERR, "Decrypt file %s failed", file);
        return false;
    }
    KESP_LOG(KESP_LOG_INFO, "Decrypt file %s successfully, xmlBufferLen=%d", file, length);
    if (buffer == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Invalid XML buffer");
        return false;
    }
    // The decrypted text is passed with its length, so it needs no terminating null.
    bool loaded = LoadFeatureSetMappingText(buffer, static_cast<size_t>(length));
    free(buffer);
    return loaded;
}

bool FeatureMgr::LoadFeatureSetMappingText(const char *xml, size_t length)
{
    if (xml == nullptr) {
        KESP_LOG(KESP_LOG_ERR, "Invalid XML buffer");
        return false;
    }
    // Whitespace is kept as written, and element names are never compared, so the structure is
    // read purely by nesting depth.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.Parse(xml, length);
    if (rc != tinyxml2::XML_SUCCESS) {
        KESP_LOG(KESP_LOG_ERR, "Parse XML buffer failed: rc=%d", static_cast<int>(rc));
        return false;
    }

    const tinyxml2::XMLElement *root = doc.RootElement();
    for (const tinyxml2::XMLElement *plat = root ? root->FirstChildElement() : nullptr;
         plat != nullptr; plat = plat->NextSiblingElement()) {
        // IntAttribute yields kNoPlatform when the attribute is missing or not an integer.
        int platform = plat->IntAttribute("platform", kNoPlatform);
        if (platform != static_cast<int>(m_platform))
            continue;
        for (const tinyxml2::XMLElement *feat = plat->FirstChildElement(); feat != nullptr;
             feat = feat->NextSiblingElement()) {
            const char *feature = feat->Attribute("name");
            if (feature == nullptr) {
                // A failure returns at once and leaves the modules and features already added from
                // earlier entries in the maps.
                KESP_LOG(KESP_LOG_CRIT, "product platform %d, can not find feature name", platform);
                return false;
            }
            for (const tinyxml2::XMLElement *mod = feat->FirstChildElement(); mod != nullptr;
                 mod = mod->NextSiblingElement()) {
                const char *name = mod->Attribute("name");
                const char *id = mod->Attribute("id");
                if (name == nullptr || id == nullptr) {
                    KESP_LOG(KESP_LOG_CRIT, "Invalid feature attributes");
                    return false;
                }
                if (!AddModuleEntry(feature, name, id, mod->Attribute("args")))
                    return false;
            }
        }
    }

    // Features whose elements hold no module entries add nothing, so a platform section with only
    // empty features also ends here.
    if (m_featureSetMap.empty()) {
        KESP_LOG(KESP_LOG_CRIT, "No features found from the XML content");
        return false;
    }

    // Runs after the whole mapping is read, so these args win over any that the mapping gives for
    // the same paths; a library absent from the mapping is skipped silently.
    if (m_platform == ZVA_RUNNING_PLATFORM_LINUX && m_rthook_support) {
        UpdateModuleArgs(m_lib_dir + kRtscanLib, kRtscanHookArgs);
        UpdateModuleArgs(m_lib_dir + kBmAdapterLib, kBmHookArgs);
        UpdateModuleArgs(m_lib_dir + kNhAdapterLib, kNhHookArgs);
    }
    return true;
}

bool FeatureMgr::ParseArgumentFile(const char *path)
{
    // Every path through this method returns true: a null path, a missing file (silently) and
    // other open failures (with a warning) all leave the args as they were.
    if (path == nullptr)
        return true;
    FILE *in = kesp_file_fopen(path, "r");
    if (in == nullptr) {
        int err = errno;
        if (err != ENOENT)
            KESP_LOG(KESP_LOG_WARNING, "Argument file %s left out: %s", path,
                     kesp_file_strerror(err));
        return true;
    }
    std::string line;
    while (ReadLine(in, line)) {
        // The line is split at the first '=', so "p=a=b" gives name "p" and args "a=b"; a line
        // with no '=' or nothing after it is skipped with a warning.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 == line.size()) {
            KESP_LOG(KESP_LOG_WARNING, "Parse argument line failed: \"%s\"", line.c_str());
            continue;
        }
        std::string name = line.substr(0, eq);
        std::string args = line.substr(eq + 1);
        // The name is compared with full module paths, so a line must give m_lib_dir plus the file
        // name, such as "/opt/zv_agent/lib/x.so=v" for the default library folder.
        UpdateModuleArgs(name, args);
        KESP_LOG(KESP_LOG_DEBUG, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
    }
    fclose(in);
    return true;
}

void FeatureMgr::UpdateModuleArgs(std::string path, std::string args)
{
    for (auto &entry : m_moduleInfoMap) {
        // Linear search over all records; only the first record with that exact path is changed,
        // and an unknown path changes nothing.
        if (entry.second != nullptr && entry.second->path == path) {
            entry.second->args = args;
            return;
        }
    }
}

uint32_t FeatureMgr::CovertModuleID(const char *text)
{
    if (text == nullptr)
        text = "";
    char *end = nullptr;
    // Base 16 accepts an optional "0x" prefix, and the value is cut to 32 bits, so "0x100000001"
    // gives 1.
    unsigned long long value = strtoull(text, &end, 16);
    uint32_t id = static_cast<uint32_t>(value);
    // Trailing text is logged, but the parsed prefix is still returned: "12zz" gives 0x12, and
    // empty or null text gives 0.
    if (end != nullptr && *end != '\0')
        KESP_LOG(KESP_LOG_ERR, "Covert plugin ID failed: moduleIDString=%s", text);
    else
        KESP_LOG(KESP_LOG_DEBUG, "Covert module ID from %s to %u", text, id);
    return id;
}

bool FeatureMgr::GetModuleInfoList(std::vector<KESPModuleInfo_t> &list) const
{
    // Appends copies without clearing list, so any records the caller already put in it stay.
    for (const auto &entry : m_moduleInfoMap)
        if (entry.second != nullptr)
            list.push_back(*entry.second);
    return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t module_id, KESPModuleInfo_t &info)
{
    auto it = m_moduleInfoMap.find(module_id);
    if (it == m_moduleInfoMap.end() || it->second == nullptr)
        return false;
    info = *it->second;
    return true;
}

bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                             std::vector<uint32_t> &ids)
{
    // The caller's vector is changed: CORE and TEST are appended to it on each call, and names
    // missing from the map are skipped.
    features.push_back(CoreFeature);
    features.push_back(TestFeature);
    for (const auto &name : features) {
        auto it = m_featureSetMap.find(name);
        if (it == m_featureSetMap.end())
            continue;
        // ids is not cleared, and each ID is added once, checked against what ids already holds.
        // After sorting, A -> {3, 1} with CORE -> {1, 2} gives {1, 2, 3}.
        for (uint32_t id : it->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

void FeatureMgr::Dump() const
{
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() const
{
    KESP_LOG(KESP_LOG_DEBUG, ">>> %s(), m_featureSetMap.size()=%lu", "DumpFeatureSetMap",
             static_cast<unsigned long>(m_featureSetMap.size()));
    for (const auto &feature : m_featureSetMap) {
        KESP_LOG(KESP_LOG_DEBUG, "  Feature %s contains modules:", feature.first.c_str());
        for (uint32_t id : feature.second)
            KESP_LOG(KESP_LOG_DEBUG, "    Module ID: 0x%08x", id);
    }
    KESP_LOG(KESP_LOG_DEBUG, "<<< %s()", "DumpFeatureSetMap");
}

void FeatureMgr::DumpModuleInfoMap() const
{
    KESP_LOG(KESP_LOG_DEBUG, ">>> %s(), m_ModuleInfoMap.size()=%lu", "DumpModuleInfoMap",
             static_cast<unsigned long>(m_moduleInfoMap.size()));
    for (const auto &entry : m_moduleInfoMap) {
        if (entry.second == nullptr)
            continue;
        KESP_LOG(KESP_LOG_DEBUG, "  Module ID=0x%08x, Name=%s, Args=%s", entry.first,
                 entry.second->path.c_str(), entry.second->args.c_str());
    }
    KESP_LOG(KESP_LOG_DEBUG, "<<< %s()", "DumpModuleInfoMap");
}

void FeatureMgr::ClearFeatureSetMap()
{
    KESP_LOG(KESP_LOG_DEBUG, "m_featureSetMap.size()=%lu",
             static_cast<unsigned long>(m_featureSetMap.size()));
    for (const auto &feature : m_featureSetMap)
        KESP_LOG(KESP_LOG_DEBUG, "Erasing feature %s", feature.first.c_str());
    // The feature lists hold only IDs, so clearing them frees nothing; the module records are
    // owned by m_moduleInfoMap and deleted in ClearModuleInfoMap.
    m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap()
{
    KESP_LOG(KESP_LOG_DEBUG, "m_moduleInfoMap.size()=%lu",
             static_cast<unsigned long>(m_moduleInfoMap.size()));
    for (auto &entry : m_moduleInfoMap) {
        KESP_LOG(KESP_LOG_DEBUG, "Erasing module info key=0x%08x", entry.first);
        // Deletes each record allocated in AddModuleEntry; records handed out by the getters are
        // copies and do not point into these.
        delete entry.second;
    }
    m_moduleInfoMap.clear();
}
