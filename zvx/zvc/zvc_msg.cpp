/* Error and note lines of the rule compiler, and the end of a run.
 *
 * Every line carries the document's line number and the first name of the message
 * context that is set (filter, application type, context). Errors are counted; the
 * eleventh ends the run. Warnings and notes are not counted. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zvc_internal.h"

extern "C" {
void (*zvc_exit_hook)(int status) = zvc::exit_run;
}

namespace zvc {

message_context erfu;

namespace {

constexpr size_t kMessageSize = 1024;
constexpr int kMaxErrors = 10;

/* Before the parser exists (the op-table checks) there is no line to name. */
unsigned long current_line(const parse_info *pi)
{
    return pi->parser != nullptr ? static_cast<unsigned long>(XML_GetCurrentLineNumber(pi->parser)) : 0;
}

} // namespace

void erfu_set(char **slot, const char *text)
{
    free(*slot);
    *slot = nullptr;
    if (text != nullptr) {
        *slot = strdup(text);
        if (*slot == nullptr) {
            fputs("memory allocation failur\n", stderr);
            exit(1);
        }
    }
}

void erfu_clear()
{
    erfu_set(&erfu.filter, nullptr);
    erfu_set(&erfu.apptype, nullptr);
    erfu_set(&erfu.context, nullptr);
    erfu.rule = 0;
}

void end_run(parse_info *pi, int status)
{
    zvc_exit_hook(status);
    /* Only a test or fuzz harness gets here: stop reading the document. */
    pi->stopped = true;
    if (pi->parser != nullptr && XML_StopParser(pi->parser, XML_FALSE) != XML_STATUS_OK) {
        /* not inside XML_Parse: nothing to stop, parsefilters sees `stopped` */
    }
}

namespace {
/* One message line: "LINE: KIND: [where: ]TEXT", where names the filter rule, the
 * application type or (errors only) the context being read. */
void vmessage(parse_info *pi, const char *kind, bool with_context, const char *format, va_list ap)
{
    char text[kMessageSize];
    vsnprintf(text, sizeof text, format, ap);
    const unsigned long line = current_line(pi);
    if (erfu.filter != nullptr)
        fprintf(stderr, "%lu: %s: filter=\"%s\" rule=%d: %s\n", line, kind, erfu.filter, erfu.rule, text);
    else if (erfu.apptype != nullptr)
        fprintf(stderr, "%lu: %s: apptype=\"%s\": %s\n", line, kind, erfu.apptype, text);
    else if (with_context && erfu.context != nullptr)
        fprintf(stderr, "%lu: %s: context=\"%s\": %s\n", line, kind, erfu.context, text);
    else
        fprintf(stderr, "%lu: %s: %s\n", line, kind, text);
}
} // namespace

void errf(parse_info *pi, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    pi->errors++;
    vmessage(pi, "error", true, format, ap);
    va_end(ap);
    if (pi->errors > kMaxErrors && !pi->stopped) {
        fprintf(stderr, "exit after %d errs\n", pi->errors);
        end_run(pi, 1);
    }
}

void warnf(parse_info *pi, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(pi, "warning", false, format, ap);
    va_end(ap);
}

void notef(parse_info *pi, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vmessage(pi, "note", false, format, ap);
    va_end(ap);
}

} // namespace zvc
