/* The log thread: the only writer of the log files.
 *
 * Each pass waits up to a second for a message, then takes everything waiting in one
 * locked batch and writes it outside the lock, flushing once per batch. The size of
 * a log is looked at only on the first line and every thousandth line after it;
 * rotation shifts zv_am.log -> zv_am-01.log -> ... (01 the newest). About once a
 * second the guest list file (zv_am-guest.ini in the working folder) is looked at and
 * re-read when its modification time changed; lines of a listed guest VM's threads are
 * also copied to zv_am-guest-<VM id>.log. A VM id names a file only when it holds
 * letters, digits and '-' and starts with a letter or digit. */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kespcommon/kesp_file.h"
#include "kespcommon/kesp_ids.h"
#include "kespcommon/kesp_log.h"
#include "kespcommon/kesp_prefix.h"
#include "log/kesp_log_internal.h"

namespace {

/* The size of a log is looked at on line 1, 1001, 2001 ... */
const int kRotateCheckInterval = 1000;
/* Longest wait of the log thread for a message, and so the period of the guest-list check. */
const gint64 kWaitUs = G_USEC_PER_SEC;
const long long kBytesPerMB = 1048576;
/* Stream buffer of each log file. */
const size_t kLogFileBuffer = 64 * 1024;
/* A guest list holds VM ids, one a line; a larger file is not read. */
const off_t kGuestListMaxBytes = 4 * 1024 * 1024;
/* Name parts of the log files. */
const char kGuestInfix[] = "-guest-";
const char kGuestListSuffix[] = "-guest.ini";

/* Lines handled since the log thread started; only the log thread touches it. */
int g_line_count = 0;

/* Status of the guest list file last looked at: whether it existed and its time. */
bool g_guest_loaded = false;
struct timespec g_guest_mtime = {0, 0};

const std::string &process_name()
{
    static const std::string name = KESPPrefix::GetInstance()->GetProcessName();
    return name;
}

const char *log_folder() { return kesp_log_path != nullptr ? kesp_log_path : "."; }

std::string current_log_path(const kesp_log_info *info)
{
    return std::string(log_folder()) + "/" + info->base_name + ".log";
}

std::string numbered_log_path(const kesp_log_info *info, int number)
{
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "-%02d.log", number);
    return std::string(log_folder()) + "/" + info->base_name + suffix;
}

void clear_guest_list()
{
    g_strfreev(uuid_filter);
    uuid_filter = nullptr;
    free(uuid_contents);
    uuid_contents = nullptr;
}

bool guest_listed(const char *uuid)
{
    if (uuid_filter == nullptr)
        return false;
    for (char **entry = uuid_filter; *entry != nullptr; ++entry)
        if (strcmp(*entry, uuid) == 0)
            return true;
    return false;
}

void destroy_guest(gpointer value) { kesp_log_info_delete(static_cast<kesp_log_info *>(value)); }

void flush_guest(gpointer, gpointer value, gpointer)
{
    kesp_log_info *info = static_cast<kesp_log_info *>(value);
    if (info->file != nullptr)
        fflush(info->file);
}

/* Reads the whole guest list file (size bytes) into a new text; NULL with *items the
 * number of items fread delivered when it could not. */
char *read_guest_list(FILE *file, size_t size, size_t *items)
{
    char *text = static_cast<char *>(malloc(size + 1));
    *items = 0;
    if (text == nullptr)
        return nullptr;
    *items = fread(text, size, 1, file);
    if (*items != 1) {
        free(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
}

} // namespace

kesp_log_info *kesp_log_info_new(const char *process, const char *vm_id)
{
    /* the guest log's name holds the VM id: both the log's own rule and the rule of
     * every VM id in a file name apply */
    if (process == nullptr ||
        (vm_id != nullptr && (!kesp_log_uuid_valid(vm_id) || !kesp_vm_id_valid(vm_id))))
        return nullptr;
    kesp_log_info *info = static_cast<kesp_log_info *>(calloc(1, sizeof(kesp_log_info)));
    if (info == nullptr)
        return nullptr;
    if (vm_id != nullptr) {
        info->vm_id = strdup(vm_id);
        std::string base = std::string(process) + kGuestInfix + vm_id;
        info->base_name = strdup(base.c_str());
    } else {
        info->base_name = strdup(process);
    }
    if (info->base_name == nullptr || (vm_id != nullptr && info->vm_id == nullptr)) {
        kesp_log_info_delete(info);
        return nullptr;
    }
    info->rotate_count = 0;
    info->file_count = kesp_log_file_count;
    info->size_mb = kesp_log_file_MB;
    kesp_log_open(info);
    return info;
}

void kesp_log_info_delete(kesp_log_info *info)
{
    if (info == nullptr)
        return;
    kesp_log_close(info);
    free(info->vm_id);
    free(info->base_name);
    free(info);
}

int kesp_log_open(kesp_log_info *info)
{
    if (info == nullptr || info->base_name == nullptr)
        return -1;
    std::string path = current_log_path(info);
    /* Never through a link planted at the name, never blocked by a FIFO there. */
    info->file = kesp_file_fopen(path.c_str(), "a");
    if (info->file == nullptr) {
        int err = errno;
        fprintf(stderr, ">> ERROR fopen %s failed.\n", path.c_str());
        fprintf(stderr, ">> ERROR %s: %s\n", path.c_str(), kesp_file_strerror(err));
        return -1;
    }
    fprintf(stderr, "fopen %s ok.\n", path.c_str());
    /* Larger than the default block: fewer writes; the log thread flushes every batch. */
    if (setvbuf(info->file, nullptr, _IOFBF, kLogFileBuffer) != 0)
        fprintf(stderr, ">> setvbuf %s failed, default buffering.\n", path.c_str());
    return 0;
}

void kesp_log_close(kesp_log_info *info)
{
    if (info == nullptr || info->file == nullptr)
        return;
    fclose(info->file);
    info->file = nullptr;
}

GHashTable *kesp_log_guest_table_new(void)
{
    /* Keyed by the record's own copy of the VM id; the record goes with its entry. */
    return g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, destroy_guest);
}

void kesp_log_handle_message(kesp_log_info *main_log, GHashTable *guests,
                             const kesp_log_message *message)
{
    if (message == nullptr)
        return;
    FILE *main_file = main_log != nullptr ? main_log->file : nullptr;
    kesp_log_info *guest = nullptr;
    const char *uuid = message->uuid;
    if (uuid != nullptr) {
        if (!g_ascii_isalnum(uuid[0])) {
            KESP_LOG_SELF(main_file, ">> BUG below message should be fixed: (%s) ", uuid);
        } else if (guests != nullptr && guest_listed(uuid) && kesp_log_uuid_valid(uuid)) {
            guest = static_cast<kesp_log_info *>(g_hash_table_lookup(guests, uuid));
            if (guest == nullptr) {
                guest = kesp_log_info_new(process_name().c_str(), uuid);
                if (guest != nullptr) {
                    KESP_LOG_SELF(main_file, ">>create log for %s", uuid);
                    g_hash_table_insert(guests, guest->vm_id, guest);
                } else {
                    KESP_LOG_SELF(main_file, ">>ERROR kesp_log_info_new..., use am_log instead!");
                }
            }
        }
    }

    g_line_count = g_line_count == INT_MAX ? 1 : g_line_count + 1;
    kesp_log_format_log(main_file, message, 1, guest != nullptr ? guest->file : nullptr);
    if (g_line_count % kRotateCheckInterval == 1) {
        if (guest != nullptr)
            kesp_log_rotate(guest);
        if (main_log != nullptr)
            kesp_log_rotate(main_log);
    }
}

void kesp_log_rotate(kesp_log_info *info)
{
    if (info == nullptr)
        return;
    if (info->file == nullptr) {
        fprintf(stderr, ">> ERROR Check log rotate %s %d/%d drop:%d\n", info->base_name,
                info->rotate_count, info->file_count, kesp_log_counter(&q_drop_len));
        return;
    }
    KESP_LOG_SELF(info->file, "Check log rotate %s %d/%d drop:%d %d/%d/%d", info->base_name,
                  info->rotate_count, info->file_count, kesp_log_counter(&q_drop_len),
                  kesp_log_counter(&g_log_new_count), kesp_log_counter(&g_log_delete_count),
                  kesp_log_counter(&g_log_error_count));

    std::string current = current_log_path(info);
    struct stat st;
    if (stat(current.c_str(), &st) != 0) {
        KESP_LOG_SELF(info->file, "kesp_log_rotate() - stat %s", current.c_str());
        return;
    }
    if (static_cast<long long>(st.st_size) < static_cast<long long>(info->size_mb) * kBytesPerMB)
        return;
    if (info->file_count < 2) {
        KESP_LOG_SELF(info->file, "Disable log rotate because log count = %d", kesp_log_file_count);
        return;
    }

    info->rotate_count = info->rotate_count + 1 < info->file_count - 1 ? info->rotate_count + 1
                                                                       : info->file_count - 1;
    for (int k = info->file_count - 1; k >= 1; --k) {
        std::string source = k == 1 ? current : numbered_log_path(info, k - 1);
        std::string target = numbered_log_path(info, k);
        if (access(source.c_str(), F_OK) != 0) {
            int err = errno;
            KESP_LOG_SELF(info->file, "acceess file %s failed (%d) %s", source.c_str(), err,
                          g_strerror(err));
            continue;
        }
        if (access(target.c_str(), F_OK) == 0 && unlink(target.c_str()) != 0) {
            int err = errno;
            KESP_LOG_SELF(info->file, "delete file %s failed (%d) %s", target.c_str(), err,
                          g_strerror(err));
            continue;
        }
        if (rename(source.c_str(), target.c_str()) != 0) {
            int err = errno;
            KESP_LOG_SELF(info->file, "mv %s -> %s failed (%d) %s", source.c_str(),
                          target.c_str(), err, g_strerror(err));
        } else {
            KESP_LOG_SELF(info->file, "mv %s -> %s success", source.c_str(), target.c_str());
        }
    }

    FILE *old = info->file;
    info->file = nullptr;
    kesp_log_open(info);
    fclose(old);
}

void kesp_log_monitor(FILE *main_file)
{
    if (main_file == nullptr)
        return;
    const std::string name = process_name() + kGuestListSuffix;
    const long old_sec = static_cast<long>(g_guest_mtime.tv_sec);

    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        /* The file is the list: without it there is none. */
        if (g_guest_loaded || uuid_contents != nullptr || uuid_filter != nullptr) {
            clear_guest_list();
            g_guest_loaded = false;
            g_guest_mtime = {0, 0};
            KESP_LOG_SELF(main_file, ">> LOG: %s modifytime changed! %d -> %d done", name.c_str(),
                          static_cast<int>(old_sec), 0);
        }
        return;
    }
    if (g_guest_loaded && st.st_mtim.tv_sec == g_guest_mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_guest_mtime.tv_nsec)
        return;

    KESP_LOG_SELF(main_file, ">> LOG: %s modifytime changed! %d -> %d", name.c_str(),
                  static_cast<int>(old_sec), static_cast<int>(st.st_mtim.tv_sec));
    /* Only a regular file of sensible size is read; anything else gives an empty list,
     * as an unreadable file does, so that the check does not repeat every second. */
    FILE *file = nullptr;
    if (S_ISREG(st.st_mode) && st.st_size <= kGuestListMaxBytes) {
        /* What is read is what the descriptor shows, not what stat saw before. */
        file = kesp_file_fopen(name.c_str(), "r");
        struct stat now;
        if (file != nullptr && (fstat(fileno(file), &now) != 0 || now.st_size != st.st_size)) {
            fclose(file);
            return; /* changed meanwhile: looked at again a second later */
        }
    }
    if (file == nullptr) {
        clear_guest_list();
    } else if (st.st_size == 0) {
        clear_guest_list(); /* an emptied file lists no guest */
        fclose(file);
    } else {
        size_t items = 0;
        char *text = read_guest_list(file, static_cast<size_t>(st.st_size), &items);
        fclose(file);
        if (text == nullptr) {
            /* Keep the old list and time: the check repeats a second later. */
            KESP_LOG_SELF(main_file, ">> LOG: fread(%s) error %d", name.c_str(),
                          static_cast<int>(items));
            return;
        }
        KESP_LOG_SELF(main_file, ">> LOG: %s", text);
        clear_guest_list();
        uuid_contents = text;
        uuid_filter = g_strsplit(text, "\n", -1);
    }
    g_guest_loaded = true;
    g_guest_mtime = st.st_mtim;
    KESP_LOG_SELF(main_file, ">> LOG: %s modifytime changed! %d -> %d done", name.c_str(),
                  static_cast<int>(old_sec), static_cast<int>(st.st_mtim.tv_sec));
}

gpointer kesp_log_mainloop(gpointer)
{
    __atomic_store_n(&kesp_log_tid, kesp_log_current_tid(), __ATOMIC_RELAXED);
    kesp_log_info *main_log = kesp_log_info_new(process_name().c_str(), nullptr);
    if (main_log == nullptr) {
        fprintf(stderr, "<-- %s()\n", __func__);
        __atomic_store_n(&kesp_log_tid, 0, __ATOMIC_RELAXED);
        return nullptr;
    }
    kesp_am_log = main_log;
    GHashTable *guests = kesp_log_guest_table_new();
    if (guests == nullptr) {
        kesp_am_log = nullptr;
        kesp_log_info_delete(main_log);
        fprintf(stderr, "<-- %s()\n", __func__);
        __atomic_store_n(&kesp_log_tid, 0, __ATOMIC_RELAXED);
        return nullptr;
    }
    fprintf(stderr, "--> %s()\n", __func__);

    g_line_count = 0;
    long last_check = 1;
    int left = 0;
    /* Set once everything queued before the stop has been taken: the wake-up marker
     * that kesp_log_fini pushes after raising the stop flag came out of the queue, or
     * the queue stayed empty for a whole wait that began after the stop. */
    bool drained = false;
    std::vector<kesp_log_message *> batch;
    GAsyncQueue *queue = kesp_log_queue;
    for (;;) {
        bool stopping = __atomic_load_n(&kesp_log_stop, __ATOMIC_SEQ_CST) == 1;
        if (stopping && left == 0 && (drained || queue == nullptr))
            break;
        long now = static_cast<long>(time(nullptr));
        if (now > last_check) {
            kesp_log_monitor(main_log->file);
            if (main_log->file != nullptr)
                fflush(main_log->file); /* its lines show even when no message follows */
            last_check = now;
        }
        if (queue == nullptr) {
            g_usleep(kWaitUs);
            continue;
        }
        gpointer first = g_async_queue_timeout_pop(queue, static_cast<guint64>(kWaitUs));
        if (first == nullptr) {
            left = 0;
            drained = stopping;
            continue;
        }
        batch.clear();
        batch.push_back(static_cast<kesp_log_message *>(first));
        int n = g_async_queue_length(queue);
        if (n > 0) {
            g_async_queue_lock(queue);
            for (int i = 0; i < n; ++i) {
                gpointer item = g_async_queue_try_pop_unlocked(queue);
                if (item == nullptr)
                    break;
                batch.push_back(static_cast<kesp_log_message *>(item));
            }
            g_async_queue_unlock(queue);
        }
        int m = g_async_queue_length(queue);
        left = m > 0 ? m : 0;
        if (n < 0)
            n = 0;
        if (n + left >= kesp_log_queue_size / 2)
            KESP_LOG_SELF(main_log->file, ">>log queue = %d/%d/%d drop:%d %d/%d", n, left,
                          kesp_log_queue_size, kesp_log_counter(&q_drop_len),
                          kesp_log_counter(&g_log_new_count), kesp_log_counter(&g_log_delete_count));
        for (kesp_log_message *message : batch) {
            if (message == &kesp_log_wakeup) {
                drained = true;
                continue;
            }
            kesp_log_handle_message(main_log, guests, message);
            kesp_log_message_delete(message);
        }
        if (main_log->file != nullptr)
            fflush(main_log->file);
        g_hash_table_foreach(guests, flush_guest, nullptr);
        fflush(stdout);
    }

    kesp_am_log = nullptr;
    g_hash_table_destroy(guests);
    kesp_log_info_delete(main_log);
    fprintf(stderr, "<-- %s()\n", __func__);
    __atomic_store_n(&kesp_log_tid, 0, __ATOMIC_RELAXED);
    return nullptr;
}
