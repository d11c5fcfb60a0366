/* The content cipher: AES-256-GCM over buffers and whole files under one key and IV.
 * An encrypted file is the raw ciphertext, as long as the plaintext: no header, no IV,
 * no tag. Nothing is authenticated; content under another key decrypts to garbage.
 *
 * The key and IV are a deployment setting, read on every operation from the key file
 * (KESPPrefix::GetContentKeyFile): 88 hexadecimal digits, the 32-byte key followed
 * by the 12-byte IV, blanks and line ends ignored. The file is a secret file, read
 * with kesp_secret_file_read (kesp_secret_file.h): accepted only when it is a regular
 * file (not a link) owned by root or the running user with no permission bits for
 * group or others, at most 4096 bytes. Key material is never logged. */
#ifndef KESP_CONTENT_MGR_H
#define KESP_CONTENT_MGR_H

#include <stddef.h>

#include <string>

#include "kespcommon/kesp_export.h"

class KESP_API ContentMgr {
public:
    static const size_t KeySize = 32;
    static const size_t IvSize = 12;
    /* Bytes the file functions add to an output buffer beyond the input length. */
    static const int OutputSlack = 32;

    /* The daemon's cipher, under the key file at the fixed place. */
    static ContentMgr *GetInstance();

    /* A cipher under another key file, for tools that prepare files for an
     * installation; the daemon itself always uses GetInstance(). */
    explicit ContentMgr(const std::string &key_file);
    virtual ~ContentMgr();

    /* out must have room for in_len bytes; out_len comes in as 0 and leaves holding
     * the bytes written (in_len). */
    bool EncryptContentAES256GCM(const unsigned char *in, int in_len, unsigned char *out,
                                 int &out_len);
    bool DecryptContentAES256GCM(const unsigned char *in, int in_len, unsigned char *out,
                                 int &out_len);

    /* Decrypts a whole file into a new malloc'ed buffer of file size + OutputSlack
     * bytes (not NUL-terminated) that the caller frees. Nothing is handed out on
     * failure. An empty file gives length 0. */
    bool DecryptFileToBuffer(const char *path, char **buffer, int &length);

    /* Transform a whole file into another; the output is created or truncated only
     * after the input was read and transformed, so it may be the input itself. */
    bool EncryptFile(const char *in_path, const char *out_path);
    bool DecryptFile(const char *in_path, const char *out_path);

    std::string GetKeyFile() const;

private:
    ContentMgr();
    ContentMgr(const ContentMgr &) = delete;
    ContentMgr &operator=(const ContentMgr &) = delete;

    bool Transform(bool encrypt, const unsigned char *in, int in_len, unsigned char *out,
                   int &out_len);
    bool TransformFile(bool encrypt, const char *in_path, const char *out_path);
    bool ReadAndTransform(bool encrypt, const char *in_path, unsigned char **out, int &out_len);

    std::string m_key_file;
};

#endif
