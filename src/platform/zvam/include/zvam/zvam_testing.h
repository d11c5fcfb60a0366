/* Test hooks of libzvam, for the tests of libzvam and of the daemon's command
 * handler.
 *
 * While a Sinks object lives, every event function records its call (the records
 * deep-copied) and returns the code set for its sink (0 unless set). The journal file
 * is then written only when SetIpcFolder named a folder; subscribed clients get the
 * events either way. */
#ifndef ZVAM_ZVAM_TESTING_H
#define ZVAM_ZVAM_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvam/zvam.h"

namespace zvam_testing {

enum class Sink {
    AmEvent,
    BmEvent,
    AgentEvent,
    AgentSysEvent,
    AcEvent,
    RtimEvent,
    ImEvent2,
    AcInvReport,
    ImScanComplete,
};

/* One call of an event function. */
struct Call {
    Sink sink;
    std::string vm;     /* VM id; empty for none */
    std::string text;   /* agent and system event texts, inventory report text */
    std::string source; /* zvam_agentEvent's source ("am") */
    std::string bytes;  /* opaque reports */
    uint32_t code = 0;  /* event type of zvam_imEvent2, code of zvam_ac_inv_report */
    bool has_text = false; /* zvam_ac_inv_report was given a text */
    std::shared_ptr<ZvaCore::XMLObject> record; /* CSqlAmEvent or CSqlDrenskEvent copy */
};

class ZVAM_API Sinks {
public:
    Sinks();
    ~Sinks();
    Sinks(const Sinks &) = delete;
    Sinks &operator=(const Sinks &) = delete;

    void SetResult(Sink sink, int rc);
    std::vector<Call> Calls() const;
    std::vector<Call> Calls(Sink sink) const;
    void Clear();
};

/* The command server's bounds. A server takes the values set when it starts. */
struct ChannelLimits {
    size_t max_clients;   /* connections served at once */
    size_t max_watchers;  /* of them subscribed at once (fewer, so commands get in) */
    int idle_timeout_ms;  /* a connection without a whole request for this long is closed */
    int send_timeout_ms;  /* a client that takes no byte for this long is cut */
    int reply_deadline_ms;   /* a reply (or a batch of events) not taken whole in this is
                                cut; only the time spent waiting on its client counts */
    size_t max_queued_bytes; /* largest reply a connection may hold unsent; over it: cut */
    size_t max_queued_total; /* unsent bytes of the replies over a line of all connections;
                                such a reply that would pass it is refused */
    size_t max_builds;       /* listings (journal, quarantine list, notifications) built at
                                once, each holding max_queued_bytes of the total meanwhile */
};
ZVAM_API ChannelLimits DefaultChannelLimits();
ZVAM_API void SetChannelLimits(const ChannelLimits &limits);
/* Pauses of the command server where a busy machine may hold it, each given the
 * connection's descriptor (which a test may set up as a loaded machine would leave it:
 * a send buffer the client must empty). Empty ones: none, the daemon's case. */
struct ServerPauses {
    std::function<void(int fd)> after_accept; /* the loop, when it has taken a connection
                                                 (served, or refused and lingering) */
    std::function<void(int fd)> before_first_read; /* a connection's thread, before it
                                                      reads its first request */
    std::function<void(int fd)> reply_part;  /* a line of a reply is made, not yet sent */
    std::function<void(int fd)> after_reply; /* a reply has been sent, the next request
                                                not yet read */
    std::function<void(int fd)> before_last_byte; /* an answer is whole but its last
                                                     byte, the connection answered */
};
ZVAM_API void SetServerPauses(const ServerPauses &pauses);

/* Folder of the socket, the journal and the store; empty: "ipc" in the working
 * folder (the daemon's case). */
ZVAM_API void SetIpcFolder(const std::string &folder);
/* Root of the quarantine store whose backups the quarantine listing names (the folder
 * holding "<vm>/quarantined"); empty: "../guests" of the working folder (the daemon's
 * case). */
ZVAM_API void SetQuarantineStore(const std::string &folder);
/* Forgets the configurations held in memory, a pending reload request and the
 * journal's state, as after a restart of the process. */
ZVAM_API void ResetState();

/* The names of every command the channel serves, in table order. */
ZVAM_API std::vector<std::string> CommandNames();
/* The words the calling thread's last daemon command gave with its refusal
 * (zvam_command_refused), as the channel would answer them; taking them clears them. */
ZVAM_API std::string TakeCommandRefusal();

} // namespace zvam_testing

#endif
