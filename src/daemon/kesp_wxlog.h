/* The daemon's wx log target: wx log messages up to the info level reach the daemon
 * log at severity 2. */
#ifndef KESP_WXLOG_H
#define KESP_WXLOG_H

#include <wx/log.h>

class CKespLog : public wxLog {
public:
    CKespLog();
    ~CKespLog() override;

protected:
    /* wx 3.2 hands every formatted message here (debug and trace excepted). */
    void DoLogText(const wxString &msg) override;
};

/* Starts wx and installs a CKespLog as the active target (the previous one is kept
 * alive), enables verbose messages and logging and sets the info level, once, on the
 * main thread before any other thread may log through wx. */
void zv_prepare_wx_log(void);
/* zv_prepare_wx_log, then the greeting. */
void zv_install_wx_log(void);
/* Ends wx at shutdown: what is buffered is logged, then wx and its target go. */
void zv_release_wx_log(void);
/* Passes buffered wx messages to the active target. */
void zv_flush_wx_log(void);

#endif
