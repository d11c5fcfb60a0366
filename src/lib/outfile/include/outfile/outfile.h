/* The output file of a tool that turns one file into another.
 *
 * An output that names the input (the same device and inode, through any name or
 * link) is refused before anything is written: a slip never leaves the user without
 * the input. A regular output (or a new one) is written into a temporary file beside
 * it and renamed into place only once it is whole, so a failed run leaves the old
 * output as it was and no part file. Anything else that already exists under the name
 * (a device, a fifo, a link) is opened and written as it is, with the caller's flags. */
#pragma once

#include <sys/types.h>

#include <string>

namespace outfile {

/* True when both names exist and are the same file (links followed). */
bool SameFile(const std::string &input, const std::string &output);

class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { Discard(); }

    /* A descriptor to write the output to, owned by the caller (who closes it before
     * Commit); -1 with errno set. mode is the new file's mode, less the umask; flags
     * are added to an existing non-regular output's open (O_NOFOLLOW, O_NOCTTY). */
    int Open(const std::string &path, mode_t mode, int flags = 0);
    /* Puts the written file in place; false with errno set (the temporary is gone). */
    bool Commit();
    /* Removes what was written, when it is a temporary file; the old output stays. */
    void Discard();
    /* Whether the output is written in place: an existing device, fifo or link. */
    bool InPlace() const { return in_place_; }

private:
    std::string path_;
    std::string temp_;
    bool in_place_ = false;
};

} // namespace outfile
