/* The channel's wire format, shared by the command server (libzvam) and its client
 * (zvamctl).
 *
 * One JSON object per line (cJSON, printed without formatting, "\n" at the end), at
 * most kMaxLine bytes with the newline:
 *   request  {"cmd":"am_scan_enqueue_manual","vm":"0000-0000-0000","args":{...}}
 *   reply    {"rc":0,"out":{...}}              the command ran and returned rc
 *            {"rc":-1,"error":"why"}           the request was refused unrun
 *   event    {"seq":N,"time_ms":T,"kind":"am","vm":"...","record":{...}}  (journal
 *            lines, and what a subscribed client receives after its reply)
 * Records travel in their JSON form; byte buffers as a string "data" (its UTF-8
 * bytes) or "data_hex".
 *
 * A reply line longer than kMaxLine travels in parts, so that no line of either
 * direction is ever over the bound: {"part":"<piece of the reply line>"} lines in
 * order, the last one with "last":true; the client joins the pieces into the reply
 * line. A client that does not know parts reads a line without "rc" and says so. */
#ifndef ZVAM_WIRE_H
#define ZVAM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct cJSON;

namespace zvam {
namespace wire {

/* Names in the daemon's working folder. */
constexpr const char *kIpcFolder = "ipc";
constexpr const char *kSocketName = "zvam.sock";
constexpr const char *kJournalName = "events.journal";
constexpr const char *kJournalOldName = "events.journal.1";
constexpr const char *kStoreName = "config.store";
/* Beside the socket: the mark of a server that ended on the daemon's stop, locked
 * (flock) by the worker that made it until it ends, and naming the daemon's processes
 * that stop (StopMarkText): that worker, and its monitor, which ends after it. The
 * socket is gone while the daemon stops; a client that finds the lock held, or a
 * process the mark names still running, knows that the daemon is stopping, and one
 * that finds neither that the processes which marked it have ended. */
constexpr const char *kStoppingName = "zvam.stopping";
/* The socket of an installed daemon. */
constexpr const char *kDefaultSocketPath = "/var/opt/zv_agent/am/ipc/zvam.sock";

/* Longest line of either direction, newline included. */
constexpr size_t kMaxLine = 1u << 20;
/* Longest reply a client joins from its parts, and the reply bytes one part carries
 * (escaped, at most six times as long: well inside kMaxLine). */
constexpr size_t kMaxReply = 256u << 20;
constexpr size_t kReplyPartBytes = 128u << 10;
/* Longest VM id text. */
constexpr size_t kMaxVmId = 47;

/* A parsed request; owns its JSON. */
class Request {
public:
    Request() = default;
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    std::string cmd;
    std::string vm;      /* empty when not given */
    bool has_vm = false;
    const cJSON *args = nullptr; /* an object, or null when not given */

    /* Parses one line (without its newline). False with *error set for anything but a
     * JSON object (followed by nothing but blanks) with a string "cmd", an optional
     * string "vm" of at most kMaxVmId characters and an optional object "args". */
    bool Parse(const std::string &line, std::string *error);

private:
    cJSON *m_root = nullptr;
};

/* A request line (newline included). args may be null; it is not taken. */
std::string MakeRequest(const std::string &cmd, const std::string &vm, const cJSON *args);
/* Reply lines (newline included); out may be null, it is not taken. */
std::string MakeReply(int rc, const cJSON *out);
std::string MakeError(const std::string &text);
/* text with every byte that does not begin a well-formed UTF-8 character replaced by
 * U+FFFD: what an error line may echo of a request. */
std::string ValidUtf8(const std::string &text);

/* The lines that carry a reply line (newline included): itself when it fits kMaxLine,
 * else its part lines. Empty when out of memory. */
std::vector<std::string> ReplyLines(const std::string &reply);
/* The same one line at a time, so that a sender holds the reply and one part only:
 * *at is 0 for the first call; each call puts the next line into *line and moves *at
 * on. False when every line was given (or when out of memory: *at is then short of
 * the reply's end). */
bool NextReplyLine(const std::string &reply, size_t *at, std::string *line);

/* Joins the lines a client reads into one reply line. */
class ReplyJoiner {
public:
    enum Status { kDone, kMore, kBad, kTooLarge };
    /* Takes one line (without its newline). kDone: *reply is the whole reply line;
     * kMore: a part was taken, the next line follows; kBad: a part that is not one;
     * kTooLarge: the parts are over kMaxReply (*error says why in both cases). An
     * error reply line among the parts is the server's word why it cut the reply:
     * kDone with that line. */
    Status Add(const std::string &line, std::string *reply, std::string *error);

private:
    std::string m_text;
    bool m_in_parts = false;
};

/* A reply line read back: rc, the error text when it was refused, the out object. */
class Reply {
public:
    Reply() = default;
    ~Reply();
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    int rc = -1;
    bool refused = false;
    std::string error;
    const cJSON *out = nullptr;

    bool Parse(const std::string &line, std::string *error);

private:
    cJSON *m_root = nullptr;
};

/* Reads lines from a socket or file descriptor. */
class LineReader {
public:
    enum Status { kLine, kEof, kTooLong, kError, kTimeout };
    explicit LineReader(int fd) : m_fd(fd) {}
    /* The next line without its newline. timeout_ms bounds the wait for the whole
     * line (a peer that sends a byte now and then does not stretch it); < 0 waits
     * without limit. A last line without a newline before the end counts as a line;
     * kEof comes only when nothing at all is left. */
    Status ReadLine(std::string *line, int timeout_ms = -1);
    /* Whether the last line given ended at the end of the stream without its newline:
     * the writer broke off in the middle of it. */
    bool Unended() const { return m_unended; }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_scanned = 0;
    bool m_unended = false;
};

/* Writes all of text; false on a failure (the peer gone included, and a send
 * time-out of the socket). Never raises SIGPIPE on a socket. */
bool WriteAll(int fd, const std::string &text);

/* How reading a reply ended. */
enum class ReplyStatus {
    kReply,    /* *reply holds the reply line */
    kClosed,   /* the peer closed before a whole reply came */
    kError,    /* the read failed; *error says how */
    kTooLong,  /* a line over kMaxLine or a reply over kMaxReply */
    kTimeout,  /* nothing whole within timeout_ms */
    kBad,      /* a part line that is not one */
    kCut,      /* the reply broke off: the connection ended inside a line (before its
                  newline) or in the part lines, or a line broken off came (in the parts,
                  or followed by the server's error line that says why). The server cuts a
                  reply its client does not take in time, and the line that says so
                  rarely gets into the full socket; *error then says where it broke off,
                  or holds the server's why when it came */
};
/* Reads one reply, joining its parts; timeout_ms bounds each of its lines. */
ReplyStatus ReadReply(LineReader &reader, std::string *reply, int timeout_ms, std::string *error);
/* After a reply of one line that is no JSON object: whether the server cut it. A server
 * that cuts a reply inside its line ends that line and sends its line that says why in
 * the same write, so that line is there at once when it got into the socket: true when
 * it is (*error its why) or when the connection ended inside it. Takes no more than
 * what is there already. */
bool CutLineFollows(LineReader &reader, std::string *error);

/* Connects to the server's socket; -1 with *error set on failure (errno says why
 * when the connection itself failed). */
int Connect(const std::string &path, std::string *error);

/* A process known by its pid and its start time (clock ticks after the machine's boot,
 * field 22 of /proc/PID/stat), so that another process that got the pid later is not
 * taken for it. */
struct ProcessStamp {
    long pid = -1;
    std::string start; /* empty: not known */
    bool Known() const { return pid > 0; }
    bool operator==(const ProcessStamp &o) const { return pid == o.pid && start == o.start; }
};
/* The stamp of process pid while it runs; the start stays empty when there is no such
 * process, or it has ended (a zombie not yet reaped), or the system does not tell. */
ProcessStamp StampOf(long pid);
/* Whether the process stamped so (its start known) still runs. */
bool StillRuns(const ProcessStamp &process);
/* The text of the stop's mark (kStoppingName) that the calling process makes: one line
 * "PID START" for itself, and one for its parent when that is the daemon's monitor (a
 * parent that runs the same program file: it forked this worker, and ends after it). */
std::string StopMarkText();
/* The processes a stop mark's text names (a line that does not read so is skipped). */
std::vector<ProcessStamp> StopMarkNames(const std::string &text);

/* Byte buffers in the JSON form. */
std::string HexEncode(const void *data, size_t size);
bool HexDecode(const std::string &text, std::string *out);

/* Optional members of an args object. Each returns false with *error set when the
 * member is there with another type; a missing member leaves *out alone. */
bool GetString(const cJSON *args, const char *name, std::string *out, bool *present,
               std::string *error);
bool GetInt(const cJSON *args, const char *name, int64_t min, int64_t max, int64_t *out,
            bool *present, std::string *error);
/* "data" (a string) or "data_hex"; *present false when neither is there. */
bool GetBytes(const cJSON *args, std::string *out, bool *present, std::string *error);

/* One journal or event line read back. */
class EventLine {
public:
    EventLine() = default;
    ~EventLine();
    EventLine(const EventLine &) = delete;
    EventLine &operator=(const EventLine &) = delete;

    uint64_t seq = 0;
    int64_t time_ms = 0;
    std::string kind;
    std::string vm;
    const cJSON *root = nullptr; /* the whole line */
    const cJSON *record = nullptr; /* "record", when there */

    bool Parse(const std::string &line, std::string *error);

private:
    cJSON *m_root = nullptr;
};

/* Prints node without formatting; empty when out of memory. */
std::string Print(const cJSON *node);

} // namespace wire
} // namespace zvam

#endif
