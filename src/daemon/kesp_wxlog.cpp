#include "kesp_wxlog.h"

#include <wx/init.h>

#include "kespcommon/kesp_log.h"
#include "zv_wx_threads.h"

CKespLog::CKespLog() {}

CKespLog::~CKespLog() {}

void CKespLog::DoLogText(const wxString &msg)
{
    if (!KESP_LOG_ENABLED(KESP_LOG_CRIT))
        return;
    wxScopedCharBuffer utf8 = msg.utf8_str();
    KESP_LOG(KESP_LOG_CRIT, "%s", utf8.data() != nullptr ? utf8.data() : "");
}

namespace {
bool g_wx_initialized = false;
bool g_wx_target = false; /* our target is wx's active one */
}

void zv_prepare_wx_log(void)
{
    if (!g_wx_initialized) {
        /* wx keeps the calling thread as its main thread. */
        if (wxInitialize())
            g_wx_initialized = true;
        else
            KESP_LOG(KESP_LOG_ERR, "wxInitialize failed");
        if (!zv_wx_make_thread_state())
            KESP_LOG(KESP_LOG_ERR, "wx's per-thread log state could not be made ahead: no thread");
    }
    if (g_wx_target)
        return;
    /* Set before any other thread logs through wx: without a target, the first such
     * thread has wx make its default one, unguarded, while another uses it. */
    wxLog::SetActiveTarget(new CKespLog());
    wxLog::SetVerbose(true);
    /* On another thread than wx's main one this enables that thread's logging. */
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    g_wx_target = true;
}

void zv_install_wx_log(void)
{
    zv_prepare_wx_log();
    wxLogVerbose("wxLogging has been initialized entering main loop");
}

void zv_flush_wx_log(void)
{
    wxLog::FlushActive();
}

void zv_release_wx_log(void)
{
    if (!g_wx_initialized)
        return;
    wxLog::FlushActive();
    /* wx's clean-up also deletes the active target. */
    wxUninitialize();
    g_wx_initialized = false;
    g_wx_target = false;
}
