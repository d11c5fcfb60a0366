/* Logging policies: LoggingPolicy and Field elements into 512-byte logrule records,
 * the end markers, the preset and ignore policies added at the end of PacketEngine,
 * and the hand-over of the sorted records to the header. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"
#include "zvc_packet.h"

using zvx::rec;

namespace zvc {

namespace {

// strcmp equality, used for element and attribute names.
inline bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

namespace lr {
// Byte offsets inside one logrule record: u16 id at 0, u16 priority at 2, u32 memory at 4, u32 pdu
// at 8 and the u64 flags word at 16.
constexpr size_t kId = 0;
constexpr size_t kPriority = 2;
constexpr size_t kMemory = 4;
constexpr size_t kPdu = 8;
constexpr size_t kFlags = 16; /* u64 */
// Twenty 24-byte field slots start at 24 and end at 24 + 20 × 24 = 504, where the u32 count of
// slots in use sits. In each slot the kind is the byte at +3, and the range is a low/high u32 pair
// at +8/+12, or a u64 pair at +8/+16 for the 64-bit kinds.
constexpr size_t kFields = 24;
constexpr size_t kFieldSize = 24;
constexpr size_t kFieldCount = 504;
constexpr int kMaxFields = 20;
// Bits of the u64 flags word, set by the pdu, syslog, ignore and bypass attributes and by
// buildSimpleLoggingPolicy from its options.
constexpr uint64_t kPduGiven = 1ull << 31;
constexpr uint64_t kSyslog = 1ull << 30;
constexpr uint64_t kIgnore = 1ull << 29;
constexpr uint64_t kBypass = 1ull << 28;
} // namespace lr

// Field kinds as stored in a slot's kind byte. Both policy builders put Packet in slot 0. EndOne
// and EndAll are appended by end_logging_policy and buildSimpleLoggingPolicy and cannot be named
// by a Field; Unnamed marks a Field that had no name attribute.
enum kind : uint8_t {
    kPacket = 1, kInterface = 2, kDirection = 3, kAction = 4, kFilterId = 5, kStatus = 6, kNote = 7,
    kFlagsKind = 8, kDestIp = 9, kSourceIp = 10, kDestPort = 11, kSourcePort = 12, kDestMac = 13,
    kSourceMac = 14, kPacketSize = 15, kTimeStamp = 16, kTime64 = 17, kEndOne = 18, kEndAll = 19,
    kUnnamed = 20,
};

// Indexed by kind. Entries 0 and 1 are null, so the name lookup runs only from kInterface to
// kTimeStamp, and Time64 and the end markers have no name.
const char *const kFieldNames[] = {nullptr,    nullptr,   "Interface", "Direction", "Action",     "FilterID",
                                   "Status",   "Note",    "Flags",     "DestIP",    "SourceIP",   "DestPort",
                                   "SourcePort", "DestMAC", "SourceMAC", "PacketSize", "TimeStamp"};

// One built-in policy for end_packet_engine. status1 and status2 are the status bounds in either
// order, and options is the bit set that buildSimpleLoggingPolicy reads.
struct preset {
    int priority, protocol, direction, status1, status2, options;
};
// Entry n is built when bit n of the preset mask is set, and it gets id 100 + n. The two entries
// with options 256 build nothing. Options 8 adds a TimeStamp field; 28 adds PacketSize, TimeStamp
// and Time64; 2 makes an ignore policy with no end markers.
const preset kPresets[29] = {
    {1, 0, -1, 0, -1, 8},      {2, 1, 0, 0, -1, 8},       {3, 6, 0, 0, -1, 8},       {4, 17, 0, 0, -1, 8},
    {5, 1, 2, 0, -1, 8},       {6, 6, 2, 0, -1, 8},       {7, 17, 2, 0, -1, 8},      {0, 0, 0, 0, 0, 256},
    {1, 0, -1, 0, -1, 28},     {2, 1, 0, 0, -1, 28},      {3, 6, 0, 0, -1, 28},      {4, 17, 0, 0, -1, 28},
    {5, 1, 2, 0, -1, 28},      {6, 6, 2, 0, -1, 28},      {7, 17, 2, 0, -1, 28},     {0, 0, 0, 0, 0, 256},
    {10, 0, -1, 100, 100, 2},  {10, 0, -1, 101, 103, 2},  {10, 0, -1, 121, 123, 2},  {10, 0, -1, 105, 119, 2},
    {10, 0, -1, 126, 134, 2},  {10, 0, -1, -200, -207, 2}, {10, 0, -1, -300, -314, 2}, {10, 0, -1, -500, -508, 2},
    {10, 0, -1, -700, -714, 2}, {10, 0, -1, -801, -806, 2}, {10, 0, -1, 137, 139, 2},  {10, 0, -1, 139, 139, 2},
    {10, 0, -1, 100, 139, 2},
};

// The setting number that end_packet_engine reads to choose its default preset mask.
constexpr int kDetectOnlySetting = 16;

// A view of policy `index`, computed from the current block each time. new_policy can move the
// block, so a rec must not be kept across it.
rec policy(parse_info *pi, int index) { return rec(pi->logrules.v + static_cast<size_t>(index) * zvx::kLogRuleSize, zvx::kLogRuleSize); }

// Offset of field slot k. For example, field(19) = 24 + 19 × 24 = 480, the last slot, which ends
// just before the count at 504.
size_t field(int k) { return lr::kFields + static_cast<size_t>(k) * lr::kFieldSize; }

/* A new policy: every field's range 0 to all ones. */
int new_policy(parse_info *pi)
{
    void *block = pi->logrules.v;
    // grow may reallocate the block, so the new pointer is written back before any record is
    // addressed.
    grow(&block, &pi->logrules.cap, pi->logrules.count, zvx::kLogRuleSize);
    pi->logrules.v = static_cast<uint8_t *>(block);
    const int index = pi->logrules.count++;
    const rec r = policy(pi, index);
    // The record starts zeroed, so id, priority, pdu, flags, field count and every kind byte are
    // 0. Memory and each slot's high bound then become all ones, so every slot's range is 0 to
    // 0xffffffff until a Field narrows it.
    memset(r.data(), 0, zvx::kLogRuleSize);
    r.set_u32(lr::kMemory, 0xffffffffu);
    for (int k = 0; k < lr::kMaxFields; k++)
        r.set_u32(field(k) + 12, 0xffffffffu);
    return index;
}

// The count at offset 504. end_logging_policy checks only slots below it, and append_field writes
// at it.
int fields_in_use(const rec &r) { return static_cast<int>(r.u32(lr::kFieldCount)); }

/* Field k of a kind with a 32-bit range (or a list: count 0 = none). */
void set_field(const rec &r, int k, uint8_t kind_byte, uint32_t low, uint32_t high)
{
    // Only the kind byte and the 32-bit low/high are written; the slot's other bytes keep their
    // values. List kinds store a list's first index as low and its entry count as high.
    r.set_u8(field(k) + 3, kind_byte);
    r.set_u32(field(k) + 8, low);
    r.set_u32(field(k) + 12, high);
}

void set_field64(const rec &r, int k, uint8_t kind_byte)
{
    r.set_u8(field(k) + 3, kind_byte);
    // The 64-bit range 0 to all ones fills bytes +8 to +23, the rest of the slot.
    r.set_u64(field(k) + 8, 0);
    r.set_u64(field(k) + 16, ~0ull);
}

/* Appends a field when the policy has room; false when it is full. */
bool append_field(const rec &r, uint8_t kind_byte, uint32_t low, uint32_t high)
{
    // Writes at the count, so a slot a ranked Field filled further up is never overwritten. With
    // twenty slots in use, nothing changes and false is returned.
    const int n = fields_in_use(r);
    if (n >= lr::kMaxFields)
        return false;
    set_field(r, n, kind_byte, low, high);
    r.set_u32(lr::kFieldCount, static_cast<uint32_t>(n + 1));
    return true;
}

// True when the protocol attribute was given (bit 1 of byte +15 of slot 0) and its value, byte
// +14, is 1.
bool is_icmp(const rec &r) { return (r.u8(field(0) + 15) & 1) != 0 && r.u8(field(0) + 14) == 1; }

// strtoul with base 0: "0x10" reads 16, "010" reads 8, and text with no digits reads 0.
uint32_t number(const char *text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

} // namespace

void start_logging_policy(parse_info *pi, const char **attributes)
{
    pi->state = kStateLoggingPolicy;
    pi->current_policy = new_policy(pi);
    const rec r = policy(pi, pi->current_policy);
    // Syslog starts on. The attributes below can clear it or set pdu, ignore and bypass.
    uint64_t flags = lr::kSyslog;
    // Slot 0 is the Packet field with a zero range and the count is 1. So the first unranked Field
    // lands in slot 1, and rank r lands in slot r + 1.
    set_field(r, 0, kPacket, 0, 0);
    r.set_u32(lr::kFieldCount, 1);
    bool any = false;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        any = true;
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "id")) {
            r.set_u16(lr::kId, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "priority")) {
            r.set_u16(lr::kPriority, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "memory")) {
            // Memory is stored divided by 48, rounding down. memory="960" stores 20; memory="959"
            // stores 19 and fails the check after the loop.
            r.set_u32(lr::kMemory, static_cast<uint32_t>(intattr(v)) / 48);
        } else if (is(n, "pdu")) {
            r.set_u32(lr::kPdu, static_cast<uint32_t>(intattr(v)));
            flags |= lr::kPduGiven;
        } else if (is(n, "syslog")) {
            flags = boolattr(v) ? flags | lr::kSyslog : flags & ~lr::kSyslog;
        } else if (is(n, "ignore")) {
            flags = boolattr(v) ? flags | lr::kIgnore : flags & ~lr::kIgnore;
        } else if (is(n, "bypass")) {
            flags = boolattr(v) ? flags | lr::kBypass : flags & ~lr::kBypass;
        } else if (is(n, "protocol")) {
            // The protocol goes in byte +14 of slot 0, and bit 1 of byte +15 records that it was
            // given. frameType goes in the u16 at +12 with bit 2. All of these lie inside the
            // slot's high u32, which was zeroed just above.
            const uint32_t p = static_cast<uint32_t>(intattr(v));
            if (p > 255)
                errf(pi, "invalid protocol");
            r.set_u8(field(0) + 14, static_cast<uint8_t>(p));
            r.set_u8(field(0) + 15, static_cast<uint8_t>(r.u8(field(0) + 15) | 1));
        } else if (is(n, "frameType")) {
            const uint32_t f = static_cast<uint32_t>(intattr(v));
            if (f > 65535)
                errf(pi, "invalid frametype");
            r.set_u16(field(0) + 12, static_cast<uint16_t>(f));
            r.set_u8(field(0) + 15, static_cast<uint8_t>(r.u8(field(0) + 15) | 2));
        } else if (!is(n, "name")) {
            errf(pi, "unrecognised attribute");
        }
    }
    // Flags are written once after the loop, so attribute order does not matter for them.
    r.set_u64(lr::kFlags, flags);
    // Checked only when some attribute was given. Without a memory attribute the value stays
    // 0xffffffff from new_policy and passes.
    if (any && r.u32(lr::kMemory) <= 19)
        errf(pi, "memory is set too low");
}

void parseLoggingPolicy(parse_info *pi, const char *name, const char **attributes)
{
    // A child other than Field is reported but is still read as a Field below.
    if (!is(name, "Field"))
        errf(pi, "unknown log policy element");
    // current_policy is -1 when no LoggingPolicy is open; the element is then dropped silently.
    if (pi->current_policy < 0)
        return;
    const rec r = policy(pi, pi->current_policy);
    // Values are only collected in this loop. Which kind they fill, and which of them may be
    // combined, is checked after it.
    const char *from = nullptr, *to = nullptr, *value = nullptr, *list_id = nullptr, *mask = nullptr;
    bool has_rank = false, any = false;
    int rank = 0;
    int kind_byte = -1;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        any = true;
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "rank")) {
            rank = intattr(v);
            has_rank = true;
        } else if (is(n, "ignore")) {
            // ignore="true" drops the whole Field; the attributes read before it have changed
            // nothing yet.
            if (boolattr(v))
                return;
        } else if (is(n, "from")) {
            from = v;
        } else if (is(n, "to")) {
            to = v;
        } else if (is(n, "value")) {
            value = v;
        } else if (is(n, "listId")) {
            list_id = v;
        } else if (is(n, "mask")) {
            mask = v;
        } else if (is(n, "name")) {
            // The last matching name wins; 0 means no name from Interface to TimeStamp matched.
            kind_byte = 0;
            for (int k = kInterface; k <= kTimeStamp; k++)
                if (is(v, kFieldNames[k]))
                    kind_byte = k;
            if (kind_byte == 0)
                errf(pi, "unknown log policy field name");
        } else {
            errf(pi, "unrecognised attribute");
        }
    }
    // A Field with no attributes or no name is reported. A nameless one is still stored, as
    // kUnnamed, through the default case.
    if (!any || kind_byte == -1) {
        errf(pi, "Missing log policy field");
        if (kind_byte == -1)
            kind_byte = kUnnamed;
    }
    /* The field index: rank + 1, or the one after the last in use. A negative index is
     * as wrong as one past the twentieth. */
    const long long index = has_rank ? static_cast<long long>(rank) + 1 : fields_in_use(r);
    if (index < 0 || index >= lr::kMaxFields) {
        errf(pi, "invalid rank");
        // A bad rank ends the run with status 1, instead of only counting an error.
        end_run(pi, 1);
        return;
    }
    const int k = static_cast<int>(index);
    // A range (from/to) cannot go with value, listId or mask, and listId cannot go with value or
    // mask.
    if (((from || to) && (value || list_id || mask)) || ((value || mask) && list_id)) {
        errf(pi, "multiple values");
        return;
    }
    switch (kind_byte) {
    case kInterface:
    case kDestMac:
    case kSourceMac: {
        if (from || to || mask)
            errf(pi, "unrecognised attribute");
        // list stays zeroed when neither value nor listId is given or the id is unknown, so the
        // slot holds first 0, count 0.
        uint8_t list[8] = {};
        if (value != nullptr) {
            parseMacList(pi, value, list);
        } else if (list_id != nullptr) {
            // mac_lists holds 8-byte (first, count) records as parseMacList made them.
            const int i = imap_find(pi->mac_list_ids, intattr(list_id));
            if (i == -1)
                errf(pi, "mac list id not previously defined");
            else
                memcpy(list, pi->mac_lists.v + static_cast<size_t>(i) * 8, 8);
        }
        set_field(r, k, static_cast<uint8_t>(kind_byte), zvx::ld32(list), zvx::ld32(list + 4));
        break;
    }
    case kDestPort:
    case kSourcePort: {
        if (mask)
            errf(pi, "unrecognised attribute");
        uint8_t list[8] = {};
        // After the combination check above, at most one of listId, value and a range reaches this
        // point.
        if (list_id != nullptr) {
            const int i = imap_find(pi->port_list_ids, intattr(list_id));
            if (i == -1)
                errf(pi, "port list id not previously defined");
            else
                memcpy(list, pi->port_lists.v + static_cast<size_t>(i) * 8, 8);
        } else if (value != nullptr) {
            parsePortList(pi, value, list);
        } else if (from || to) {
            // A missing end takes its full bound: from="1024" alone becomes "1024-65535", and
            // to="80" alone becomes "0-80".
            const std::string text = std::string(from ? from : "0") + "-" + (to ? to : "65535");
            parsePortList(pi, text.c_str(), list);
        }
        set_field(r, k, static_cast<uint8_t>(kind_byte), zvx::ld32(list), zvx::ld32(list + 4));
        break;
    }
    case kDestIp:
    case kSourceIp: {
        uint8_t list[16] = {};
        // The reader returns the first entry, the entry count, the first range and the range
        // count. All four must fit in 16 bits, because the slot holds u16 values.
        parseEmbeddedIpList(pi, list, from, to, value, mask, list_id);
        const uint32_t first = zvx::ld32(list), count = zvx::ld32(list + 4), ranges = zvx::ld32(list + 12);
        if (first > 65535 || count > 65535 || zvx::ld32(list + 8) > 65535 || ranges > 65535)
            errf(pi, "max iplist limit for log policy reached");
        // Bytes +8 to +15 are cleared, then the u16 values go in: first entry at +8, range count
        // at +10 and entry count at +12.
        r.set_u8(field(k) + 3, static_cast<uint8_t>(kind_byte));
        r.set_u32(field(k) + 8, 0);
        r.set_u32(field(k) + 12, 0);
        r.set_u16(field(k) + 8, static_cast<uint16_t>(first));
        r.set_u16(field(k) + 10, static_cast<uint16_t>(ranges));
        r.set_u16(field(k) + 12, static_cast<uint16_t>(count));
        break;
    }
    default: {
        if (list_id || mask)
            errf(pi, "unrecognised attribute");
        // Without value or from/to the range stays 0 to 0xffffffff, and value="*" keeps it too.
        // Any other value gives a one-point range; value="7" gives 7 to 7.
        uint32_t low = 0, high = 0xffffffffu;
        if (value != nullptr) {
            if (!is(value, "*"))
                low = high = number(value);
        } else {
            if (from)
                low = number(from);
            if (to)
                high = number(to);
        }
        // A reversed range is reported but still stored as given.
        if (high < low)
            errf(pi, "%u is smaller then %u", high, low);
        set_field(r, k, static_cast<uint8_t>(kind_byte), low, high);
        break;
    }
    }
    // A ranked Field past the end raises the count to its slot + 1. Slots skipped on the way keep
    // kind 0 and are reported when the policy closes. A lower rank never shrinks the count.
    if (fields_in_use(r) < k + 1)
        r.set_u32(lr::kFieldCount, static_cast<uint32_t>(k + 1));
}

void end_logging_policy(parse_info *pi)
{
    // An end tag with no open policy is reported, and the state still goes back to the packet
    // engine.
    if (pi->current_policy < 0) {
        errf(pi, "closed element without matching start");
        pi->state = kStatePacketEngine;
        return;
    }
    const rec r = policy(pi, pi->current_policy);
    // Every slot below the count must have a kind; kind 0 means no Field filled that slot.
    for (int k = 0; k < fields_in_use(r); k++)
        if (r.u8(field(k) + 3) == 0)
            errf(pi, "Missing field of rank %d", k);
    // Bypass and ignore policies get no end markers. An ICMP policy gets only EndAll; others get
    // EndOne (range 0 to 1) and then EndAll. Either marker is dropped without an error when all
    // twenty slots are taken.
    const bool quiet = (r.u64(lr::kFlags) & (lr::kBypass | lr::kIgnore)) != 0;
    if (!quiet && !is_icmp(r))
        append_field(r, kEndOne, 0, 1);
    if (!quiet)
        append_field(r, kEndAll, 0, 0xffffffffu);
    // With -1, later Field elements are ignored until the next LoggingPolicy.
    pi->current_policy = -1;
    pi->state = kStatePacketEngine;
}

void buildSimpleLoggingPolicy(parse_info *pi, int id, int priority, int protocol, int direction, uint32_t low,
                              uint32_t high, int options)
{
    // Options bit 256 builds nothing. Bit 1 sets bypass, 2 sets ignore, 4 adds PacketSize, 8 adds
    // TimeStamp and 16 adds Time64.
    if (options & 256)
        return;
    pi->current_policy = new_policy(pi);
    const rec r = policy(pi, pi->current_policy);
    r.set_u16(lr::kId, static_cast<uint16_t>(id));
    r.set_u16(lr::kPriority, static_cast<uint16_t>(priority));
    uint64_t flags = lr::kPduGiven | lr::kSyslog;
    if (options & 1)
        flags |= lr::kBypass;
    if (options & 2)
        flags |= lr::kIgnore;
    r.set_u64(lr::kFlags, flags);
    // Slots 0 to 7 take the kinds Packet to Flags in kind order, with the full range from
    // new_policy. Slots 0, 1 and 5 are then given fixed ranges.
    for (int k = 0; k < 8; k++)
        r.set_u8(field(k) + 3, static_cast<uint8_t>(k + 1));
    set_field(r, 0, kPacket, 0, 0);
    set_field(r, 1, kInterface, 0, 0);
    // For a non-zero protocol, slot 0 matches frame type 0x800 and that protocol, with both given
    // bits set (byte +15 = 3), as the protocol and frameType attributes would set them.
    if (protocol != 0) {
        r.set_u16(field(0) + 12, 0x800);
        r.set_u8(field(0) + 14, static_cast<uint8_t>(protocol));
        r.set_u8(field(0) + 15, 3);
    }
    int n;
    // Without a direction only the two MAC fields follow, making 10 slots; slot 2 stays Direction
    // with the full range.
    if (direction < 0) {
        set_field(r, 8, kSourceMac, 0, 0);
        set_field(r, 9, kDestMac, 0, 0);
        n = 10;
    } else {
        // Direction d is stored as the range d to d + 1. Bit 2 of d puts the source side first;
        // the presets use 0 for destination first and 2 for source first. ICMP (protocol 1) has no
        // ports, making 12 slots; other protocols make 14.
        set_field(r, 2, kDirection, static_cast<uint32_t>(direction), static_cast<uint32_t>(direction) + 1);
        const bool source = (direction & 2) != 0;
        const uint8_t near_mac = source ? kSourceMac : kDestMac, far_mac = source ? kDestMac : kSourceMac;
        const uint8_t near_ip = source ? kSourceIp : kDestIp, far_ip = source ? kDestIp : kSourceIp;
        const uint8_t near_port = source ? kSourcePort : kDestPort, far_port = source ? kDestPort : kSourcePort;
        set_field(r, 8, near_mac, 0, 0);
        set_field(r, 9, near_ip, 0, 0);
        set_field(r, 10, far_mac, 0, 0);
        if (protocol == 1) {
            set_field(r, 11, far_ip, 0, 0);
            n = 12;
        } else {
            set_field(r, 11, near_port, 0, 0);
            set_field(r, 12, far_ip, 0, 0);
            set_field(r, 13, far_port, 0, 0);
            n = 14;
        }
    }
    // Status range; the ignore policies pass a single code as both low and high.
    set_field(r, 5, kStatus, low, high);
    r.set_u32(lr::kFieldCount, static_cast<uint32_t>(n));
    if (options & 4)
        append_field(r, kPacketSize, 0, 0xffffffffu);
    // Each extra is a 64-bit field, appended when its option bit is set and a slot is free,
    // TimeStamp before Time64.
    const int extra[2][2] = {{8, kTimeStamp}, {16, kTime64}};
    for (const auto &e : extra) {
        if ((options & e[0]) == 0)
            continue;
        const int k = fields_in_use(r);
        if (k < lr::kMaxFields) {
            set_field64(r, k, static_cast<uint8_t>(e[1]));
            r.set_u32(lr::kFieldCount, static_cast<uint32_t>(k + 1));
        }
    }
    // End markers follow end_logging_policy's rule: none for bypass or ignore, and no EndOne for
    // ICMP. Example: preset 2 (TCP, direction 0, options 8) ends with 14 + TimeStamp + EndOne +
    // EndAll = 17 fields.
    if ((options & 3) == 0) {
        if (protocol != 1)
            append_field(r, kEndOne, 0, 1);
        append_field(r, kEndAll, 0, 0xffffffffu);
    }
    pi->current_policy = -1;
}

void end_packet_engine(parse_info *pi)
{
    pi->state = kStateDocument;
    // log_rules 0 adds nothing, a positive value is itself the preset mask, and -1 picks a default
    // mask.
    if (pi->log_rules == 0)
        return;
    uint32_t mask = static_cast<uint32_t>(pi->log_rules);
    if (pi->log_rules == -1)
        mask = setting(pi, kDetectOnlySetting) != 0 ? 0x403007Fu : 0x7Fu;
    for (int n = 0; n < 29; n++) {
        if ((mask & 1u << n) == 0)
            continue;
        notef(pi, "adding preset log policy %d", n);
        const preset &p = kPresets[n];
        // The bounds are cast to unsigned and ordered. Preset 21's -200 and -207 become low
        // 0xFFFFFF31 (-207) and high 0xFFFFFF38 (-200); preset 0's 0 and -1 become 0 to
        // 0xffffffff.
        const uint32_t a = static_cast<uint32_t>(p.status1), b = static_cast<uint32_t>(p.status2);
        buildSimpleLoggingPolicy(pi, 100 + n, p.priority, p.protocol, p.direction, a < b ? a : b, a < b ? b : a,
                                 p.options);
    }
    for (int n = 0; n < 3; n++) {
        // Each non-zero ignore_status code at index n gets an ignore policy with id 200 + n,
        // priority 100 and no protocol or direction, matching exactly that status code.
        const int code = pi->ignore_status[n];
        if (code == 0)
            continue;
        notef(pi, "adding log ignore policy %d: code=%d", n, code);
        buildSimpleLoggingPolicy(pi, 200 + n, 100, 0, -1, static_cast<uint32_t>(code), static_cast<uint32_t>(code), 2);
    }
}

void hand_log_rules(parse_info *pi)
{
    // cmp_logrule puts the highest priority first. qsort is not stable, so policies of equal
    // priority can come out in any order.
    if (pi->logrules.count > 1)
        qsort(pi->logrules.v, static_cast<size_t>(pi->logrules.count), zvx::kLogRuleSize, cmp_logrule);
    const rec h(pi->header->bytes, zvx::kHeaderSize);
    h.set_ptr(zvx::hdr::kLogRules, pi->logrules.v);
    h.set_i32(zvx::hdr::kLogRuleCount, pi->logrules.count);
    // The block now belongs to the header; the reset leaves nothing of it for release_packet_state
    // to free.
    pi->logrules = vec();
}

} // namespace zvc
