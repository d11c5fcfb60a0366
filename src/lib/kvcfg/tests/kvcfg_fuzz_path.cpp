/* Fuzz check of the path calls (see kvcfg_fuzz.h). The input is a script, one call
 * a line: a letter, then its arguments separated by '|':
 *   s PATH|VALUE          kvcfg_set            a BASE|SUBPATH|VALUE  kvcfg_add
 *   m PATH                kvcfg_mkpath         d PATH                kvcfg_del
 *   g PATH|INDEX          kvcfg_get, kvcfg_cnt x NAME                kvcfg_set_xroot
 *   p MODULE|PARAM|VALUE|OPTION                kvcfg_set_param_value
 *   l MODULE|PARAM|VALUE|INDEX                 kvcfg_add_param_list_value
 *   r MODULE|PARAM        kvcfg_del_param      L XML                 kvcfg_load
 * A missing argument is NULL. The document starts as a small configuration. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kvcfg/kvcfg.h"
#include "kvcfg_fuzz.h"

namespace {

constexpr size_t kMaxInput = 1 << 14;
constexpr int kMaxCalls = 64;
const char kStart[] =
    "<cfg><module name=\"scan\"><param value=\"1\"/><param value=\"2\"/></module>"
    "<list><item>first</item><item/></list></cfg>";

std::string print(kvcfg_t *cfg)
{
    DOMString s = kvcfg_print(cfg);
    if (s == nullptr)
        abort();
    std::string out = s;
    ixmlFreeDOMString(s);
    return out;
}

/* The promise checked after every call. */
void check_loads_again(kvcfg_t *cfg)
{
    const std::string text = print(cfg);
    kvcfg_t *again = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    if (again == nullptr || kvcfg_load(again, text.c_str()) != 0 || print(again) != text)
        abort();
    kvcfg_close(again);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

}  // namespace

int kvcfg_fuzz_path(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    kvcfg_t *cfg = kvcfg_open(nullptr, KVCFG_OPEN_NOBACKUP);
    if (cfg == nullptr || kvcfg_load(cfg, kStart) != 0)
        abort();
    std::string script(reinterpret_cast<const char *>(data), size);
    int calls = 0;
    for (const std::string &line : split(script, '\n')) {
        if (line.empty() || ++calls > kMaxCalls)
            continue;
        std::vector<std::string> a = split(line.substr(1), '|');
        auto arg = [&](size_t i) { return i < a.size() ? a[i].c_str() : nullptr; };
        auto num = [&](size_t i) { return i < a.size() ? atoi(a[i].c_str()) : 0; };
        const char *v = nullptr;
        switch (line[0]) {
        case 's': (void)kvcfg_set(cfg, arg(1), arg(0)); break;
        case 'a': (void)kvcfg_add(cfg, arg(1), arg(2), arg(0)); break;
        case 'm': (void)kvcfg_mkpath(cfg, arg(0)); break;
        case 'd': (void)kvcfg_del(cfg, arg(0)); break;
        case 'g':
            (void)kvcfg_get(cfg, &v, num(1), arg(0));
            (void)kvcfg_cnt(cfg, arg(0));
            break;
        case 'x': (void)kvcfg_set_xroot(cfg, arg(0)); break;
        case 'p': (void)kvcfg_set_param_value(cfg, arg(0), arg(1), arg(2), arg(3)); break;
        case 'l': (void)kvcfg_add_param_list_value(cfg, arg(0), arg(1), arg(2), nullptr, num(3)); break;
        case 'r': (void)kvcfg_del_param(cfg, arg(0), arg(1)); break;
        case 'L': (void)kvcfg_load(cfg, line.c_str() + 1); break;
        default: break;
        }
        check_loads_again(cfg);
    }
    kvcfg_close(cfg);
    return 0;
}
