/* Configuration of the cloud-scan client: applying the cloud-scan part of a global
 * configuration, the kept copy it is compared with, the hand-over of the server in
 * use to the handler library, and the UTF-8 to wide-text conversion every text
 * handed to that library goes through.
 *
 * The kept copy owns seven texts (the compared ones) and a mark whether it was
 * applied in full: a configuration whose later steps failed is not skipped as
 * unchanged when it is sent again. Wide text is 4-byte UCS-4 units in native order,
 * converted here (not by the C library's locale), so a configuration reads the same
 * whatever locale the daemon runs in. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kespcommon/agent_version.h"
#include "quilm_internal.h"
#include "quilm_utf8.h"

// Serialises the hand-over of a server record and SSL options in set_server_config, so two callers
// cannot interleave their library calls.
pthread_mutex_t quilm_server_config_lock = PTHREAD_MUTEX_INITIALIZER;
// Read by quilm_ssl_verify_word: while it is 0, servers that are not global get a verify word of 0
// whatever g_verify_peer holds.
int32_t kesp_quilm_verify_local_peer = 0;

namespace {

// Starts at 1 (verify) and is rewritten on each applied, enabled configuration: 0 only when
// disable_verify_peer is exactly 1.
int32_t g_verify_peer = 1;
// Counts every kesp_quilm_set_config call, including calls with null arguments; g_set_config_skips
// counts those skipped as unchanged, and both are read by quilm_set_config_counters.
int32_t g_set_config_calls = 0;
int32_t g_set_config_skips = 0;

bool TextEqual(const char *a, const char *b)
{
    // Two nulls compare equal and a null never equals a text, so a field that goes from unset to
    // "" counts as changed.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// Keeps null texts out of the "%s" arguments of the log lines.
const char *Shown(const char *text) { return text != nullptr ? text : "(null)"; }

/* Text of a wide field for the log: ASCII as it is, other units as '?'. */
std::string Narrow(const QUILM_WCHAR *text, size_t units)
{
    std::string out;
    // Stops at the NUL or after units units, whichever comes first, so a field filled to its end
    // still yields a bounded text; a path of 'a', 'é', 'b' logs as "a?b".
    for (size_t i = 0; i < units && text[i] != 0; ++i)
        out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out;
}

char **DupStrv(char *const *strv)
{
    // A null list copies to null, so the kept copy mirrors an absent server list rather than an
    // empty one.
    if (strv == nullptr)
        return nullptr;
    size_t n = 0;
    while (strv[n] != nullptr)
        ++n;
    // The zero-filled array has one slot more than the texts, and that last slot stays null as the
    // list's terminator.
    auto **copy = static_cast<char **>(g_malloc0_n(n + 1, sizeof(char *)));
    for (size_t i = 0; i < n; ++i)
        copy[i] = g_strdup(strv[i]);
    return copy;
}

/* Composes and hands over the user agent; the previous one stays on any failure. */
void SetUserAgent(const kesp_global_config *config)
{
    std::string version;
    // A failed version lookup leaves an empty version field, giving "ZV;;guid;id" rather than
    // dropping the user agent.
    if (!AgentVersion::GetInstance()->GetAgentFullVersionString(version))
        version.clear();
    // manager_guid and user_agent_id must be non-null here; kesp_quilm_set_config only calls this
    // when both are set. Tenant and CLP parts are appended only when present.
    std::string text = "ZV;" + version + ";" + config->manager_guid + ";" + config->user_agent_id;
    if (config->tenant_id != nullptr)
        text += std::string(";TENANT_ID=") + config->tenant_id;
    if (config->clp_id != nullptr)
        text += std::string(";CLP_ID=") + config->clp_id;
    // A UTF-8 text never decodes to more units than it has bytes, so its byte count plus one for
    // the terminator is enough room.
    size_t units = text.size() + 1;
    auto *wide = static_cast<QUILM_WCHAR *>(calloc(units, sizeof(QUILM_WCHAR)));
    if (wide == nullptr) {
        QLOG_RAW(KESP_LOG_ERR, "Failed to allocate Quilm UserAgent");
        return;
    }
    if (quilm_utf8_to_wchar(wide, text.c_str(), units) != 0) {
        QLOG_RAW(KESP_LOG_ERR, "Quilm UserAgent cannot be converted, the previous one stays: %s",
                 text.c_str());
        free(wide);
        return;
    }
    // Handed over only after a full conversion; the buffer is released straight after the call.
    QuilmSetUserAgent(wide);
    free(wide);
    QLOG_RAW(KESP_LOG_INFO, "Quilm UserAgent: %s\n", text.c_str());
}

/* Writes url (or nothing) into the record's server field; a text that cannot be
 * converted leaves the field empty rather than naming the previous server. */
void WriteServerUrl(QUILM_SERVER_CONFIG_EX *record, const char *url)
{
    record->base.wszServerPath[0] = 0;
    // A null url is no error: the field stays empty, which is what a configuration without any
    // server writes.
    if (url != nullptr && quilm_utf8_to_wchar(record->base.wszServerPath, url, QUILM_PATH_UNITS) != 0)
        QLOG(KESP_LOG_ERR, "ERROR server URL [%s] cannot be converted", url);
}

/* A text field of the record: the text, or empty. */
void WriteText(QUILM_WCHAR *field, size_t units, const char *text, const char *what)
{
    field[0] = 0;
    if (text != nullptr && quilm_utf8_to_wchar(field, text, units) != 0) {
        // Cleared again after a failed conversion so that no partly written text reaches the
        // handler library.
        field[0] = 0;
        QLOG(KESP_LOG_ERR, "ERROR %s cannot be converted", what);
    }
}

void DumpServerConfig(const QUILM_SERVER_CONFIG_EX *record)
{
    QLOG(KESP_LOG_DEBUG, "********** Dump Server Config **********");
    QLOG(KESP_LOG_DEBUG, "Server Config =>");
    QLOG(KESP_LOG_DEBUG, "Server Path = %s",
         Narrow(record->base.wszServerPath, QUILM_PATH_UNITS).c_str());
    QLOG(KESP_LOG_DEBUG, "bUseProxy = %d", record->base.bUseProxy);
    if (record->base.bUseProxy) {
        QLOG(KESP_LOG_DEBUG, "Proxy Server = %s",
             Narrow(record->base.wszProxyHost, QUILM_PATH_UNITS).c_str());
        QLOG(KESP_LOG_DEBUG, "Proxy Port = %u", record->base.dwProxyPort);
        QLOG(KESP_LOG_DEBUG, "Proxy User = %s",
             Narrow(record->base.wszProxyUser, QUILM_CRED_UNITS).c_str());
    }
    QUILM_SSL_OPTION options;
    memset(&options, 0, sizeof(options));
    // Defaults are loaded first, then overwritten by the library's current options. If either call
    // fails, the SSL part of the dump is left out silently.
    if (QuilmLoadDefaultSSLOptionEx(QUILM_SSL_OPTION_VERSION, &options) == 0 &&
        QuilmGetSSLOptionsEx(&options) == 0) {
        QLOG(KESP_LOG_DEBUG, "SSL Config =>");
        QLOG(KESP_LOG_DEBUG, " Use VerifyPeer= %u", options.dwVerifyPeer);
    }
}

} // namespace

extern "C" {

int quilm_utf8_to_wchar(QUILM_WCHAR *destination, const char *text, size_t units)
{
    // A null text is reported as a failure, so callers such as quilm_set_server_path get -1 for a
    // missing URL.
    if (text == nullptr) {
        QLOG(KESP_LOG_ERR, "utf8_str == NULL");
        QLOG_TRACE_ERR("quilm_utf8_to_wchar");
        return -1;
    }
    // All decoding is done by quilm_utf8_decode with the caller's unit limit; invalid UTF-8 and
    // text too long for the destination both give -1.
    if (quilm_utf8_decode(destination, text, units) != 0) {
        QLOG(KESP_LOG_ERR, "invalid UTF-8 text or destination");
        QLOG_TRACE_ERR("quilm_utf8_to_wchar");
        return -1;
    }
    return 0;
}

int quilm_set_server_path(QUILM_SERVER_CONFIG_EX *record, const char *url)
{
    if (record == nullptr) {
        QLOG(KESP_LOG_ERR, "pserver_config == NULL");
        return -1;
    }
    QLOG(KESP_LOG_DEBUG, "server: %s", quilm_text(url));
    // The return code is passed through, and the narrowed field is logged even after a failed
    // conversion.
    int rc = quilm_utf8_to_wchar(record->base.wszServerPath, url, QUILM_PATH_UNITS);
    QLOG(KESP_LOG_DEBUG, "convert to wchar_t %s",
         Narrow(record->base.wszServerPath, QUILM_PATH_UNITS).c_str());
    return rc;
}

int kesp_strv_equal(char *const *strv1, char *const *strv2)
{
    // Either list null counts as unequal (0) with a warning, even when both are null.
    if (strv1 == nullptr) {
        QLOG(KESP_LOG_WARNING, "%s: assertion '%s' failed", "kesp_strv_equal", "strv1 != NULL");
        return 0;
    }
    if (strv2 == nullptr) {
        QLOG(KESP_LOG_WARNING, "%s: assertion '%s' failed", "kesp_strv_equal", "strv2 != NULL");
        return 0;
    }
    // The same array is trivially equal without walking it.
    if (strv1 == strv2)
        return 1;
    for (; *strv1 != nullptr && *strv2 != nullptr; ++strv1, ++strv2)
        if (strcmp(*strv1, *strv2) != 0)
            return 0;
    // Equal only if both lists end together: {"a","b"} against {"a"} stops with strv2 at its
    // terminator and strv1 not, giving 0.
    return *strv1 == nullptr && *strv2 == nullptr;
}

int kesp_global_config_quilm_equal(const kesp_global_config *pout, const kesp_global_config *pin)
{
    static const char *const kName = "kesp_global_config_quilm_equal";
    QLOG(KESP_LOG_DEBUG, "-->%s", kName);
    int equal = 0;
    // Fields are checked in order and only the first difference is logged; null arguments give 0
    // with no log line.
    if (pout == nullptr || pin == nullptr)
        ;
    else if (pout->quilm_enable != pin->quilm_enable)
        QLOG(KESP_LOG_DEBUG, "pout->quilm_enable != pin->quilm_enable");
    else if (pout->n_quilm_server != pin->n_quilm_server)
        QLOG(KESP_LOG_DEBUG, "pout->n_quilm_server != pin->n_quilm_server");
    else if (pout->global_server_enable != pin->global_server_enable)
        QLOG(KESP_LOG_DEBUG, "pout->global_server_enable != pin->global_server_enable");
    else if (pout->disable_verify_peer != pin->disable_verify_peer)
        QLOG(KESP_LOG_DEBUG, "pout->disable_verify_peer != pin->disable_verify_peer");
    else if (!TextEqual(pout->quilm_global_server, pin->quilm_global_server))
        QLOG(KESP_LOG_DEBUG, "pout->quilm_global_server(%s) != pin->quilm_global_server(%s)",
             Shown(pout->quilm_global_server), Shown(pin->quilm_global_server));
    else if (pout->proxy_enable != pin->proxy_enable)
        QLOG(KESP_LOG_DEBUG, "pout->proxy_enable != pin->proxy_enable");
    else if (pout->proxy_port != pin->proxy_port)
        QLOG(KESP_LOG_DEBUG, "pout->proxy_port != pin->proxy_port");
    else if (!TextEqual(pout->proxy_addr, pin->proxy_addr))
        QLOG(KESP_LOG_DEBUG, "pout->proxy_addr != pin->proxy_addr");
    else if (pout->proxy_auth_enable != pin->proxy_auth_enable)
        QLOG(KESP_LOG_DEBUG, "pout->proxy_auth_enable != pin->proxy_auth_enable");
    else if (!TextEqual(pout->proxy_auth_user, pin->proxy_auth_user))
        QLOG(KESP_LOG_DEBUG, "pout->proxy_auth_user != pin->proxy_auth_user");
    else if (!TextEqual(pout->proxy_auth_pass, pin->proxy_auth_pass))
        QLOG(KESP_LOG_DEBUG, "pout->proxy_auth_pass != pin->proxy_auth_pass");
    else if (pin->n_quilm_server >= 1 && !kesp_strv_equal(pout->quilm_servers, pin->quilm_servers))
        QLOG(KESP_LOG_DEBUG, "pout->quilm_servers != pin->quilm_servers");
    else if (!TextEqual(pout->manager_guid, pin->manager_guid))
        QLOG(KESP_LOG_DEBUG, "pout->manager_guid(%s) != pin->manager_guid(%s)",
             Shown(pout->manager_guid), Shown(pin->manager_guid));
    else if (!TextEqual(pout->user_agent_id, pin->user_agent_id))
        QLOG(KESP_LOG_DEBUG, "pout->user_agent_id(%s) != pin->user_agent_id(%s)",
             Shown(pout->user_agent_id), Shown(pin->user_agent_id));
    else
        equal = 1;
    // With n_quilm_server equal and 0, the server lists are never compared, so lists that differ
    // but are not in use still count as equal.
    QLOG(KESP_LOG_DEBUG, "<--%s return %d", kName, equal);
    return equal;
}

void kesp_global_config_freestr(kesp_global_config *kept)
{
    if (kept == nullptr)
        return;
    // The seven kept texts are freed and then nulled, so a second call or a later copy frees
    // nothing twice.
    g_strfreev(kept->quilm_servers);
    g_free(kept->proxy_addr);
    g_free(kept->proxy_auth_user);
    g_free(kept->proxy_auth_pass);
    g_free(kept->quilm_global_server);
    g_free(kept->manager_guid);
    g_free(kept->user_agent_id);
    kept->quilm_servers = nullptr;
    kept->proxy_addr = kept->proxy_auth_user = kept->proxy_auth_pass = nullptr;
    kept->quilm_global_server = kept->manager_guid = kept->user_agent_id = nullptr;
}

int kesp_global_config_copy(kesp_global_config *kept, const kesp_global_config *config)
{
    // Returns -1 without touching the kept copy when either side is null.
    if (kept == nullptr || config == nullptr)
        return -1;
    QLOG(KESP_LOG_DEBUG, "-->kesp_global_config_copy()");
    // Texts owned from the previous copy are released before the struct assignment overwrites
    // their pointers.
    kesp_global_config_freestr(kept);
    *kept = *config;
    // Struct assignment copies scalars and borrowed pointers; each compared text is then replaced
    // by a private duplicate so it outlives the caller's configuration.
    kept->quilm_servers = DupStrv(config->quilm_servers);
    kept->proxy_addr = g_strdup(config->proxy_addr);
    kept->proxy_auth_user = g_strdup(config->proxy_auth_user);
    kept->proxy_auth_pass = g_strdup(config->proxy_auth_pass);
    kept->quilm_global_server = g_strdup(config->quilm_global_server);
    kept->manager_guid = g_strdup(config->manager_guid);
    kept->user_agent_id = g_strdup(config->user_agent_id);
    /* No other text of the copy is the client's: none may be used after the call. */
    kept->host_guid = kept->option_text_1 = kept->tenant_id = kept->option_text_2 = nullptr;
    // The loaned pointers are cleared so that kesp_global_config_freestr and later comparisons
    // only ever see the seven duplicates.
    kept->clp_id = kept->varnis_server = kept->option_text_3 = kept->agent_version = nullptr;
    kept->option_text_5 = kept->option_text_6 = kept->option_text_7 = nullptr;
    kept->option_text_8 = kept->option_text_9 = kept->option_text_10 = nullptr;
    kept->option_text_11 = kept->option_text_12 = kept->option_text_13 = nullptr;
    kept->option_text_14 = kept->cpu_usage_label = nullptr;
    kept->varnis_proxy.addr = kept->varnis_proxy.user = kept->varnis_proxy.pass = nullptr;
    kept->zvm_proxy.addr = kept->zvm_proxy.user = kept->zvm_proxy.pass = nullptr;
    QLOG(KESP_LOG_DEBUG, "<--kesp_global_config_copy()");
    return 0;
}

int32_t quilm_set_verify_peer(int32_t value)
{
    // Returns the previous value, so a caller can restore it.
    return __atomic_exchange_n(&g_verify_peer, value, __ATOMIC_SEQ_CST);
}

int32_t quilm_get_verify_peer(void) { return __atomic_load_n(&g_verify_peer, __ATOMIC_SEQ_CST); }

uint32_t quilm_ssl_verify_word(int is_global)
{
    // A global server always follows g_verify_peer; a local one does too only while
    // kesp_quilm_verify_local_peer is non-zero. Example: local server and flag 0 gives 0, meaning
    // no peer verification.
    if (is_global || __atomic_load_n(&kesp_quilm_verify_local_peer, __ATOMIC_RELAXED) != 0)
        return static_cast<uint32_t>(quilm_get_verify_peer());
    return 0;
}

void quilm_set_config_counters(int32_t *calls, int32_t *skips)
{
    // Either output may be null to skip it.
    if (calls != nullptr)
        *calls = __atomic_load_n(&g_set_config_calls, __ATOMIC_SEQ_CST);
    if (skips != nullptr)
        *skips = __atomic_load_n(&g_set_config_skips, __ATOMIC_SEQ_CST);
}

int quilm_check_updatable(int, int, void *user)
{
    // Only a user pointer equal to 1 refuses the update; null, as registered by set_server_config,
    // or any other value allows it (1).
    if (reinterpret_cast<uintptr_t>(user) == 1) {
        QLOG(KESP_LOG_INFO, "quilm_check_updatable(): Unable to update because of policy setting");
        return 0;
    }
    QLOG(KESP_LOG_INFO, "quilm_check_updatable(): Policy check passed, able to update");
    return 1;
}

int set_server_config(kesp_quilm_ctx *ctx, QUILM_SERVER_CONFIG_EX *record, int global)
{
    pthread_mutex_lock(&quilm_server_config_lock);
    QLOG(KESP_LOG_DEBUG, "--> set_server_config()");
    int result = 0;
    uint32_t mode = 0;
    // The scan mode is only logged, but failing to read it aborts with -1 before any record is
    // handed over.
    int rc = QuilmGetScanMode(&mode);
    if (rc != 0) {
        QLOG(KESP_LOG_ERR, "ERROR QuilmGetScanMode() 0X%X", static_cast<unsigned>(rc));
        QLOG_Q(KESP_LOG_ERR, "ERROR %s()", "set_server_config");
        pthread_mutex_unlock(&quilm_server_config_lock);
        return -1;
    }
    QLOG(KESP_LOG_INFO, "QuilmGetScanMode(): %s", mode == QUILM_CLOUD_SCAN ? "CLOUD_SCAN" : "LOCAL_SCAN");
    // A null record is not an error: 0 is returned after the mode is logged.
    if (record == nullptr) {
        QLOG(KESP_LOG_WARNING, "pserver_config is NULL");
        pthread_mutex_unlock(&quilm_server_config_lock);
        return 0;
    }
    QLOG(KESP_LOG_INFO, "QuilmSetServerConfigEx() [%s]",
         Narrow(record->base.wszServerPath, QUILM_PATH_UNITS).c_str());
    // The header word is set to 1 on each call, just before the record is passed to the library.
    record->qwHeader = 1;
    rc = QuilmSetServerConfigEx(record);
    // A refused server record is logged but does not change the result; only the SSL steps decide
    // what is returned.
    if (rc != 0)
        QLOG(KESP_LOG_ERR, "ERROR QuilmSetServerConfig()0X%X", static_cast<unsigned>(rc));
    // The cache is purged after every hand-over, whether or not the record was accepted.
    QuilmCachePurge();
    /* The configuration record carries no update policy: updates are allowed (0). */
    (void)ctx;
    RegisterQuilmHandlerAskUpdateCallback(quilm_check_updatable, nullptr);
    QUILM_SSL_OPTION options;
    memset(&options, 0, sizeof(options));
    // Starting from defaults each time means only dwVerifyPeer differs from the library's default
    // SSL options.
    rc = QuilmLoadDefaultSSLOptionEx(QUILM_SSL_OPTION_VERSION, &options);
    if (rc != 0) {
        QLOG_Q(KESP_LOG_ERR, "ERROR QuilmLoadDefaultSSLOptionEx %d", rc);
        result = rc;
    } else {
        // Only a global value of exactly 1 treats the server as global for the verify word.
        options.dwVerifyPeer = quilm_ssl_verify_word(global == 1);
        rc = QuilmSetSSLOptionsEx(&options);
        if (rc != 0) {
            QLOG_Q(KESP_LOG_ERR, "ERROR QuilmSetSSLOptionsEx %d", rc);
            result = rc;
        } else {
            QLOG_Q(KESP_LOG_INFO, "global:%d, QuilmSetSSLOptionsEx verify_peer(%d)", global,
                   static_cast<int>(options.dwVerifyPeer));
        }
    }
    QLOG(KESP_LOG_DEBUG, "<-- set_server_config()");
    pthread_mutex_unlock(&quilm_server_config_lock);
    return result;
}

int kesp_quilm_set_config(kesp_quilm_ctx *ctx, kesp_global_config *config)
{
    /* 1. */
    int32_t calls = __atomic_add_fetch(&g_set_config_calls, 1, __ATOMIC_SEQ_CST);
    // The call is counted before the arguments are checked.
    if (ctx == nullptr || config == nullptr) {
        QLOG_Q(KESP_LOG_ERR, "kesp_quilm_set_config()");
        return -1;
    }
    /* 2. */
    if (ctx->config_applied && kesp_global_config_quilm_equal(&ctx->config, config)) {
        // Skipping requires both an equal configuration and a previous one that was applied in
        // full.
        int32_t skips = __atomic_add_fetch(&g_set_config_skips, 1, __ATOMIC_SEQ_CST);
        QLOG(KESP_LOG_CRIT, "Skip set config because it's the same config %d/%d", skips, calls);
        return 0;
    }
    /* 3. */
    QLOG(KESP_LOG_CRIT, "set config because it's not the same config %d/%d",
         __atomic_load_n(&g_set_config_skips, __ATOMIC_SEQ_CST), calls);
    // The check thread is stopped before the server list it walks is freed and rebuilt below; it
    // is not restarted here.
    if (ctx->m_thread != nullptr)
        stop_check_server(ctx);
    // Cleared before any work, so a return at the timeout step leaves it at 0 and the same
    // configuration is applied again next time.
    ctx->config_applied = 0;
    kesp_global_config_copy(&ctx->config, config);
    /* 4. */
    quilm_serverlist_delete(ctx);
    // Also covers a current server pointing at global_server, which quilm_serverlist_delete does
    // not reset because it is not a list entry.
    ctx->current_server = nullptr;
    /* 5. */
    if (config->quilm_enable == 0) {
        // A disabled client gets no server list and no library calls, and is marked applied with a
        // server count of 0 in the kept copy.
        ctx->config.n_quilm_server = 0;
        ctx->config_applied = 1;
        return 0;
    }
    /* 6. */
    QLOG_SCAN(KESP_LOG_DEBUG, "old Quilm global server = [%s]", quilm_text(ctx->global_server.url));
    // The global URL is dropped on every enabled configuration, so it is null unless a global
    // server is set below.
    g_free(ctx->global_server.url);
    ctx->global_server.url = nullptr;
    int global = 0;
    if (config->global_server_enable != 0) {
        /* 7. */
        global = 1;
        // The single global text is passed by address as a one-element list, with is_global 1
        // marking it for verify-word purposes.
        if (config->quilm_global_server != nullptr) {
            ctx->global_server.url = g_strdup(config->quilm_global_server);
            ctx->global_server.is_global = 1;
            quilm_serverlist_new(ctx, &config->quilm_global_server, 1, 1);
            QLOG_RAW(KESP_LOG_NOTICE, "Add Quilm global server(%s) to server list",
                     config->quilm_global_server);
        } else {
            QLOG(KESP_LOG_CRIT, "Quilm global server is enabled, but no URL form ZVM");
        }
    } else {
        /* 8. */
        QLOG_SCAN(KESP_LOG_DEBUG, "Use local Quilm [%d] servers Only.", config->n_quilm_server);
        // Entries are added in configured order until a null text, so the first configured server
        // becomes the current one below.
        quilm_serverlist_new(ctx, config->quilm_servers, config->n_quilm_server, 0);
    }
    /* 9. */
    if (ctx->server_list != nullptr) {
        // The list head (the first configured server) is the server used first.
        ctx->current_server = static_cast<quilm_server_entry *>(ctx->server_list->data);
    } else {
        // With no entries, the fallback is global_server, whose URL may be null (then the server
        // path is written empty), and the record is treated as global.
        ctx->current_server = &ctx->global_server;
        global = 1;
    }
    QLOG(KESP_LOG_NOTICE, "Set Quilm Scan Server= [%s]", quilm_text(ctx->current_server->url));
    WriteServerUrl(&ctx->server_config, ctx->current_server->url);
    /* 10. */
    if (config->manager_guid != nullptr && config->user_agent_id != nullptr)
        SetUserAgent(config);
    /* 11. */
    uint32_t timeout = 0;
    // The timeout is read and written back unchanged before the force-query period is set. Any
    // failure returns -1 before the proxy and SSL steps, with config_applied still 0.
    int rc = QuilmGetQueryTimeout(&timeout);
    const char *failed = nullptr;
    if (rc != 0) {
        failed = "ERROR QuilmGetQueryTimeout() ";
    } else {
        QLOG(KESP_LOG_INFO, "QuilmGetQueryTimeout() %u", timeout);
        rc = QuilmSetQueryTimeout(timeout);
        if (rc != 0)
            failed = "ERROR QuilmSetQueryTimeout() ";
        else if ((rc = QuilmSetForceQueryPeriod(KESP_QUILM_FORCE_QUERY_PERIOD)) != 0)
            failed = "ERROR QuilmSetForceQueryPeriod() ";
    }
    if (failed != nullptr) {
        QLOG(KESP_LOG_DEBUG, "%s%d", failed, rc);
        QLOG_Q(KESP_LOG_ERR, "kesp_quilm_set_config()");
        return -1;
    }
    /* 12. */
    QUILM_SERVER_CONFIG &server = ctx->server_config.base;
    // Proxy fields are cleared first, so only a global configuration with proxy_enable set fills
    // them; local servers are always reached without a proxy.
    server.bUseProxy = 0;
    server.wszProxyHost[0] = 0;
    server.wszProxyUser[0] = 0;
    server.wszProxyPassword[0] = 0;
    if (config->global_server_enable != 0) {
        server.bUseProxy = config->proxy_enable != 0;
        if (server.bUseProxy) {
            WriteText(server.wszProxyHost, QUILM_PATH_UNITS, config->proxy_addr, "proxy host");
            server.dwProxyPort = config->proxy_port;
            WriteText(server.wszProxyUser, QUILM_CRED_UNITS, config->proxy_auth_user, "proxy user");
            WriteText(server.wszProxyPassword, QUILM_CRED_UNITS, config->proxy_auth_pass,
                      "proxy password");
        }
    }
    /* 13. */
    quilm_set_verify_peer(config->disable_verify_peer == 1 ? 0 : 1);
    /* 14. */
    int result = set_server_config(ctx, &ctx->server_config, global);
    // g_verify_peer was set just above from disable_verify_peer, where exactly 1 turns
    // verification off. The loop warns once, for the first entry whose verify word is 0, before
    // returning the result of set_server_config.
    for (GList *l = ctx->server_list; l != nullptr; l = l->next) {
        auto *entry = static_cast<const quilm_server_entry *>(l->data);
        if (quilm_ssl_verify_word(entry->is_global) == 0) {
            QLOG(KESP_LOG_WARNING, "Peer verification is off for cloud-scan server [%s]%s",
                 quilm_text(entry->url),
                 entry->is_global ? " (disable_verify_peer)" : " (local server)");
            break;
        }
    }
    /* 15. */
    if (KESP_LOG_ENABLED(KESP_LOG_DEBUG))
        DumpServerConfig(&ctx->server_config);
    QLOG_Q(KESP_LOG_DEBUG, "<--kesp_quilm_set_config()");
    // Marked applied only when set_server_config returned 0.
    ctx->config_applied = result == 0;
    return result;
}

} // extern "C"
