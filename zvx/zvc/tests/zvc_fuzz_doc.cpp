/* Fuzz target for the rule document: the bytes are compiled as a raw document by
 * parsefilters (the run's end is recorded, not taken), and a document that compiles
 * must come out as a file the reader accepts. In the unit tests the committed corpus is
 * replayed through the same entry. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/bio.h>

#include "zvc.h"

namespace {

void keep_going(int) {}

/* The writer leaves the position after the header it wrote again: the size is taken
 * from the end. One scratch file serves every run. */
void check_written(struct filter_header *header)
{
    static FILE *f = tmpfile();
    if (f == nullptr || fseek(f, 0, SEEK_SET) != 0 || ftruncate(fileno(f), 0) != 0)
        abort();
    if (zvx_write_filters(header, f) != 0 || fseek(f, 0, SEEK_END) != 0)
        abort();
    const long size = ftell(f);
    void *block = nullptr;
    if (size < 0 || posix_memalign(&block, 8, size == 0 ? 8 : static_cast<size_t>(size)) != 0)
        abort();
    rewind(f);
    if (fread(block, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))
        abort();
    if (zvx_read_filters(static_cast<size_t>(size), block) != 0)
        abort();
    free(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    zvc_exit_hook = keep_going;
    zvc_stdout = 0;
    zvc_use_bio = 0;
    struct filter_header header;
    memset(&header, 0, sizeof header);
    BIO *mem = BIO_new_mem_buf(data, static_cast<int>(size));
    BIO *buffer = BIO_new(BIO_f_buffer());
    if (mem == nullptr || buffer == nullptr)
        abort();
    BIO *stream = BIO_push(buffer, mem);
    const int rc = parsefilters("", stream, &header);
    BIO_free_all(stream);
    if (rc == 0)
        check_written(&header);
    else
        zvx_free_filters(&header);
    return 0;
}

#ifdef ZVC_FUZZ_CORPUS_DIR
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zvc_test_util.h"

TEST(ZvcFuzzCorpus, ReplaysEveryCommittedInput)
{
    void (*saved_hook)(int) = zvc_exit_hook;
    const int saved_stdout = zvc_stdout;
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(ZVC_FUZZ_CORPUS_DIR)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        const std::string bytes = all.str();
        zvctest::StderrCapture quiet;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        files++;
    }
    zvc_exit_hook = saved_hook;
    zvc_stdout = saved_stdout;
    zvc_use_bio = 1;
    EXPECT_GE(files, 8);
}
#endif
