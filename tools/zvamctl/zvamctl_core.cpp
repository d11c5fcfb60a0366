/* zvamctl's commands. Each builds one request of the channel's wire format (see
 * zvam_wire.h), sends it over the daemon's socket and prints the outcome; watch reads
 * the event stream until it is stopped (or until the scan has stopped). Input files
 * are read into the agent records first, so a bad document is refused here with the
 * record's own message before anything is sent.
 *
 * Texts that come from the daemon's events and records (file names above all) are
 * printed escaped: a control byte, a backslash or a byte that is not UTF-8 never
 * reaches the terminal raw, so a file name cannot fake a line of the listing. */
#include "zvamctl_core.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <cjson/cJSON.h>

#include "kespcommon/kesp_qtn_restore.h"
#include "zva_core/am_records.h"
#include "zvam_wire.h"

namespace zvamctl {

namespace {

using zvam::wire::EventLine;
using zvam::wire::Reply;

/* Largest input document read. */
constexpr size_t kMaxDocument = 16u << 20;

const char kUsage[] =
    "usage: zvamctl [-s SOCKET] [-v VM] COMMAND [ARGS]\n"
    "  config-global FILE       send the global configuration (JSON document)\n"
    "  config-vm VM FILE        send the configuration of one VM (JSON document)\n"
    "  scan PATH                queue a manual scan of PATH on the host: the daemon\n"
    "                           merges an AM configuration over PATH (all files,\n"
    "                           quarantine first, delete second) into the host's stored\n"
    "                           VM configuration and makes it the manual-scan assignment;\n"
    "                           the rest of that configuration is kept\n"
    "  status                   scan status of the VM (-v, default the host)\n"
    "  cancel                   cancel the VM's anti-malware scan\n"
    "  watch [--until-stopped]  print scan states, detections and system events\n"
    "  quarantine list          quarantined detections not restored\n"
    "  quarantine restore ID    restore a quarantined file\n"
    "  metrics                  print the daemon's metrics\n"
    "  stop                     stop the daemon\n"
    "  call NAME [JSON]         run any command with its arguments object\n"
    "The socket is " "/var/opt/zv_agent/am/ipc/zvam.sock" " unless -s or $ZVAMCTL_SOCKET names another.\n";

struct Context {
    std::string socket;
    std::string vm = kHostVm;
    FILE *out;
    FILE *err;
};

/* One connection to the server. */
class Connection {
public:
    explicit Connection(const Context &ctx) : m_ctx(ctx) {}
    ~Connection() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Open() {
        std::string error;
        m_fd = zvam::wire::Connect(m_ctx.socket, &error);
        if (m_fd < 0) {
            fprintf(m_ctx.err, "zvamctl: the daemon is unreachable: %s\n", error.c_str());
            return false;
        }
        m_reader.reset(new zvam::wire::LineReader(m_fd));
        return true;
    }
    /* Sends a request and reads its reply; kExitOk when a reply came. */
    int Request(const std::string &cmd, const std::string &vm, const cJSON *args, Reply *reply) {
        std::string line = zvam::wire::MakeRequest(cmd, vm, args);
        if (line.empty()) {
            fprintf(m_ctx.err, "zvamctl: out of memory\n");
            return kExitFailed;
        }
        if (!zvam::wire::WriteAll(m_fd, line)) {
            fprintf(m_ctx.err, "zvamctl: the daemon closed the connection: %s\n", strerror(errno));
            return kExitUnreachable;
        }
        std::string text, error;
        switch (zvam::wire::ReadReply(*m_reader, &text, -1, &error)) {
        case zvam::wire::ReplyStatus::kReply:
            break;
        case zvam::wire::ReplyStatus::kClosed:
            fprintf(m_ctx.err, "zvamctl: the daemon closed the connection without a reply to %s "
                               "(it may be stopping; its log says more)\n", cmd.c_str());
            return kExitUnreachable;
        case zvam::wire::ReplyStatus::kError:
            fprintf(m_ctx.err, "zvamctl: reading the reply to %s failed: %s\n", cmd.c_str(),
                    error.c_str());
            return kExitUnreachable;
        case zvam::wire::ReplyStatus::kTooLong:
        case zvam::wire::ReplyStatus::kBad:
        case zvam::wire::ReplyStatus::kTimeout:
        default:
            fprintf(m_ctx.err, "zvamctl: unreadable reply to %s: %s\n", cmd.c_str(),
                    error.empty() ? "no whole reply" : error.c_str());
            return kExitFailed;
        }
        if (!reply->Parse(text, &error)) {
            fprintf(m_ctx.err, "zvamctl: unreadable reply: %s\n", error.c_str());
            return kExitFailed;
        }
        return kExitOk;
    }
    bool ReadLine(std::string *line, int timeout_ms) {
        return m_reader->ReadLine(line, timeout_ms) == zvam::wire::LineReader::kLine;
    }

private:
    const Context &m_ctx;
    int m_fd = -1;
    std::unique_ptr<zvam::wire::LineReader> m_reader;
};

/* Runs a request; prints a refusal or a failed command. */
int Run(const Context &ctx, const std::string &cmd, const std::string &vm, const cJSON *args,
        Reply *reply) {
    Connection conn(ctx);
    if (!conn.Open())
        return kExitUnreachable;
    int rc = conn.Request(cmd, vm, args, reply);
    if (rc != kExitOk)
        return rc;
    if (reply->refused) {
        fprintf(ctx.err, "zvamctl: %s refused: %s\n", cmd.c_str(),
                Printable(reply->error).c_str());
        return kExitFailed;
    }
    if (reply->rc != 0) {
        fprintf(ctx.err, "zvamctl: %s failed: rc=%d\n", cmd.c_str(), reply->rc);
        return kExitFailed;
    }
    return kExitOk;
}

bool ReadDocument(const Context &ctx, const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(ctx.err, "zvamctl: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    if (text->size() > kMaxDocument) {
        fprintf(ctx.err, "zvamctl: %s is larger than %zu bytes\n", path.c_str(), kMaxDocument);
        return false;
    }
    return true;
}

/* args {"config": record} from a JSON document read as record T. */
template <typename T>
cJSON *ConfigArgs(const Context &ctx, const std::string &path) {
    std::string text, error;
    if (!ReadDocument(ctx, path, &text))
        return nullptr;
    T record;
    if (!record.FromJsonString(text, &error)) {
        fprintf(ctx.err, "zvamctl: %s is not a %s document: %s\n", path.c_str(),
                record.ClassName(), error.c_str());
        return nullptr;
    }
    cJSON *args = cJSON_CreateObject();
    cJSON *json = record.ToJson();
    if (!args || !json || !cJSON_AddItemToObject(args, "config", json)) {
        cJSON_Delete(json);
        cJSON_Delete(args);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return nullptr;
    }
    return args;
}

int ConfigGlobal(const Context &ctx, const std::string &path) {
    cJSON *args = ConfigArgs<ZvaPluginAm::CZaVoziriZazuva>(ctx, path);
    if (!args)
        return kExitUsage;
    Reply reply;
    int rc = Run(ctx, "am_set_global_config", "", args, &reply);
    cJSON_Delete(args);
    if (rc == kExitOk) {
        const cJSON *changed = cJSON_GetObjectItemCaseSensitive(reply.out, "changed");
        fprintf(ctx.out, "global configuration taken%s\n",
                cJSON_IsNumber(changed) && changed->valueint ? " (changed)" : "");
    }
    return rc;
}

int ConfigVm(const Context &ctx, const std::string &vm, const std::string &path) {
    cJSON *args = ConfigArgs<ZvaPluginAm::CAmVmConfig>(ctx, path);
    if (!args)
        return kExitUsage;
    Reply reply;
    int rc = Run(ctx, "am_set_vm_config", vm, args, &reply);
    cJSON_Delete(args);
    if (rc == kExitOk)
        fprintf(ctx.out, "configuration of VM %s taken\n", vm.c_str());
    return rc;
}

int Scan(const Context &ctx, const std::string &path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        fprintf(ctx.err, "zvamctl: cannot scan %s: %s\n", path.c_str(), strerror(errno));
        return kExitUsage;
    }
    if (strchr(resolved, ',') != nullptr) {
        /* The daemon reads its folder lists as comma-separated items. */
        fprintf(ctx.err, "zvamctl: cannot scan %s: a comma in the path\n", resolved);
        return kExitUsage;
    }
    /* Only the path travels: the daemon's side merges the scan into the stored
     * configuration, so nothing else the host was given is replaced. */
    cJSON *args = cJSON_CreateObject();
    if (!args || !cJSON_AddStringToObject(args, "path", resolved)) {
        cJSON_Delete(args);
        fprintf(ctx.err, "zvamctl: out of memory\n");
        return kExitFailed;
    }
    Connection conn(ctx);
    if (!conn.Open()) {
        cJSON_Delete(args);
        return kExitUnreachable;
    }
    Reply reply;
    int rc = conn.Request("scan_path", kHostVm, args, &reply);
    cJSON_Delete(args);
    if (rc != kExitOk)
        return rc;
    if (reply.refused) {
        fprintf(ctx.err, "zvamctl: scan refused: %s\n", reply.error.c_str());
        return kExitFailed;
    }
    if (reply.rc != 0) {
        const cJSON *step = cJSON_GetObjectItemCaseSensitive(reply.out, "failed");
        fprintf(ctx.err, "zvamctl: %s failed: rc=%d\n",
                cJSON_IsString(step) ? step->valuestring : "scan_path", reply.rc);
        return kExitFailed;
    }
    fprintf(ctx.out, "manual scan of %s queued\n", resolved);
    return kExitOk;
}

const char *StateName(int state) {
    static const char *names[] = {"queued", "running", "paused", "stopping", "none", "unknown"};
    return (state >= 0 && state <= 5) ? names[state] : "unknown";
}

int IntOf(const cJSON *object, const char *name, int fallback) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(v) ? v->valueint : fallback;
}

int Status(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "am_scan_get_status", ctx.vm, nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(reply.out, "status");
    int kind = IntOf(s, "AmScanKind", 0);
    fprintf(ctx.out, "VM %s\n", ctx.vm.c_str());
    fprintf(ctx.out, "  anti-malware scan: %s%s\n", StateName(IntOf(s, "AmScanState", 4)),
            kind == 1 ? " (manual)" : kind == 2 ? " (scheduled)" : "");
    fprintf(ctx.out, "  integrity scan: %s%s\n", StateName(IntOf(s, "ImScanState", 4)),
            IntOf(s, "ImScanForChanges", 0) == 1 ? " (for changes)" : "");
    fprintf(ctx.out, "  recommendation scan: %s\n",
            StateName(IntOf(s, "RecommendationScanState", 4)));
    return kExitOk;
}

int Simple(const Context &ctx, const char *cmd, const std::string &vm, const char *done) {
    Reply reply;
    int rc = Run(ctx, cmd, vm, nullptr, &reply);
    if (rc == kExitOk)
        fprintf(ctx.out, "%s\n", done);
    return rc;
}

int Watch(const Context &ctx, bool until_stopped) {
    Connection conn(ctx);
    if (!conn.Open())
        return kExitUnreachable;
    Reply reply;
    int rc = conn.Request("subscribe", "", nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    if (reply.refused || reply.rc != 0) {
        fprintf(ctx.err, "zvamctl: watch refused: %s\n", Printable(reply.error).c_str());
        return kExitFailed;
    }
    std::string line;
    while (conn.ReadLine(&line, -1)) {
        EventLine event;
        std::string error;
        if (!event.Parse(line, &error)) {
            cJSON *note = cJSON_Parse(line.c_str());
            const cJSON *lost = cJSON_GetObjectItemCaseSensitive(note, "lost");
            if (cJSON_IsNumber(lost))
                fprintf(ctx.out, "(%d events lost: watch fell behind)\n", lost->valueint);
            cJSON_Delete(note);
            continue;
        }
        fprintf(ctx.out, "%s\n", DescribeEvent(event).c_str());
        fflush(ctx.out);
        if (until_stopped && IsScanStopped(event))
            return kExitOk;
    }
    if (until_stopped) {
        fprintf(ctx.err, "zvamctl: the daemon ended the watch before the scan stopped\n");
        return kExitFailed;
    }
    return kExitOk;
}

int QuarantineList(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "quarantine_list", "", nullptr, &reply);
    if (rc != kExitOk)
        return rc;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(reply.out, "detections");
    const cJSON *item = nullptr;
    int n = 0;
    cJSON_ArrayForEach(item, list) {
        const cJSON *r = cJSON_GetObjectItemCaseSensitive(item, "record");
        const cJSON *vm = cJSON_GetObjectItemCaseSensitive(item, "vm");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(r, "QuarantineInfo");
        const cJSON *file = cJSON_GetObjectItemCaseSensitive(r, "FileName");
        const cJSON *virus = cJSON_GetObjectItemCaseSensitive(r, "VirusName");
        fprintf(ctx.out, "%s  vm=%s  %s  %s\n",
                Printable(cJSON_IsString(id) ? id->valuestring : "?").c_str(),
                Printable(cJSON_IsString(vm) ? vm->valuestring : "?").c_str(),
                Printable(cJSON_IsString(file) ? file->valuestring : "?").c_str(),
                Printable(cJSON_IsString(virus) ? virus->valuestring : "?").c_str());
        n++;
    }
    if (n == 0)
        fprintf(ctx.out, "no quarantined detection\n");
    return kExitOk;
}

int QuarantineRestore(const Context &ctx, const std::string &id) {
    cJSON *args = cJSON_CreateObject();
    if (!args || !cJSON_AddStringToObject(args, "id", id.c_str())) {
        cJSON_Delete(args);
        return kExitFailed;
    }
    Reply reply;
    int rc = Run(ctx, "am_quarantine_file_restore", ctx.vm, args, &reply);
    cJSON_Delete(args);
    if (rc == kExitOk)
        fprintf(ctx.out, "%s restored\n", id.c_str());
    else if (!reply.refused && reply.rc != 0 && kesp_qtn_restore_text(reply.rc) != nullptr)
        fprintf(ctx.err, "zvamctl: %s not restored: %s\n", id.c_str(),
                kesp_qtn_restore_text(reply.rc));
    return rc;
}

int PrintOut(const Context &ctx, const Reply &reply, const char *member) {
    const cJSON *node = member ? cJSON_GetObjectItemCaseSensitive(reply.out, member) : reply.out;
    char *text = node ? cJSON_Print(node) : nullptr;
    fprintf(ctx.out, "%s\n", text ? text : "{}");
    cJSON_free(text);
    return kExitOk;
}

int Metrics(const Context &ctx) {
    Reply reply;
    int rc = Run(ctx, "am_get_metrics", "", nullptr, &reply);
    return rc == kExitOk ? PrintOut(ctx, reply, "metrics") : rc;
}

int Call(const Context &ctx, const std::string &name, const char *json) {
    cJSON *args = nullptr;
    if (json) {
        args = cJSON_Parse(json);
        if (!cJSON_IsObject(args)) {
            cJSON_Delete(args);
            fprintf(ctx.err, "zvamctl: the arguments are not a JSON object: %s\n", json);
            return kExitUsage;
        }
    }
    Reply reply;
    Connection conn(ctx);
    if (!conn.Open()) {
        cJSON_Delete(args);
        return kExitUnreachable;
    }
    int rc = conn.Request(name, ctx.vm, args, &reply);
    cJSON_Delete(args);
    if (rc != kExitOk)
        return rc;
    if (reply.refused) {
        fprintf(ctx.err, "zvamctl: %s refused: %s\n", name.c_str(),
                Printable(reply.error).c_str());
        return kExitFailed;
    }
    fprintf(ctx.out, "rc=%d\n", reply.rc);
    if (reply.out && reply.out->child)
        PrintOut(ctx, reply, nullptr);
    return reply.rc == 0 ? kExitOk : kExitFailed;
}

int Usage(const Context &ctx, const char *why) {
    if (why)
        fprintf(ctx.err, "zvamctl: %s\n", why);
    fputs(kUsage, ctx.err);
    return kExitUsage;
}

/* ---- event texts ----------------------------------------------------------------- */

std::string Field(const std::vector<std::string> &f, size_t i) {
    return i < f.size() ? f[i] : std::string("?");
}

std::vector<std::string> Split(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        fields.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

const char *KindName(const std::string &kind) {
    return kind == "1" ? "manual" : kind == "2" ? "scheduled" : kind == "0" ? "real-time" : "?";
}

std::string ScanText(const std::string &text, bool integrity) {
    std::vector<std::string> f = Split(text);
    int code = atoi(Field(f, 0).c_str()) - (integrity ? 9200 : 9000);
    std::string what = std::string(integrity ? "integrity scan" : "scan") + " (" +
                       (integrity ? (Field(f, 1) == "1" ? "for changes" : "baseline")
                                  : KindName(Field(f, 1))) + ") ";
    switch (code) {
    case 1: return what + "started";
    case 2:
        return what + "stopped: completed, " + Field(f, 5) + " files, " + Field(f, 6) +
               " detections, " + Field(f, 3) + " s running";
    case 3: return what + "stopped: " + Field(f, 6);
    case 4: return what + "paused";
    case 5: return what + "resumed";
    case 6: return what + "stopped: cancelled after " + Field(f, 5) + " files";
    case 7: return what + Field(f, 2);
    case 8: return what + "stopped: " + Field(f, 3);
    case 9: return what + "stalled";
    case 19: return what + "skipped a folder too deep: " + Field(f, 2);
    default: return "agent event " + text;
    }
}

int CodeOf(const std::string &text) { return atoi(Split(text)[0].c_str()); }

std::string StringOf(const cJSON *object, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(v) ? v->valuestring : std::string();
}


const char *ActionName(int action) {
    static const char *actions[] = {"none", "pass", "delete", "quarantine", "clean", "deny access",
                                    "other"};
    return action >= 0 && action <= 6 ? actions[action] : "?";
}

/* The actions taken on a detection: the first, and the second when the first failed;
 * a failed action says so with its result. */
std::string ActionText(const cJSON *record) {
    int first = IntOf(record, "FirstAction", 0);
    int first_result = IntOf(record, "FirstActionResult", 0);
    std::string text = std::string(", action ") + ActionName(first);
    if (first_result == 0)
        return text;
    text += " failed (result " + std::to_string(first_result) + ")";
    int second = IntOf(record, "SecondAction", 0);
    if (second == 0)
        return text;
    int second_result = IntOf(record, "SecondActionResult", 0);
    text += std::string(", then ") + ActionName(second);
    text += second_result == 0 ? std::string(" done")
                               : " failed (result " + std::to_string(second_result) + ")";
    return text;
}

std::string DescribeRaw(const EventLine &event) {
    std::string vm = event.vm.empty() ? "" : " [vm " + event.vm + "]";
    if (event.kind == "am" && event.record) {
        std::string q = StringOf(event.record, "QuarantineInfo");
        std::string line = "detection: " + StringOf(event.record, "VirusName") + " in " +
                           StringOf(event.record, "FileName");
        line += ActionText(event.record);
        if (!q.empty())
            line += ", quarantine id " + q;
        return line + vm;
    }
    if (event.kind == "agent") {
        std::string text = StringOf(event.root, "text");
        int code = CodeOf(text);
        if (code == 9010 || code == 9011) {
            std::vector<std::string> f = Split(text);
            return std::string(code == 9011 ? "appliance" : "VM") + " quarantine full: " +
                   Field(f, 1) + " KB used, limit " + Field(f, 2) + ", file of " + Field(f, 3) +
                   " bytes not quarantined" + vm;
        }
        if ((code > 9000 && code < 9020) || (code > 9200 && code < 9220))
            return ScanText(text, code > 9200) + vm;
        return "agent event: " + text + vm;
    }
    if (event.kind == "sys") {
        std::string text = StringOf(event.root, "text");
        std::vector<std::string> f = Split(text);
        switch (CodeOf(text)) {
        case 9013: return "cloud-scan server " + Field(f, 1) + " connected";
        case 9012: return "cloud-scan server " + Field(f, 1) + " disconnected: " + Field(f, 2);
        case 9303: return "health: " + Field(f, 1) + " (up)";
        case 9302: return "health: " + Field(f, 1) + " (down)";
        default: return "system event: " + text;
        }
    }
    if (event.kind == "restored")
        return "restored from quarantine: " + StringOf(event.root, "id") + vm;
    if (event.kind == "im_scan_complete")
        return "integrity scan completed" + vm;
    if (event.kind == "bm")
        return "behaviour-monitoring report" + vm;
    return event.kind + " report" + vm;
}

} // namespace

std::string Printable(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = len > 0 && i + len <= text.size();
        for (size_t k = 1; whole && k < len; k++)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && len == 2) {
            /* Overlong forms and the C1 controls (U+0080..U+009F) are not passed on. */
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            whole = c >= 0xC2 && !(c == 0xC2 && c1 < 0xA0);
        }
        if (whole && len == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else if (whole && len > 1) {
            out.append(text, i, len);
            i += len;
            continue;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        i++;
    }
    return out;
}

std::string DescribeEvent(const EventLine &event) { return Printable(DescribeRaw(event)); }

bool IsScanStopped(const EventLine &event) {
    if (event.kind == "im_scan_complete")
        return true;
    if (event.kind != "agent")
        return false;
    int code = CodeOf(StringOf(event.root, "text"));
    int n = code >= 9200 ? code - 9200 : code - 9000;
    return (code > 9000 && code < 9020 && (n == 2 || n == 3 || n == 6 || n == 8)) ||
           (code > 9200 && code < 9220 && (n == 3 || n == 6 || n == 8));
}

int Main(int argc, char **argv, FILE *out, FILE *err) {
    Context ctx;
    ctx.out = out;
    ctx.err = err;
    const char *env = getenv(kSocketEnv);
    ctx.socket = (env && *env) ? env : zvam::wire::kDefaultSocketPath;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string opt = argv[i];
        if ((opt == "-s" || opt == "-v") && i + 1 < argc) {
            (opt == "-s" ? ctx.socket : ctx.vm) = argv[++i];
        } else if (opt == "-h" || opt == "--help") {
            fputs(kUsage, out);
            return kExitOk;
        } else {
            return Usage(ctx, ("unknown option " + opt).c_str());
        }
    }
    if (ctx.vm.empty() || ctx.vm.size() > zvam::wire::kMaxVmId)
        return Usage(ctx, "a VM id has 1 to 47 characters");
    if (i >= argc)
        return Usage(ctx, nullptr);
    std::string cmd = argv[i++];
    int left = argc - i;
    char **rest = argv + i;
    if (cmd == "config-global" && left == 1)
        return ConfigGlobal(ctx, rest[0]);
    if (cmd == "config-vm" && left == 2) {
        if (strlen(rest[0]) == 0 || strlen(rest[0]) > zvam::wire::kMaxVmId)
            return Usage(ctx, "a VM id has 1 to 47 characters");
        return ConfigVm(ctx, rest[0], rest[1]);
    }
    if (cmd == "scan" && left == 1)
        return Scan(ctx, rest[0]);
    if (cmd == "status" && left == 0)
        return Status(ctx);
    if (cmd == "cancel" && left == 0)
        return Simple(ctx, "am_scan_cancel", ctx.vm, "scan cancelled");
    if (cmd == "watch" && (left == 0 || (left == 1 && strcmp(rest[0], "--until-stopped") == 0)))
        return Watch(ctx, left == 1);
    if (cmd == "quarantine" && left == 1 && strcmp(rest[0], "list") == 0)
        return QuarantineList(ctx);
    if (cmd == "quarantine" && left == 2 && strcmp(rest[0], "restore") == 0)
        return QuarantineRestore(ctx, rest[1]);
    if (cmd == "metrics" && left == 0)
        return Metrics(ctx);
    if (cmd == "stop" && left == 0)
        return Simple(ctx, "am_stop_process", "", "the daemon is stopping");
    if (cmd == "call" && (left == 1 || left == 2))
        return Call(ctx, rest[0], left == 2 ? rest[1] : nullptr);
    return Usage(ctx, ("bad command line for " + cmd).c_str());
}

} // namespace zvamctl
