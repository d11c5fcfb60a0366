/* Shell command lines with single-quoted words. Every write is bounded by the end of
 * the buffer; the position advances by what each write wanted, so running past the
 * end is detected at the end. A command that did not fit is never left behind. */
#include <stdio.h>
#include <string.h>

#include "kespcommon/kesp_ctx.h"

int escape_snprintf(char *buffer, size_t size, const char *text)
{
    size_t room = size;
    int total = 0;
    char *pos = buffer;
    while (room > 0) {
        const char *quote = strchr(text, '\'');
        if (quote == nullptr)
            return total + snprintf(pos, room, "%s", text);
        int n = snprintf(pos, room, "%.*s'\\''", static_cast<int>(quote - text), text);
        if (n < 0)
            return total;
        total += n;
        if (static_cast<size_t>(n) >= room) {
            room = 0;
        } else {
            pos += n;
            room -= static_cast<size_t>(n);
        }
        text = quote + 1;
    }
    return total;
}

namespace {
struct CmdWriter {
    char *buffer;
    uint64_t size;
    uint64_t at = 0; /* may run past size: then the text did not fit */

    bool room() const { return at < size; }
    void put(const char *text)
    {
        if (room()) {
            int n = snprintf(buffer + at, size - at, "%s", text);
            if (n > 0)
                at += static_cast<uint64_t>(n);
        }
    }
    void put_escaped(const char *text)
    {
        if (room()) {
            int n = escape_snprintf(buffer + at, size - at, text);
            if (n > 0)
                at += static_cast<uint64_t>(n);
        }
    }
};
}

int kesp_gen_cmdline(char *buffer, uint64_t size, const char *directory, const char *file_name,
                     const char *const *arguments, const char *tail)
{
    if (buffer == nullptr || size == 0)
        return -1;
    CmdWriter w{buffer, size};
    int rc = 0;
    w.put("'");
    w.put_escaped(directory != nullptr ? directory : "");
    if (file_name != nullptr && file_name[0] != '\0') {
        w.put("/");
        w.put_escaped(file_name);
    }
    w.put("'");
    for (const char *const *arg = arguments; arg != nullptr && *arg != nullptr; ++arg) {
        w.put(" ");
        w.put("'");
        w.put_escaped(*arg);
        w.put("'");
    }
    if (tail != nullptr && tail[0] != '\0') {
        if (!w.room()) {
            rc = -1;
            goto done;
        }
        w.put(" ");
        w.put(tail);
    }
    rc = w.room() ? 0 : -1;
done:
    if (rc != 0)
        buffer[0] = '\0'; /* a cut command must never run */
    return rc;
}
