/* Producer side of the log pipeline: settings and counters, the per-thread uuid, the
 * message record, the GLib default handler, the line format and the pipeline's start
 * and stop.
 *
 * A producer never touches a file and never waits for the log thread: it makes one
 * record (record and its three texts in a single allocation) and, under the queue's
 * own lock, either pushes it or, at the bound, drops it and counts the drop. Process
 * and thread ids are cached per process and per thread so that a message costs no
 * system call; a fork resets the caches. */
#include "kespcommon/kesp_log.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "log/kesp_log_internal.h"
#include "util/kesp_platform.h"

int kesp_log_mask = KESP_LOG_DEFAULT_MASK;
char *kesp_log_path = nullptr;
int kesp_log_file_MB = KESP_LOG_DEFAULT_FILE_MB;
int kesp_log_file_count = KESP_LOG_DEFAULT_FILE_COUNT;
int kesp_log_queue_size = KESP_LOG_DEFAULT_QUEUE_SIZE;
char *kesp_watchdog_log_path = nullptr;
int kesp_log_stop = 1;
GAsyncQueue *kesp_log_queue = nullptr;
GThread *kesp_log_thread = nullptr;
uint32_t kesp_log_tid = 0;
kesp_log_info *kesp_am_log = nullptr;
char *uuid_contents = nullptr;
char **uuid_filter = nullptr;
int q_drop_len = 0;
int g_log_new_count = 0;
int g_log_delete_count = 0;
int g_log_error_count = 0;
const char *kesp_log_prinames[8] = {"DEBUG", "INFO", "NOTICE", "WARNING",
                                    "ERR",   "CRIT", "ALERT",  "EMERG"};

kesp_log_message kesp_log_wakeup;

namespace {

/* Domain of the lines written by kesp_log_log. */
const char kLogDirectDomain[] = "log";
/* Domain whose messages, raised inside the log thread, bypass the queue. */
const char kLogGlibDomain[] = "GLib";
/* User data the handler is installed with (unused). */
const char kLogHandlerData[] = "zv_am";
/* Room for the local date text, and for one line: date, microseconds, the text, three
 * numbers, uuid, domain, separators and the line feed. */
const size_t kDateSize = 64;
const size_t kLineBufferSize = kDateSize + 24 + KESP_LOG_TEXT_MAX + 3 + 8 + 1 + 8 + 1 + 11 + 1 +
                               KESP_LOG_NAME_MAX + 1 + KESP_LOG_NAME_MAX + 1;

std::mutex g_key_mutex;
pthread_key_t g_uuid_key;
bool g_uuid_key_made = false;

/* Id caches; 0 means not known yet. */
uint32_t g_cached_pid = 0;
thread_local uint32_t t_cached_tid = 0;

void after_fork_child()
{
    __atomic_store_n(&g_cached_pid, 0, __ATOMIC_RELAXED);
    t_cached_tid = 0; /* the forking thread is the child's only thread */
}

const bool g_atfork_ok = pthread_atfork(nullptr, nullptr, after_fork_child) == 0;

/* Destructor of the per-thread uuid buffer. */
void xfree(void *p) { free(p); }

/* Increments a counter that wraps: the value after the increment is returned, and a
 * counter that reaches INT32_MAX is set back to 0 so that the next one gets 1. */
int32_t count_wrapping(int *counter)
{
    int old = __atomic_load_n(counter, __ATOMIC_RELAXED);
    int next;
    do {
        next = old == INT32_MAX ? 1 : old + 1;
    } while (!__atomic_compare_exchange_n(counter, &old, next, true, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    if (next == INT32_MAX) {
        int expected = INT32_MAX;
        __atomic_compare_exchange_n(counter, &expected, 0, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED);
    }
    return next;
}

bool uuid_key_ready() { return __atomic_load_n(&g_uuid_key_made, __ATOMIC_ACQUIRE); }

/* "YYYY-MM-DD HH:MM:SS" of sec in local time, remembered for the last second asked. */
const char *local_date(long sec, size_t *length)
{
    thread_local long cached_sec = -1;
    thread_local char cached_text[kDateSize];
    thread_local size_t cached_len = 0;
    if (sec != cached_sec) {
        time_t t = static_cast<time_t>(sec);
        struct tm tm;
        cached_len = 0;
        if (localtime_r(&t, &tm) != nullptr)
            cached_len = strftime(cached_text, sizeof(cached_text), "%F %R:%S", &tm);
        if (cached_len == 0) {
            int n = snprintf(cached_text, sizeof(cached_text), "%ld", sec);
            cached_len = n > 0 ? static_cast<size_t>(n) : 0;
        }
        cached_sec = sec;
    }
    *length = cached_len;
    return cached_text;
}

/* The pieces of a line. Each appends to p and returns the new end. */
char *put_text(char *p, const char *text, size_t max)
{
    if (text == nullptr)
        return p;
    size_t len = strnlen(text, max);
    for (size_t i = 0; i < len; ++i) { /* copy and replace in one pass the compiler vectorises */
        char c = text[i];
        p[i] = (c == '\n' || c == '\r') ? ' ' : c;
    }
    return p + len;
}

char *put_hex(char *p, uint32_t v)
{
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

char *put_dec(char *p, int32_t value)
{
    int64_t v = value;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

/* "%06ld" */
char *put_usec(char *p, long usec)
{
    if (usec < 0 || usec > 999999) {
        char tmp[24];
        int n = snprintf(tmp, sizeof(tmp), "%06ld", usec);
        if (n > 0) {
            memcpy(p, tmp, static_cast<size_t>(n));
            p += n;
        }
        return p;
    }
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + usec % 10);
        usec /= 10;
    }
    return p + 6;
}

} // namespace

uint32_t kesp_log_current_pid()
{
    uint32_t pid = g_atfork_ok ? __atomic_load_n(&g_cached_pid, __ATOMIC_RELAXED) : 0;
    if (pid == 0) {
        pid = static_cast<uint32_t>(getpid());
        if (g_atfork_ok)
            __atomic_store_n(&g_cached_pid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

uint32_t kesp_log_current_tid()
{
    if (!g_atfork_ok)
        return kesp_platform_thread_id();
    if (t_cached_tid == 0)
        t_cached_tid = kesp_platform_thread_id();
    return t_cached_tid;
}

void kesp_log_count_up(int *counter)
{
    int old = __atomic_load_n(counter, __ATOMIC_RELAXED);
    while (old < INT32_MAX && !__atomic_compare_exchange_n(counter, &old, old + 1, true,
                                                           __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

int kesp_log_key_init(void)
{
    std::lock_guard<std::mutex> guard(g_key_mutex);
    if (g_uuid_key_made)
        return 0; /* a second key would orphan the buffers under the first */
    int rc = pthread_key_create(&g_uuid_key, xfree);
    if (rc == 0)
        __atomic_store_n(&g_uuid_key_made, true, __ATOMIC_RELEASE);
    return rc;
}

int kesp_log_set_uuid(const char *uuid)
{
    if (!uuid_key_ready() && kesp_log_key_init() != 0)
        return 0;
    char *buffer = static_cast<char *>(pthread_getspecific(g_uuid_key));
    if (uuid == nullptr) {
        if (buffer != nullptr) {
            pthread_setspecific(g_uuid_key, nullptr);
            free(buffer);
        }
        return 0;
    }
    if (buffer == nullptr) {
        buffer = static_cast<char *>(calloc(1, KESP_LOG_UUID_SIZE));
        if (buffer == nullptr)
            return 0;
        int rc = pthread_setspecific(g_uuid_key, buffer);
        if (rc != 0) {
            KESP_LOG(KESP_LOG_CRIT, "pthread_setspecific(): %s", g_strerror(rc));
            free(buffer);
            return 0;
        }
    } else if (buffer[0] != '\0' && strncmp(buffer, uuid, KESP_LOG_UUID_SIZE - 1) != 0) {
        KESP_LOG(KESP_LOG_NOTICE, "thread uuid change '%s' -> '%s'", buffer, uuid);
    }
    g_strlcpy(buffer, uuid, KESP_LOG_UUID_SIZE);
    size_t length = strlen(uuid);
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

int kesp_log_uuid_valid(const char *uuid)
{
    if (uuid == nullptr || !g_ascii_isalnum(uuid[0]))
        return 0;
    for (const char *p = uuid + 1; *p != '\0'; ++p)
        if (!g_ascii_isalnum(*p) && *p != '-')
            return 0;
    return 1;
}

const char *kesp_log_get_uuid(void)
{
    if (!uuid_key_ready())
        return nullptr;
    const char *buffer = static_cast<const char *>(pthread_getspecific(g_uuid_key));
    if (buffer == nullptr)
        return nullptr;
    for (const char *p = buffer; *p != '\0'; ++p)
        if (!g_ascii_isalnum(*p) && *p != '-')
            return nullptr;
    return buffer;
}

kesp_log_message *kesp_log_message_new(const char *domain, int32_t level, const char *text)
{
    const char *uuid = kesp_log_get_uuid();
    size_t domain_len = domain != nullptr ? strnlen(domain, KESP_LOG_NAME_MAX) : 0;
    size_t text_len = text != nullptr ? strnlen(text, KESP_LOG_TEXT_MAX) : 0;
    size_t uuid_len = uuid != nullptr ? strnlen(uuid, KESP_LOG_NAME_MAX) : 0;
    size_t total = sizeof(kesp_log_message) + (domain != nullptr ? domain_len + 1 : 0) +
                   (text != nullptr ? text_len + 1 : 0) + (uuid != nullptr ? uuid_len + 1 : 0);

    char *block = static_cast<char *>(malloc(total));
    if (block == nullptr) {
        kesp_log_count_up(&g_log_error_count);
        return nullptr;
    }
    kesp_log_message *message = reinterpret_cast<kesp_log_message *>(block);
    memset(message, 0, sizeof(*message));
    char *cursor = block + sizeof(kesp_log_message);
    auto place = [&cursor](const char *src, size_t len) {
        char *dst = cursor;
        memcpy(dst, src, len);
        dst[len] = '\0';
        cursor += len + 1;
        return dst;
    };
    if (domain != nullptr)
        message->domain = place(domain, domain_len);
    if (text != nullptr)
        message->text = place(text, text_len);
    if (uuid != nullptr)
        message->uuid = place(uuid, uuid_len);

    message->level = level;
    message->pid = kesp_log_current_pid();
    message->tid = kesp_log_current_tid();
    gint64 now = g_get_real_time();
    message->time.tv_sec = static_cast<long>(now / G_USEC_PER_SEC);
    message->time.tv_usec = static_cast<long>(now % G_USEC_PER_SEC);
    message->seq = count_wrapping(&g_log_new_count);
    return message;
}

void kesp_log_message_delete(kesp_log_message *message)
{
    if (message != &kesp_log_wakeup)
        free(message); /* the texts share the record's allocation */
    count_wrapping(&g_log_delete_count);
}

void kesp_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text,
                      gpointer user_data)
{
    (void)user_data;
    if (domain != nullptr && g_ascii_strncasecmp(domain, kLogGlibDomain, sizeof(kLogGlibDomain)) == 0) {
        uint32_t log_tid = __atomic_load_n(&kesp_log_tid, __ATOMIC_RELAXED);
        if (log_tid != 0 && log_tid == kesp_log_current_tid()) {
            kesp_log_info *main_log = kesp_am_log;
            KESP_LOG_SELF(main_log != nullptr ? main_log->file : nullptr,
                          ">> Log from log module: %s", text != nullptr ? text : "none");
            return;
        }
    }

    kesp_log_message *message = kesp_log_message_new(domain, static_cast<int32_t>(level), text);
    if (message == nullptr)
        return;
    GAsyncQueue *queue = __atomic_load_n(&kesp_log_queue, __ATOMIC_ACQUIRE);
    if (queue == nullptr) {
        kesp_log_message_delete(message);
        return;
    }
    /* Length test and push under one lock, so the bound holds exactly. */
    g_async_queue_lock(queue);
    int length = g_async_queue_length_unlocked(queue);
    bool full = length > 0 && length >= kesp_log_queue_size;
    if (!full)
        g_async_queue_push_unlocked(queue, message);
    g_async_queue_unlock(queue);
    if (full) {
        kesp_log_count_up(&q_drop_len);
        kesp_log_message_delete(message);
    }
}

void kesp_log_format_log(FILE *file, const kesp_log_message *message, int echo, FILE *second)
{
    if (message == nullptr)
        return;
    /* "%s.%06ld: %s | %X:%X:%d:%s:%s", built by hand: this runs once per line in the
     * log thread, and printf's parsing cost more than the rest of the line. */
    char line[kLineBufferSize];
    char *p = line;
    size_t date_len = 0;
    const char *date = local_date(message->time.tv_sec, &date_len);
    memcpy(p, date, date_len);
    p += date_len;
    *p++ = '.';
    p = put_usec(p, message->time.tv_usec);
    *p++ = ':';
    *p++ = ' ';
    p = put_text(p, message->text, KESP_LOG_TEXT_MAX);
    memcpy(p, " | ", 3);
    p += 3;
    p = put_hex(p, message->pid);
    *p++ = ':';
    p = put_hex(p, message->tid);
    *p++ = ':';
    p = put_dec(p, message->seq);
    *p++ = ':';
    p = put_text(p, message->uuid, KESP_LOG_NAME_MAX);
    *p++ = ':';
    p = put_text(p, message->domain, KESP_LOG_NAME_MAX);
    *p++ = '\n';
    size_t length = static_cast<size_t>(p - line);
    if (file != nullptr)
        fwrite(line, 1, length, file);
    if (echo)
        fwrite(line, 1, length, stdout);
    if (second != nullptr)
        fwrite(line, 1, length, second);
}

FILE *kesp_log_log(FILE *file, const char *format, ...)
{
    char buffer[KESP_LOG_DIRECT_BUF];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0)
        return file;
    kesp_log_message *message = kesp_log_message_new(kLogDirectDomain, KESP_LOG_DIRECT_LEVEL, buffer);
    if (message == nullptr)
        return file;
    kesp_log_format_log(file, message, 1, nullptr);
    kesp_log_message_delete(message);
    return file;
}

void kesp_log_init(void)
{
    if (kesp_log_thread != nullptr)
        return; /* already running */
    if (kesp_log_path == nullptr)
        kesp_log_path = g_strdup(".");
    __atomic_store_n(&kesp_log_stop, 0, __ATOMIC_SEQ_CST);
    /* A queue left by an earlier kesp_log_fini is used again, with what waits on it. */
    if (kesp_log_queue == nullptr) {
        GAsyncQueue *queue = g_async_queue_new();
        if (queue == nullptr)
            fprintf(stderr, "ERROR g_async_queue_new()\n");
        __atomic_store_n(&kesp_log_queue, queue, __ATOMIC_RELEASE);
    }
    GError *error = nullptr;
    kesp_log_thread = g_thread_try_new("kesp_log", kesp_log_mainloop, nullptr, &error);
    if (kesp_log_thread == nullptr) {
        fprintf(stderr, "g_thread_create: %s\n",
                error != nullptr ? error->message : g_strerror(EAGAIN));
        exit(-1);
    }
    g_log_set_default_handler(kesp_log_handler, const_cast<char *>(kLogHandlerData));
}

void kesp_log_fini(void)
{
    __atomic_store_n(&kesp_log_stop, 1, __ATOMIC_SEQ_CST);
    GAsyncQueue *queue = kesp_log_queue;
    if (kesp_log_thread != nullptr) {
        if (queue != nullptr)
            g_async_queue_push(queue, &kesp_log_wakeup); /* ends its one-second wait */
        g_thread_join(kesp_log_thread);
        kesp_log_thread = nullptr;
    }
    if (queue != nullptr) {
        g_async_queue_lock(queue);
        gpointer item;
        while ((item = g_async_queue_try_pop_unlocked(queue)) != nullptr)
            if (item != &kesp_log_wakeup)
                kesp_log_message_delete(static_cast<kesp_log_message *>(item));
        g_async_queue_unlock(queue);
    }
    g_free(kesp_log_path);
    kesp_log_path = nullptr;
}
