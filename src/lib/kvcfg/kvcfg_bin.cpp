/*
 * Binary form of a configuration document: one element record for the root,
 * unsigned 32-bit lengths in native byte order, no header.
 *
 *   element   = u32 L, string name, attr list, element list   (L = bytes after L)
 *   string    = u32 n, n bytes (the text and its NUL)
 *   attr list = u32 A, A bytes of (name string, value string) pairs
 *   elem list = u32 E, E bytes of child element records
 *
 * The writer reserves each length field, writes what follows and fills the
 * length in afterwards, in one buffer that doubles from 512 bytes up to 16 MiB.
 *
 * The reader takes its input as untrusted: every length is checked in 64-bit
 * arithmetic against what remains of its enclosing record, strings must be
 * non-empty and end in their NUL, names must be XML names and values XML text
 * (so that the document prints to XML that loads again), and nesting deeper
 * than the parser's limit is refused. Writer and reader hold to the same rules,
 * the text parser's: the writer fails on a tree the reader would refuse, and
 * the reader refuses the whole form when any part of it is refused (a record,
 * an attribute pair or bytes that form neither), so that nothing is ever lost
 * silently. The tree is built detached and replaces the document's root element
 * only when the whole form was read.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kvcfg_internal.h"

/* Record kinds, in kind order, then the name for anything else. */
extern "C" KVCFG_API const char *const complex_type_string[] = {"XML", "Attr_List", "XML_List",
                                                               "Invalid"};

/* Writing buffer: first size, and the largest size it may double from. */
static constexpr size_t KV_BIN_INITIAL = 512;
static constexpr size_t KV_BIN_GROW_LIMIT = 16777215;
/* Size of one length field. */
static constexpr size_t KV_U32 = sizeof(uint32_t);
/* Longest folder part of a path saved to a file that does not exist yet. */
static constexpr size_t KV_BIN_DIR_MAX = 1022;
/* Mode given to a binary file that kvcfg_save_to_bin creates (before umask). */
static constexpr mode_t KV_BIN_NEW_FILE_MODE = 0666;
/* Mode of a binary backup whose original's mode is unknown. */
static constexpr mode_t KV_BIN_BAK_MODE = 0600;

namespace {

struct Writer {
    uint8_t *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    bool reserve(size_t more)
    {
        if (failed)
            return false;
        if (more > SIZE_MAX - len) {
            failed = true;
            return false;
        }
        size_t need = len + more;
        size_t cap2 = cap;
        while (cap2 < need) {
            if (cap2 > KV_BIN_GROW_LIMIT) {
                failed = true;
                return false;
            }
            cap2 *= 2;
        }
        if (cap2 != cap) {
            uint8_t *nd = static_cast<uint8_t *>(realloc(data, cap2));
            if (nd == nullptr) {
                failed = true;
                return false;
            }
            data = nd;
            cap = cap2;
        }
        return true;
    }
    void put(const void *p, size_t n)
    {
        if (reserve(n)) {
            memcpy(data + len, p, n);
            len += n;
        }
    }
    size_t hole()
    {
        size_t at = len;
        uint32_t zero = 0;
        put(&zero, KV_U32);
        return at;
    }
    void fill(size_t at)
    {
        if (failed)
            return;
        size_t body = len - at - KV_U32;
        if (body > UINT32_MAX) {
            failed = true;
            return;
        }
        uint32_t v = static_cast<uint32_t>(body);
        memcpy(data + at, &v, KV_U32);
    }
    void string(const char *s)
    {
        if (s == nullptr) {
            failed = true;
            return;
        }
        size_t n = strlen(s) + 1;
        if (n > UINT32_MAX) {
            failed = true;
            return;
        }
        uint32_t v = static_cast<uint32_t>(n);
        put(&v, KV_U32);
        put(s, n);
    }
    /* Writes the record of `el` at nesting `depth` (the root is 0). What the reader
     * would refuse fails the write. */
    void element(IXML_Node *el, int depth)
    {
        if (el == nullptr || el->nodeName == nullptr || !kv_valid_name(el->nodeName) ||
            depth >= KVCFG_MAX_DEPTH) {
            failed = true;
            return;
        }
        size_t l_at = hole();
        string(el->nodeName);
        size_t a_at = hole();
        for (IXML_Node *a = el->firstAttr; a != nullptr && !failed; a = a->nextSibling) {
            const char *value = a->nodeValue != nullptr ? a->nodeValue : "";
            if (a->nodeName == nullptr || !kv_valid_name(a->nodeName) || !kv_valid_text(value)) {
                failed = true;
                return;
            }
            string(a->nodeName);
            string(value);
        }
        fill(a_at);
        size_t e_at = hole();
        for (IXML_Node *c = el->firstChild; c != nullptr && !failed; c = c->nextSibling)
            if (c->nodeType == eELEMENT_NODE)
                element(c, depth + 1);
        fill(e_at);
        fill(l_at);
    }
};

uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, KV_U32);
    return v;
}

/* A string at p within avail bytes: its text and the bytes it takes. */
enum class Str { ok, no_fit, bad };

Str read_string(const uint8_t *p, uint64_t avail, const char **text, uint64_t *used)
{
    if (avail < KV_U32)
        return Str::no_fit;
    uint64_t n = get_u32(p);
    if (n > avail - KV_U32)
        return Str::no_fit;
    if (n == 0 || p[KV_U32 + n - 1] != '\0')
        return Str::bad;
    *text = reinterpret_cast<const char *>(p + KV_U32);
    *used = KV_U32 + n;
    return Str::ok;
}

/* Reads the record at p (avail bytes, its length field included) into a new
 * detached element; NULL when the record, or any part of it, is refused. */
IXML_Node *read_record(IXML_Document *doc, const uint8_t *p, uint64_t avail, int depth)
{
    if (depth >= KVCFG_MAX_DEPTH || avail < KV_U32)
        return nullptr;
    uint64_t l = get_u32(p);
    if (l < KV_U32 || l > avail - KV_U32)
        return nullptr;
    const uint8_t *r = p + KV_U32;
    uint64_t left = l;

    const char *name = nullptr;
    uint64_t used = 0;
    if (read_string(r, left, &name, &used) != Str::ok || !kv_valid_name(name))
        return nullptr;
    r += used;
    left -= used;

    if (left < KV_U32)
        return nullptr;
    uint64_t a = get_u32(r);
    if (a > left - KV_U32)
        return nullptr;
    const uint8_t *attrs = r + KV_U32;
    r += KV_U32 + a;
    left -= KV_U32 + a;

    if (left < KV_U32)
        return nullptr;
    uint64_t e = get_u32(r);
    if (e > left - KV_U32)
        return nullptr;
    const uint8_t *elems = r + KV_U32;

    IXML_Node *el = kv_new_element(doc, name);
    if (el == nullptr)
        return nullptr;
    for (uint64_t off = 0; off < a;) {
        const char *an = nullptr;
        const char *av = nullptr;
        uint64_t nu = 0;
        uint64_t vu = 0;
        Str sn = read_string(attrs + off, a - off, &an, &nu);
        Str sv = sn == Str::ok ? read_string(attrs + off + nu, a - off - nu, &av, &vu) : sn;
        /* A later equal name replaces the value, as a text parser's duplicate
         * never reaches the writer. */
        if (sn != Str::ok || sv != Str::ok || !kv_valid_text(av) ||
            kv_set_attr(doc, el, an, av) != IXML_SUCCESS) {
            kv_free_tree(el);
            return nullptr;
        }
        off += nu + vu;
    }
    IXML_Node *last = nullptr;
    for (uint64_t off = 0; off < e;) {
        IXML_Node *child = nullptr;
        uint64_t cl = e - off >= KV_U32 ? get_u32(elems + off) : 0;
        if (e - off >= KV_U32 && cl <= e - off - KV_U32)
            child = read_record(doc, elems + off, cl + KV_U32, depth + 1);
        if (child == nullptr) {
            kv_free_tree(el);
            return nullptr;
        }
        child->parentNode = el;
        child->prevSibling = last;
        if (last == nullptr)
            el->firstChild = child;
        else
            last->nextSibling = child;
        last = child;
        off += cl + KV_U32;
    }
    return el;
}

/* Backup name for a binary save: as for documents, and for a file that does not
 * exist yet "<path>.bak" when its folder exists. */
char *bin_backup_name(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        return kv_backup_name(path);
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return nullptr;
    size_t dlen = static_cast<size_t>(slash - path);
    if (dlen > KV_BIN_DIR_MAX)
        return nullptr;
    std::string dir(path, dlen == 0 ? 1 : dlen);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    std::string name = std::string(path) + KVCFG_BAK_SUFFIX;
    return strdup(name.c_str());
}

/* Writes a built form to the backup and then over the stream's file. */
int save_built(const char *path, FILE *fp, const uint8_t *data, size_t len)
{
    char *bak = bin_backup_name(path);
    if (bak == nullptr)
        return KVCFG_ERR_ARG;
    struct stat st;
    mode_t mode = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777)
                                                                      : KV_BIN_BAK_MODE;
    const char *step = nullptr;
    int rc = kv_write_backup(bak, reinterpret_cast<const char *>(data), len, mode, &step);
    free(bak);
    if (rc != 0)
        return KVCFG_ERR_ARG;
    if (ftruncate(fileno(fp), 0) != 0)
        return KVCFG_ERR_ARG;
    if (fwrite(data, 1, len, fp) != len || fflush(fp) != 0)
        return KVCFG_ERR_ARG;
    return KVCFG_OK;
}

}  // namespace

extern "C" KVCFG_API int kvcfg_xml_to_buf(kvcfg_t *cfg, void **buf, uint32_t *len)
{
    if (buf != nullptr)
        *buf = nullptr;
    if (len != nullptr)
        *len = 0;
    if (cfg == nullptr || buf == nullptr || len == nullptr || cfg->doc == nullptr)
        return KVCFG_ERR_ARG;
    Writer w;
    w.data = static_cast<uint8_t *>(malloc(KV_BIN_INITIAL));
    if (w.data == nullptr)
        return KVCFG_ERR_ARG;
    w.cap = KV_BIN_INITIAL;
    IXML_Node *first = kv_first_content(cfg->doc);
    if (first == nullptr || first->nodeType != eELEMENT_NODE)
        w.failed = true;
    else
        w.element(first, 0);
    if (w.failed || w.len > UINT32_MAX) {
        free(w.data);
        return KVCFG_ERR_ARG;
    }
    *buf = w.data;
    *len = static_cast<uint32_t>(w.len);
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_buf_to_xml(kvcfg_t *cfg, const void *buf, int length)
{
    if (cfg == nullptr || buf == nullptr || length <= 0)
        return KVCFG_ERR_ARG;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint64_t avail = static_cast<uint64_t>(length);
    if (avail < KV_U32 || static_cast<uint64_t>(get_u32(p)) + KV_U32 > avail)
        return KVCFG_ERR_ARG;
    if (cfg->doc == nullptr && ixmlCreateDocumentEx_KV(&cfg->doc) != IXML_SUCCESS)
        return KVCFG_ERR_ARG;
    IXML_Node *el = read_record(cfg->doc, p, avail, 0);
    if (el == nullptr)
        return KVCFG_ERR_ARG;
    IXML_Node *old = kv_root_element(cfg->doc);
    if (old != nullptr) {
        kv_link_before(&cfg->doc->n, el, old);
        kv_unlink(old);
        kv_free_tree(old);
    } else {
        kv_link_last(&cfg->doc->n, el);
    }
    cfg->dirty = 1;
    return KVCFG_OK;
}

extern "C" KVCFG_API int kvcfg_save_to_binfp(kvcfg_t *cfg, const char *path, FILE *fp)
{
    if (cfg == nullptr || path == nullptr || fp == nullptr)
        return KVCFG_ERR_ARG;
    void *data = nullptr;
    uint32_t len = 0;
    if (kvcfg_xml_to_buf(cfg, &data, &len) != KVCFG_OK)
        return KVCFG_ERR_ARG;
    int rc = save_built(path, fp, static_cast<uint8_t *>(data), len);
    free(data);
    return rc;
}

extern "C" KVCFG_API int kvcfg_save_to_bin(kvcfg_t *cfg, const char *path)
{
    if (cfg == nullptr || path == nullptr)
        return KVCFG_ERR_ARG;
    /* Build first: a form that cannot be built leaves the file untouched. */
    void *data = nullptr;
    uint32_t len = 0;
    if (kvcfg_xml_to_buf(cfg, &data, &len) != KVCFG_OK)
        return KVCFG_ERR_ARG;
    /* Opened without emptying it: the file is cut only once the backup holds the
     * new form, so a failed backup leaves the old file whole. */
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, KV_BIN_NEW_FILE_MODE);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0)
            close(fd);
        free(data);
        return KVCFG_ERR_ARG;
    }
    int rc = save_built(path, fp, static_cast<uint8_t *>(data), len);
    free(data);
    if (fclose(fp) != 0)
        rc = KVCFG_ERR_ARG;
    return rc;
}

extern "C" KVCFG_API int kvcfg_load_from_binfp(kvcfg_t *cfg, FILE *fp)
{
    if (cfg == nullptr || fp == nullptr)
        return KVCFG_ERR_ARG;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || st.st_size <= 0 || st.st_size > INT_MAX)
        return KVCFG_ERR_ARG;
    size_t size = static_cast<size_t>(st.st_size);
    uint8_t *data = static_cast<uint8_t *>(malloc(size + 1));
    if (data == nullptr)
        return KVCFG_ERR_ARG;
    int rc = KVCFG_ERR_ARG;
    if (fread(data, 1, size, fp) == size) {
        data[size] = 0;
        rc = kvcfg_buf_to_xml(cfg, data, static_cast<int>(size));
    }
    free(data);
    return rc;
}

extern "C" KVCFG_API int kvcfg_load_from_bin(kvcfg_t *cfg, const char *path)
{
    if (cfg == nullptr || path == nullptr)
        return KVCFG_ERR_ARG;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return KVCFG_ERR_ARG;
    int rc = kvcfg_load_from_binfp(cfg, fp);
    fclose(fp);
    return rc;
}
