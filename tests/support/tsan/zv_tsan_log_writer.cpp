/* Linked into every test program of a ThreadSanitizer build. Code that logs before our
 * log pipeline is installed, and every test program that never installs it, ends in
 * GLib's default log writer, which stamps each line with localtime(): glibc's time-zone
 * state behind a lock TSan does not see. Each such line is a race that the suppressions
 * match, and every match symbolizes both stacks under TSan's report lock, which every
 * other logging thread then waits for: on a busy machine a thread that logged stayed
 * inside its log call for seconds, and a test that waits for it to finish saw it late.
 * This writer prints the same text without the time stamp and without touching the
 * time zone, in one write() per line; what GLib's default writer would drop (debug and
 * info lines not asked for with G_MESSAGES_DEBUG) is dropped here too. Fatal levels
 * still abort: GLib does that after the writer. */
#include <unistd.h>

#include <string>

#include <glib.h>

namespace {

const char *LevelName(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return "ERROR";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "CRITICAL";
    if (level & G_LOG_LEVEL_WARNING)
        return "WARNING";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "Message";
    if (level & G_LOG_LEVEL_INFO)
        return "INFO";
    if (level & G_LOG_LEVEL_DEBUG)
        return "DEBUG";
    return "LOG";
}

GLogWriterOutput WriteWithoutTime(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                  gpointer)
{
    const char *domain = nullptr;
    const char *message = nullptr;
    for (gsize i = 0; i < n_fields; i++) {
        const char *value = static_cast<const char *>(fields[i].value);
        if (fields[i].length != -1)
            continue; /* binary fields carry nothing we print */
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = value;
        else if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = value;
    }
    if (g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;
    std::string line;
    if (domain != nullptr)
        line.append(domain).append("-");
    line.append(LevelName(level)).append(": ");
    line.append(message != nullptr ? message : "(NULL) message").append("\n");
    /* A short write to stderr loses the rest of a diagnostic line, nothing more. */
    const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    return written >= 0 ? G_LOG_WRITER_HANDLED : G_LOG_WRITER_UNHANDLED;
}

/* Before main and before any thread: GLib takes a writer only before its first line. */
struct InstallWriter {
    InstallWriter() { g_log_set_writer_func(WriteWithoutTime, nullptr, nullptr); }
} g_install_writer;

} // namespace
