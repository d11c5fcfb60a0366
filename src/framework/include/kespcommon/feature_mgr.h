/* The feature manager: which modules exist (ID, shared object, argument string) and
 * which of them each product feature needs, read at start-up from the encrypted
 * feature mapping file. CORE and TEST are always active. Filled once by the start-up
 * thread, read-only afterwards. */
#ifndef KESP_FEATURE_MGR_H
#define KESP_FEATURE_MGR_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kespcommon/kesp_export.h"

class ContentMgr;

/* The running platform; 0 when the daemon was given none. */
enum ZVA_RUNNING_PLATFORM : int32_t {
    ZVA_RUNNING_PLATFORM_LINUX = 1,
};

/* One known module. */
struct KESP_API KESPModuleInfo_t {
    uint32_t module_id; /* confirmed by the module's own module_id operation */
    std::string path;   /* library folder + file name from the mapping */
    std::string args;   /* handed to the module's init */
};

class KESP_API FeatureMgr {
public:
    /* Name of the feature mapping file, opened in the current (working) folder. */
    static const char *FeatureCfg;
    /* Features that are always active. */
    static const char *CoreFeature;
    static const char *TestFeature;

    static FeatureMgr *GetInstance();
    virtual ~FeatureMgr();

    bool Init(ZVA_RUNNING_PLATFORM platform, bool rthook_support);
    bool LoadFeatureSetMappingFile();
    /* The decrypted mapping document (length bytes): its modules of this platform
     * entered, every one inside the library folder; false when it is refused. */
    bool LoadFeatureSetMappingText(const char *xml, size_t length);
    bool ParseArgumentFile(const char *path);
    void UpdateModuleArgs(std::string path, std::string args);
    uint32_t CovertModuleID(const char *text);

    bool GetModuleInfoList(std::vector<KESPModuleInfo_t> &list) const;
    bool GetModuleInfoByModuleID(uint32_t module_id, KESPModuleInfo_t &info);
    /* Appends CORE and TEST to features; ids gets the IDs of all named features,
     * without duplicates, ascending. */
    bool GetModuleIDByActiveFeatures(std::vector<std::string> &features,
                                     std::vector<uint32_t> &ids);

    void Dump() const;
    void DumpFeatureSetMap() const;
    void DumpModuleInfoMap() const;
    void ClearFeatureSetMap();
    void ClearModuleInfoMap();

protected:
    FeatureMgr();
    /* Test builds: another library folder, mapping file and cipher. The daemon uses
     * GetInstance(), which always reads the fixed places. */
    FeatureMgr(const std::string &lib_dir, const std::string &mapping_file, ContentMgr *cipher);

private:
    FeatureMgr(const FeatureMgr &) = delete;
    FeatureMgr &operator=(const FeatureMgr &) = delete;

    bool AddModuleEntry(const char *feature, const char *name, const char *id, const char *args);

    bool m_rthook_support;
    ZVA_RUNNING_PLATFORM m_platform;
    std::map<uint32_t, KESPModuleInfo_t *> m_moduleInfoMap;
    std::map<std::string, std::vector<uint32_t>> m_featureSetMap;

    std::string m_lib_dir;
    std::string m_mapping_file;
    ContentMgr *m_cipher;
};

#endif
