/* Helpers of the daemon program's unit tests: a scratch folder and a capture of the
 * messages the code under test logs through GLib. */
#ifndef ZV_DAEMON_TEST_UTIL_H
#define ZV_DAEMON_TEST_UTIL_H

#include <ftw.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/zv_am_test.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }
    std::string Write(const std::string &name, const std::string &text) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary);
        out << text;
        return file;
    }
    static std::string Read(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static int Remove(const char *path, const struct stat *, int, struct FTW *)
    {
        return remove(path);
    }
    std::string path_;
};

inline mode_t CurrentUmask()
{
    mode_t old = umask(0);
    umask(old);
    return old;
}

/* Collects the messages logged through GLib's default handler from its construction
 * on. One store lives for the whole program, so a pool thread that logs late never
 * reaches a destroyed object; each LogCapture starts with it emptied. */
class LogCapture {
public:
    LogCapture()
    {
        Store &store = TheStore();
        std::lock_guard<std::mutex> lock(store.mutex);
        store.lines.clear();
    }

    bool Has(const std::string &part) const { return IndexOf(part) >= 0; }
    /* Index of the first line holding part, or -1. */
    int IndexOf(const std::string &part) const
    {
        std::vector<std::string> lines = Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> Lines() const
    {
        Store &store = TheStore();
        std::lock_guard<std::mutex> lock(store.mutex);
        return store.lines;
    }

private:
    struct Store {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static Store &TheStore()
    {
        static Store *store = [] {
            Store *s = new Store; /* never freed: late loggers may still come */
            g_log_set_default_handler(Handler, s);
            return s;
        }();
        return *store;
    }
    static void Handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer data)
    {
        Store *store = static_cast<Store *>(data);
        std::lock_guard<std::mutex> lock(store->mutex);
        store->lines.push_back(text != nullptr ? text : "");
    }
};

#endif
