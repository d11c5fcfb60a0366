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

/* Collects every message logged without a domain while it lives. */
class LogCapture {
public:
    LogCapture() { g_log_set_default_handler(Handler, this); }
    ~LogCapture() { g_log_set_default_handler(g_log_default_handler, nullptr); }

    bool Has(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string &line : lines_)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    /* Index of the first line holding part, or -1. */
    int IndexOf(const std::string &part) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static void Handler(const gchar *, GLogLevelFlags, const gchar *text, gpointer self)
    {
        LogCapture *me = static_cast<LogCapture *>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->lines_.push_back(text != nullptr ? text : "");
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

#endif
