/* Rule-document compile speed: a document of 256 application types with port ranges,
 * 2000 payload filters of 5 patterns each with their code, 5000 packet rules over 200
 * IP lists, port lists and a schedule, and 50 logging policies, compiled by
 * parsefilters, beside an expat-only parse of the same text (element handlers that only
 * count) in the same run. Goal: the compile takes at most 10 times the parse. The
 * compile also reports the process's peak resident size. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <openssl/bio.h>

#include "zvc.h"

namespace {

constexpr int kRules = 5000;
constexpr int kLists = 200;
constexpr int kPolicies = 50;
constexpr int kAppTypes = 255; /* the most a document may define */
constexpr int kFilters = 2000;
constexpr int kPatterns = 5;

const std::string &document()
{
    // Built once; each chunk is formatted into the 512-byte line buffer and appended, so the
    // benchmarks time only parsing, never text generation.
    static const std::string text = [] {
        std::string d = "<fset>\n<InterfaceConfig interface=\"0\"/>\n"
                        "<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                        "<SystemSetting name=\"managerPort\" value=\"4120\"/>\n";
        char line[512];
        // Type t gets ctype 1000 + t, ten ports starting at 10000 + 20t (t = 2 gives 10040-10049),
        // a per-connection counter a<t>:count and a forward program loading t.
        for (int t = 0; t < kAppTypes; t++) {
            snprintf(line, sizeof line,
                     "<conType ctype=\"%d\" tcp=\"1\" port=\"%d-%d\" name=\"app%d\">\n"
                     "<var name=\"a%d:count\" scope=\"connection\"/>\n<fwd>loadimm r0 %d\n</fwd>\n"
                     "</conType>\n",
                     1000 + t, 10000 + 20 * t, 10009 + 20 * t, t, t, t);
            d += line;
        }
        for (int f = 0; f < kFilters; f++) {
            // Filters cycle over the types: filter 300 gets t = 45, ctype 1045 and counter
            // a45:count, which type 45 declared, so every variable reference resolves.
            const int t = f % kAppTypes;
            snprintf(line, sizeof line, "<filter ctype=\"%d\" id=\"%d\" name=\"filter %d\">\n", 1000 + t, f, f);
            d += line;
            for (int k = 0; k < kPatterns; k++) {
                // The fifth pattern (k == 4) is a bwd element, the others rule elements; each body
                // increments its type's counter, compares it with k + 3 and logs.
                snprintf(line, sizeof line,
                         "<%s pat=\"GET /f%dp%d\\d|0d 0a|\" state=\"%d\">\nloadvar r1 a%d:count\nadd r1 1\n"
                         "storevar r1 a%d:count\neq r1 %d\nlog \"hit %d\"\n</%s>\n",
                         k == 4 ? "bwd" : "rule", f, k, k, t, t, k + 3, f, k == 4 ? "bwd" : "rule");
                d += line;
            }
            d += "</filter>\n";
        }
        d += "<PacketEngine>\n";
        for (int i = 1; i <= kLists; i++) {
            // Each list i mixes an IPv4 prefix, an IPv4 range and an IPv6 prefix with i in hex,
            // and pairs with a port list of one port and one range.
            snprintf(line, sizeof line,
                     "<IpList id=\"%d\" items=\"10.%d.0.0/16,192.168.%d.1-192.168.%d.200,fe80::%x/64\"/>\n"
                     "<PortList id=\"%d\" items=\"%d,%d-%d\"/>\n",
                     i, i % 256, i % 256, i % 256, i, i, 1000 + i, 2000 + i, 2100 + i);
            d += line;
        }
        // 168 characters, one per hour of a week: the first 84 are 1, the rest 0.
        d += "<Schedule id=\"1\" hourOfWeek=\"" + std::string(84, '1') + std::string(84, '0') + "\"/>\n";
        for (int i = 1; i <= kRules; i++) {
            // 1 + i % kLists keeps list ids in 1..200; rule 199 uses list 200 and rule 200 uses
            // list 1.
            const int list = 1 + i % kLists;
            // The destination address encodes i as 10.1.(i / 256 % 256).(i % 256), so rule 300
            // gets 10.1.1.44.
            snprintf(line, sizeof line,
                     "<PacketFilter id=\"%d\" type=\"1\" protocol=\"6\" frameType=\"0x800\" priority=\"%d\" "
                     "filterAction=\"%d\" packetDirection=\"%d\" scheduleId=\"1\" name=\"rule %d\">\n"
                     "<Flags tcpFlags=\"2\"/>\n<SourceInfo ipListId=\"%d\" portListId=\"%d\"/>\n"
                     "<DestInfo ip=\"10.1.%d.%d\" ports=\"80,443\"/>\n</PacketFilter>\n",
                     i, i % 5, i % 6, i % 2, i, list, list, i / 256 % 256, i % 256);
            d += line;
        }
        for (int i = 1; i <= kPolicies; i++) {
            snprintf(line, sizeof line,
                     "<LoggingPolicy id=\"%d\" priority=\"%d\" memory=\"4800\" protocol=\"6\" frameType=\"0x800\">\n"
                     "<Field name=\"Direction\" value=\"%d\"/><Field name=\"Status\" from=\"100\" to=\"139\"/>\n"
                     "<Field name=\"DestIP\" listId=\"%d\"/><Field name=\"DestPort\" listId=\"%d\"/>\n"
                     "<Field name=\"SourceIP\" value=\"10.%d.0.0\" mask=\"255.255.0.0\"/>\n</LoggingPolicy>\n",
                     i, i % 10, i % 2, 1 + i % kLists, 1 + i % kLists, i);
            d += line;
        }
        d += "</PacketEngine>\n</fset>\n";
        return d;
    }();
    return text;
}

// The start handler only counts elements through the user pointer, so this row is almost pure
// expat tokenising.
void XMLCALL count_start(void *user, const XML_Char *, const XML_Char **) { ++*static_cast<long *>(user); }
void XMLCALL count_end(void *, const XML_Char *) {}

void BM_ExpatOnly(benchmark::State &state)
{
    const std::string &d = document();
    for (auto _ : state) {
        long elements = 0;
        // A new parser is needed each pass, because a parse with isFinal set finishes the parser.
        XML_Parser p = XML_ParserCreate(nullptr);
        if (p == nullptr) {
            state.SkipWithError("no parser");
            return;
        }
        XML_SetUserData(p, &elements);
        XML_SetElementHandler(p, count_start, count_end);
        if (XML_Parse(p, d.data(), static_cast<int>(d.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("parse failed");
        XML_ParserFree(p);
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_Compile(benchmark::State &state)
{
    const std::string &d = document();
    zvc_stdout = 0;
    zvc_use_bio = 0;
    for (auto _ : state) {
        struct filter_header header;
        memset(&header, 0, sizeof header);
        // The memory BIO reads d in place; the buffering BIO on top is what parsefilters reads
        // through, and BIO_free_all releases both without touching d.
        BIO *mem = BIO_new_mem_buf(d.data(), static_cast<int>(d.size()));
        BIO *buffer = BIO_new(BIO_f_buffer());
        if (mem == nullptr || buffer == nullptr) {
            state.SkipWithError("no BIO");
            return;
        }
        BIO *stream = BIO_push(buffer, mem);
        const int rc = parsefilters("", stream, &header);
        BIO_free_all(stream);
        if (rc != 0)
            state.SkipWithError("compile failed");
        // Releases what the compile attached to the header, so repeated passes do not pile up
        // memory and inflate the peak size.
        zvx_free_filters(&header);
    }
    struct rusage usage;
    // On Linux ru_maxrss is in KiB and is the peak of the whole process so far, including the
    // document text and earlier benchmarks.
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    // Bytes per second over the same document length as the expat row, so the two rates compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

// Five repetitions with only their mean, median and spread shown.
BENCHMARK(BM_ExpatOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
