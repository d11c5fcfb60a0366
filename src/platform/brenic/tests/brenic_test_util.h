/* Helpers of the stand-in engine's tests: pattern files, containers, the test file, and
 * a recorder of the process-file callback. */
#ifndef BRENIC_TEST_UTIL_H
#define BRENIC_TEST_UTIL_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "brenic/brenic.h"

namespace brenic_test {

/* The standard anti-malware test file, put together at run time. */
inline std::string Eicar()
{
    std::string half1 = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return half1 + "EICAR-STANDARD" + "-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Writes v low byte first, so 0x1234 becomes the two bytes 0x34, 0x12.
inline std::string U16(uint16_t v) { return std::string{(char)(v & 0xff), (char)(v >> 8)}; }
// Four bytes, least significant first, so 0x01020304 becomes 04 03 02 01.
inline std::string U32(uint32_t v)
{
    return std::string{(char)(v & 0xff), (char)(v >> 8 & 0xff), (char)(v >> 16 & 0xff),
                       (char)(v >> 24)};
}

struct Member {
    std::string name;
    std::string data;
};

// Layout is the magic text, then for each member a two-byte name length, the name, a four-byte
// data length and the data. For example {"a","xy"} appends 01 00 'a' 02 00 00 00 'x' 'y'. No count
// or end marker is written, so the members run to the end of the string.
inline std::string Pack(const std::vector<Member> &members, const char *magic = "BRNCPACK")
{
    std::string out = magic;
    for (const Member &m : members)
        out += U16((uint16_t)m.name.size()) + m.name + U32((uint32_t)m.data.size()) + m.data;
    return out;
}
// Same member layout as Pack, differing only in the leading magic.
inline std::string Embed(const std::vector<Member> &members) { return Pack(members, "BRNCEMBD"); }

// Version 42 with no rows gives "BRENIC-PATTERN 1\nversion 42\n". Every row gets its own trailing
// newline.
inline std::string PatternText(uint32_t version, const std::vector<std::string> &rows)
{
    std::string text = "BRENIC-PATTERN 1\nversion " + std::to_string(version) + "\n";
    for (const std::string &row : rows)
        text += row + "\n";
    return text;
}

inline std::string PatternFileName(const std::string &prefix, uint32_t version)
{
    char number[8];
    // The suffix is the hundreds digits of version, taken modulo 1000 and zero-padded to three
    // places. Version 123456 gives "234" and version 500 gives "005". The modulo keeps the text
    // within the eight-byte buffer.
    snprintf(number, sizeof(number), "%03u", (version / 100) % 1000);
    return prefix + number;
}

/* One process-file call as seen by the callback. */
struct Call {
    int time;
    int layer;
    int status;
    int32_t action;
    std::string name;
    std::string virus;
    std::vector<std::string> chain;
    int16_t type;
    // Set to -1 when there is no virus record, or when its vi_Size is below
    // KX_VIRUS_RECORD_ENTRIES_MIN. In that case the entry list is left empty.
    int entries;
    int record_size;
    std::vector<KXDETECTIONENTRY> entry_list;
    std::vector<std::string> long_names;
};

/* The user record handed to KXScanResource: what the callbacks saw and what they answer. */
struct Recorder {
    std::vector<Call> calls;
    std::vector<std::string> events; /* pre/post/ole lines */
    int32_t member_action = -1;      /* set at time 1 for detected members */
    int answer_time2 = 0;            /* returned at time 2 */
    int32_t action_time2 = -2;       /* set at time 2 unless -2 */
    int answer_time1 = 0;

    // Snapshots the control block into a Call before answering, so each call is recorded even when
    // the answer changes *action.
    static int ProcessFile(KXHANDLE, KXPFCB *pfcb, int time, int32_t *action)
    {
        Recorder *r = static_cast<Recorder *>(pfcb->pfcb_UserData);
        Call c;
        c.time = time;
        c.layer = pfcb->pfcb_CompressLayer;
        c.status = pfcb->pfcb_Status;
        c.action = *action;
        c.name = pfcb->pfcb_FileName != nullptr ? pfcb->pfcb_FileName : "";
        // A top-level file has layer 0, so its chain stays empty and its type is 0.
        for (int i = 0; i < c.layer; ++i)
            c.chain.push_back(pfcb->pfcb_NameInArchive[i]);
        c.type = c.layer > 0 ? pfcb->pfcb_Type[c.layer - 1] : 0;
        KXVIRUSRECORD *v = pfcb->pfcb_VirusRecord;
        c.virus = v != nullptr ? v->vi_VirusName : "";
        c.record_size = v != nullptr ? v->vi_Size : 0;
        // vi_EntryCount is read only when the record's size reaches the minimum that includes it.
        c.entries = v != nullptr && v->vi_Size >= KX_VIRUS_RECORD_ENTRIES_MIN ? v->vi_EntryCount : -1;
        if (c.entries > 0)
            for (int i = 0; i < c.entries; ++i) {
                c.entry_list.push_back(v->vi_Entries[i]);
                // A null long name is stored as an empty string.
                c.long_names.push_back(v->vi_Entries[i].de_LongName ? v->vi_Entries[i].de_LongName
                                                                   : "");
            }
        r->calls.push_back(c);
        if (time == KX_TIME_SCAN) {
            // Only detected members (layer above 0, positive status) are changed, and only once
            // member_action has left its default of -1.
            if (c.layer > 0 && c.status > 0 && r->member_action != -1)
                *action = r->member_action;
            return r->answer_time1;
        }
        if (time == KX_TIME_ACTION1) {
            // The value -2 means "leave the engine's action as it is".
            if (r->action_time2 != -2)
                *action = r->action_time2;
            return r->answer_time2;
        }
        // At any other time the action is untouched and 0 is returned.
        return 0;
    }
    static int Pre(KXHANDLE, const char *path, const char *name, void *user)
    {
        static_cast<Recorder *>(user)->events.push_back(std::string("pre ") + path + " " + name);
        return 0;
    }
    static int Post(KXHANDLE engine, RESOURCE *res, void *user)
    {
        /* The engine's own classification gives what the record already holds. */
        KXRESHANDLE copy = *res->r_Handle;
        // Reclassifies a copy whose type is reset, so the engine's own handle is never altered. A
        // failing KXDataTypeFD or a different type is logged as an event.
        copy.h_DataType = -1;
        if (KXDataTypeFD(engine, &copy) != 0 || copy.h_DataType != res->r_Handle->h_DataType)
            static_cast<Recorder *>(user)->events.push_back("KXDataTypeFD disagrees");
        static_cast<Recorder *>(user)->events.push_back(
            std::string("post ") + res->r_Name + " " + std::to_string(res->r_Handle->h_DataType));
        return 0;
    }
    static int Ole(KXHANDLE, KXOLEEMBEDINFO *info, void *user)
    {
        static_cast<Recorder *>(user)->events.push_back(
            std::string("ole ") + info->oei_Resource->r_Name + " " + std::to_string(info->oei_Layer));
        return 0;
    }

    /* The time-1 calls that found something. */
    std::vector<Call> Detections() const
    {
        std::vector<Call> out;
        for (const Call &c : calls)
            if (c.time == KX_TIME_SCAN && c.status > 0)
                out.push_back(c);
        return out;
    }
};

// Registration alone records nothing: each callback finds its Recorder only through the user
// record passed to the scan.
inline void RegisterRecorder(KXHANDLE engine)
{
    KXSetProcessFileCallBackFunc(engine, Recorder::ProcessFile);
    KXSetPreExtractArchFunc(engine, Recorder::Pre);
    KXSetPostExtractArchFunc(engine, Recorder::Post);
    KXSetOleEmbedCallBackFunc(engine, Recorder::Ole);
}

} // namespace brenic_test

#endif
