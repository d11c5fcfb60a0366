/*
 * Formats a printf-style message, turns it from UTF-8 into a wxString and hands it to the wx log
 * function that matches the level; a message that cannot be formatted is dropped.
 */
#include "host_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include <wx/log.h>

namespace ZvaCore {

void HostLog(HostLogLevel level, const char *format, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string text;
    // vsnprintf returns the full length it needed, so a message of 512 bytes or more is formatted
    // again into a string of exactly that size; va_start is called afresh because the first pass
    // used up the argument list.
    if (static_cast<size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        va_start(ap, format);
        vsnprintf(&text[0], text.size(), format, ap);
        va_end(ap);
        text.resize(static_cast<size_t>(n));
    }
    // The text goes in as the argument of "%s" so any '%' inside it is not read as a format again.
    wxString msg = wxString::FromUTF8(text.data(), text.size());
    switch (level) {
    case HostLogLevel::Error:
        wxLogError("%s", msg);
        break;
    case HostLogLevel::Warning:
        wxLogWarning("%s", msg);
        break;
    case HostLogLevel::Info:
        wxLogInfo("%s", msg);
        break;
    }
}

} // namespace ZvaCore
