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

void errf(parse_info *pi, const char *format, ...)
{
    char text[kMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    pi->errors++;
    const unsigned long line = current_line(pi);
    if (erfu.filter != nullptr)
        fprintf(stderr, "%lu: error: filter=\"%s\" rule=%d: %s\n", line, erfu.filter, erfu.rule, text);
    else if (erfu.apptype != nullptr)
        fprintf(stderr, "%lu: error: apptype=\"%s\": %s\n", line, erfu.apptype, text);
    else if (erfu.context != nullptr)
        fprintf(stderr, "%lu: error: context=\"%s\": %s\n", line, erfu.context, text);
    else
        fprintf(stderr, "%lu: error: %s\n", line, text);
    if (pi->errors > kMaxErrors && !pi->stopped) {
        fprintf(stderr, "exit after %d errs\n", pi->errors);
        end_run(pi, 1);
    }
}

void warnf(parse_info *pi, const char *format, ...)
{
    char text[kMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const unsigned long line = current_line(pi);
    if (erfu.filter != nullptr)
        fprintf(stderr, "%lu: warning: filter=\"%s\" rule=%d: %s\n", line, erfu.filter, erfu.rule, text);
    else if (erfu.apptype != nullptr)
        fprintf(stderr, "%lu: warning: apptype=\"%s\": %s\n", line, erfu.apptype, text);
    else
        fprintf(stderr, "%lu: warning: %s\n", line, text);
}

void notef(parse_info *pi, const char *format, ...)
{
    char text[kMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const unsigned long line = current_line(pi);
    if (erfu.filter != nullptr)
        fprintf(stderr, "%lu: note: filter=\"%s\" rule=%d: %s\n", line, erfu.filter, erfu.rule, text);
    else if (erfu.apptype != nullptr)
        fprintf(stderr, "%lu: note: apptype=\"%s\": %s\n", line, erfu.apptype, text);
    else
        fprintf(stderr, "%lu: note: %s\n", line, text);
}

} // namespace zvc
