/* The full text scan (markup reading with its alternative-reading streams) against a
 * record of what it found: every document of the scanner corpora and a few hundred
 * generated documents, each read in three encodings and four read units, and every
 * prefix of it. Per document the record keeps the results, a digest of the events of
 * the stream tree (streams forked and where, streams destroyed and with what, deferred
 * findings, readings that got stuck or could not step back) and a digest of the result
 * of each prefix (so the order in which findings become reachable is kept too).
 *
 * The record (full_scan_record.txt) was written by the scan as it stood before the
 * streams were fed by runs of text instead of by every step of the reading; any change
 * to how streams are fed must keep it exactly. A change that rightly alters a finding
 * rewrites it: ZV_FULL_SCAN_RECORD_WRITE=PATH appends each part's lines there instead
 * of comparing (start from an empty file, run every part); ZV_FULL_SCAN_RECORD_DUMP=NAME prints the events of one document. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kesp_test_support.h"
#include "sapscan_html.h"

namespace {

#ifndef SCANCTRL_FULL_SCAN_RECORD
#define SCANCTRL_FULL_SCAN_RECORD ""
#endif

struct Doc {
    std::string name;
    std::string bytes;
};

uint64_t Fnv(uint64_t h, const std::string &s)
{
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex(uint64_t v)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

/* The events of the stream tree among the scan's log lines, without the source
 * position the log frame appends. */
std::vector<std::string> Events(const std::vector<std::string> &lines)
{
    static const char *const kKeep[] = {"fork_scan_right_ctx", "Destroy ctx",
                                        "can't backward",      "get stuck",
                                        "scan_eval_ctx(): matched", "Forked sniffed",
                                        "scna_file() EOF"};
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        bool keep = false;
        for (const char *k : kKeep)
            keep = keep || line.find(k) != std::string::npos;
        if (!keep)
            continue;
        size_t cut = line.rfind(" | ");
        out.push_back(cut == std::string::npos ? line : line.substr(0, cut));
    }
    return out;
}

int Scan(const std::string &bytes, int encoding, int unit)
{
    MemFile file;
    file.data = bytes;
    KXIOPlugIn io = file.Plugin();
    int saved = sctrl_debug_read_unit;
    sctrl_debug_read_unit = unit > 0 ? unit : SCTRL_DEFAULT_DEBUG_READ_UNIT;
    int r = scan_file(&io, "record.html", 0, encoding, scan_bin_buf_for_active_content);
    sctrl_debug_read_unit = saved;
    return r;
}

const int kUnits[] = {0, 1, 7, 64};

/* One line of the record: results by encoding and read unit, the event digest and the
 * prefix digest. */
std::string RecordOf(const Doc &doc, bool dump)
{
    std::ostringstream line;
    line << doc.name;
    uint64_t events = 1469598103934665603ull;
    size_t event_count = 0;
    for (int encoding = 0; encoding < 3; encoding++) {
        for (int unit : kUnits) {
            std::vector<std::string> lines;
            int r;
            {
                LogMask mask((1 << KESP_LOG_ERR) | (1 << KESP_LOG_NOTICE) | (1 << KESP_LOG_DEBUG));
                LogCapture capture;
                r = Scan(doc.bytes, encoding, unit);
                lines = capture.Lines();
            }
            line << ' ' << r;
            std::vector<std::string> ev = Events(lines);
            std::string head = std::to_string(encoding) + "/" + std::to_string(unit) + "\n";
            events = Fnv(events, head);
            for (const std::string &e : ev) {
                events = Fnv(events, e + "\n");
                if (dump)
                    printf("%d/%d %s\n", encoding, unit, e.c_str());
            }
            event_count += ev.size();
        }
    }
    uint64_t prefixes = 1469598103934665603ull;
    size_t step = doc.bytes.size() <= 256 ? 1 : doc.bytes.size() / 128;
    for (size_t n = 0; n <= doc.bytes.size(); n += step) {
        int r = Scan(doc.bytes.substr(0, n), 0, 0);
        prefixes = Fnv(prefixes, std::to_string(n) + ":" + std::to_string(r) + "\n");
        if (dump && r > 0)
            printf("prefix %zu: %d\n", n, r);
    }
    line << " events " << event_count << ':' << Hex(events) << " prefixes " << Hex(prefixes);
    return line.str();
}

void AddCorpus(std::vector<Doc> *docs, const char *dir, const char *label)
{
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto &path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        docs->push_back({std::string(label) + "/" + path.filename().string(), bytes});
    }
}

/* Fragments the generated documents are made of: ordinary markup and text, and every
 * construct that forks a stream or ends one (NULs, open quotes and comments,
 * conditional comments, raw text, ignored blocks, UTF-7, server script), with a few
 * findings among them. */
const std::vector<std::string> &Fragments()
{
    static const std::vector<std::string> kFragments = {
        "lorem ipsum dolor ", "sit amet, consectetur ", "\n", "  ", "<p>", "</p>", "<br/>",
        "<div class=\"nav\">", "</div>", "<a href=\"https://example.com/x.html\">", "</a>",
        "<img src='/i/1.png' alt=x>", "<p class=body style=\"text-align:left\">",
        "<!DOCTYPE html>", "<html lang=\"en\">", "<head>", "<meta charset=\"utf-8\">",
        "<title>Page</title>", "<style>body { margin: 0 }</style>", "<!-- note -->",
        "<!-- open ", "-->", "--!>", "<!--[if IE]>", "<![endif]-->", "<![if !IE]>",
        "<![endif]>", "<td>", "</td>", "<tr>", "</tr>", "<table>", "</table>",
        "<input type=\"text\" name=\"q\" value=\"\">", "<a title=\"", "\"", "'", "`",
        "<a title='<b> ", "<p\0 a=1>", std::string("<b\0>", 4), "\v", std::string("\0", 1),
        "<noscript>", "</noscript>", "<iframe>", "</iframe>", "<noframes>", "</noframes>",
        "<textarea><b></textarea>", "<title><!-- x --></title>", "<style>/* <!-- */</style>",
        "<% x = 1 %>", "<%-- c --%>", "<% 'rem %>", "<?ph", "<?php echo 1; ?>", "%>", "<%",
        "<meta charset=utf-7>", "+ADw-b+AD4-", "+ADw-script+AD4-", "&#x3c;", "&#60;", "&lt;",
        "<a href=\"javascript:x()\">", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">",
        "<a href=\"data:text/html;base64,PHNjcmlwd", "<div style=\"width:expression(1)\">",
        "<p onclick=\"x()\">", "<script>", "</script>", "<object>", "<embed src=x>",
        "<iframe srcdoc=\"&lt;script&gt;\">", "<?xml-stylesheet href=\"#\"?>",
        "<xsl:attribute name=\"x\">", "</xsl:attribute>", "<a b=c d = 'e' f=\"g\" h>",
        "<!x>", "</ >", "< p>", "<?x?>", "<a/b/c=d>", "=", ">", "<", "/", "-", "!",
    };
    return kFragments;
}

std::vector<Doc> Generated()
{
    std::vector<Doc> docs;
    std::mt19937 rng(59);
    const std::vector<std::string> &f = Fragments();
    for (int i = 0; i < 160; i++) {
        std::string bytes;
        size_t target = 40 + rng() % (i < 140 ? 600 : 2400);
        /* Mostly ordinary text and markup, some documents with no finding at all. */
        size_t limit = i % 3 == 0 ? 34 : f.size();
        while (bytes.size() < target)
            bytes += f[rng() % limit];
        docs.push_back({"generated/" + std::to_string(i), bytes});
    }
    /* Every fragment alone and after an ordinary page head. */
    for (size_t i = 0; i < f.size(); i++) {
        docs.push_back({"fragment/" + std::to_string(i), f[i]});
        docs.push_back({"page/" + std::to_string(i),
                        "<!DOCTYPE html>\n<html><head><title>t</title></head><body><p class=\"a\">x " +
                            f[i] + " y</p><a href=\"/z\">z</a></body></html>\n"});
    }
    return docs;
}

/* The documents of one part of the record (parts run as test cases of their own). */
std::vector<Doc> Documents(int part)
{
    std::vector<Doc> docs;
    if (part == 0) {
        AddCorpus(&docs, SCANCTRL_MARKUP_CORPUS_DIR, "markup");
        AddCorpus(&docs, SCANCTRL_UPLOAD_CORPUS_DIR, "upload");
        AddCorpus(&docs, SCANCTRL_SCAN_CORPUS_DIR, "scan");
        AddCorpus(&docs, SCANCTRL_TEXT_CORPUS_DIR, "text");
        return docs;
    }
    std::vector<Doc> generated = Generated();
    const std::string prefix = part == 1 || part == 4 ? "generated/" : part == 2 ? "fragment/" : "page/";
    for (size_t i = 0; i < generated.size(); i++) {
        const Doc &doc = generated[i];
        if (doc.name.compare(0, prefix.size(), prefix) == 0 &&
            (prefix != "generated/" || (i < 80) == (part == 1)))
            docs.push_back(doc);
    }
    return docs;
}

const int kParts = 5;

class FullScanRecord : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
};

std::map<std::string, std::string> ReadRecord()
{
    std::map<std::string, std::string> want;
    std::ifstream in(SCANCTRL_FULL_SCAN_RECORD);
    for (std::string l; std::getline(in, l);)
        want[l.substr(0, l.find(' '))] = l;
    return want;
}

TEST_P(FullScanRecord, FindingsAndStreamEventsMatchTheRecord)
{
    const char *write = getenv("ZV_FULL_SCAN_RECORD_WRITE");
    const char *dump = getenv("ZV_FULL_SCAN_RECORD_DUMP");
    std::vector<Doc> docs = Documents(GetParam());
    std::vector<std::string> lines;
    for (const Doc &doc : docs)
        lines.push_back(RecordOf(doc, dump != nullptr && doc.name == dump));
    if (write != nullptr) {
        std::ofstream out(write, std::ios::binary | std::ios::app);
        for (const std::string &l : lines)
            out << l << '\n';
        ASSERT_TRUE(out.good()) << write;
        GTEST_SKIP() << "record appended to " << write;
    }
    std::map<std::string, std::string> want = ReadRecord();
    ASSERT_FALSE(want.empty()) << SCANCTRL_FULL_SCAN_RECORD;
    int findings = 0, quiet = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(want[docs[i].name], lines[i]);
        std::istringstream fields(lines[i]);
        std::string name;
        int first = 0;
        fields >> name >> first;
        (first > 0 ? findings : quiet)++;
    }
    /* A part is worth something only if it holds findings and quiet documents. */
    EXPECT_GT(findings, 5);
    EXPECT_GT(quiet, 5);
}

INSTANTIATE_TEST_SUITE_P(Parts, FullScanRecord, testing::Range(0, kParts));

}  // namespace
