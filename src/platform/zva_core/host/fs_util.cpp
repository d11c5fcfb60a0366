/*
 * Small POSIX helpers for making folder chains, appending to and reading files without following a
 * link at the last path component, keeping text on one line, reading "key=value" settings and
 * parsing pid text. Each reports failure through its return value: ReadSmallFile and FindSetting
 * leave their output unchanged then, and ParsePid returns 0.
 */
#include "fs_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdint.h>
#include <unistd.h>

namespace ZvaCore {

bool MakeDirs(const std::string &path, mode_t mode)
{
    if (path.empty())
        return false;
    struct stat st;
    // An existing path counts only when it is a folder; a file there makes the call fail.
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    // Recursion stops at a name with no '/' or at one whose only '/' leads it, such as "/a".
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (!MakeDirs(parent, mode))
            return false;
    }
    // EEXIST is accepted in case the folder appeared meanwhile; the final stat still checks that
    // it is a folder.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AppendToFile(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A failing close makes the result false even when every byte was written.
    if (close(fd) != 0)
        ok = false;
    return ok;
}

bool ReadSmallFile(const std::string &path, std::string &out, size_t max)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The size is checked here and again while reading, since the file can grow after fstat.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max;
    std::string data;
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || data.size() + static_cast<size_t>(n) > max) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (ok)
        out.swap(data);
    return ok;
}

// Backslashes are doubled so the escapes stay readable back: a newline becomes the two characters
// '\' and 'n'.
std::string EscapeLine(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

bool FindSetting(const std::string &content, const std::string &key, std::string &value)
{
    bool found = false;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        size_t b = pos;
        size_t e = end;
        pos = end + 1;
        if (e > b && content[e - 1] == '\r')
            e--;
        while (b < e && IsBlank(content[b]))
            b++;
        if (b == e || content[b] == '#')
            continue;
        // The key ends at the first '=', so a value may hold '=': "  k = v=1" gives key "k" and
        // value "v=1"; blanks at the end of the value are kept.
        size_t eq = content.find('=', b);
        if (eq == std::string::npos || eq >= e)
            continue;
        size_t ke = eq;
        while (ke > b && IsBlank(content[ke - 1]))
            ke--;
        // An empty key matches a line such as "=x".
        if (content.compare(b, ke - b, key) != 0 || ke - b != key.size())
            continue;
        size_t vb = eq + 1;
        while (vb < e && IsBlank(content[vb]))
            vb++;
        value.assign(content, vb, e - vb);
        // The scan goes on after a match, so the last line with the key wins.
        found = true;
    }
    return found;
}

pid_t ParsePid(const std::string &text)
{
    size_t i = 0;
    long long pid = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
        // Checked after each digit, so "2147483648" gives 0; a sign or leading blank also gives 0,
        // since the first character is then no digit.
        if (pid > INT_MAX)
            return 0;
        i++;
    }
    if (i == 0)
        return 0;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return 0;
    }
    return static_cast<pid_t>(pid);
}

} // namespace ZvaCore
