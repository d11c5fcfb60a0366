/* What the two active-content benchmarks share (sapscan_html_bench, sapscan_streams_bench):
 * a monotonic clock, the median/min/max of a series, io-plugin slots over a file
 * descriptor and over a string, and the markup scanner as the main reading with every
 * alternative reading marked started. Header-only: each benchmark is its own program. */
#ifndef ZV_SAPSCAN_BENCH_H
#define ZV_SAPSCAN_BENCH_H

#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sapscan_html.h"

namespace {

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stats {
    double median, min, max;
};

Stats Summary(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

int FileSeek(void *priv, int64_t offset, int32_t *position, int whence)
{
    off_t at = lseek(*static_cast<int *>(priv), static_cast<off_t>(offset), whence);
    if (at < 0)
        return -1;
    if (position != nullptr)
        *position = static_cast<int32_t>(at);
    return 0;
}

int FileRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    ssize_t n = read(*static_cast<int *>(priv), buffer, length);
    if (n < 0)
        return -1;
    *count = static_cast<uint32_t>(n);
    return 0;
}

struct Memory {
    const std::string *text;
    size_t pos;
};

int MemSeek(void *priv, int64_t offset, int32_t *position, int)
{
    static_cast<Memory *>(priv)->pos = static_cast<size_t>(offset);
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

int MemRead(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Memory *m = static_cast<Memory *>(priv);
    size_t n = std::min<size_t>(length, m->text->size() - m->pos);
    memcpy(buffer, m->text->data() + m->pos, n);
    m->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

int MainReading(scan_ctx *ctx, const unsigned char *hist, const unsigned char *text, long length,
                const unsigned char **pos, int encoding)
{
    ctx->mask |= SAP_FORKED_ALL;
    return scan_html_buf_for_active_content(ctx, hist, text, length, pos, encoding);
}

} // namespace

#endif
