/* The health-check engine of libkesp_healthcheck.
 *
 * A component registers a service record (hc_srv_data_t) with a check function in a
 * category. On request the engine's thread runs every registered service's check,
 * each in a thread of its own, judges the category's health from the results and,
 * when the category's state changes, sends KESP_EVENT_MGMT_HC_CAT_COMMON to the
 * command handler. The engine also keeps a word of per-service fail-open bits that
 * fail-open monitors set and clear. Category states and that word are kept in the
 * file "health_state" of the working folder, so a restarted daemon reports only real
 * changes. */
#ifndef KESP_HEALTHCHECK_H
#define KESP_HEALTHCHECK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kespcommon/kesp_export.h"
#include "kespcommon/kesp_scan_payload.h"

/* Health state of a category (one byte). */
#define HC_STATE_UNKNOWN 0 /* not yet judged */
#define HC_STATE_HEALTHY 1
#define HC_STATE_UNHEALTHY 2

/* Category numbers the engine knows; only the common one exists. */
#define HC_CATEGORY_COMMON 0u
#define HC_CATEGORY_COUNT 2u

/* Service numbers select bits of 32-bit masks. */
#define HC_SERVICE_BITS 32u

/* The persistent state file, relative to the working folder. */
#define HC_STATE_FILE "health_state"
/* Text of the common category's connected event. */
#define HC_CONNECTED_TEXT "Varnis and Ossmere Service are connected"

typedef void *(*hc_thread_start_func)(void *);
typedef bool (*hc_should_run_func)(void);

/* A registered service, made and kept alive by the registering component while it
 * is registered. The check thread gets the address of the service field, so the
 * check function sees the record from there on (HCSrvDataFromArg gives it back). */
typedef struct hc_srv_data_t {
    hc_thread_start_func thread_start; /* the check, run as a thread body */
    uint32_t service;                  /* 0 to 31: bit (1 << service) of the category */
    uint32_t type;                     /* category number */
    bool healthy;                      /* set by the check; false at registration */
    char *errorString;                 /* malloc'ed by an unhealthy check, which frees the one
                                        * it replaces (a good check frees it too); the category
                                        * takes and frees it for its disconnected event */
    hc_should_run_func should_run;     /* whether the service can be tested; may be null */
} hc_srv_data_t;

static_assert(offsetof(hc_srv_data_t, thread_start) == 0, "service record layout");
static_assert(offsetof(hc_srv_data_t, service) == 8, "service record layout");
static_assert(offsetof(hc_srv_data_t, type) == 12, "service record layout");
static_assert(offsetof(hc_srv_data_t, healthy) == 16, "service record layout");
static_assert(offsetof(hc_srv_data_t, errorString) == 24, "service record layout");
static_assert(offsetof(hc_srv_data_t, should_run) == 32, "service record layout");
static_assert(sizeof(hc_srv_data_t) == 40, "service record layout");

/* The record whose service field a check thread was given. */
inline hc_srv_data_t *HCSrvDataFromArg(void *arg)
{
    return reinterpret_cast<hc_srv_data_t *>(static_cast<char *>(arg) -
                                             offsetof(hc_srv_data_t, service));
}

/* A category of services: its registered records, their mask and its state. The
 * mutex guards the list and the mask and is held for a whole check. */
class KESP_API HCCategoryBase {
public:
    HCCategoryBase();
    virtual ~HCCategoryBase();

    virtual bool ShouldRunHC() const = 0;
    /* Judges the state from the records' results; called with the mutex held. */
    virtual void JudgeHealthState();
    virtual void GenHCEventConnected();
    virtual void GenHCEventDisconnected();

    /* False for a null record or a service number already registered. */
    bool RegisterSrv(hc_srv_data_t *record);
    void UnregisterSrv(hc_srv_data_t *record);
    /* Runs every service's check in parallel, then judges; gives up when a check or
     * a registration holds the category. */
    void DoHealthCheck();
    void DumpSrv(hc_srv_data_t *record) const;

    uint8_t GetState() const;
    void SetState(uint8_t state);
    uint32_t GetNumber() const;
    void SetNumber(uint32_t number);
    uint32_t GetRegisteredMask() const;

protected:
    mutable pthread_mutex_t m_mutex;
    std::atomic<uint8_t> m_state;
    uint32_t m_number;
    uint32_t m_registered;
    std::vector<hc_srv_data_t *> m_services;

private:
    HCCategoryBase(const HCCategoryBase &) = delete;
    HCCategoryBase &operator=(const HCCategoryBase &) = delete;
};

/* The common category (number 0): the reputation and cloud services. */
class KESP_API HCCategoryCommon : public HCCategoryBase {
public:
    bool ShouldRunHC() const override;
    void GenHCEventConnected() override;
    void GenHCEventDisconnected() override;
    /* Sends the payload to the command handler; the payload is the event's (or freed
     * here when no event can be had, which gives -1). */
    int SendHealthCheckEvent(kesp_hc_cat_common_event *payload);
    /* Joins the unhealthy services' error texts with "|", freeing each. */
    void BuildErrorMessage(std::string &text);
};

class KESP_API HCEngine {
public:
    /* How many times a check function tries its service before it reports it
     * unhealthy; read by the check functions. */
    static int MaxRetryCount;

    /* Reads the content of a health state file (count, that many states, fail-open
     * word): NULL when it is sound, with the states taken (at most
     * HC_CATEGORY_COUNT) in states and their number in *taken; else what is wrong. */
    static const char *ParseStateFile(const unsigned char *data, size_t size,
                                      uint8_t *states, uint32_t *taken);

    static HCEngine *GetInstance();
    virtual ~HCEngine();

    void InitHCSrvData(uint32_t type, uint32_t service, hc_srv_data_t *record,
                       hc_thread_start_func thread_start, hc_should_run_func should_run);
    void RegisterSrv(hc_srv_data_t *record);
    void UnregisterSrv(hc_srv_data_t *record);
    void UpdateServiceFailOpenState(uint32_t service, bool on);

    /* Starts the health-check thread: 0, or the thread library's error number. */
    int InitHCEngine();
    /* Ends the health-check thread and waits for it. */
    void FiniHCEngine();
    /* The engine's check of every category that wants to run (the thread's work). */
    void DoHealthCheck();
    /* A request for a check: wakes the thread unless a check runs or nobody wants one. */
    void SignalDoHCThread();
    /* Waits for a request; false when the thread is to end. */
    bool WaitDoHCThread();
    bool IsDoHCThreadDoing();
    void SetDoHCThreadDoing(bool doing);
    static void *DoHealthThreadFunc(void *engine);

    void ReadPersistantStates();
    void WritePersistantStates();

    /* The stored state byte of a category number below HC_CATEGORY_COUNT (else 0). */
    uint8_t GetCategoryState(uint32_t number);
    uint32_t GetFailOpenState();
    HCCategoryBase *GetCategory(uint32_t number);
    /* Where the state file is read and written: HC_STATE_FILE in the working folder
     * at the engine's creation. */
    const std::string &StateFilePath() const;

protected:
    /* Builds an engine in the current working folder; the daemon uses GetInstance(). */
    HCEngine();

private:
    HCEngine(const HCEngine &) = delete;
    HCEngine &operator=(const HCEngine &) = delete;

    pthread_t m_thread;
    bool m_threadCreated;
    bool m_busy;
    pthread_mutex_t m_busyMutex;
    bool m_DoHCThreadTerminate;
    bool m_requestPending;
    pthread_mutex_t m_waitMutex;
    pthread_cond_t m_cond;
    uint8_t m_states[HC_CATEGORY_COUNT];
    uint32_t m_failOpenState;
    std::map<uint32_t, HCCategoryBase *> m_categories;
    pthread_mutex_t m_statesMutex;
    HCCategoryCommon m_common;
    /* Serialises writers of the state file, so the last write carries the newest
     * states. */
    pthread_mutex_t m_fileMutex;
    std::string m_statePath;
};

extern "C" {
/* 0 when the health-check thread was started, else the thread library's error. */
KESP_API int InitHCEngine(void);
KESP_API void FiniHCEngine(void);
/* Asks for a health check. */
KESP_API void DoHealthCheck(void);
}

#endif
