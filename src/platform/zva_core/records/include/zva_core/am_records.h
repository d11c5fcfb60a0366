/* Agent records of the anti-malware plug-in that cross into the daemon's command
 * handler through libzvam: the global configuration, the configuration of one VM with
 * its lists, the status objects, the metrics object and the two event records.
 *
 * The command handler's converters were written against the byte offsets of the
 * agent core's own classes. Here every such member is a named attribute; the number
 * in the comment after each member is the offset the converters speak of. Members
 * are declared in offset order, so the XML and JSON forms list them in that order. */
#ifndef ZVA_CORE_AM_RECORDS_H
#define ZVA_CORE_AM_RECORDS_H

#include "zva_core/xml_object.h"

namespace ZvaPluginAm {

using ZvaCore::CIdNameObject;
using ZvaCore::CIdObject;
using ZvaCore::XMLObject;

/* ---- items of the id-object lists ------------------------------------------------ */

/* A proxy of the global configuration's proxy list (2208). */
class ZVA_API CAmProxy : public CIdNameObject {
    ZVA_XML_CLASS(CAmProxy)
public:
    ZVA_ATTR(wxString, Address);   /* 232 */
    ZVA_ATTR(uint32_t, Port);      /* 280 */
    ZVA_ATTR(uint32_t, ProxyType); /* 284 */
    ZVA_ATTR(wxString, User);      /* 296 */
    ZVA_SECRET(wxString, Password); /* 344: kept out of the store file, masked in dumps */
};

/* A feature of the global configuration's feature list (3064); the name is the
 * feature's ("AM", "FW", ...). */
class ZVA_API CAmFeature : public CIdNameObject {
    ZVA_XML_CLASS(CAmFeature)
public:
    ZVA_ATTR(int32_t, State); /* 232: 1 = active */
};

/* A suspicious-object rule of the global configuration's list (2592). */
class ZVA_API CSuspiciousObject : public CIdObject {
    ZVA_XML_CLASS(CSuspiciousObject)
public:
    ZVA_ATTR(wxString, RuleName);  /* 232 */
    ZVA_ATTR(wxString, FilterCRC); /* 280: hexadecimal text */
    ZVA_ATTR(wxString, SHA1);      /* 328: 40 hexadecimal digits */
    ZVA_ATTR(uint32_t, Action);    /* 376: agent action value */
    ZVA_ATTR(int32_t, SourceType); /* 380 */
    ZVA_ATTR(int64_t, ExpireTime); /* 384 */
};

/* A file, extension or directory list of a VM configuration (368, 560, 752). */
class ZVA_API CAmItemList : public CIdNameObject {
    ZVA_XML_CLASS(CAmItemList)
public:
    ZVA_ATTR(wxString, Items); /* 232: comma-separated items */
};

/* A weekly schedule of a VM configuration (944). */
class ZVA_API CAmSchedule : public CIdNameObject {
    ZVA_XML_CLASS(CAmSchedule)
public:
    ZVA_ATTR(wxString, Hours); /* 232: one character per hour of the week, "0" = off */
};

/* A scan-cache policy of a VM configuration (1328); Id (176) is the policy number. */
class ZVA_API CScanCachePolicy : public CIdNameObject {
    ZVA_XML_CLASS(CScanCachePolicy)
public:
    ZVA_ATTR(uint8_t, UseUSN);   /* 232 */
    ZVA_ATTR(uint32_t, Expiry);  /* 236 */
    ZVA_ATTR(wxString, Includes); /* 240 */
    ZVA_ATTR(wxString, Excludes); /* 288 */
};

/* Which AM configuration applies to real-time, manual or scheduled scanning. */
class ZVA_API CAmAssignment : public XMLObject {
    ZVA_XML_CLASS(CAmAssignment)
public:
    ZVA_ATTR(int32_t, Kind);          /* 176: 0 real-time, 1 manual, 2 scheduled */
    ZVA_ATTR(int32_t, AntiMalwareId); /* 180: id of the AM configuration */
    ZVA_ATTR(int32_t, Priority);      /* 184: real-time only, smaller wins */
    ZVA_ATTR(int32_t, ScheduleId);    /* 188: real-time only */
};

/* One anti-malware configuration of a VM; actions are agent values (1 pass,
 * 2 delete, 3 quarantine, 4 clean, 5 deny access). */
class ZVA_API CAmConfig : public CIdNameObject {
    ZVA_XML_CLASS(CAmConfig)
public:
    /* Id 176, Name 184 */
    ZVA_ATTR(int32_t, FileSelection);          /* 232: 1 all, 3 listed extensions, else smart */
    ZVA_ATTR(int32_t, ExtListId);              /* 236 */
    ZVA_ATTR(uint8_t, AmFlag1);                /* 240 */
    ZVA_ATTR(int32_t, ScanMode);               /* 244 */
    ZVA_ATTR(uint8_t, ExtractArchive);         /* 248 */
    ZVA_ATTR(uint32_t, ExtractSizeMB);         /* 252 */
    ZVA_ATTR(int32_t, ExtractFileCount);       /* 256 */
    ZVA_ATTR(uint32_t, ScanLayerDecompress);   /* 260 */
    ZVA_ATTR(uint8_t, ScanOle);                /* 264 */
    ZVA_ATTR(uint8_t, ScanOleExploit);         /* 265 */
    ZVA_ATTR(uint32_t, ScanLayerOle);          /* 268 */
    ZVA_ATTR(int32_t, ScanDirListId);          /* 272: directory list */
    ZVA_ATTR(int32_t, ExceptionDirListId);     /* 276: directory list */
    ZVA_ATTR(int32_t, ExceptionFileListId);    /* 280: file list */
    ZVA_ATTR(int32_t, ExceptionExtListId);     /* 284: extension list */
    ZVA_ATTR(int32_t, ExceptionProcListId);    /* 288: file list */
    ZVA_ATTR(uint8_t, ExceptionProcWildcard);  /* 292 */
    ZVA_ATTR(int32_t, ActionMode);             /* 296: 2 per malware type, else automatic */
    ZVA_ATTR(int32_t, FirstAction);            /* 300 */
    ZVA_ATTR(int32_t, SecondAction);           /* 304 */
    ZVA_ATTR(int32_t, ActionOther);            /* 308 */
    ZVA_ATTR(int32_t, TypeAction1);            /* 312: type entries 2 and 3 */
    ZVA_ATTR(int32_t, TypeAction2);            /* 316: type entry 1 */
    ZVA_ATTR(int32_t, TypeAction3);            /* 320: type entry 5 */
    ZVA_ATTR(int32_t, TypeAction4);            /* 324: type entry 4 */
    ZVA_ATTR(int32_t, ActionGeneric);          /* 328: type entry 6, also automatic mode */
    ZVA_ATTR(int32_t, TypeAction5);            /* 332 */
    ZVA_ATTR(int32_t, TypeAction0);            /* 336: type entries 0 and 7 */
    ZVA_ATTR(uint8_t, MailTrap);               /* 340 */
    ZVA_ATTR(uint8_t, Spyware);                /* 341 */
    ZVA_ATTR(int32_t, CpuUsage);               /* 344: 1 or 2, else 3 */
    ZVA_ATTR(int32_t, CpuLimit);               /* 348: low byte used */
    ZVA_ATTR(int32_t, BrenicLevelAction1);     /* 352 */
    ZVA_ATTR(int32_t, BrenicLevelAction2);     /* 356 */
    ZVA_ATTR(int32_t, BrenicLevelAction3);     /* 360 */
    ZVA_ATTR(int32_t, BrenicLevelAction4);     /* 364 */
    ZVA_ATTR(uint8_t, BrenicAggressiveEnabled); /* 368 */
    ZVA_ATTR(uint32_t, BrenicAggressiveLevel); /* 372 */
    ZVA_ATTR(uint8_t, BmEnabled);              /* 390 */
    ZVA_ATTR(int32_t, BmAction);               /* 400 */
    ZVA_ATTR(uint8_t, BmOption);               /* 404 */
};

/* ---- configurations --------------------------------------------------------------- */

/* The configuration of one VM (or of the host). */
class ZVA_API CAmVmConfig : public XMLObject {
    ZVA_XML_CLASS(CAmVmConfig)
public:
    ZVA_LIST(CAmConfig, AmConfigs);                 /* 176 */
    ZVA_LIST(CAmItemList, FileLists);               /* 368 */
    ZVA_LIST(CAmItemList, ExtLists);                /* 560 */
    ZVA_LIST(CAmItemList, DirLists);                /* 752 */
    ZVA_LIST(CAmSchedule, Schedules);               /* 944 */
    ZVA_LIST(CAmAssignment, Assignments);           /* 1136 */
    ZVA_LIST(CScanCachePolicy, ScanCachePolicies);  /* 1328 */
    ZVA_ATTR(uint32_t, ScheduledCachePolicy);       /* 1752 */
    ZVA_ATTR(uint32_t, ManualCachePolicy);          /* 1756 */
    ZVA_ATTR(uint32_t, ImCachePolicy);              /* 1760 */
    ZVA_ATTR(uint32_t, RealtimeCachePolicy);        /* 1764 */
    ZVA_ATTR(uint8_t, BrenicRuleExclusionEnabled);  /* 1944 */
    ZVA_ATTR(wxString, BrenicRuleExclusion);        /* 1952 */
    ZVA_ATTR(uint8_t, SoDetectionEnabled);          /* 2176 */
    ZVA_ATTR(uint8_t, SoSubmissionEnabled);         /* 2177 */
    ZVA_ATTR(uint8_t, BmFlag);                      /* 2552 */
    ZVA_ATTR(wxString, BmPathExclusion);            /* 2560 */
    ZVA_ATTR(uint32_t, MaxHashFileSizeMB);          /* 2880 */
    ZVA_ATTR(uint8_t, HashCalcEnabled);             /* 2884: bit 63 of hash_bits */
    ZVA_ATTR(uint8_t, HashMd5Wanted);               /* 2885: bit 62 */
    ZVA_ATTR(uint8_t, HashSha1Wanted);              /* 2886: bit 61 */
    ZVA_ATTR(uint8_t, HashSha256Wanted);            /* 2887: bit 60 */
    ZVA_ATTR(wxString, FolderKernelExclusion);      /* 3456 */
    ZVA_ATTR(wxString, FileKernelExclusion);        /* 3504 */
    ZVA_ATTR(wxString, ProcessKernelExclusion);     /* 3552 */
    ZVA_ATTR(wxString, FolderKernelExclusionAll);   /* 3600 */
    ZVA_ATTR(wxString, FileKernelExclusionAll);     /* 3648 */
    ZVA_ATTR(wxString, ProcessKernelExclusionAll);  /* 3696 */
    ZVA_ATTR(uint8_t, SensorFlag1);                 /* 3920 */
    ZVA_ATTR(uint8_t, SensorFlag2);                 /* 3921 */
    ZVA_ATTR(uint32_t, SensorValue1);               /* 3924 */
    ZVA_ATTR(uint32_t, SensorValue2);               /* 3928 */
    ZVA_ATTR(wxString, SensorText);                 /* 3936 */
    ZVA_ATTR(uint8_t, SensorFlag4);                 /* 3984 */
    ZVA_ATTR(uint8_t, SensorFlag5);                 /* 3985 */
    ZVA_ATTR(uint8_t, SensorFlag7);                 /* 3987 */
    ZVA_ATTR(uint8_t, SensorFlag8);                 /* 3988 */
    ZVA_ATTR(uint8_t, SensorFlag3);                 /* 3989 */
    ZVA_ATTR(uint8_t, SensorFlag6);                 /* 3990 */
    ZVA_ATTR(uint32_t, ScanCacheTenant);            /* 5536 */
};

/* The agent's global configuration. */
class ZVA_API CZaVoziriZazuva : public XMLObject {
    ZVA_XML_CLASS(CZaVoziriZazuva)
public:
    ZVA_ATTR(bool, GlobalServerEnable);              /* 352 */
    ZVA_ATTR(wxString, QuilmGlobalServer);           /* 360 */
    ZVA_ATTR(bool, QuilmEnable);                     /* 408 */
    ZVA_ATTR(wxString, QuilmServers);                /* 416: comma-separated */
    ZVA_ATTR(bool, DisableVerifyPeer);               /* 464 */
    ZVA_ATTR(int32_t, QuilmProxyId);                 /* 468: 0 = none */
    ZVA_ATTR(uint32_t, MaxQuarantinedSpaceMB);       /* 808 */
    ZVA_ATTR(uint32_t, MaxGuestQuarantinedSpaceMB);  /* 812 */
    ZVA_ATTR(uint32_t, MaxQuarantinedFileSizeB);     /* 816 */
    ZVA_ATTR(uint32_t, MaxFileScanSizeMB);           /* 1232 */
    ZVA_ATTR(bool, OdsMultiThreadEnabled);           /* 1236 */
    ZVA_ATTR(uint32_t, EventThreadScanCount);        /* 1240 */
    ZVA_ATTR(bool, DeferredScan);                    /* 1425 */
    ZVA_ATTR(wxString, OptionText14);                /* 1480 */
    ZVA_ATTR(bool, TelvexxEnabled);                  /* 1760 */
    ZVA_ATTR(bool, OptionFlag1);                     /* 1761 */
    ZVA_LIST(CAmProxy, Proxies);                     /* 2208 */
    ZVA_ATTR(uint32_t, AmScanCacheSize);             /* 2576 */
    ZVA_ATTR(uint32_t, AmRtScanCacheSize);           /* 2580 */
    ZVA_ATTR(uint32_t, ImScanCacheSize);             /* 2584 */
    ZVA_ATTR(uint32_t, NumWorker);                   /* 2588 */
    ZVA_LIST(CSuspiciousObject, SuspiciousObjects);  /* 2592 */
    ZVA_LIST(CAmFeature, Features);                  /* 3064 */
    ZVA_ATTR(bool, OptionFlag5);                     /* 3256 */
    ZVA_ATTR(wxString, OptionText5);                 /* 3264 */
    ZVA_ATTR(wxString, ManagerGuid);                 /* 3312 */
    ZVA_ATTR(wxString, UserAgentId);                 /* 3360 */
    ZVA_ATTR(uint32_t, IpcConnTimeout);              /* 3412: seconds */
    ZVA_ATTR(bool, SapOn);                           /* 3416 */
    ZVA_ATTR(int32_t, SapExpiry);                    /* 3420 */
    ZVA_ATTR(wxString, VarnisServer);                /* 3432 */
    ZVA_ATTR(int32_t, VarnisProxyId);                /* 3480 */
    ZVA_ATTR(int32_t, ZvmProxyId);                   /* 3484 */
    ZVA_ATTR(wxString, OptionText3);                 /* 3608 */
    ZVA_ATTR(bool, OptionFlag3);                     /* 3665 */
    ZVA_ATTR(bool, OptionFlag4);                     /* 3666 */
    ZVA_ATTR(wxString, AgentVersion);                /* 3672 */
    ZVA_ATTR(uint32_t, OptionValue1);                /* 3720 */
    ZVA_ATTR(wxString, HostGuid);                    /* 3728 */
    ZVA_ATTR(wxString, OptionText1);                 /* 3776 */
    ZVA_ATTR(uint32_t, OptionValue2);                /* 3824 */
    ZVA_ATTR(wxString, TenantId);                    /* 3832 */
    ZVA_ATTR(wxString, OptionText2);                 /* 3880 */
    ZVA_ATTR(wxString, ClpId);                       /* 3928 */
    ZVA_ATTR(bool, OptionFlag2);                     /* 3976 */
    ZVA_ATTR(int32_t, ThreadPoolMode);               /* 3980 */
    ZVA_ATTR(wxString, OptionText6);                 /* 4040 */
    ZVA_ATTR(wxString, OptionText7);                 /* 4088 */
    ZVA_ATTR(wxString, OptionText8);                 /* 4136 */
    ZVA_ATTR(wxString, OptionText9);                 /* 4184 */
    ZVA_ATTR(wxString, OptionText10);                /* 4232 */
    ZVA_ATTR(wxString, OptionText11);                /* 4280 */
    ZVA_ATTR(wxString, OptionText12);                /* 4328 */
    ZVA_ATTR(wxString, OptionText13);                /* 4376 */
    ZVA_ATTR(bool, OptionFlag6);                     /* 4428 */
    ZVA_ATTR(wxString, CpuUsageLabel);               /* 4432: "EL", "L", ... */
    ZVA_ATTR(wxString, SkipODSFileSystemType);       /* read by name: file-system types */
};

/* ---- status objects --------------------------------------------------------------- */

/* Scan status of one VM, in the order the object lays them out. */
class ZVA_API CAmStatus : public XMLObject {
    ZVA_XML_CLASS(CAmStatus)
public:
    ZVA_ATTR(bool, StatusFlag1);               /* 1 */
    ZVA_ATTR(int32_t, AmScanState);            /* 2: 0 queued ... 4 none */
    ZVA_ATTR(int32_t, AmScanKind);             /* 3: 1 manual, 2 scheduled, 0 none */
    ZVA_ATTR(int32_t, ImScanState);            /* 4 */
    ZVA_ATTR(int32_t, ImScanForChanges);       /* 5: 1 for a scan for changes */
    ZVA_ATTR(int32_t, RecommendationScanState); /* 6 */
    ZVA_ATTR(bool, StatusFlag2);               /* 7 */
    ZVA_ATTR(int32_t, StatusCode);             /* 8 */
    ZVA_ATTR(bool, StatusFlag3);               /* 9 */
};

/* Readiness of the daemon as the agent reports it. */
class ZVA_API CZvvaStatus : public XMLObject {
    ZVA_XML_CLASS(CZvvaStatus)
public:
    ZVA_ATTR(bool, Ready); /* every module of the active features is started */
};

/* ---- metrics --------------------------------------------------------------------- */

/* One performance item: count and time. */
class ZVA_API CMetricsItemPerf : public XMLObject {
    ZVA_XML_CLASS(CMetricsItemPerf)
public:
    ZVA_ATTR(uint64_t, Count);
    ZVA_ATTR(uint64_t, Time);
    /* Sets both and marks them present. */
    void SetMetrics(uint64_t count, uint64_t time);
};

/* A performance item with the two further times of the platform. */
class ZVA_API CMetricsLinuxItemPerf : public CMetricsItemPerf {
    ZVA_XML_CLASS(CMetricsLinuxItemPerf)
public:
    ZVA_ATTR(uint64_t, OtherNs1);
    ZVA_ATTR(uint64_t, OtherNs2);
    void SetOtherNsMetrics(uint64_t third, uint64_t fourth);
};

/* One event type of a provider group: its eight performance items, the first one
 * the total (Perf: Total, AM, AC, IM, SENSOR, BM, METAINV, reputation). */
class ZVA_API CProviderEventMetrics : public XMLObject {
    ZVA_XML_CLASS(CProviderEventMetrics)
public:
    static constexpr size_t kPerfItems = 8;
    CProviderEventMetrics();
    CProviderEventMetrics(const CProviderEventMetrics &) = default;
    ZVA_ATTR(uint32_t, Index);
    ZVA_LIST(CMetricsLinuxItemPerf, Perf);
};

/* The common part of one provider group (file, process or network events of the
 * synchronous or the asynchronous half) and its event entries. */
class ZVA_API CProviderCommonMetrics : public XMLObject {
    ZVA_XML_CLASS(CProviderCommonMetrics)
public:
    ZVA_ATTR(wxString, Group); /* "sync-file", ..., "async-network" */
    ZVA_ATTR(uint64_t, EventCount);
    ZVA_ATTR(uint64_t, Time);
    ZVA_ATTR(uint64_t, OtherNs1);
    ZVA_ATTR(uint64_t, OtherNs2);
    ZVA_LIST(CProviderEventMetrics, Entries);
    void SetMetrics(uint64_t first, uint64_t second);
    void SetOtherNsMetrics(uint64_t third, uint64_t fourth);
};

/* One thread pool of the event context. */
class ZVA_API CMetricsThreadPool : public XMLObject {
    ZVA_XML_CLASS(CMetricsThreadPool)
public:
    ZVA_ATTR(wxString, Name);
    ZVA_ATTR(uint64_t, Counter1);
    ZVA_ATTR(uint64_t, Counter2);
    ZVA_ATTR(int32_t, MinThreads);
    ZVA_ATTR(int32_t, MaxThreads);
    ZVA_ATTR(int32_t, CurrentMaxThreads);
    ZVA_ATTR(int32_t, Backlog);
};

/* The daemon's metrics. Sections follow the metrics reply body of the modules (the
 * number is the body offset), then what the command handler computes itself. */
class ZVA_API CMetricsEvent : public XMLObject {
    ZVA_XML_CLASS(CMetricsEvent)
public:
    ZVA_ATTR(uint64_t, StartTimeUs);
    ZVA_ATTR(uint64_t, CurrentTimeUs);
    ZVA_ATTR(uint64_t, UptimeSec);
    ZVA_ATTR(bool, MTODSEnabled);                   /* 312 */
    ZVA_ATTR(int32_t, NumOfThreadScanCount);        /* 316 */
    ZVA_ATTR(int32_t, NumOfQueuedTask);             /* 320 */
    ZVA_ATTR(int32_t, NumOfBypassScan);             /* 324 */
    ZVA_ARRAY(uint64_t, OdsCounters, 15);           /* 328 */
    ZVA_ATTR(wxString, OdsText);                    /* 448 (pointer) */
    ZVA_ATTR(wxString, MetaInvVersion);             /* 456 */
    ZVA_ARRAY(uint64_t, MetaInvCounters, 11);       /* 488 */
    ZVA_ATTR(wxString, Text576);                    /* 576 */
    ZVA_ARRAY(uint64_t, Counters608, 13);           /* 608 */
    ZVA_ATTR(wxString, SensorMetrics);              /* 712 (pointer) */
    ZVA_LIST(CProviderCommonMetrics, Providers);    /* 720 and 8240: six groups */
    ZVA_ARRAY(uint64_t, ModuleCounters, 92);        /* 15760 up to 16504, but 16480 */
    ZVA_ATTR(bool, ModuleFlag);                     /* 16480 */
    ZVA_ATTR(wxString, ModuleText);                 /* 16504 (pointer) */
    ZVA_ARRAY(uint8_t, Flags16568, 4);              /* 16568 */
    ZVA_ATTR(wxString, Text16572);                  /* 16572 */
    ZVA_ATTR(wxString, TopScannedFiles);            /* 16744 (pointer) */
    ZVA_ATTR(wxString, Text16752);                  /* 16752 (pointer) */
    ZVA_ATTR(wxString, Text16760);                  /* 16760 (pointer) */
    /* process status */
    ZVA_ATTR(int32_t, ProcPid);
    ZVA_ATTR(int32_t, ProcPPid);
    ZVA_ATTR(int32_t, ProcZero);
    ZVA_ATTR(int32_t, ProcVszKB);
    ZVA_ATTR(int32_t, ProcMaxVszKB);
    ZVA_ATTR(int32_t, ProcRssKB);
    ZVA_ATTR(int32_t, ProcMaxRssKB);
    ZVA_ATTR(int32_t, ProcMemLimitKB);
    ZVA_ARRAY(int32_t, ProcReserved, 4);
    ZVA_ATTR(int32_t, RestartCountOom);
    ZVA_ATTR(int32_t, RestartCountIpcHang);
    ZVA_ATTR(int32_t, RestartCountThreadPool);
    /* event context */
    ZVA_ATTR(int64_t, MaxEvent);
    ZVA_ATTR(int64_t, EventsInFlight);
    ZVA_ATTR(int64_t, EventsDropped);
    ZVA_ATTR(int32_t, ThreadPoolMode);
    ZVA_LIST(CMetricsThreadPool, ThreadPools);
    /* IPC */
    ZVA_ATTR(int64_t, NumOfActiveCmdThreads);
    ZVA_ATTR(int64_t, NumOfActiveCmdThreadsOverTimeout);
    ZVA_ATTR(int64_t, IpcReserved);
};

/* ---- event records ---------------------------------------------------------------- */

/* One detection for the agent side. */
class ZVA_API CSqlAmEvent : public XMLObject {
    ZVA_XML_CLASS(CSqlAmEvent)
public:
    ZVA_ATTR(int64_t, EventTimeMs);           /* 184 */
    ZVA_ATTR(int32_t, ConfigId);              /* 240 */
    ZVA_ATTR(wxString, VirusName);            /* 248 */
    ZVA_ATTR(wxString, FileName);             /* 296 */
    ZVA_ATTR(wxString, ExtraText);            /* 392 */
    ZVA_ATTR(int32_t, ScanKind);              /* 440: 0 real-time, 1 manual, 2 scheduled */
    ZVA_ATTR(int32_t, FirstActionResult);     /* 444 */
    ZVA_ATTR(int32_t, SecondActionResult);    /* 448 */
    ZVA_ATTR(int32_t, FirstAction);           /* 452: agent value */
    ZVA_ATTR(int32_t, SecondAction);          /* 456: agent value */
    ZVA_ATTR(int32_t, ErrorCode);             /* 460 */
    ZVA_ATTR(wxString, QuarantineInfo);       /* 464: quarantine id */
    ZVA_ATTR(uint64_t, QuarantineSize);       /* 512 */
    ZVA_ATTR(int32_t, DetectionType);         /* 520 */
    ZVA_ATTR(uint64_t, EngineType);           /* 528 */
    ZVA_ATTR(wxString, EngineVersion);        /* 536 */
    ZVA_ATTR(wxString, PatternVersion);       /* 584 */
    ZVA_ATTR(uint32_t, BrenicDetectionLevel); /* 632 */
    ZVA_ATTR(wxString, Sha1);                 /* 640 */
    ZVA_ATTR(uint32_t, QuarantineType);       /* 688 */
    ZVA_ATTR(int64_t, Time1Ms);               /* 696 */
    ZVA_ATTR(int64_t, Time2Ms);               /* 704 */
    ZVA_ATTR(wxString, DetailText);           /* 712 */
    ZVA_ATTR(wxString, Md5);                  /* 808 */
    ZVA_ATTR(wxString, Sha256);               /* 856 */
    ZVA_ATTR(int32_t, ProcId);                /* 1008 */
    ZVA_ATTR(wxString, ProcImgPath);          /* 1016 */
};

/* One behaviour-monitoring report for the agent side; the fields are the outside
 * adapter's, relayed as they are (the comment names the report's offset). */
class ZVA_API CSqlDrenskEvent : public XMLObject {
    ZVA_XML_CLASS(CSqlDrenskEvent)
public:
    ZVA_ATTR(int64_t, EventTimeMs); /* 184 */
    ZVA_ATTR(uint32_t, RuleNumber); /* 192: report 0 */
    ZVA_ATTR(wxString, EventName);  /* 200: "CV_MALWARE_BEHAVIOR" */
    ZVA_ATTR(wxString, Info1);      /* 248: report 128 */
    ZVA_ATTR(int32_t, Reserved);    /* 296: 0 */
    ZVA_ATTR(int32_t, Action);      /* 300: agent value of report 156 */
    ZVA_ATTR(uint32_t, Value1);     /* 304: report 160 */
    ZVA_ATTR(uint32_t, Value2);     /* 308: report 164 */
    ZVA_ATTR(wxString, Info2);      /* 320: report 68 */
    ZVA_ATTR(wxString, Info3);      /* 368: report 84 */
    ZVA_ATTR(wxString, Info4);      /* 416: report 144 */
    ZVA_ATTR(uint32_t, Value3);     /* 464: report 152 */
    ZVA_ATTR(wxString, Info5);      /* 472: report 104 */
    ZVA_ATTR(wxString, Info6);      /* 520: report 56 */
    ZVA_ATTR(wxString, Info7);      /* 568: report 168 as decimal text */
    ZVA_ATTR(wxString, Info8);      /* 616: report 200 */
    ZVA_ATTR(wxString, Info9);      /* 664: report 192 */
    ZVA_ATTR(wxString, Info10);     /* 712: report 208 */
    ZVA_ATTR(wxString, Info11);     /* 760: report 112 */
    ZVA_ATTR(wxString, Info12);     /* 808: report 136 */
    ZVA_ATTR(wxString, Info13);     /* 856: report 176 */
    ZVA_ATTR(wxString, Info14);     /* 904: report 184 */
    ZVA_ATTR(wxString, Info15);     /* 952: report 172 as decimal text */
    ZVA_ATTR(wxString, Info16);     /* 1000: report 216 */
    ZVA_ATTR(wxString, Info17);     /* 1048: report 224 */
};

} // namespace ZvaPluginAm

#endif
