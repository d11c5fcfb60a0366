/* Trace switches: the component lists are read from the process settings tree at
 * each question, so a change of "app.trace" counts at once. */
#include "zva_core/log_trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <wx/log.h>

#include "dom_internal.h"

namespace ZvaCore {

namespace {

// Walks the comma-separated items, trimming spaces and tabs at both ends, and matches "*" or the
// exact name. With " Lua , Net" and "Net" the items are "Lua" and "Net", so true. The <= bound
// checks the last, possibly empty, item; an empty item never matches a non-empty name.
bool ListHas(const std::string &list, const char *component)
{
    size_t len = strlen(component);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        size_t b = pos, e = end;
        while (b < e && (list[b] == ' ' || list[b] == '\t'))
            b++;
        while (e > b && (list[e - 1] == ' ' || list[e - 1] == '\t'))
            e--;
        if ((e - b == 1 && list[b] == '*') || (e - b == len && list.compare(b, len, component) == 0))
            return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

// A null or empty name is never enabled; "app.trace" is tried before "app.trace+".
bool LogTraceIsEnabled(const char *component)
{
    if (component == nullptr || *component == '\0')
        return false;
    std::string list;
    if (ReadProcessSetting("app.trace", list) && ListHas(list, component))
        return true;
    return ReadProcessSetting("app.trace+", list) && ListHas(list, component);
}

void LogTrace(const char *component, const char *file, int line, const char *function,
              const char *format, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, format);
    // First formats into the 512-byte buffer; when n shows the text was cut, it formats again into
    // a string of exactly n + 1 bytes, restarting the argument list that the first pass used up.
    int n = vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string text;
    if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        va_start(ap, format);
        vsnprintf(&text[0], text.size(), format, ap);
        va_end(ap);
        text.resize(static_cast<size_t>(n));
    }
    /* Straight to the target: the component list, not the log level, decides. */
    wxLogRecordInfo info(file, line, function, component);
    wxLog::OnLog(wxLOG_Trace, wxString::FromUTF8(text.data(), text.size()), info);
}

} // namespace ZvaCore
