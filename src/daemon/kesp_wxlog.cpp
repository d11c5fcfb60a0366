#include "kesp_wxlog.h"

#include <wx/init.h>

#include "kesp_log.h"

CKespLog::CKespLog() {}

CKespLog::~CKespLog() {}

void CKespLog::DoLogText(const wxString &msg)
{
    if (!KESP_LOG_ENABLED(KESP_LOG_CRIT))
        return;
    wxScopedCharBuffer utf8 = msg.utf8_str();
    KESP_LOG(KESP_LOG_CRIT, "%s", utf8.data() != nullptr ? utf8.data() : "");
}

void zv_install_wx_log(void)
{
    static bool initialized = false;
    if (!initialized) {
        /* wx keeps the calling thread as its main thread. */
        if (!wxInitialize())
            KESP_LOG(KESP_LOG_ERR, "wxInitialize failed");
        initialized = true;
    }
    wxLog::SetActiveTarget(new CKespLog());
    wxLog::SetVerbose(true);
    /* On another thread than wx's main one this enables that thread's logging. */
    wxLog::EnableLogging(true);
    wxLog::SetLogLevel(wxLOG_Info);
    wxLogVerbose("wxLogging has been initialized entering main loop");
}

void zv_flush_wx_log(void)
{
    wxLog::FlushActive();
}
