/* How zv_agent runs once its settings are complete: the crypto library's
 * configuration, then the foreground run, or the background start (pid file, double
 * fork, supervisor, workers).
 *
 * A background start returns only once the first worker has loaded the application
 * module and run its init: the reason it did not goes to the standard error of
 * whoever started it.
 *
 * Foreground and worker run the same sequence: SIGTERM blocked in the main thread
 * (the script thread inherits the block), the script thread started, the framework's
 * main loop until the script thread hands it its code, then the thread joined, the
 * crypto library shut down and the process ended with the code. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/log.h>

#include "zva_app.h"
#include "zva_core/dom.h"
#include "zva_core/lua_interpreter.h"
#include "zva_core/system.h"
#include "zva_platform.h"
#include "zva_script.h"
#include "zva_stop.h"
#include "zva_supervisor.h"

namespace {

const char *const kPidFileFormat = "/var/run/%s.pid";
const char *const kNullDevice = "/dev/null";
const wxLogLevel kForegroundLogLevel = wxLOG_Max;
const int kScriptThreadPriority = 50;
/* The process's result when the script thread cannot start. */
const int kNoScriptThread = 1;
/* Processes a worker's script left running get this long after SIGTERM, then SIGKILL. */
const long kLeftoverGraceMs = 2000;
/* The start report's first byte, and the starting process's result when the
 * application did not start. */
const char kStartLoaded[] = "+";
const char kStartFailed[] = "-";
const int kStartFailure = 1;
/* How long the end of an abandoned start waits for its processes to go. */
const long kStartEndWaitMs = 5000;
/* The background agent's lock file in its working folder: the display name and this. */
const char *const kLockFileSuffix = ".lock";

std::string Utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

/* Standard input from the null device, output and error to it. */
void DetachStandardStreams()
{
    int in = open(kNullDevice, O_RDONLY);
    int out = open(kNullDevice, O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0)
        wxLogSysError("Unable to attach the standard streams to %s", kNullDevice);
    if (in > STDERR_FILENO)
        close(in);
    if (out > STDERR_FILENO)
        close(out);
}

} // namespace

/* The supervisor's system: the real one, with the application's run sequence as the
 * worker. */
class AgentSupervisorSystem : public SupervisorSystem {
public:
    AgentSupervisorSystem(CAgentApp &app, const std::string &pidFile)
        : m_app(app), m_pidFile(pidFile), m_supervisor(getpid())
    {
    }
    pid_t ForkWorker() override
    {
        pid_t pid = SupervisorSystem::ForkWorker();
        /* Only the first worker reports the start; a later one has nobody to tell. */
        if (pid > 0 && m_app.m_startReport >= 0) {
            close(m_app.m_startReport);
            m_app.m_startReport = -1;
        }
        /* The worker ends with its supervisor (SIGTERM, the usual stop): killed, the
         * supervisor could no longer stop or restart it. */
        if (pid == 0 && !AgentPlatformSignalAtParentDeath(m_supervisor, SIGTERM))
            wxLogSysError("Unable to have the worker follow its supervisor");
        return pid;
    }
    void RunWorker() override
    {
        AgentStopFollowSupervisor(m_supervisor, m_pidFile);
        m_app.RunSequence();
    }
    /* A worker killed outright ended nothing: what its script started is ended here
     * (of a worker that ended itself, what it could not end). */
    void WorkerGone(pid_t) override
    {
        int ended = AgentPlatformEndSession(0, kLeftoverGraceMs);
        if (ended > 0)
            wxLogWarning("Ended %d process(es) the worker left running", ended);
    }

private:
    CAgentApp &m_app;
    std::string m_pidFile;
    pid_t m_supervisor;
};

int CAgentApp::OnRun()
{
    std::string lib, fipsMode;
    m_dom->Get("app.path.lib", lib);
    m_dom->Get("app.fipsmode", fipsMode);
    if (m_helpShown)
        return 0;
    if (m_refusedCode != 0)
        return m_refusedCode;
    if (!AgentCryptoConfigure(wxString::FromUTF8(lib.c_str()), wxString::FromUTF8(fipsMode.c_str())))
        exit(1);

    if (!m_background) {
        wxLog::SetLogLevel(kForegroundLogLevel);
        /* A job the script leaves in the background stays the agent's, so that a
         * forced end finds it (a background worker ends its session instead). */
        if (!AgentPlatformAdoptOrphans())
            wxLogSysError("Unable to make the agent the reaper of the processes its script starts");
        RunSequence();
    }
    return RunBackground();
}

void CAgentApp::RunSequence()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int rc = pthread_sigmask(SIG_BLOCK, &term, nullptr);
    if (rc != 0) {
        errno = rc;
        wxLogSysError("Unable to block SIGTERM");
    }

    /* The watcher takes SIGTERM from now on (it inherits the block). */
    AgentStopWatcherStart(StopGraceMs());

    CScriptThread *script = new CScriptThread(*this);
    script->SetDom(m_dom);
    int code = kNoScriptThread;
    if (script->start(kScriptThreadPriority, true, 0))
        code = wxAppConsole::OnRun();
    else
        wxLogError("Unable to start the script thread");
    script->requestExit();
    script->join();
    delete script;
    /* What the script started in the background ends with the worker, however it
     * ends; in the foreground, which leaves the session it was started in alone, what
     * descends from the agent (it adopted the jobs whose shell returned) ends with it. */
    int ended = 0;
    if (AgentStopSupervisor() > 0)
        ended = AgentPlatformEndSession(AgentStopSupervisor(), kLeftoverGraceMs);
    else
        ended = AgentPlatformEndDescendants(kLeftoverGraceMs);
    if (ended > 0)
        wxLogWarning("Ended %d process(es) the script left running", ended);
    /* os.exit(code, true): the interpreter is closed (its open streams too, whose
     * commands have ended by now), as Lua's own would. */
    bool close = false;
    if (AgentStopExitRequested(nullptr, &close) && close) {
        delete m_lua;
        m_lua = nullptr;
    }
    AgentCryptoShutdown();
    AgentStopRemoveOrphanedPidFile();
    AgentStopBeforeExit();
    exit(code);
}

void CAgentApp::EndMainLoop(int code)
{
    if (m_mainLoop != nullptr && m_mainLoop->IsRunning())
        m_mainLoop->ScheduleExit(code);
}

/* The script thread used to queue the end and wake the loop with no regard for the
 * loop's life: once the queued end had run, the main thread could leave and destroy
 * the loop while the script thread was still waking it, and the wake then waited
 * forever on the destroyed loop's lock (zv_agent hung after main returned). */
void CAgentApp::PostEndOfScript(int code)
{
    std::lock_guard<std::mutex> lock(m_mainLoopMutex);
    if (m_mainLoopEnded)
        return;
    CallAfter(&CAgentApp::EndMainLoop, code);
    wxWakeUpIdle();
}

void CAgentApp::OnEventLoopExit(wxEventLoopBase *loop)
{
    if (loop != nullptr && loop->IsMain()) {
        std::lock_guard<std::mutex> lock(m_mainLoopMutex);
        m_mainLoopEnded = true;
    }
    wxAppConsole::OnEventLoopExit(loop);
}

int CAgentApp::RunBackground()
{
    wxString display = GetAppDisplayName();
    display.Replace("/", "_"); /* the name names a file in the folder, nothing else */
    m_pidFile = wxString::Format(kPidFileFormat, display);
    std::string pidFile(m_pidFile.utf8_str().data());

    /* One agent of a name on a working folder: its lock file is held from here for the
     * life of the supervisor (inherited through the forks; the workers share it). Of
     * two starts at once the second is refused here: the pid file's check below alone
     * let both through when neither supervisor had written its pid yet. */
    std::string work;
    m_dom->Get("app.path.work", work);
    const std::string lockFile = work + "/" + Utf8(display) + kLockFileSuffix;
    const char *why = "";
    const int lock = AgentPlatformLockFile(lockFile.c_str(), &why);
    if (lock < 0) {
        if (lock == -1) {
            wxLogError("Another %s runs on the working folder %s (it holds %s), exiting", display, work.c_str(),
                       lockFile.c_str());
            fprintf(stderr, "%s: another %s runs on the working folder %s (it holds %s), exiting\n",
                    Utf8(GetAppName()).c_str(), Utf8(display).c_str(), work.c_str(), lockFile.c_str());
        } else {
            wxLogError("The lock file %s cannot be used: %s, exiting", lockFile.c_str(), why);
            fprintf(stderr, "%s: the lock file %s cannot be used: %s, exiting\n", Utf8(GetAppName()).c_str(),
                    lockFile.c_str(), why);
        }
        exit(kRefusedStart);
    }

    pid_t running = ZvaCore::ReadPidFile(pidFile);
    if (running > 0) {
        if (kill(running, 0) == 0 || errno != ESRCH) {
            wxLogError("%.128s present, exiting", pidFile.c_str());
            /* the one who started it is told too, not only the agent log */
            fprintf(stderr, "%s: %.128s present (pid %d is running), exiting\n", Utf8(GetAppName()).c_str(),
                    pidFile.c_str(), static_cast<int>(running));
            exit(1);
        }
        wxLogVerbose("%.128s present (pid=%d), but doesn't seem to be running.", pidFile.c_str(),
                     static_cast<int>(running));
    }

    /* The start is reported back through this pipe (close-on-exec: no command a
     * script runs holds it open). */
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        wxLogSysError("Unable to make the start report's pipe");
        return -1;
    }
    /* The starting process takes SIGTERM and SIGINT while it waits (they end the start
     * and what it started): blocked before the fork, so none comes between. */
    sigset_t abandon, before;
    sigemptyset(&abandon);
    sigaddset(&abandon, SIGTERM);
    sigaddset(&abandon, SIGINT);
    pthread_sigmask(SIG_BLOCK, &abandon, &before);
    const long startWaitMs = StartWaitMs();
    pid_t pid = fork();
    if (pid < 0) {
        wxLogSysError("Unable to fork");
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return -1;
    }
    if (pid > 0) {
        close(report[1]);
        exit(WaitForStart(report[0], pid, startWaitMs, Utf8(GetAppName())));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[0]);
    m_startReport = report[1];
    /* Without a session of its own the agent could not be ended as one, by its starter
     * least of all: the start ends here (its starter sees the report's pipe close). */
    if (!AgentPlatformNewSession()) {
        wxLogSysError("Unable to start a new session");
        wxLog::FlushActive();
        _exit(kStartFailure);
    }
    if (chdir(work.c_str()) != 0) {
        /* Not fatal: the worker's files are found through absolute paths. */
    }
    pid = fork();
    if (pid < 0) {
        wxLogSysError("Unable to do 2nd fork");
        return -1;
    }
    if (pid > 0)
        exit(0);

    DetachStandardStreams();
    ZvaCore::WritePidFile(pidFile);
    SupervisorInstallSigterm(pidFile);
    AgentSupervisorSystem system(*this, pidFile);
    CSupervisor supervisor(system, pidFile);
    /* The supervisor gives the worker its own grace period and some more. */
    supervisor.SetStopGrace(StopGraceMs() + CSupervisor::kStopGraceMarginMs);
    return supervisor.Run();
}

void CAgentApp::ReportStart(bool loaded, const std::string &reason)
{
    if (m_startReport < 0)
        return;
    std::string text = (loaded ? kStartLoaded : kStartFailed) + reason;
    const char *at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(m_startReport, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += n;
        left -= static_cast<size_t>(n);
    }
    close(m_startReport);
    m_startReport = -1;
}

int CAgentApp::WaitForStart(int fd, pid_t session, long waitMs, const std::string &program)
{
    sigset_t abandon;
    sigemptyset(&abandon);
    sigaddset(&abandon, SIGTERM);
    sigaddset(&abandon, SIGINT);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string text;
    char chunk[4096];
    int waited = 1;
    int sig = 0;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        waited = AgentPlatformWaitInput(fd, waitMs - elapsed, &abandon, &sig);
        if (waited != 1)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
        if (text[0] == kStartLoaded[0])
            return 0; /* the rest of the pipe is no concern of ours */
    }
    close(fd);
    /* The middle process ends at once once it made the supervisor: reaped here. */
    if (waited == 1)
        waitpid(session, nullptr, WNOHANG);
    if (waited != 1) {
        /* Nobody would learn how the start went, and the agent would run on unknown to
         * whoever started it: it ends with the start. */
        std::string why =
            waited == 0 ? "the application's start did not end within " +
                              (waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s"
                                                  : std::to_string(waitMs) + " ms")
                        : std::string("the start was stopped (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")";
        if (waited < 0)
            why = std::string("the wait for the start failed: ") + strerror(errno);
        /* The child may not have made the session yet (it may be just after the fork):
         * it is ended by its pid first, so that it starts nothing after the session's
         * end. It is reaped only after that end: until then its pid, the session's id,
         * can be nobody else's. */
        kill(session, SIGKILL);
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(session), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        const pid_t named = ZvaCore::ReadPidFile(Utf8(m_pidFile));
        const bool ours = AgentPlatformInSession(named, session);
        const int ended = AgentPlatformKillSession(session, kStartEndWaitMs);
        if (ours && ZvaCore::ReadPidFile(Utf8(m_pidFile)) == named)
            unlink(Utf8(m_pidFile).c_str());
        while (waitpid(session, nullptr, 0) < 0 && errno == EINTR) {
        }
        /* Only what was there is said to be ended: the supervisor is the one process the
         * child starts, and everything else of the session descends from it. */
        const char *what = ended == 0   ? "nothing it started was left running"
                           : ended == 1 ? "the supervisor was ended"
                                        : "the supervisor and its worker were ended";
        wxLogError("The start failed: %s: %s (%d process(es))", why.c_str(), what, ended);
        fprintf(stderr, "%s: %s: %s\n", program.c_str(), why.c_str(), what);
        return kStartFailure;
    }
    if (text.empty()) {
        fprintf(stderr, "%s: the agent ended before its application had started (see the agent log)\n",
                program.c_str());
        return kStartFailure;
    }
    text.erase(0, 1);
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    fprintf(stderr, "%s: %s", program.c_str(), text.c_str());
    return kStartFailure;
}

/* A time setting in milliseconds of the domain: fallback when missing or not a positive
 * number, at most most. */
static long DomainMs(ZvaCore::CDom *dom, const char *key, long fallback, long most)
{
    std::string text;
    dom->Get(key, text);
    char *end = nullptr;
    long ms = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || ms <= 0)
        return fallback;
    return ms < most ? ms : most;
}

long CAgentApp::StartWaitMs() const
{
    return DomainMs(m_dom, "app.startWaitMs", kAgentStartWaitMs, kAgentStartWaitMaxMs);
}

long CAgentApp::StopGraceMs() const
{
    return DomainMs(m_dom, "app.stopGraceMs", kAgentStopGraceMs, kAgentStopGraceMaxMs);
}

int CAgentApp::OnExit()
{
    if (m_helpShown || m_refusedCode != 0)
        return wxAppConsole::OnExit();
    if (m_isMainAgent) {
        wxTimeSpan runTime = wxDateTime::UNow() - m_startTime;
        wxLogVerbose("Run time was %s", runTime.Format("%Dd %H:%M:%S.%l"));
    }
    return wxAppConsole::OnExit();
}
