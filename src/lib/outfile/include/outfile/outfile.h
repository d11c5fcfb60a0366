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

/* What WriteWhole does with an output that is there and is neither a regular file nor
 * a symbolic link: a device, a fifo, a socket, a folder. */
enum class Special {
    WrittenInPlace, /* opened as it is (not created, not truncated) and written */
    Refused,        /* refused: the output must end up a regular file */
};

/* Writes size bytes of data as the whole of path. A symbolic link at path is refused
 * (it and what it points to stay as they are). A regular file there, or none, is
 * replaced by a new file of the running user with mode (less the umask), written
 * beside it and renamed over it once whole: a failure leaves the old file whole and no
 * part file. Anything else there is written in place or refused, as special says.
 * False with the reason in why, one sentence to put after the program's name:
 * "refusing to write PATH: it is a symbolic link, which is not followed", "refusing to
 * write PATH: it is a FIFO, not a regular file", "cannot create PATH: REASON",
 * "cannot write PATH: REASON". */
bool WriteWhole(const std::string &path, const void *data, size_t size, mode_t mode, Special special,
                std::string &why);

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
