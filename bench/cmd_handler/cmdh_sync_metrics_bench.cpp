/* Two costs of the command handler's commands, each beside a peer measured in the same
 * run, seven runs, ratio median/min/max:
 *  - the synchronous manual scan's JSON forms: a request of 10 000 paths parsed into
 *    the request record and a reply of 10 000 infected files printed, beside a bare
 *    cJSON parse and unformatted print of the same two documents (goal <= 1.5);
 *  - am_get_metrics with no listener (the dispatcher absent, the process status from
 *    /proc/self/status) beside the shell pipeline over the process list that a probe
 *    by ps, grep and awk costs (popen, one line read). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "cmdh_internal.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_log.h"
#include "zvam/zvam_commands.h"

namespace {

using Clock = std::chrono::steady_clock;
// Seven runs is odd, so the sorted ratio at index size/2 (index 3) is a true middle value for
// Report.
constexpr int kRuns = 7;
constexpr int kPaths = 10000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Only the first path goes without a leading comma; i % 97 spreads the paths over 97 folders, e.g.
// i = 100 gives "/srv/data/folder3/file-100.bin".
std::string RequestText()
{
    std::string text = "{\"batchID\":\"batch-0001\",\"traceID\":\"trace-0001\",\"action\":2,\"fileLists\":[";
    for (int i = 0; i < kPaths; ++i)
        text += (i ? ",\"" : "\"") + std::string("/srv/data/folder") + std::to_string(i % 97) +
                "/file-" + std::to_string(i) + ".bin\"";
    return text + "]}";
}

kesp_ods_sync_response *Response()
{
    auto *response = static_cast<kesp_ods_sync_response *>(calloc(1, sizeof(kesp_ods_sync_response)));
    response->numOfFileScanned = kPaths;
    response->numOfFileInfected = kPaths;
    // tail always points at the link still to fill, so each node is appended in O(1) and the list
    // keeps path order, file-0 first; calloc leaves the last next null.
    kesp_ods_sync_infected_file **tail = &response->infected;
    for (int i = 0; i < kPaths; ++i) {
        auto *node = static_cast<kesp_ods_sync_infected_file *>(calloc(1, sizeof(kesp_ods_sync_infected_file)));
        std::string path = "/srv/data/file-" + std::to_string(i) + ".bin";
        node->path = strdup(path.c_str());
        node->virus_name = strdup("Eicar_test_file");
        node->major_type = 3;
        node->action = 2;
        node->quarantine_id = strdup(("q-" + std::to_string(i)).c_str());
        *tail = node;
        tail = &node->next;
    }
    return response;
}

void FreeRequest(kesp_ods_sync_request *r)
{
    free(r->batchID);
    for (int i = 0; i < r->file_count; ++i)
        free(r->files[i]);
    free(r->files);
    free(r);
}

// Returning the printed length and adding it to a sink keeps the parse and print from being
// dropped as unused work; a null print counts as 0.
size_t BarePrint(const std::string &text)
{
    cJSON *root = cJSON_Parse(text.c_str());
    char *printed = cJSON_PrintUnformatted(root);
    size_t n = printed ? strlen(printed) : 0;
    cJSON_free(printed);
    cJSON_Delete(root);
    return n;
}

// The ratios are taken by copy, so sorting here leaves the caller's series in run order.
void Report(const char *what, std::vector<double> ratios, const char *goal)
{
    std::sort(ratios.begin(), ratios.end());
    printf("%s: median %.3f, min %.3f, max %.3f %s\n", what, ratios[ratios.size() / 2], ratios.front(),
           ratios.back(), goal);
}

} // namespace

int main()
{
    KESP_LOG_MASK_SET(0);
    get_kesp_ctx();
    cmdh_open_commands();

    const std::string request = RequestText();
    kesp_ods_sync_response *response = Response();
    // The reply is built once, without a request, only to give the bare cJSON side the same reply
    // text the timed loop produces.
    const std::string reply = convert_ods_sync_report(0, nullptr, response);
    printf("request %zu bytes, reply %zu bytes\n", request.size(), reply.size());

    std::vector<double> json_ratios;
    printf("%-4s %12s %12s %7s\n", "run", "ours ms", "cJSON ms", "ratio");
    for (int run = 0; run < kRuns; ++run) {
        const int reps = 5;
        Clock::time_point t = Clock::now();
        // sink gathers the sizes of both sides; a zero total marks the row with " !".
        size_t sink = 0;
        for (int i = 0; i < reps; ++i) {
            // Each repetition starts from a zeroed record, and FreeRequest releases what the
            // conversion put in it, so no state carries over between repetitions.
            auto *r = static_cast<kesp_ods_sync_request *>(calloc(1, sizeof(kesp_ods_sync_request)));
            if (convert_ods_sync_request(r, request.c_str()) != 0)
                abort();
            sink += convert_ods_sync_report(0, r, response).size();
            FreeRequest(r);
        }
        // Both sides run 5 repetitions and are divided by the same count, so the ratio compares
        // one request-plus-reply cycle, e.g. 12 ms against 8 ms gives 1.5.
        double ours = Seconds(t) / reps;
        t = Clock::now();
        for (int i = 0; i < reps; ++i)
            sink += BarePrint(request) + BarePrint(reply);
        double bare = Seconds(t) / reps;
        json_ratios.push_back(ours / bare);
        printf("%-4d %12.2f %12.2f %7.3f%s\n", run + 1, ours * 1e3, bare * 1e3, ours / bare,
               sink == 0 ? " !" : "");
    }

    std::vector<double> metrics_ratios;
    printf("%-4s %12s %12s %7s\n", "run", "metrics us", "ps pipe us", "ratio");
    char command[128];
    // The command holds this process's pid and is formatted once, outside the timed loops.
    snprintf(command, sizeof(command),
             "ps -ef -o pid -o vsz -o rss | grep '^ %d' | awk '{print $2\" \"$3}'", getpid());
    for (int run = 0; run < kRuns; ++run) {
        const int reps = 20;
        Clock::time_point t = Clock::now();
        for (int i = 0; i < reps; ++i) {
            // A new metrics event per call, so each measurement fills an empty record.
            ZvaPluginAm::CMetricsEvent metrics;
            if (am_get_metrics(metrics) != 0)
                abort();
        }
        double ours = Seconds(t) / reps;
        t = Clock::now();
        for (int i = 0; i < reps; ++i) {
            FILE *pipe = popen(command, "r");
            if (pipe == nullptr)
                abort();
            char line[512];
            // A pipeline that prints nothing is not an error: the cost measured is popen, one read
            // and pclose.
            if (fgets(line, sizeof(line), pipe) == nullptr)
                line[0] = '\0';
            pclose(pipe);
        }
        double shell = Seconds(t) / reps;
        metrics_ratios.push_back(ours / shell);
        printf("%-4d %12.1f %12.1f %7.3f\n", run + 1, ours * 1e6, shell * 1e6, ours / shell);
    }
    // Summaries come after both tables, so the per-run rows stay together.
    Report("sync JSON ours/cJSON", json_ratios, "(goal <= 1.5)");
    Report("am_get_metrics / ps pipeline alone", metrics_ratios, "");
    return 0;
}
