/* Throughput of the markup scanner over a file of ordinary HTML (written by gen_html.py),
 * read by scan_file through a file io-plugin with the markup scanner as the main reading,
 * beside `grep -c '<script'` on the same page-cached file, each run 5 times (median, min,
 * max and the ratio of the medians); then adversarial inputs of two sizes (N and 2N) to
 * show linear time. Usage: sapscan_html_bench FILE.html [RUNS] */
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

double ScanSeconds(KXIOPlugIn *io, int *result)
{
    double t0 = Now();
    *result = scan_file(io, "bench.html", 0, 0, MainReading);
    return Now() - t0;
}

double TimeMemory(const std::string &text)
{
    Memory m = {&text, 0};
    KXIOPlugIn io;
    memset(&io, 0, sizeof(io));
    io.priv = &m;
    io.cf_Seek = MemSeek;
    io.cf_Read = MemRead;
    int result = 0;
    return ScanSeconds(&io, &result);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE.html [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    if (runs < 1)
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
    std::string grep = "grep -c '<script' '" + std::string(argv[1]) + "' > /dev/null";
    std::vector<double> scan, greps, ratios;
    int result = 0;
    ScanSeconds(&io, &result); /* page the file in */
    for (int i = 0; i < runs; i++) {
        double s = ScanSeconds(&io, &result);
        double t0 = Now();
        if (system(grep.c_str()) == -1)
            return 1;
        double g = Now() - t0;
        scan.push_back(s);
        greps.push_back(g);
        ratios.push_back(s / g);
    }
    double mb = static_cast<double>(size) / 1e6;
    Stats a = Summary(scan), b = Summary(greps), r = Summary(ratios);
    printf("ordinary HTML %.1f MB, result %d\n", mb, result);
    printf("  scan_file  %8.1f MB/s (median %.3f s, min %.3f, max %.3f)\n", mb / a.median, a.median,
           a.min, a.max);
    printf("  grep -c    %8.1f MB/s (median %.3f s, min %.3f, max %.3f)\n", mb / b.median, b.median,
           b.min, b.max);
    printf("  time ratio scan/grep: median %.2f, min %.2f, max %.2f (goal <= 10)\n", r.median, r.min,
           r.max);
    close(fd);

    /* Adversarial inputs, N and 2N bytes: doubling the input at most doubles the time. */
    struct Kind {
        const char *name;
        std::string unit;
    } kinds[] = {
        {"less-than signs", "<"},
        {"unclosed quoted values", "<a href=\"x "},
        {"nested srcdoc", "<iframe/srcdoc="},
        {"open comments", "<!-- <!-- "},
        {"control bytes", std::string("<\0\v\x01=\"'`>", 9)},
        {"style comments", "<style>/*/**/expr"},
    };
    for (const Kind &k : kinds) {
        std::vector<double> ratio;
        std::vector<double> small;
        for (int i = 0; i < runs; i++) {
            std::string n1, n2;
            while (n1.size() < (8u << 20))
                n1 += k.unit;
            n2 = n1 + n1;
            double t1 = TimeMemory(n1);
            double t2 = TimeMemory(n2);
            small.push_back(t1);
            ratio.push_back(t2 / t1);
        }
        Stats s = Summary(small), q = Summary(ratio);
        printf("%-24s 8 MiB %.3f s (min %.3f, max %.3f); 16 MiB / 8 MiB: median %.2f, min %.2f, "
               "max %.2f\n",
               k.name, s.median, s.min, s.max, q.median, q.min, q.max);
    }
    sapscan_scan_fini();
    return 0;
}
