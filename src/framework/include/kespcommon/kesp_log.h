/* Logging convention of the daemon's components: test bit (1 << severity) of
 * kesp_log_mask, then hand the framed text to GLib at message level. The frame is
 * "[zv_am/<severity>] | <text> | <file>:<line>:<function>".
 *
 * The framework's GLib default handler (kesp_log_handler) queues each message on one
 * bounded queue; the log thread (kesp_log_mainloop) writes the lines to the log file in
 * kesp_log_path, echoes them to standard output, copies the lines of listed guest VMs to
 * their own files and rotates the files by size. */
#ifndef KESP_LOG_H
#define KESP_LOG_H

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include "kespcommon/kesp_export.h"

/* Limits of one message: text, and domain and thread uuid. */
#define KESP_LOG_TEXT_MAX 2048
#define KESP_LOG_NAME_MAX 48
/* Per-thread uuid buffer: at most 47 characters and a NUL. */
#define KESP_LOG_UUID_SIZE 48
/* Buffer of kesp_log_log: longer results are cut. */
#define KESP_LOG_DIRECT_BUF 2048

/* Defaults of the exported settings. */
#define KESP_LOG_DEFAULT_MASK 31
#define KESP_LOG_DEFAULT_FILE_MB 10
#define KESP_LOG_DEFAULT_FILE_COUNT 5
#define KESP_LOG_DEFAULT_QUEUE_SIZE 10000

/* Level stored in messages made by kesp_log_log. */
#define KESP_LOG_DIRECT_LEVEL 5

KESP_C_BEGIN

/* Time stamp of a message: real time, seconds and microseconds. */
typedef struct _kesp_log_time {
    long tv_sec;
    long tv_usec;
} kesp_log_time;

/* One message, owned by whoever holds it (the queue, then the log thread). The three
 * texts live in the same allocation as the record. */
typedef struct _kesp_log_message {
    int32_t level;      /* GLib level flags given to the handler; not printed */
    kesp_log_time time; /* when the record was made */
    char *uuid;         /* creating thread's uuid, or NULL */
    char *domain;       /* GLib log domain, or NULL */
    char *text;         /* the message, at most KESP_LOG_TEXT_MAX characters */
    uint32_t pid;
    uint32_t tid;       /* the calling thread's platform id */
    int32_t seq;        /* value of g_log_new_count after its increment */
} kesp_log_message;

/* One log file: the main log (vm_id NULL) or one guest VM's log. Owned by the log
 * thread. */
typedef struct _kesp_log_info {
    char *vm_id;
    char *base_name;      /* "zv_am" or "zv_am-guest-<VM id>" */
    int32_t rotate_count; /* rotations so far, stops at file_count - 1 */
    int32_t file_count;   /* copied from kesp_log_file_count */
    int32_t size_mb;      /* copied from kesp_log_file_MB */
    FILE *file;           /* "<kesp_log_path>/<base_name>.log", NULL when opening failed */
} kesp_log_info;

/* Severity mask: bit (1 << severity) lets messages of that severity through. Every
 * thread reads it and the signal thread changes it (debug level up and down): it is
 * only read with KESP_LOG_MASK() and written with KESP_LOG_SET_MASK(). */
KESP_API extern int kesp_log_mask;
#define KESP_LOG_MASK() __atomic_load_n(&kesp_log_mask, __ATOMIC_RELAXED)
#define KESP_LOG_SET_MASK(mask) __atomic_store_n(&kesp_log_mask, (mask), __ATOMIC_RELAXED)
/* Folder of the log files; "." when kesp_log_init finds none; freed by kesp_log_fini. */
KESP_API extern char *kesp_log_path;
KESP_API extern int kesp_log_file_MB;
KESP_API extern int kesp_log_file_count;
KESP_API extern int kesp_log_queue_size;
/* The monitor process's log file. */
KESP_API extern char *kesp_watchdog_log_path;
/* Stop flag of the log thread: 0 while it runs. */
KESP_API extern int kesp_log_stop;
KESP_API extern GAsyncQueue *kesp_log_queue;
KESP_API extern GThread *kesp_log_thread;
/* Platform thread id of the log thread (0 when none runs). */
KESP_API extern uint32_t kesp_log_tid;
/* The main log file record, published by the log thread. */
KESP_API extern kesp_log_info *kesp_am_log;
/* The guest list file's text last loaded, and that text split at "\n". */
KESP_API extern char *uuid_contents;
KESP_API extern char **uuid_filter;
/* Messages dropped on a full queue. */
KESP_API extern int q_drop_len;
KESP_API extern int g_log_new_count;
KESP_API extern int g_log_delete_count;
KESP_API extern int g_log_error_count;
/* Severity names indexed by 7 - severity. */
KESP_API extern const char *kesp_log_prinames[8];

/* Creates the key of the per-thread uuid; 0 on success. */
KESP_API int kesp_log_key_init(void);
/* Starts the log thread and installs kesp_log_handler. */
KESP_API void kesp_log_init(void);
/* Stops the log thread after its last batch; what is still queued then is freed. */
KESP_API void kesp_log_fini(void);
/* Sets the calling thread's uuid (cut to 47 characters); NULL removes it. Returns the
 * length of uuid, or 0 when no buffer could be had. */
KESP_API int kesp_log_set_uuid(const char *uuid);
/* Formats one line and writes it at once to file (when given) and to standard output;
 * returns file. */
KESP_API FILE *kesp_log_log(FILE *file, const char *format, ...) G_GNUC_PRINTF(2, 3);
/* GLib default handler: queues the message for the log thread. */
KESP_API void kesp_log_handler(const gchar *domain, GLogLevelFlags level, const gchar *text,
                               gpointer user_data);

/* Internal operations of the pipeline. */
KESP_API kesp_log_message *kesp_log_message_new(const char *domain, int32_t level,
                                                const char *text);
KESP_API void kesp_log_message_delete(kesp_log_message *message);
KESP_API kesp_log_info *kesp_log_info_new(const char *process_name, const char *vm_id);
KESP_API void kesp_log_info_delete(kesp_log_info *info);
KESP_API int kesp_log_open(kesp_log_info *info);
KESP_API void kesp_log_close(kesp_log_info *info);
/* The calling thread's uuid when it holds only ASCII letters, digits and '-'. */
KESP_API const char *kesp_log_get_uuid(void);
/* True when uuid may name a guest log: first character a letter or digit, the others
 * letters, digits or '-'. */
KESP_API int kesp_log_uuid_valid(const char *uuid);
KESP_API void kesp_log_format_log(FILE *file, const kesp_log_message *message, int echo,
                                  FILE *second);
/* Table from VM id to guest record, as the log thread keeps it. */
KESP_API GHashTable *kesp_log_guest_table_new(void);
KESP_API void kesp_log_handle_message(kesp_log_info *main_log, GHashTable *guests,
                                      const kesp_log_message *message);
KESP_API void kesp_log_rotate(kesp_log_info *info);
KESP_API void kesp_log_monitor(FILE *main_file);
KESP_API gpointer kesp_log_mainloop(gpointer unused);

KESP_C_END

#ifdef __FILE_NAME__
#define KESP_LOG_SRC_FILE __FILE_NAME__
#else
#define KESP_LOG_SRC_FILE __FILE__
#endif

/* Severities follow syslog. */
#define KESP_LOG_EMERG 0
#define KESP_LOG_ALERT 1
#define KESP_LOG_CRIT 2
#define KESP_LOG_ERR 3
#define KESP_LOG_WARNING 4
#define KESP_LOG_NOTICE 5
#define KESP_LOG_INFO 6
#define KESP_LOG_DEBUG 7

#define KESP_LOG_ENABLED(sev) ((KESP_LOG_MASK() & (1 << (sev))) != 0)

/* KESP_LOG(severity, "format", args...): a suppressed call costs one test. */
#define KESP_LOG(sev, fmt, ...)                                                        \
    do {                                                                               \
        if (KESP_LOG_ENABLED(sev))                                                     \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[zv_am/%d] | " fmt " | %s:%d:%s", (sev), \
                  ##__VA_ARGS__, KESP_LOG_SRC_FILE, __LINE__, __func__);               \
    } while (0)

#endif
