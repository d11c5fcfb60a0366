/* zvc's main: command line, guest lock, statistics file, input stream, compile,
 * output file.
 *
 * The output holds the standby secrets of the settings in plain, so it is made with
 * mode 0600. An output that is the input is refused before anything is read; the
 * output is written through a temporary file renamed into place, so a write that fails
 * leaves an old output as it was (a device or fifo named as the output is written in
 * place and never removed; a symbolic link there is refused, never followed). Paths
 * have no length limit. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>

#include "outfile/outfile.h"
#include "zvc_internal.h"

namespace {

const char kLockPath[] = "/tmp/zvc.lck";
constexpr mode_t kLockMode = 0660;
const char kStatsPath[] = "zvc.stats";
constexpr mode_t kPrivateMode = 0600;
const char kOutputSuffix[] = ".qkf";

const char kHelp[] = "\nOptions:\n"
                     "  -h               print this help\n"
                     "  -v               print version\n"
                     "  -r               raw mode, no BIO (compression or encryption)\n"
                     "  -s               dump statistics to zvc.stats\n"
                     "  -g               guest mode\n"
                     "  -o <outfile>     specify output file\n"
                     "  -c <infile>      specify input file\n"
                     "\nversion: %s\n";

void usage(FILE *to, const char *program) { fprintf(to, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", program); }
void usage(const char *program) { usage(stderr, program); }

/* Guest runs are serialised on a lock file in a folder everyone may write to: it is
 * used only when it is this user's own regular file with one link, so no other user
 * can swap in a link or a file of theirs. The descriptor stays open until exit. */
bool take_guest_lock(const char *program)
{
    const int fd = open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd < 0) {
        fprintf(stderr, "%s: can't open lock file %s: %s\n", program, kLockPath, strerror(errno));
        return false;
    }
    struct stat st;
    const char *refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_uid != geteuid())
        refusal = "owned by another user";
    else if (st.st_nlink != 1)
        refusal = "it has more than one link";
    if (refusal != nullptr) {
        fprintf(stderr, "%s: refusing lock file %s: %s\n", program, kLockPath, refusal);
        close(fd);
        return false;
    }
    while (lockf(fd, F_LOCK, 0) != 0) {
        if (errno == EINTR)
            continue;
        fprintf(stderr, "%s: can't lock %s: %s\n", program, kLockPath, strerror(errno));
        close(fd);
        return false;
    }
    return true;
}

/* Statistics are optional: a file that cannot be made safely means none. */
void open_statistics()
{
    if (zvc_statsfp != nullptr) {
        fclose(zvc_statsfp);
        zvc_statsfp = nullptr;
    }
    const int fd = open(kStatsPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateMode);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0 ||
        ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, kPrivateMode) != 0)) {
        close(fd);
        return;
    }
    zvc_statsfp = fdopen(fd, "w");
    if (zvc_statsfp == nullptr)
        close(fd);
}

void close_statistics()
{
    if (zvc_statsfp != nullptr && fclose(zvc_statsfp) != 0)
        fprintf(stderr, "writing %s failed: %s\n", kStatsPath, strerror(errno));
    zvc_statsfp = nullptr;
}

struct output_file {
    FILE *file = nullptr;
    outfile::Output target; /* a temporary file renamed into place, or a device or fifo */
};

/* A symbolic link at the output's name is refused with why (never followed: it and what
 * it points to stay as they are); a device or fifo there is written in place. */
bool open_output(const char *program, const std::string &path, output_file *out)
{
    std::string why;
    const int fd = out->target.Open(path, kPrivateMode, why);
    if (fd < 0) {
        if (!why.empty())
            fprintf(stderr, "%s: %s\n", program, why.c_str());
        else
            fprintf(stderr, "can't open %s for writing: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    out->file = fdopen(fd, "wb");
    if (out->file == nullptr) {
        fprintf(stderr, "can't open %s for writing: %s\n", path.c_str(), strerror(errno));
        close(fd);
        out->target.Discard();
        return false;
    }
    return true;
}

/* A temporary file goes and the old output stays; a device or fifo written in place
 * is never removed. */
void delete_output(output_file &out) { out.target.Discard(); }

} // namespace

namespace zvc {

std::string input_folder(const std::string &input)
{
    size_t cut = input.rfind('/');
    if (cut == std::string::npos)
        cut = input.rfind('\\');
    return cut == std::string::npos ? std::string() : input.substr(0, cut);
}

/* The extension is cut at the last dot of the file's own name: a dot in a folder name
 * ("./rules", "../up", "dir.old/rules") or a name's leading dot (".rules") is no
 * extension. */
std::string default_output(const std::string &input)
{
    size_t slash = input.rfind('/');
    if (slash == std::string::npos)
        slash = input.rfind('\\'); /* the same separators as input_folder */
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = input.rfind('.');
    const bool extension = dot != std::string::npos && dot > name;
    return (extension ? input.substr(0, dot) : input) + kOutputSuffix;
}

} // namespace zvc

using zvc::default_output;
using zvc::input_folder;

extern "C" int zvc_main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "zvc";
    zvc_stdout = 1; /* the file writer's messages are printed */
    zvx_debug = 0;
    zvc_fill_case_tables();

    const char *input_path = nullptr;
    const char *output_path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            /* asked for: the whole help, usage line included, on standard output */
            usage(stdout, program);
            printf(kHelp, ZVC_VERSION);
            return 0;
        }
        if (strcmp(arg, "-v") == 0) {
            printf("%s\n", ZVC_VERSION);
            return 0;
        }
        if (strcmp(arg, "-g") == 0) {
            zvc_is_guest = 1;
            if (!take_guest_lock(program))
                return 1;
        } else if (strcmp(arg, "-r") == 0) {
            zvc_use_bio = 0;
        } else if (strcmp(arg, "-s") == 0) {
            open_statistics();
        } else if (strcmp(arg, "-o") == 0 || strcmp(arg, "-c") == 0) {
            if (i + 1 >= argc) {
                usage(program);
                return 1;
            }
            (arg[1] == 'o' ? output_path : input_path) = argv[++i];
        } else {
            fprintf(stderr, "%s: invalid option '%s'\n\n", program, arg);
            usage(program);
            return 1;
        }
    }
    if (input_path == nullptr) {
        usage(program);
        return 1;
    }

    const std::string output = output_path != nullptr ? output_path : default_output(input_path);
    if (outfile::SameFile(input_path, output)) {
        fprintf(stderr, "%s: refusing to write %s: it is the input file %s\n", program, output.c_str(), input_path);
        return 1;
    }
    FILE *input = fopen(input_path, "rb");
    if (input == nullptr) {
        fprintf(stderr, "can't open %s\n", input_path);
        return 1;
    }
    const std::string folder = input_folder(input_path);
    zvc_input_name = input_path;
    struct filter_header header;
    memset(&header, 0, sizeof header);
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) != 1) {
        fprintf(stderr, "%s: error setting up bio\n", program);
        fclose(input);
        return 1;
    }
    BIO *stream = zvc_crypto_setup(input);
    if (stream == nullptr) {
        fprintf(stderr, "%s: error setting up bio\n", program);
        fclose(input);
        return 1;
    }
    const int parsed = parsefilters(folder.c_str(), stream, &header);
    zvc_crypto_cleanup(stream);
    fclose(input);
    if (parsed != 0) {
        zvx_free_filters(&header);
        return 1;
    }

    output_file out;
    if (!open_output(program, output, &out)) {
        zvx_free_filters(&header);
        return 1;
    }
    if (zvx_write_filters(&header, out.file) != 0) {
        fprintf(stderr, "zvx_write_filters failed, deleting %s\n", output.c_str());
        fclose(out.file);
        delete_output(out);
        return 1;
    }
    if (fclose(out.file) != 0) {
        fprintf(stderr, "closing %s failed: %s; deleting it\n", output.c_str(), strerror(errno));
        delete_output(out);
        return 1;
    }
    if (!out.target.Commit()) {
        fprintf(stderr, "can't put %s in place: %s\n", output.c_str(), strerror(errno));
        return 1;
    }
    close_statistics();
    OPENSSL_thread_stop();
    return 0;
}
