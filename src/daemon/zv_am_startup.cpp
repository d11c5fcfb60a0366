/* Start-up of the daemon program, in its fixed order: options, monitor, signals,
 * working folder, ini line, thread-pool mode, init script, log, OpenSSL, shared-memory
 * states, agent version, feature and module managers, event context, the boot modules
 * (init while event handling is paused, start after), the reload-all-configuration and
 * state-ready events, the health-check engine, then the main loop and the shutdown. */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "kesp_wxlog.h"
#include "kespcommon/agent_version.h"
#include "kespcommon/feature_mgr.h"
#include "kesp_healthcheck/kesp_healthcheck.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_dispatch.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "kespcommon/kesp_states.h"
#include "kespcommon/kesp_time.h"
#include "kespcommon/module_mgr.h"
#include "zv_am_monitor.h"
#include "zv_am_pidfile.h"
#include "zv_am_settings.h"
#include "zv_am_worker.h"

namespace {

const char *const kInitScriptArgument = " stopAll";
const char *const kOpensslFipsConfig = "openssl-fips.cnf";
const char *const kOpensslDefaultConfig = "openssl-default.cnf";

void OpensslAtExit(void)
{
    KESP_LOG(KESP_LOG_CRIT, "[OSSL] ATEXIT callback executed");
}

/* FIPS asked for without a FIPS provider: the daemon runs on without FIPS, which its
 * log says, and so does standard error when the program runs in the foreground (-n; a
 * daemon's worker has no terminal). */
void FipsUnavailable(const std::string &lib_dir)
{
    KESP_LOG(KESP_LOG_ERR,
             "[OSSL] FIPS mode requested but the fips provider is unavailable; "
             "default properties left unchanged");
    if (kesp_is_daemon == 0) {
        fprintf(stderr,
                "zv_am: FIPS mode asked for (-F), but no FIPS provider is available in %s: "
                "running without FIPS\n",
                lib_dir.c_str());
        fflush(stderr);
    }
}

/* OpenSSL 3 set-up. A FIPS request without a FIPS provider is logged and the default
 * properties are left alone: requiring FIPS there would make every algorithm fetch
 * fail, and the daemon is to start all the same. */
void OpensslSetup(int fips)
{
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                            nullptr) != 1)
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OPENSSL_init_crypto failed");
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) !=
        1)
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OPENSSL_init_ssl failed");
    if (OPENSSL_atexit(OpensslAtExit) != 1)
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OPENSSL_atexit failed");

    std::string lib_dir = KESPPrefix::GetInstance()->GetLibDir();
    if (OSSL_PROVIDER_set_default_search_path(nullptr, lib_dir.c_str()) != 1)
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OSSL_PROVIDER_set_default_search_path(%s) failed",
                 lib_dir.c_str());
    std::string config = lib_dir + (fips ? kOpensslFipsConfig : kOpensslDefaultConfig);
    if (OSSL_LIB_CTX_load_config(nullptr, config.c_str()) != 1)
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", config.c_str());

    if (fips) {
        kesp_fips_mode_on = 1;
        if (OSSL_PROVIDER_available(nullptr, "fips") == 1)
            (void)EVP_default_properties_enable_fips(nullptr, 1);
        else
            FipsUnavailable(lib_dir);
    }
    if (KESP_LOG_ENABLED(KESP_LOG_CRIT)) {
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] fips_mode=%d", kesp_fips_mode_on);
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(base)=%d",
                 OSSL_PROVIDER_available(nullptr, "base"));
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(default)=%d",
                 OSSL_PROVIDER_available(nullptr, "default"));
        KESP_LOG(KESP_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(fips)=%d",
                 OSSL_PROVIDER_available(nullptr, "fips"));
    }
}

/* A failed start-up step after the log pipeline started: its message is written,
 * then the process ends at once with status 1. Modules already loaded or started are
 * left as they are: a normal exit would run the module manager's clean-up at exit,
 * which stops and unloads them with no count-down to bound it (a module stopped or
 * destroyed in that state may hang or crash, and a crash makes the monitor restart a
 * worker that cannot start). */
[[noreturn]] void FailAfterLogInit()
{
    kesp_log_fini();
    fflush(nullptr);
    _exit(1);
}

/* A worker started alone (-n) does not start beside a running daemon, nor beside another
 * process on its working folder: two workers would share one configuration store, one
 * quarantine and one log, and lose what each writes. Said in one line on standard error
 * before anything is loaded. The folder's lock is held until the process ends; a daemon
 * takes it too, so that of a daemon and a worker started together only one runs. */
bool StartAloneRefused(const ZvOptions &options)
{
    KESPPrefix *prefix = KESPPrefix::GetInstance();
    std::string pid_file = prefix->GetPidFile();
    long daemon = zv_pidfile_running_daemon(pid_file.c_str(), prefix->GetAMCmdLine().c_str());
    if (daemon != 0) {
        fprintf(stderr,
                "zv_am: not started: the zv_am daemon runs (pid %ld, pid file %s); a worker "
                "started with -n beside it would share its stores and its log\n",
                daemon, pid_file.c_str());
        return true;
    }
    if (zv_lock_work_dir(options.work_dir.c_str()) == ZV_WORK_DIR_HELD) {
        fprintf(stderr, "zv_am: not started: another zv_am runs on the working folder %s\n",
                options.work_dir.c_str());
        return true;
    }
    return false; /* the lock, when taken, stays held: its descriptor is kept open */
}

/* The worker's start-up, from the signal handlers to the main loop. */
int RunWorker(const ZvOptions &options)
{
    zv_install_worker_signals();
    zv_startup_signal_mask();
    if (chdir(options.work_dir.c_str()) != 0) {
        /* Relative paths would resolve in the current folder and the daemon's files
         * land there: the folder went after the start checked it. */
        zv_say_unwritable(options.work_dir.c_str(), errno);
        return 1;
    }
    zv_read_ini_main(kesp_ini_file.c_str());
    kesp_thread_pool_mode_set_default();

    if (kesp_rthook_support) {
        std::string command = KESPPrefix::GetInstance()->GetInitFile() + kInitScriptArgument;
        fflush(nullptr);
        int rc = system(command.c_str()); /* the script's result is not looked at */
        (void)rc;
    }

    zv_set_debug_level(g_zv_debug_level.load());
    kesp_log_init();
    zv_log_held_setting_warnings();
    OpensslSetup(options.fips);

    KESP_LOG(KESP_LOG_INFO, "Log setting: %dMB*%d, queue size =%d", kesp_log_file_MB,
             kesp_log_file_count, kesp_log_queue_size);
    KESP_LOG(KESP_LOG_CRIT, "Pid (%u/%u) using parameter dir = %s",
             static_cast<unsigned>(getpid()), static_cast<unsigned>(getppid()),
             options.work_dir.c_str());
    KESP_LOG(KESP_LOG_CRIT,
             "kesp_version=%s, kesp_running_platform=%d, kesp_rthook_support=%d, "
             "kesp_thread_pool_mode=%d",
             ZV_AM_VERSION, kesp_running_platform, kesp_rthook_support, kesp_thread_pool_mode);
    KESP_LOG(KESP_LOG_CRIT,
             "kesp_sync_process_tp_cnt=%d, kesp_sync_file_tp_cnt=%d, kesp_async_common_tp_cnt=%d",
             kesp_sync_process_tp_cnt, kesp_sync_file_tp_cnt, kesp_async_common_tp_cnt);

    KESPStates *states = KESPStates::GetInstance();
    states->SetProcessType(KESPStates::PROCESS_TYPE_WORKER);
    states->SetWorkingFolder(options.work_dir.c_str());
    if (!states->InitStates())
        FailAfterLogInit();

    (void)AgentVersion::GetInstance()->ReadAgentVersionFromFile(); /* "0.0.0.0" until known */

    FeatureMgr *features = FeatureMgr::GetInstance();
    if (!features->Init(static_cast<ZVA_RUNNING_PLATFORM>(kesp_running_platform),
                        kesp_rthook_support != 0) ||
        !features->LoadFeatureSetMappingFile())
        FailAfterLogInit();
    (void)features->ParseArgumentFile(kesp_ini_file.c_str());
    features->Dump();

    ModuleMgr *modules = ModuleMgr::GetInstance();
    if (!modules->Init())
        FailAfterLogInit();

    zv_prepare_wx_log(); /* before any module's thread logs through wx */
    kesp_ctx *context = init_kesp_ctx();
    if (context == nullptr) {
        KESP_LOG(KESP_LOG_CRIT, "memory allocation error, exit");
        FailAfterLogInit();
    }
    kesp_event_thread_stop();
    if (!modules->InitAllModules()) {
        KESP_LOG(KESP_LOG_CRIT, "Init plugins failed, abort");
        FailAfterLogInit();
    }
    kesp_event_thread_resume();
    if (!modules->StartAllModules()) {
        KESP_LOG(KESP_LOG_CRIT, "Start plugins failed, abort");
        FailAfterLogInit();
    }
    EventDispatchDump();

    if (kesp_main_send_event(KESP_EVENT_MGMT_RELOAD_ALL_CONFIG, KESP_EVENT_MGMT, 1) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "Reload all config failed");
        FailAfterLogInit();
    }
    KESP_LOG(KESP_LOG_CRIT, "Reload all config done");
    if (kesp_main_send_event(KESP_EVENT_DISPATCHER_STATE_READY, KESP_EVENT_DISPATCHER, 0) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "Notify state ready failed");
        FailAfterLogInit();
    }
    if (InitHCEngine() != 0) {
        KESP_LOG(KESP_LOG_ERR, "Init HC engine failed");
        FailAfterLogInit();
    }
    KESP_LOG(KESP_LOG_CRIT, "Change KESP state ready done");

    zv_mainloop_signal_mask();
    main_runloop(context);
    return zv_worker_shutdown();
}

}  // namespace

int zv_am_main(int argc, char **argv)
{
    kesp_started_time_us = KESPTimeNsToUs(KESPTimeGetTimeStampNS());
    setlocale(LC_CTYPE, "");
    KESPPrefix::GetInstance()->Init();

    ZvOptions options;
    g_zv_running = 1;
    switch (zv_parse_command_line(argc, argv, options)) {
    case ZV_PARSE_USAGE:
    case ZV_PARSE_STATS:
        return 0;
    case ZV_PARSE_FAIL:
        return 1;
    case ZV_PARSE_RUN:
        break;
    }
    if (!zv_work_dir_usable(options.work_dir))
        return 1;
    if (options.daemon == 0 && StartAloneRefused(options))
        return 1;
    if (kesp_log_key_init() != 0)
        fprintf(stderr, "kesp_log_key_init failed\n");

    if (options.daemon == 1 && do_daemon(options.work_dir.c_str()) != 0) {
        KESP_LOG(KESP_LOG_CRIT, "daemon error. exit");
        return 1;
    }
    return RunWorker(options);
}
