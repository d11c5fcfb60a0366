/* CScriptThread: the thread on which all of the agent's Lua runs.
 *
 * OnRunScript runs the application's steps and yields the first non-zero code (or the
 * last one): in the foreground init, main (or the unit tests with -u) and shutdown;
 * in a background worker init and main, then a wait for SIGTERM, then shutdown. Run
 * hands the code to the main loop, whose thread joins this one and ends the process. */
#ifndef ZVA_SCRIPT_H
#define ZVA_SCRIPT_H

#include "zva_core/runnable.h"

class CAgentApp;

class CScriptThread : public ZvaCore::CRunnable {
public:
    explicit CScriptThread(CAgentApp &app) : ZvaCore::CRunnable(false, -1, false), m_app(app) {}

    const char *GetThreadName() const override;
    int Run() override;

    static int OnRunScript(CAgentApp &app);

private:
    CAgentApp &m_app;
};

#endif
