/* Backups: any bytes as a .qtn are refused or restored whole; any bytes as a file are
 * backed up, described and restored byte for byte. */
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "brenic_fuzz.h"
#include "brenic_internal.h"

namespace {

// Path of the scratch folder, set once by Folder() and read by RemoveFolder at exit; an empty
// value means no folder was made.
std::string g_folder;

// nftw calls this for each entry; with FTW_DEPTH a folder's contents come before the folder, so
// remove() can delete the folder once it is empty.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path); /* best effort: keep going */
    return 0;
}

/* The scratch folder goes with the process (fuzzing run or corpus replay). */
void RemoveFolder()
{
    if (!g_folder.empty())
        nftw(g_folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string &Folder()
{
    // Runs only on the first call: it makes a fresh folder under TMPDIR (or /tmp), records it in
    // g_folder and registers the cleanup, so every later input reuses this one folder.
    static const std::string &folder = [] () -> const std::string & {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/brenic_qtn_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            abort();
        g_folder = pattern;
        atexit(RemoveFolder);
        return g_folder;
    }();
    return folder;
}

bool Put(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // The write is skipped for size 0, so an empty input still gives an empty file; a short write
    // counts as a failure.
    bool ok = size == 0 || write(fd, data, size) == (ssize_t)size;
    return close(fd) == 0 && ok;
}

std::string Get(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        out.append(buffer, (size_t)n);
    close(fd);
    return out;
}

} // namespace

int BrenicFuzzBackup(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    brenic::BackupHeader header;
    int parsed = brenic::ParseBackupHeader(data, size, &header);
    // A successful parse must give a body offset no greater than the input size and a NUL at index
    // 1023 of FileName.
    if (parsed == 0 && (header.body_offset > size || header.info.FileName[1023] != '\0'))
        abort();

    std::string qtn = Folder() + "/in.qtn", target = Folder() + "/out", source = Folder() + "/src";
    if (!Put(qtn, data, size))
        abort();
    KXBACKUPINFO info;
    int info_rc = KXGetBackupFileInfo(qtn.c_str(), &info);
    int restore_rc = KXRestoreFile(qtn.c_str(), target.c_str());
    // The raw input read as a backup: a restore may succeed only if the info call also accepted
    // it.
    if (restore_rc == 0 && info_rc != 0)
        abort();
    if (restore_rc != 0 && access(target.c_str(), F_OK) == 0)
        abort(); /* a failed restore leaves nothing */
    unlink(target.c_str());

    // Round trip: the input as a plain file must back up, report its own source path as the name,
    // and restore to the same bytes; if any step fails, the run aborts.
    if (!Put(source, data, size) || KXEncBackupFile(source.c_str(), qtn.c_str()) != 0 ||
        KXGetBackupFileInfo(qtn.c_str(), &info) != 0 || strcmp(info.FileName, source.c_str()) != 0 ||
        KXRestoreFile(qtn.c_str(), target.c_str()) != 0 ||
        Get(target) != std::string(reinterpret_cast<const char *>(data), size))
        abort();
    unlink(target.c_str());
    return 0;
}
