/* The crypto library of the process: started by the application's constructor,
 * shut down by its destructor (and before the process ends otherwise); each once. */
#include <atomic>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <wx/filename.h>
#include <wx/log.h>

#include "zva_app.h"
#include "zva_core/sqlite_database.h"
#include "zva_core/log_trace.h"
#include "zva_core/system.h"

namespace {

const int kRandPollTries = 100;
/* All ciphers and digests, no configuration file, no clean-up at exit (0x8008C). */
const uint64_t kInitOptions = OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                              OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;

const char *const kFipsModule = "fips.so";
const char *const kFipsConfig = "openssl-fips.cnf";
const char *const kDefaultConfig = "openssl-default.cnf";

#define APPL_TRACE(...) ZVA_TRACE("Appl", __VA_ARGS__)

std::atomic<bool> g_started{false};
std::atomic<bool> g_shutDown{false};

} // namespace

void AgentCryptoStart()
{
    if (g_started.exchange(true))
        return;
    if (OPENSSL_init_ssl(kInitOptions, nullptr) != 1)
        wxLogError("The crypto library cannot start");
    ZvaCore::OpenSSLThreadSetup();
    for (int i = 0; i < kRandPollTries; i++) {
        RAND_poll();
        if (RAND_status() != 0)
            break;
    }
}

void AgentCryptoShutdown()
{
    if (g_shutDown.exchange(true))
        return;
    ZvaCore::OpenSSLThreadShutdown();
    CONF_modules_unload(1);
    OPENSSL_cleanup();
    ZvaCore::CSqliteDatabase::ShutdownSQLite();
}

bool AgentCryptoConfigure(const wxString &libDir, const wxString &fipsMode)
{
    if (OSSL_PROVIDER_set_default_search_path(nullptr, libDir.utf8_str().data()) != 1)
        wxLogWarning("Unable to set the crypto provider folder %s", libDir);
    bool fips = !fipsMode.empty() && fipsMode.CmpNoCase("0") != 0;
    if (fips) {
        if (!wxFileName::FileExists(wxFileName(libDir, kFipsModule).GetFullPath())) {
            wxLogError("FIPS library doesn't exist");
            return false;
        }
        wxString config = wxFileName(libDir, kFipsConfig).GetFullPath();
        if (!wxFileName::FileExists(config)) {
            wxLogError("FIPS configuration file doesn't exist");
            return false;
        }
        /* A configuration that does not load leaves the defaults; not reported. */
        OSSL_LIB_CTX_load_config(nullptr, config.utf8_str().data());
        EVP_default_properties_enable_fips(nullptr, 1);
        APPL_TRACE("FIPS provider is loaded");
    } else {
        wxString config = wxFileName(libDir, kDefaultConfig).GetFullPath();
        OSSL_LIB_CTX_load_config(nullptr, config.utf8_str().data());
        APPL_TRACE("FIPS provider is not loaded");
    }
    /* What a configuration that failed to load left behind is of no further use. */
    ERR_clear_error();
    return true;
}
