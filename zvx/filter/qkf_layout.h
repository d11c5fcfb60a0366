/* Layout of the compiled filter file: record sizes, field offsets and the order of the
 * tables. Writer and reader both walk the table lists below, so the order of the file
 * is written down once.
 *
 *   tag 1      filter_header (plain) and mark 1
 *   tags 2-4   micro tables A and B, log rules           (pointers in the header)
 *   tags 5, 6  pattern_dir, packet_dir                   (outside the digest)
 *   tags 7-22  per-class tables ... one-byte tables A, B (pointers in the directories)
 *   mid magic  4 bytes, no padding, no mark: the mini part ends here
 *   strings    string area, padded; option index + option bytes, padded; no marks
 *   tags 23-30 event index ... fltdef
 *   automata   one block per automaton with states, no padding, no marks
 *   trailing magic, plain, outside the digest */
#ifndef ZVX_QKF_LAYOUT_H
#define ZVX_QKF_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "zvx_filefmt.h"

namespace zvx {

constexpr uint32_t kMagic = 0xACFEEDAC;
constexpr uint32_t kRevision = 5058;
constexpr uint32_t kVersionMajor = 12;
constexpr uint32_t kVersionMinor = 6;
constexpr uint32_t kVersionThird = 0;
constexpr uint32_t kVersionBuild = 4123;

constexpr size_t kAlign = 8;
constexpr size_t kMarkSize = 8;
constexpr size_t kHeaderSize = ZVX_HEADER_SIZE;
constexpr size_t kScrambleStart = kHeaderSize + kMarkSize; /* 4352 */
constexpr size_t kDigestSize = 20;
constexpr size_t kPatternDirSize = 3152;
constexpr size_t kPacketDirSize = 112;
constexpr size_t kMicroTableSize = 16416;
constexpr size_t kMaxAutomata = 16;
constexpr size_t kAutomatonSize = 112;
constexpr size_t kOptionIndexEntry = 8;
constexpr size_t kOneByteEntries = 256;
constexpr size_t kOneByteEntrySize = 32;

static_assert(kScrambleStart == 4352, "scrambling starts after the header's mark");
static_assert(kHeaderSize % kAlign == 0, "the header needs no padding");

/* filter_header */
namespace hdr {
constexpr size_t kRevision = 0;
constexpr size_t kMajor = 8;
constexpr size_t kMinor = 12;
constexpr size_t kThird = 16;
constexpr size_t kBuild = 20;
constexpr size_t kDigest = 28;
constexpr size_t kMiniSize = 48;
constexpr size_t kWord52 = 52; /* 1024 */
constexpr size_t kSettings = 56; /* 151 words, setting i at 56 + 4 i */
constexpr size_t kSettingCount = 151;
constexpr size_t kMicroCount = 4152;
constexpr size_t kInterfaceMap = 4156; /* 32 x i32 */
constexpr size_t kMicroA = 4288;       /* rules with packetDirection 1 */
constexpr size_t kMicroB = 4296;       /* the other rules */
constexpr size_t kLogRules = 4304;
constexpr size_t kLogRuleCount = 4312;
constexpr size_t kPacketDir = 4320;
constexpr size_t kPatternDir = 4328;
constexpr size_t kRewriteSize = 48; /* the part rewritten with the digest */
static_assert(kSettings + 4 * kSettingCount == 660, "settings end at 660");
} // namespace hdr

/* micro_table: bitmaps of u32 words, bit n in word n / 32 as 1 << (n % 32) */
namespace micro {
constexpr size_t kProtocols = 0;
constexpr size_t kTcpPorts = 32;
constexpr size_t kUdpPorts = 8224;
static_assert(kUdpPorts + 8192 == kMicroTableSize, "UDP bitmap ends the record");
} // namespace micro

/* pattern_dir */
namespace pd {
constexpr size_t kMagic = 0;
constexpr size_t kAutomatonCount = 4;
constexpr size_t kAutomata = 8; /* 16 x 112 */
constexpr size_t kClassCount = 1800;
constexpr size_t kClassFirst = 1808;  /* table 7 */
constexpr size_t kClassFilters = 1816; /* table 8, caller-owned */
constexpr size_t kClassVars = 1824;   /* table 9, caller-owned */
constexpr size_t kGlobalCount = 1832;
constexpr size_t kGlobals = 1840;
constexpr size_t kContypeCount = 1848;
constexpr size_t kContypes = 1856;
constexpr size_t kAppTypeMap = 1864; /* 256 x u32 */
constexpr size_t kZero2888 = 2888;
constexpr size_t kDynPortCount = 2896;
constexpr size_t kDynPorts = 2904;
constexpr size_t kFltdefCount = 2912;
constexpr size_t kFltdefs = 2920;
constexpr size_t kStrings = 2928;
constexpr size_t kStringLength = 2936;
constexpr size_t kLogBands = 2940; /* 9 x u32 */
constexpr size_t kOptionCount = 2976; /* i16 */
constexpr size_t kOptionIndex = 2984;
constexpr size_t kOptionBytesCount = 2992; /* u32 */
constexpr size_t kOptionBytes = 3000;
constexpr size_t kEventIndex = 3008;
constexpr size_t kEventCount = 3016;
constexpr size_t kEventRules = 3024;
constexpr size_t kEventRuleCount = 3032;
constexpr size_t kLexops = 3040;
constexpr size_t kLexopCount = 3048;
constexpr size_t kSubops = 3056;
constexpr size_t kSubopCount = 3064;
constexpr size_t kMunch = 3072;
constexpr size_t kMunchCount = 3080;
constexpr size_t kRegex = 3088;
constexpr size_t kRegexCount = 3096;
constexpr size_t kStrSearch = 3104;
constexpr size_t kStrSearchCount = 3112;
constexpr size_t kContextCount = 3116;
constexpr size_t kContexts = 3120;
constexpr size_t kOneByteA = 3128;
constexpr size_t kOneByteB = 3136;
constexpr size_t kConfigFlags = 3144; /* u64 */
static_assert(kAutomata + kMaxAutomata * kAutomatonSize == kClassCount, "automata fill 8..1800");
static_assert(kConfigFlags + 8 == kPatternDirSize, "flags end the record");
} // namespace pd

/* packet_dir: seven entries {pointer, i32 count, 4 zero bytes} */
namespace kd {
constexpr size_t kEntries = 7;
constexpr size_t kEntrySize = 16;
constexpr size_t kPtr = 0;
constexpr size_t kCount = 8;
static_assert(kEntries * kEntrySize == kPacketDirSize, "seven entries");
} // namespace kd

/* automaton record inside pattern_dir, at pd::kAutomata + 112 j */
namespace ac {
constexpr size_t kDense = 0;
constexpr size_t kSparseStart = 8;
constexpr size_t kBranches = 16;
constexpr size_t kBranchCount = 24; /* u32 */
constexpr size_t kFail = 32;
constexpr size_t kStates = 40; /* i32, 0 = no automaton */
constexpr size_t kMatchStart = 48;
constexpr size_t kMatches = 56;
constexpr size_t kEntries16 = 64;
constexpr size_t kCounterMap = 72;
constexpr size_t kCounterMapSize = 80; /* i32; the map has this + 1 entries */
constexpr size_t kMatchTaken = 84;     /* u32 */
constexpr size_t kMatchReserved = 88;  /* u32 */
constexpr size_t kCounters = 92;
constexpr size_t kStates2 = 96; /* u32: number of sparse start indexes */
constexpr size_t kFirstOneWay = 100;
constexpr size_t kFirstMatching = 104;
constexpr size_t kDenseRows = 108; /* u32 */
constexpr size_t kDenseRowSize = 1024;
constexpr size_t kMatchSize = 32;
constexpr size_t kEntry16Size = 16;
/* The eight pointer slots in block order. */
constexpr size_t kSlots[8] = {kDense, kSparseStart, kBranches, kFail,
                              kMatchStart, kMatches, kEntries16, kCounterMap};
} // namespace ac

/* Element sizes of the tables whose fields other parts of the compiler fill. */
constexpr size_t kLogRuleSize = 512;
constexpr size_t kContypeSize = 36;
constexpr size_t kIfconfigSize = 56;
constexpr size_t kPfruleSize = 128;
constexpr size_t kScheduleSize = 24;
constexpr size_t kMacEntrySize = 10;
constexpr size_t kPortEntrySize = 4;
constexpr size_t kIpEntrySize = 36;
constexpr size_t kContextDefSize = 40;
constexpr size_t kEventRuleSize = 32;
constexpr size_t kSubopSize = 12;
constexpr size_t kLexopSize = 8;
constexpr size_t kMunchSize = 256;
constexpr size_t kRegexSize = 1052;
constexpr size_t kStrSearchSize = 1036;
constexpr size_t kFltdefSize = 104;

/* fltdef fields whose views overlap: the flags word at 24 spans the first two bytes of
 * the schedule (bits 0 to 15 are schedule bytes 26 and 27). */
namespace fltdef {
constexpr size_t kFlags = 24;
constexpr size_t kSchedule = 26; /* 21 bytes */
constexpr size_t kScheduleBytes = 21;
} // namespace fltdef

/* contype fields read by the group comparison of the symbol maps. */
namespace contype {
constexpr size_t kLowPort = 0;
constexpr size_t kHighPort = 4;
constexpr size_t kFlags = 16;
constexpr uint32_t kSsl = 1u << 31;
constexpr uint32_t kInbound = 1u << 30;
constexpr uint32_t kTcp = 1u << 29;
constexpr uint32_t kUdp = 1u << 28;
constexpr uint32_t kIcmp = 1u << 27;
} // namespace contype

/* pfrule: TCP flags (u16 at 116) and rule flags (u16 at 118) are also one u32 at 116. */
namespace pfrule {
constexpr size_t kTcpFlags = 116;
constexpr size_t kRuleFlags = 118;
constexpr size_t kFlagWord = 116;
} // namespace pfrule

/* Where a table's pointer slot and count live. */
enum class base : uint8_t { header, pattern_dir, packet_dir };
enum class count_kind : uint8_t { i32, fixed256 };

struct table_desc {
    int tag;
    base where;
    uint16_t ptr_off;
    uint16_t count_off;
    count_kind kind;
    uint32_t elsize;
    bool caller_owned; /* left alone by the writer's release */
};

/* Tags 2 to 4, written before the directories. */
constexpr table_desc kFrontTables[] = {
    {2, base::header, hdr::kMicroA, hdr::kMicroCount, count_kind::i32, kMicroTableSize, false},
    {3, base::header, hdr::kMicroB, hdr::kMicroCount, count_kind::i32, kMicroTableSize, false},
    {4, base::header, hdr::kLogRules, hdr::kLogRuleCount, count_kind::i32, kLogRuleSize, false},
};

/* Tags 7 to 22, after the directories. */
constexpr table_desc kMiddleTables[] = {
    {7, base::pattern_dir, pd::kClassFirst, pd::kClassCount, count_kind::i32, 4, false},
    {8, base::pattern_dir, pd::kClassFilters, pd::kClassCount, count_kind::i32, 4, true},
    {9, base::pattern_dir, pd::kClassVars, pd::kClassCount, count_kind::i32, 4, true},
    {10, base::pattern_dir, pd::kGlobals, pd::kGlobalCount, count_kind::i32, 4, false},
    {11, base::pattern_dir, pd::kContypes, pd::kContypeCount, count_kind::i32, kContypeSize, false},
    {12, base::pattern_dir, pd::kDynPorts, pd::kDynPortCount, count_kind::i32, 4, false},
    {13, base::packet_dir, 0 * kd::kEntrySize, 0 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kIfconfigSize, false},
    {14, base::packet_dir, 1 * kd::kEntrySize, 1 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kPfruleSize, false},
    {15, base::packet_dir, 2 * kd::kEntrySize, 2 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kScheduleSize, false},
    {16, base::packet_dir, 3 * kd::kEntrySize, 3 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kMacEntrySize, false},
    {17, base::packet_dir, 4 * kd::kEntrySize, 4 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kPortEntrySize, false},
    {18, base::packet_dir, 5 * kd::kEntrySize, 5 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kIpEntrySize, false},
    {19, base::packet_dir, 6 * kd::kEntrySize, 6 * kd::kEntrySize + kd::kCount, count_kind::i32,
     kIpEntrySize, false},
    {20, base::pattern_dir, pd::kContexts, pd::kContextCount, count_kind::i32, kContextDefSize, false},
    {21, base::pattern_dir, pd::kOneByteA, 0, count_kind::fixed256, kOneByteEntrySize, false},
    {22, base::pattern_dir, pd::kOneByteB, 0, count_kind::fixed256, kOneByteEntrySize, false},
};

/* Tags 23 to 30, after the string area and the option blocks. */
constexpr table_desc kBackTables[] = {
    {23, base::pattern_dir, pd::kEventIndex, pd::kEventCount, count_kind::i32, 4, false},
    {24, base::pattern_dir, pd::kEventRules, pd::kEventRuleCount, count_kind::i32, kEventRuleSize, false},
    {25, base::pattern_dir, pd::kSubops, pd::kSubopCount, count_kind::i32, kSubopSize, false},
    {26, base::pattern_dir, pd::kLexops, pd::kLexopCount, count_kind::i32, kLexopSize, false},
    {27, base::pattern_dir, pd::kMunch, pd::kMunchCount, count_kind::i32, kMunchSize, false},
    {28, base::pattern_dir, pd::kRegex, pd::kRegexCount, count_kind::i32, kRegexSize, false},
    {29, base::pattern_dir, pd::kStrSearch, pd::kStrSearchCount, count_kind::i32, kStrSearchSize, false},
    {30, base::pattern_dir, pd::kFltdefs, pd::kFltdefCount, count_kind::i32, kFltdefSize, false},
};

constexpr int kPatternDirTag = 5;
constexpr int kPacketDirTag = 6;

/* Pointer slots of pattern_dir outside the automaton records (the writer stores them
 * as zero; a reader fills them). */
constexpr size_t kPatternDirSlots[] = {
    pd::kClassFirst, pd::kClassFilters, pd::kClassVars, pd::kGlobals, pd::kContypes,
    pd::kDynPorts, pd::kFltdefs, pd::kStrings, pd::kOptionIndex, pd::kOptionBytes,
    pd::kEventIndex, pd::kEventRules, pd::kLexops, pd::kSubops, pd::kMunch,
    pd::kRegex, pd::kStrSearch, pd::kContexts, pd::kOneByteA, pd::kOneByteB,
};

} // namespace zvx

#endif
