/* The in-memory input of the scan-context fuzz bodies (fuzz_scan.cpp, fuzz_markup.cpp):
 * a string read through the io-plugin's seek and read slots, and the abort that marks a
 * broken property. Header-only: each fuzz target is built from its own sources. */
#ifndef SCANCTRL_FUZZ_STRING_IO_H
#define SCANCTRL_FUZZ_STRING_IO_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

struct Input {
    const std::string *data;
    size_t pos;
};

int Seek(void *priv, int64_t offset, int32_t *position, int whence)
{
    Input *in = static_cast<Input *>(priv);
    if (whence != 0 || offset < 0 || static_cast<uint64_t>(offset) > in->data->size())
        return -1;
    in->pos = static_cast<size_t>(offset);
    if (position != nullptr)
        *position = static_cast<int32_t>(offset);
    return 0;
}

int Read(void *priv, char *buffer, uint32_t length, uint32_t *count)
{
    Input *in = static_cast<Input *>(priv);
    size_t left = in->data->size() - in->pos;
    size_t n = length < left ? length : left;
    memcpy(buffer, in->data->data() + in->pos, n);
    in->pos += n;
    *count = static_cast<uint32_t>(n);
    return 0;
}

} // namespace

#endif
