/* Fuzz target of Unzip: the input is written as an archive and unpacked into a
 * scratch folder with a callback that accepts every entry; afterwards nothing may
 * exist outside that folder. The scratch folder is emptied after each input. */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zva_core/system.h"

namespace {

std::string g_root;

void RemoveBelow(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(path.c_str(), 0700);
            RemoveBelow(path);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
}

void RemoveRoot()
{
    RemoveBelow(g_root);
    rmdir(g_root.c_str());
}

bool Accept(void *user, const ZvaCore::UnzipEntry *entry, const std::string &path)
{
    const std::string &target = *static_cast<const std::string *>(user);
    /* Every path handed out lies inside the target folder. */
    if (path.compare(0, target.size(), target) != 0 || path.find("/../") != std::string::npos)
        abort();
    (void)entry;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_root.empty()) {
        char tmpl[] = "/tmp/zva_unzip_fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        g_root = tmpl;
        atexit(RemoveRoot);
    }
    std::string archive = g_root + "/input.zip";
    std::string target = g_root + "/out";
    FILE *f = fopen(archive.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    ZvaCore::Unzip(archive, target, Accept, &target);
    RemoveBelow(g_root);
    return 0;
}
