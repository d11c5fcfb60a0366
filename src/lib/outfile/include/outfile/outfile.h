/* The input and the output file of a tool that turns one file into another.
 *
 * The input is read whole and only when it is a regular file: its open never waits (a
 * FIFO no one writes to would hold the tool for ever), and anything else is refused at
 * once.
 *
 * An output that names the input (the same device and inode, through any name or
 * link) is refused before anything is written: a slip never leaves the user without
 * the input. A regular output (or a new one) is written into a temporary file beside
 * it, flushed to disk and renamed into place only once it is whole, so a failed run
 * leaves the old output as it was and no part file, and a power loss right after the
 * rename finds the new output whole. A symbolic link under the name is refused, never
 * followed (it and what it points to stay as they are); a device or fifo there is
 * written as it is, opened without creating, truncating or following anything, and
 * refused when a regular file was swapped in for it. */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace outfile {

/* True when both names exist and are the same file (links followed). */
bool SameFile(const std::string &input, const std::string &output);

/* What a file that is not a regular file is, for a refusal: "a symbolic link", "a FIFO",
 * "a character device", "a block device", "a socket", "a folder". */
const char *KindOf(mode_t mode);

/* Reads the whole of the regular file at path into data, which is sized to it once.
 * The open never waits; a folder, a FIFO, a device or a file of more than max_size
 * bytes is refused before anything is read. False with data empty (what was read is
 * wiped) and the reason in why, one sentence to put after the program's name: "cannot
 * read PATH: REASON" with the system's reason ("Is a directory" for a folder), "cannot
 * read PATH: not a regular file", "cannot read PATH: larger than MAX bytes", "cannot
 * read PATH: it shrank while it was read". */
bool ReadWhole(const std::string &path, size_t max_size, std::vector<unsigned char> &data, std::string &why);

/* What WriteWhole and Output::Open do with an output that is there and is neither a
 * regular file nor a symbolic link: a device, a fifo, a socket, a folder. */
enum class Special {
    WrittenInPlace, /* opened as it is (not created, not truncated) and written */
    Refused,        /* refused: the output must end up a regular file */
};

/* Writes size bytes of data as the whole of path. A symbolic link at path is refused
 * (it and what it points to stay as they are). A regular file there, or none, is
 * replaced by a new file of the running user with mode (less the umask), written
 * beside it, flushed to disk and renamed over it once whole: a failure (a flush to
 * disk that fails too) leaves the old file whole and no part file. Anything else there
 * is written in place or refused, as special says. WriteWhole is Output's Open, one
 * write and Commit.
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
     * Commit); mode is the new file's mode, less the umask. A device or fifo at path
     * is written in place or refused, as special says. -1 with errno set, and with why
     * set when the name holds what is refused, one sentence to put after the program's
     * name ("refusing to write PATH: it is a symbolic link, which is not followed",
     * "refusing to write PATH: it is a FIFO, not a regular file"); why is empty when
     * the system refused (errno says why). */
    int Open(const std::string &path, mode_t mode, std::string &why,
             Special special = Special::WrittenInPlace);
    /* Puts the written file in place: flushes it to disk, renames it over the old
     * output, then flushes the folder (a folder that cannot be flushed is let be: the
     * new output is in place). False with errno set when the flush or the rename
     * failed: the temporary is gone, the old output stays. Nothing to do for an output
     * written in place. */
    bool Commit();
    /* Removes what was written, when it is a temporary file; the old output stays. */
    void Discard();
    /* Whether the output is written in place: an existing device or fifo. */
    bool InPlace() const { return in_place_; }

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1; /* the temporary file, kept open to be flushed at Commit */
    bool in_place_ = false;
};

} // namespace outfile
