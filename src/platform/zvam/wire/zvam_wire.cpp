/* Lines of the channel: parsing and building requests, replies and event lines, and
 * reading and writing them on a socket. */
#include "zvam_wire.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <cjson/cJSON.h>

#include "zva_core/xml_object.h"

namespace zvam {
namespace wire {

namespace {

void SetError(std::string *error, const std::string &text) {
    if (error)
        *error = text;
}

/* A JSON object from one line of at most max bytes; null with *error set otherwise. */
cJSON *ParseObject(const std::string &line, std::string *error, size_t max = kMaxLine) {
    // The line comes without its newline, so a line of exactly max bytes would be max + 1 on the
    // wire, which is over a bound that counts the newline.
    if (line.size() >= max) {
        SetError(error, "line too long");
        return nullptr;
    }
    // A non-null result from JsonTextStringFault is used as the error text as it stands, and the
    // line is refused before cJSON parses it.
    if (const char *fault = ZvaCore::JsonTextStringFault(line.data(), line.size())) {
        SetError(error, fault);
        return nullptr;
    }
    const char *end = nullptr;
    // The last argument 0 lets the parse stop after the first value and report in end where it
    // stopped, so trailing text is judged below instead of failing the parse.
    cJSON *root = cJSON_ParseWithLengthOpts(line.data(), line.size(), &end, 0);
    if (!root) {
        SetError(error, "not JSON");
        return nullptr;
    }
    /* One object per line: anything but blanks after it is refused, as it cannot be
     * told from a second request run without its own reply. */
    for (const char *p = end; p && p < line.data() + line.size(); p++) {
        if (*p != ' ' && *p != '\t' && *p != '\r') {
            cJSON_Delete(root);
            SetError(error, "data after the JSON object");
            return nullptr;
        }
    }
    // Arrays, strings and numbers are valid JSON but are none of the line kinds, so only an object
    // gets through.
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        SetError(error, "not a JSON object");
        return nullptr;
    }
    return root;
}

// Accepts only a finite number with no fraction inside [min, max], with the bounds compared as
// doubles: 3.0 gives 3, while 3.5, NaN or the string "3" are refused; *out is written only on
// success.
bool IsIntegral(const cJSON *node, int64_t min, int64_t max, int64_t *out) {
    if (!cJSON_IsNumber(node))
        return false;
    double d = node->valuedouble;
    if (!std::isfinite(d) || d != floor(d) || d < static_cast<double>(min) ||
        d > static_cast<double>(max))
        return false;
    *out = static_cast<int64_t>(d);
    return true;
}

// Takes root and deletes it on every path; when printing fails the empty result goes back without
// a newline, and callers read that as out of memory.
std::string Line(cJSON *root) {
    std::string text = Print(root);
    cJSON_Delete(root);
    if (text.empty())
        return std::string();
    text += '\n';
    return text;
}

} // namespace

// The text from cJSON_PrintUnformatted is copied and then released with cJSON_free, so the
// allocator that made it also frees it.
std::string Print(const cJSON *node) {
    char *text = cJSON_PrintUnformatted(node);
    if (!text)
        return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

/* ---- requests -------------------------------------------------------------------- */

Request::~Request() { cJSON_Delete(m_root); }

// Every field is reset first, so a line that fails leaves cmd and vm empty, has_vm false and args
// null; args points into m_root and lasts only until the next Parse or the destructor.
bool Request::Parse(const std::string &line, std::string *error) {
    cJSON_Delete(m_root);
    m_root = nullptr;
    cmd.clear();
    vm.clear();
    has_vm = false;
    args = nullptr;
    cJSON *root = ParseObject(line, error);
    if (!root)
        return false;
    // Stored before the checks, so every return after this one leaves the tree owned, to be freed
    // by the destructor or the next Parse.
    m_root = root;
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(root, "cmd");
    // A missing, non-string or empty cmd is refused; cmd is assigned only at the end, so it stays
    // empty on any failure.
    if (!cJSON_IsString(c) || c->valuestring[0] == '\0') {
        SetError(error, "no command name");
        return false;
    }
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "vm");
    // An explicit null vm counts as not given: has_vm stays false.
    if (v && !cJSON_IsNull(v)) {
        if (!cJSON_IsString(v)) {
            SetError(error, "vm is not a string");
            return false;
        }
        // strlen counts bytes, so the bound holds on the id's byte length.
        if (strlen(v->valuestring) > kMaxVmId) {
            SetError(error, "vm id longer than 47 characters");
            return false;
        }
        vm = v->valuestring;
        has_vm = true;
    }
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(root, "args");
    if (a && !cJSON_IsNull(a)) {
        if (!cJSON_IsObject(a)) {
            SetError(error, "args is not an object");
            return false;
        }
        args = a;
    }
    cmd = c->valuestring;
    return true;
}

// An empty vm is left out of the line instead of being sent as "", and Request::Parse on that line
// reports has_vm false; args is deep-copied (recurse 1) so the caller keeps its own tree, and any
// failed step gives an empty string.
std::string MakeRequest(const std::string &cmd, const std::string &vm, const cJSON *args) {
    cJSON *root = cJSON_CreateObject();
    if (!root || !cJSON_AddStringToObject(root, "cmd", cmd.c_str()) ||
        (!vm.empty() && !cJSON_AddStringToObject(root, "vm", vm.c_str()))) {
        cJSON_Delete(root);
        return std::string();
    }
    if (args) {
        cJSON *copy = cJSON_Duplicate(args, 1);
        if (!copy || !cJSON_AddItemToObject(root, "args", copy)) {
            cJSON_Delete(copy);
            cJSON_Delete(root);
            return std::string();
        }
    }
    return Line(root);
}

/* ---- replies --------------------------------------------------------------------- */

std::string MakeReply(int rc, const cJSON *out) {
    // Any allocation failure returns an empty string, so a caller never gets a partial reply line.
    cJSON *root = cJSON_CreateObject();
    if (!root || !cJSON_AddNumberToObject(root, "rc", rc)) {
        cJSON_Delete(root);
        return std::string();
    }
    /* A reference, not a copy: a listing's tree is not held twice while it prints. */
    if (out && !cJSON_AddItemReferenceToObject(root, "out", const_cast<cJSON *>(out))) {
        // root holds only a reference to out, so deleting root, here or in Line, leaves the
        // caller's tree intact.
        cJSON_Delete(root);
        return std::string();
    }
    return Line(root);
}

// Each lead byte gives a sequence length and its smallest legal value, and the continuation bytes
// are then checked. A bad sequence costs one byte only, and scanning resumes at the next byte, so
// good characters after it survive. For example, for bytes C3 28, C3 announces two bytes but 28 is
// not 10xxxxxx, so C3 becomes U+FFFD and 28 stays '('.
std::string ValidUtf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t len = 0;
        uint32_t min = 0, cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        }
        // Bytes 0x80 to 0xBF and 0xF8 to 0xFF as leads leave len 0, and so does a sequence that
        // runs past the end of text; both fail here.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        /* Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either. */
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD"; /* U+FFFD for the one byte */
            i++;
        }
    }
    return out;
}

// The text goes through ValidUtf8 so that bytes echoed from a request cannot make the line
// invalid; if building fails, a fixed error line is returned instead of an empty one, so the
// client still gets rc -1.
std::string MakeError(const std::string &text) {
    cJSON *root = cJSON_CreateObject();
    if (!root || !cJSON_AddNumberToObject(root, "rc", -1) ||
        !cJSON_AddStringToObject(root, "error", ValidUtf8(text).c_str())) {
        cJSON_Delete(root);
        return std::string("{\"rc\":-1,\"error\":\"out of memory\"}\n");
    }
    return Line(root);
}

/* ---- replies in parts -------------------------------------------------------------- */

bool NextReplyLine(const std::string &reply, size_t *at, std::string *line) {
    // A reply of up to kMaxLine bytes goes out whole on the first call (*at 0); *at then equals
    // its size, and the next call returns false.
    line->clear();
    if (reply.size() <= kMaxLine) {
        if (*at != 0)
            return false;
        *line = reply;
        *at = reply.size();
        return true;
    }
    /* The pieces are of the reply line without its newline. */
    const size_t size = reply.size() - (reply.back() == '\n' ? 1 : 0);
    if (*at >= size)
        return false;
    const size_t from = *at;
    size_t end = from + kReplyPartBytes < size ? from + kReplyPartBytes : size;
    /* A piece ends between two characters, never inside a UTF-8 sequence. */
    while (end < size && end > from + 1 && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80)
        end--;
    cJSON *root = cJSON_CreateObject();
    std::string piece = reply.substr(from, end - from);
    bool ok = root && cJSON_AddStringToObject(root, "part", piece.c_str()) &&
              (end < size || cJSON_AddTrueToObject(root, "last"));
    *line = ok ? Line(root) : (cJSON_Delete(root), std::string());
    // An empty line means building or printing failed; *at stays at the piece's start, which is
    // how ReplyLines detects it.
    if (line->empty())
        return false;
    *at = end;
    return true;
}

// Gathers every line from NextReplyLine. size is worked out as NextReplyLine does it, dropping the
// newline only for a reply over kMaxLine, so at falling short of size means a line could not be
// built, and the list is dropped rather than sent incomplete.
std::vector<std::string> ReplyLines(const std::string &reply) {
    std::vector<std::string> lines;
    size_t at = 0;
    std::string line;
    while (NextReplyLine(reply, &at, &line))
        lines.push_back(std::move(line));
    const size_t size = reply.size() - (reply.size() > kMaxLine && reply.back() == '\n' ? 1 : 0);
    if (at < size)
        return std::vector<std::string>(); /* out of memory on the way */
    return lines;
}

// A line that does not start with {"part": is a whole reply, or, in the middle of parts, the
// server's cut notice; only part lines are parsed, and they are appended to m_text until one has
// last true.
ReplyJoiner::Status ReplyJoiner::Add(const std::string &line, std::string *reply,
                                     std::string *error) {
    /* A reply line of its own never begins with "part": it is built with rc first. */
    static const char kPartStart[] = "{\"part\":";
    // On a line shorter than the prefix, compare sees fewer characters and reports a difference,
    // so such lines are handled as whole replies.
    if (line.compare(0, sizeof kPartStart - 1, kPartStart) != 0) {
        if (m_in_parts) {
            /* The server cuts a reply it cannot finish with an error line saying why:
             * that line is the answer. */
            cJSON *root = ParseObject(line, nullptr);
            // Only an object with a string error counts as the cut notice; any other line in the
            // middle of parts is an error, and the partial text is dropped either way.
            bool why = root && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(root, "error"));
            cJSON_Delete(root);
            m_text.clear();
            m_in_parts = false;
            if (why) {
                *reply = line;
                return kDone;
            }
            SetError(error, "a reply broken off in its parts");
            return kBad;
        }
        *reply = line;
        return kDone;
    }
    cJSON *root = ParseObject(line, error);
    if (!root)
        return kBad;
    const cJSON *part = cJSON_GetObjectItemCaseSensitive(root, "part");
    const cJSON *last = cJSON_GetObjectItemCaseSensitive(root, "last");
    Status status = kBad;
    // When last is there it must be a bool; last false is accepted and means more parts follow,
    // the same as no last.
    if (!cJSON_IsString(part) || (last && !cJSON_IsBool(last))) {
        SetError(error, "a reply part that is not one");
    } else if (m_text.size() + strlen(part->valuestring) > kMaxReply) {
        SetError(error, "a reply larger than " + std::to_string(kMaxReply) + " bytes");
        status = kTooLarge;
    } else {
        m_text += part->valuestring;
        m_in_parts = true;
        status = kMore;
        if (cJSON_IsTrue(last)) {
            // swap hands the joined text to *reply without a copy; the clear then empties whatever
            // *reply held before.
            reply->swap(m_text);
            m_text.clear();
            m_in_parts = false;
            status = kDone;
        }
    }
    cJSON_Delete(root);
    // A bad or oversized part resets the joiner, so a later Add starts a new reply instead of
    // appending to the failed one.
    if (status == kBad || status == kTooLarge) {
        m_text.clear();
        m_in_parts = false;
    }
    return status;
}

// Reads lines until the joiner has a whole reply and maps each reader or joiner outcome to a
// ReplyStatus. in_parts tells a connection lost between replies (kClosed, kError) from one lost
// inside a reply in parts (kCut). timeout_ms starts again for each line, so a reply of many parts
// can take many times it.
ReplyStatus ReadReply(LineReader &reader, std::string *reply, int timeout_ms, std::string *error) {
    static const char kPartStart[] = "{\"part\":";
    ReplyJoiner joiner;
    std::string line;
    bool in_parts = false; /* a part line (whole or not) came */
    for (;;) {
        // Cleared so that the kError branch reads the reader's own failure and not an older value.
        errno = 0;
        switch (reader.ReadLine(&line, timeout_ms)) {
        case LineReader::kLine:
            /* Every line the server writes ends with its newline: one that the end of
             * the connection broke off is where the server cut the reply, whatever its
             * length (its line that says why did not get into the full socket). */
            if (reader.Unended()) {
                SetError(error, "the connection ended in the middle of a reply line");
                return ReplyStatus::kCut;
            }
            break;
        case LineReader::kEof:
            if (in_parts) {
                SetError(error, "the connection ended in the reply's parts");
                return ReplyStatus::kCut;
            }
            return ReplyStatus::kClosed;
        case LineReader::kTooLong:
            SetError(error, "a reply line longer than " + std::to_string(kMaxLine) + " bytes");
            return ReplyStatus::kTooLong;
        case LineReader::kTimeout:
            return ReplyStatus::kTimeout;
        case LineReader::kError:
        default: {
            const int err = errno;
            SetError(error, strerror(err));
            // A reset or broken pipe after parts have begun means the server dropped the
            // connection in the middle of the reply.
            return in_parts && (err == ECONNRESET || err == EPIPE) ? ReplyStatus::kCut
                                                                    : ReplyStatus::kError;
        }
        }
        // Set from the raw prefix before the joiner parses, so a part line too damaged to parse
        // still marks the reply as one in parts.
        in_parts = in_parts || line.compare(0, sizeof kPartStart - 1, kPartStart) == 0;
        switch (joiner.Add(line, reply, error)) {
        case ReplyJoiner::kDone:
            return ReplyStatus::kReply;
        case ReplyJoiner::kMore:
            continue;
        case ReplyJoiner::kTooLarge:
            return ReplyStatus::kTooLong;
        case ReplyJoiner::kBad:
        default: {
            /* A line broken off (no JSON at all) in the parts is where a cut reply ends. */
            if (!in_parts)
                return ReplyStatus::kBad;
            // A line that parses is a real but malformed part, kBad; one that does not parse is
            // taken for a part line broken off, kCut.
            cJSON *root = ParseObject(line, nullptr);
            const bool whole = root != nullptr;
            cJSON_Delete(root);
            return whole ? ReplyStatus::kBad : ReplyStatus::kCut;
        }
        }
    }
}

// Timeout 0 makes ReadLine poll without waiting, so only a line already buffered or ready on the
// socket is read. True when that line was broken off by the end of the connection or is an object
// with a string error; any other line, a timeout, EOF or an error give false, and a line read here
// is consumed.
bool CutLineFollows(LineReader &reader, std::string *error) {
    std::string next;
    if (reader.ReadLine(&next, 0) != LineReader::kLine)
        return false;
    if (reader.Unended()) {
        SetError(error, "the connection ended in the server's line that says why");
        return true;
    }
    cJSON *root = ParseObject(next, nullptr);
    // cJSON_GetObjectItemCaseSensitive returns null for a null root, so a line that did not parse
    // ends as false.
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(root, "error");
    const bool why = cJSON_IsString(e);
    if (why)
        SetError(error, e->valuestring);
    cJSON_Delete(root);
    return why;
}

Reply::~Reply() { cJSON_Delete(m_root); }

// Bounded by kMaxReply instead of kMaxLine because the line may have been joined from parts; rc
// stays -1 and refused false when the line fails before they are read.
bool Reply::Parse(const std::string &line, std::string *error_out) {
    cJSON_Delete(m_root);
    m_root = nullptr;
    rc = -1;
    refused = false;
    error.clear();
    out = nullptr;
    cJSON *root = ParseObject(line, error_out, kMaxReply);
    if (!root)
        return false;
    m_root = root;
    int64_t value = 0;
    // rc must be an integral number within int range: 1.5, a string or a value over INT32_MAX
    // makes the reply invalid.
    if (!IsIntegral(cJSON_GetObjectItemCaseSensitive(root, "rc"), INT32_MIN, INT32_MAX, &value)) {
        SetError(error_out, "reply without rc");
        return false;
    }
    rc = static_cast<int>(value);
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(root, "error");
    // refused follows only from a string error being there, not from rc, so a reply with rc -1 and
    // no error is not refused.
    if (e) {
        if (!cJSON_IsString(e)) {
            SetError(error_out, "error is not a string");
            return false;
        }
        refused = true;
        error = e->valuestring;
    }
    const cJSON *o = cJSON_GetObjectItemCaseSensitive(root, "out");
    if (o && !cJSON_IsNull(o)) {
        if (!cJSON_IsObject(o)) {
            SetError(error_out, "out is not an object");
            return false;
        }
        out = o;
    }
    return true;
}

/* ---- event lines ----------------------------------------------------------------- */

EventLine::~EventLine() { cJSON_Delete(m_root); }

// seq is required and non-negative and kind is required as a string. time_ms and vm stay 0 and
// empty when they are missing or of another type, while a record that is there must be an object.
// root and record point into m_root and last until the next Parse.
bool EventLine::Parse(const std::string &line, std::string *error) {
    cJSON_Delete(m_root);
    m_root = nullptr;
    root = record = nullptr;
    kind.clear();
    vm.clear();
    seq = 0;
    time_ms = 0;
    cJSON *parsed = ParseObject(line, error);
    if (!parsed)
        return false;
    m_root = parsed;
    root = parsed;
    int64_t value = 0;
    if (!IsIntegral(cJSON_GetObjectItemCaseSensitive(parsed, "seq"), 0, INT64_MAX, &value)) {
        SetError(error, "event without seq");
        return false;
    }
    seq = static_cast<uint64_t>(value);
    if (IsIntegral(cJSON_GetObjectItemCaseSensitive(parsed, "time_ms"), INT64_MIN, INT64_MAX,
                   &value))
        time_ms = value;
    const cJSON *k = cJSON_GetObjectItemCaseSensitive(parsed, "kind");
    if (!cJSON_IsString(k)) {
        SetError(error, "event without kind");
        return false;
    }
    kind = k->valuestring;
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(parsed, "vm");
    if (cJSON_IsString(v))
        vm = v->valuestring;
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(parsed, "record");
    if (r) {
        if (!cJSON_IsObject(r)) {
            SetError(error, "record is not an object");
            return false;
        }
        record = r;
    }
    return true;
}

/* ---- args ------------------------------------------------------------------------ */

bool GetString(const cJSON *args, const char *name, std::string *out, bool *present,
               std::string *error) {
    *present = false;
    // *present is cleared first, so a missing or wrongly typed member always reads as absent; a
    // null args is treated like an empty object.
    const cJSON *node = args ? cJSON_GetObjectItemCaseSensitive(args, name) : nullptr;
    if (!node)
        return true;
    if (!cJSON_IsString(node)) {
        SetError(error, std::string(name) + " is not a string");
        return false;
    }
    *out = node->valuestring;
    *present = true;
    return true;
}

bool GetInt(const cJSON *args, const char *name, int64_t min, int64_t max, int64_t *out,
            bool *present, std::string *error) {
    *present = false;
    const cJSON *node = args ? cJSON_GetObjectItemCaseSensitive(args, name) : nullptr;
    if (!node)
        return true;
    // On failure IsIntegral has not written *out, so it keeps its old value.
    if (!IsIntegral(node, min, max, out)) {
        SetError(error, std::string(name) + " is not an integer in range " + std::to_string(min) +
                             " to " + std::to_string(max));
        return false;
    }
    *present = true;
    return true;
}

// Both members are looked up before anything else, so a non-string in either one fails even when
// the other is valid. data gives its string bytes and data_hex is decoded. On bad hex, *present is
// already true while *out keeps its old value, since HexDecode only swaps on success.
bool GetBytes(const cJSON *args, std::string *out, bool *present, std::string *error) {
    bool text_present = false, hex_present = false;
    std::string text, hex;
    if (!GetString(args, "data", &text, &text_present, error) ||
        !GetString(args, "data_hex", &hex, &hex_present, error))
        return false;
    if (text_present && hex_present) {
        SetError(error, "both data and data_hex");
        return false;
    }
    *present = text_present || hex_present;
    if (text_present)
        *out = text;
    if (hex_present && !HexDecode(hex, out)) {
        SetError(error, "data_hex is not hexadecimal");
        return false;
    }
    return true;
}

// Lowercase, two digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string HexEncode(const void *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Either case is accepted; an odd length or any non-hex character fails with *out unchanged,
// because the bytes are built aside and swapped in only at the end. "4a" gives one byte, 4 * 16 +
// 10 = 74.
bool HexDecode(const std::string &text, std::string *out) {
    if (text.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; j++) {
            char c = text[j];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + d;
        }
        bytes += static_cast<char>(v);
    }
    out->swap(bytes);
    return true;
}

/* ---- sockets --------------------------------------------------------------------- */

namespace {

// CLOCK_MONOTONIC does not follow wall-clock changes, so deadlines computed from it do not jump.
int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Reads go into m_buffer, and m_scanned records how far the buffer was already searched for a
// newline, so each new chunk is searched only from there. Bytes after a returned line stay
// buffered for the next call.
LineReader::Status LineReader::ReadLine(std::string *line, int timeout_ms) {
    // The deadline is fixed once, before the loop, so all reads for one line share the budget;
    // with timeout_ms below 0 it is not used.
    const int64_t deadline = timeout_ms >= 0 ? MonotonicMs() + timeout_ms : 0;
    m_unended = false;
    for (;;) {
        size_t nl = m_buffer.find('\n', m_scanned);
        if (nl != std::string::npos) {
            // nl + 1 counts the newline, as kMaxLine does, so kMaxLine bytes before the newline
            // are too long.
            if (nl + 1 > kMaxLine)
                return kTooLong;
            line->assign(m_buffer, 0, nl);
            m_buffer.erase(0, nl + 1);
            m_scanned = 0;
            return kLine;
        }
        m_scanned = m_buffer.size();
        // Once kMaxLine bytes are held with no newline, no line that fits can follow, and the
        // buffer stops growing; nothing is discarded, so a further call returns kTooLong again.
        if (m_buffer.size() >= kMaxLine)
            return kTooLong;
        if (timeout_ms >= 0) {
            int64_t left = deadline - MonotonicMs();
            struct pollfd p = {m_fd, POLLIN, 0};
            // When left is 0 or less, poll returns at once, giving kTimeout if nothing is ready;
            // after EINTR the loop recomputes left from the same deadline.
            int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (n == 0)
                return kTimeout;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return kError;
            }
        }
        // Without a timeout, read blocks until data or the end of the stream.
        char chunk[65536];
        ssize_t got = read(m_fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return kError;
        }
        // At the end of the stream, leftover bytes go out as a last line with m_unended set, so
        // the caller can tell a line the writer broke off from a whole one.
        if (got == 0) {
            if (m_buffer.empty())
                return kEof;
            line->swap(m_buffer);
            m_buffer.clear();
            m_scanned = 0;
            m_unended = true;
            return kLine;
        }
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On a descriptor that is not a socket,
// send fails with ENOTSOCK and plain write is used. Short writes loop until every byte is out.
bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int Connect(const std::string &path, std::string *error) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >=, and the memcpy below copies that NUL
    // too.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        SetError(error, "socket path too long: " + path);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, std::string("socket: ") + strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is saved before close and restored after it, so the caller reads the connect
        // failure and not anything close set.
        int err = errno;
        SetError(error, "cannot connect to " + path + ": " + strerror(err));
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads /proc/PID/stat whole; when there is no such process the stream fails, the text is empty,
// no ')' is found and start stays empty.
ProcessStamp StampOf(long pid) {
    ProcessStamp stamp;
    stamp.pid = pid;
    if (pid <= 0)
        return stamp;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    /* "PID (NAME) STATE ...": the name may hold anything, and ends at the last ')'. */
    const size_t at = text.rfind(')');
    if (at == std::string::npos)
        return stamp;
    // Counting resumes after the name: the first word after ')' is field 3, the state, and field
    // 22 is the start time; a zombie (Z) or dead (X) process gets no start, so it never matches a
    // stamp of a running one.
    std::istringstream fields(text.substr(at + 1));
    std::string field, state;
    for (int i = 3; i <= 22 && fields >> field; i++) {
        if (i == 3)
            state = field;
        else if (i == 22 && state != "Z" && state != "X")
            stamp.start = field;
    }
    return stamp;
}

// Needs a known pid and start, then reads the stamp again and compares pid and start, so a pid
// reused by a later process (another start) or one that ended (empty start) gives false.
bool StillRuns(const ProcessStamp &process) {
    return process.Known() && !process.start.empty() && StampOf(process.pid) == process;
}

// The parent is added only when it is not pid 1 and /proc's exe links of both resolve to the same
// device and inode. A start that cannot be read is written as "-", which StopMarkNames skips as
// not numeric.
std::string StopMarkText() {
    auto line = [](const ProcessStamp &p) {
        return std::to_string(p.pid) + " " + (p.start.empty() ? "-" : p.start) + "\n";
    };
    std::string text = line(StampOf(static_cast<long>(getpid())));
    const long parent = static_cast<long>(getppid());
    struct stat self, theirs;
    if (parent > 1 && stat("/proc/self/exe", &self) == 0 &&
        stat(("/proc/" + std::to_string(parent) + "/exe").c_str(), &theirs) == 0 &&
        self.st_dev == theirs.st_dev && self.st_ino == theirs.st_ino)
        text += line(StampOf(parent));
    return text;
}

// Each line must be exactly two words, a positive pid and an all-digit start; extra words, a "-"
// start or a bad pid skip only that line. "812 44190" gives pid 812 and start "44190"; "812 -" is
// skipped.
std::vector<ProcessStamp> StopMarkNames(const std::string &text) {
    std::vector<ProcessStamp> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        ProcessStamp p;
        std::string rest;
        if (!(words >> p.pid >> p.start) || (words >> rest) || p.pid <= 0 ||
            p.start.find_first_not_of("0123456789") != std::string::npos)
            continue;
        names.push_back(p);
    }
    return names;
}

} // namespace wire
} // namespace zvam
