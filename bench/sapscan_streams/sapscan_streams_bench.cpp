/* Throughput of the full text scan (the markup reading with its alternative-reading
 * streams, scan_bin_buf_for_active_content) beside the markup reading alone, over a file
 * of ordinary HTML (bench/sapscan_html/gen_html.py) in one run, each 5 times (median,
 * min, max of the time ratio full/markup; goal <= 3); then inputs that fork every stream
 * kind at two sizes (N and 2N) for both, to show linear time.
 * Usage: sapscan_streams_bench FILE.html [RUNS] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sapscan_html.h"
#include "zv_sapscan_bench.h"

namespace {

double ScanSeconds(KXIOPlugIn *io, scan_func_t scanner, int *result)
{
    double t0 = Now();
    *result = scan_file(io, "bench.html", 0, 0, scanner);
    return Now() - t0;
}

double TimeMemory(const std::string &text, scan_func_t scanner)
{
    Memory m = {&text, 0};
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &m;
    io.cf_Seek = MemSeek;
    io.cf_Read = MemRead;
    int result = 0;
    return ScanSeconds(&io, scanner, &result);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE.html [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (runs < 5)
        runs = 5;
    sapscan_scan_init();
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &fd;
    io.cf_Seek = FileSeek;
    io.cf_Read = FileRead;
    std::vector<double> full, markup, ratios;
    int rf = 0, rm = 0;
    ScanSeconds(&io, MainReading, &rm); /* page the file in */
    for (int i = 0; i < runs; i++) {
        double f = ScanSeconds(&io, scan_bin_buf_for_active_content, &rf);
        double m = ScanSeconds(&io, MainReading, &rm);
        full.push_back(f);
        markup.push_back(m);
        ratios.push_back(f / m);
    }
    double mb = static_cast<double>(size) / 1e6;
    Stats a = Summary(full), b = Summary(markup), r = Summary(ratios);
    printf("ordinary HTML %.1f MB, results full %d, markup %d\n", mb, rf, rm);
    printf("  full text scan %8.1f MB/s (median %.3f s, min %.3f, max %.3f)\n", mb / a.median,
           a.median, a.min, a.max);
    printf("  markup alone   %8.1f MB/s (median %.3f s, min %.3f, max %.3f)\n", mb / b.median,
           b.median, b.min, b.max);
    printf("  time ratio full/markup: median %.2f, min %.2f, max %.2f (goal <= 3)\n", r.median,
           r.min, r.max);
    close(fd);

    /* Inputs that fork every stream kind, N and 2N bytes. */
    struct Kind {
        const char *name;
        std::string unit;
    } kinds[] = {
        {"nul in every tag", std::string("<p\0 a=1>x", 10)},
        {"conditional comments", "<!--[if IE]><p><![endif]--><![if x]><b><![endif]>"},
        {"open comments", "<!-- <p> "},
        {"open quotes", "<a title=\"<b> "},
        {"utf-7 declared", "<meta charset=utf-7><p>+ADw-b+AD4-"},
        {"pcdata comments", "<title><!-- x --></title>"},
        {"ignored blocks", "<noscript><p>x</noscript><iframe><b></iframe>"},
        {"server script", "<% x '%> <?ph"},
        {"base64 garbage", "<a href=\"data:text/html;base64,PHNjcmlwd"},
    };
    for (const Kind &k : kinds) {
        for (int which = 0; which < 2; which++) {
            scan_func_t scanner = which == 0 ? scan_bin_buf_for_active_content : MainReading;
            std::vector<double> ratio, small;
            for (int i = 0; i < runs; i++) {
                std::string n1;
                while (n1.size() < (2u << 20))
                    n1 += k.unit;
                std::string n2 = n1 + n1;
                double t1 = TimeMemory(n1, scanner);
                double t2 = TimeMemory(n2, scanner);
                small.push_back(t1);
                ratio.push_back(t2 / t1);
            }
            Stats s = Summary(small), q = Summary(ratio);
            printf("%-22s %-7s 2 MiB %.3f s (min %.3f, max %.3f); 4 MiB / 2 MiB: median %.2f, "
                   "min %.2f, max %.2f\n",
                   k.name, which == 0 ? "full" : "markup", s.median, s.min, s.max, q.median, q.min,
                   q.max);
        }
    }
    sapscan_scan_fini();
    return 0;
}
