/* The crypto library of the process: started by the application's constructor,
 * shut down by its destructor (and before the process ends otherwise); each once. */
#include <atomic>

#include <openssl/conf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "zva_app.h"
#include "zva_core/sqlite_database.h"
#include "zva_core/system.h"

namespace {

const int kRandPollTries = 100;
/* All ciphers and digests, no configuration file, no clean-up at exit (0x8008C). */
const uint64_t kInitOptions = OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                              OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;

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
