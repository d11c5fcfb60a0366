/* Helpers of the zvc tests: a document compiled in this process (with the run's end
 * recorded instead of taken) and the compiler run as a program. */
#ifndef ZVC_TEST_UTIL_H
#define ZVC_TEST_UTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc.h"

namespace zvctest {

/* Everything written to standard error while it lives. */
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Text();

private:
    int saved_ = -1;
    FILE *file_ = nullptr;
    bool done_ = false;
    std::string text_;
};

/* A document compiled by parsefilters in this process, raw. exit_status is the status
 * the run ended with (-1: it was not ended); errors is what went to standard error.
 * The header's tables stay for inspection and are released with the object. */
class Compiled {
public:
    /* `folder` is where the preload file is looked for. */
    explicit Compiled(const std::string &document, FILE *stats = nullptr, const std::string &folder = "");
    ~Compiled();
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    int rc = 0;
    int exit_status = -1;
    std::string errors;     /* without the leading line of a missing preload file */
    std::string all_errors; /* everything */

    zvx::rec Header() const { return zvx::rec(const_cast<uint8_t *>(header_.bytes), zvx::kHeaderSize); }
    zvx::rec Pd() const;
    zvx::rec Kd() const;
    uint32_t Setting(int index) const;
    int Count(size_t pd_offset) const { return Pd().i32(pd_offset); }
    /* Record i of the table whose pointer slot is at pd_offset. */
    zvx::rec Record(size_t pd_offset, size_t elsize, int i) const;
    zvx::rec Contype(int i) const { return Record(zvx::pd::kContypes, zvx::kContypeSize, i); }
    zvx::rec Context(int i) const { return Record(zvx::pd::kContexts, zvx::kContextDefSize, i); }
    zvx::rec Ifconfig(int i) const;
    int IfconfigCount() const { return Kd().i32(zvx::kd::kCount); }
    /* The text at an offset of the string area. */
    std::string String(uint32_t offset) const;
    /* The compiled file as the writer makes it (the header is used up). */
    std::vector<uint8_t> Write();

private:
    struct filter_header header_;
    bool written_ = false;
};

/* The document text with a <fset> root around the lines; the root's line also sets the
 * agent port, which every compiled file needs (the body still starts on line 2). */
std::string Doc(const std::string &body);

struct ProgramRun {
    int status = -1; /* exit status, or -1 when it did not exit */
    std::string out;
    std::string err;
};

/* Runs argv[0] with the arguments in folder cwd (when given). */
ProgramRun RunProgram(const std::vector<std::string> &argv, const std::string &cwd = "");

/* A key file of 64 hex digits with the given mode. */
std::string KeyHex();
/* The bytes the agent side writes for a document under the password of KeyHex(). */
std::vector<uint8_t> Encrypt(const std::string &plain, const std::string &hex_password);

/* The messages without a leading "can't open preload file" line: documents compiled
 * where no preload file exists. */
std::string WithoutPreloadLine(const std::string &errors);

/* The messages without the back end's "total subops N" line (pattern automata), which
 * comes with every run that gets that far: for cases that look only at their own lines. */
std::string NoSubops(const std::string &errors);

} // namespace zvctest

#endif
