/* The rule document's element grammar: the parse-state machine of start and end, and
 * the elements read at document level (conType and sslConfig, filter and
 * payloadfilter, context, InterfaceConfig, fset, PacketEngine, SystemSetting).
 *
 * Records are built as bytes in file order and appended to the parse state's vectors.
 * Elements inside packet engines and logging policies go to zvc_packet.cpp and
 * zvc_logpolicy.cpp, those inside application types, payload filters, contexts and type
 * definitions to zvc_payload.cpp and zvc_lexer.cpp, whose closing work `end` runs before
 * the document-level ends. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"
#include "zvc_packet.h"
#include "zvc_payload.h"

using zvx::rec;

namespace zvc {

namespace {

/* conType and sslConfig records */
namespace ct {
// Offsets in a conType record; low and high hold a port range, or the dynamic port index twice in
// a dynamic-port record.
constexpr size_t kLow = 0;
constexpr size_t kHigh = 4;
constexpr size_t kInterfaces = 8;
constexpr size_t kSpecificIp = 12;
constexpr size_t kFlags = 16;
constexpr size_t kSslId = 20;
constexpr size_t kType = 24;
constexpr size_t kFwdInit = 28;
constexpr size_t kBwdInit = 32;
// Bits of the record's flag word; the ICMP type sits in the low 16 bits under kIcmpTypeMask.
constexpr uint32_t kSsl = 1u << 31;
constexpr uint32_t kInbound = 1u << 30;
constexpr uint32_t kTcp = 1u << 29;
constexpr uint32_t kUdp = 1u << 28;
constexpr uint32_t kIcmp = 1u << 27;
constexpr uint32_t kSslUmKey = 1u << 24;
constexpr uint32_t kWideType = 1u << 23;
constexpr uint32_t kIcmpTypeMask = 0xffff;
constexpr uint32_t kHighestPort = 65535;
// A non-SSL type whose ranges add up to more than this many ports gets kWideType on all its
// records in finish_group.
constexpr uint32_t kWidePortCount = 10000;
/* direction byte of an application type */
constexpr uint8_t kDirInbound = 1;
// Per-type direction byte: kDirKnown is set by the type's first record, which fixes kDirInbound
// for the rest, while the TCP and UDP bits gather over all its records.
constexpr uint8_t kDirKnown = 2;
constexpr uint8_t kDirTcp = 4;
constexpr uint8_t kDirUdp = 8;
} // namespace ct

/* fltdef records */
namespace fd {
// Offsets in a fltdef record; the time-window fields are 16-bit and written by read_window.
constexpr size_t kType = 0;
constexpr size_t kOrdinal = 2;
constexpr size_t kInit = 4;
constexpr size_t kId = 8;
constexpr size_t kContext = 12;
constexpr size_t kInterfaces = 16;
constexpr size_t kFlags = 24;
constexpr size_t kSchedule = 26;
constexpr size_t kStartHour = 50;
constexpr size_t kStartMinute = 52;
constexpr size_t kFirstYear = 54;
constexpr size_t kFirstDay = 56;
constexpr size_t kFirstMonth = 58;
constexpr size_t kFirstWeekday = 60;
constexpr size_t kNegation = 62;
constexpr size_t kEndHour = 64;
constexpr size_t kEndMinute = 66;
constexpr size_t kSecondYear = 68;
constexpr size_t kSecondDay = 70;
constexpr size_t kSecondMonth = 72;
constexpr size_t kSecondWeekday = 74;
constexpr size_t kFirstPduInterval = 80;
// Holds the string area's length at the moment the filter started.
constexpr size_t kStringStart = 88;
// One negation bit serves every window: a "!" before time, day, date or yr sets it.
constexpr uint16_t kNegated = 0x8000;
// Start hour, first year, day, month and weekday start at -1, so a window that is never given
// reads as unset.
constexpr int16_t kUnset = -1;
constexpr uint32_t kBypassScanner = 1u << 20;
constexpr uint32_t kInboundType = 1u << 21;
constexpr uint32_t kLogDebug = 1u << 22;
constexpr uint32_t kLogFirstPdu = 1u << 23;
constexpr uint32_t kScheduled = 1u << 24;
constexpr uint32_t kLogData = 1u << 25;
constexpr uint32_t kLogPassive = 1u << 26;
constexpr uint32_t kLogDrop = 1u << 27;
constexpr uint32_t kLogModify = 1u << 28;
constexpr uint32_t kLogDisabled = 1u << 29;
constexpr uint16_t kDefaultType = 1;
constexpr uint16_t kDefaultInit = 1;
} // namespace fd

/* context_def records */
namespace cx {
// Offsets in a context_def record; table name and variable hold offsets into the string area.
constexpr size_t kId = 0;
constexpr size_t kCache = 4;
constexpr size_t kTableName = 20;
constexpr size_t kOps = 24;
constexpr size_t kDependsOn = 28;
constexpr size_t kVariable = 32;
constexpr size_t kFlags = 36;
constexpr uint32_t kOnUpdate = 1u << 30;
constexpr uint32_t kOnSubtree = 1u << 29;
constexpr uint32_t kOnLocked = 1u << 28;
} // namespace cx

/* ifconfig records */
namespace ifc {
// Kind word at offset 0 of every ifconfig record; kFields map attribute names to 32-bit words at
// the given offsets, booleans stored as 0 or 1.
constexpr uint32_t kKind = 11;
struct field {
    const char *name;
    size_t offset;
    bool boolean;
};
const field kFields[] = {
    {"EnableTCPStatefulInspection", 4, true},  {"EnableTCPStatefulLogging", 8, true},
    {"EnableUDPStatefulInspection", 12, true}, {"EnableUDPStatefulLogging", 16, true},
    {"EnableICMPStatefulInspection", 20, true}, {"EnableICMPStatefulLogging", 24, true},
    {"IncomingConnectionLimit", 28, false},    {"OutgoingConnectionLimit", 32, false},
    {"HalfOpenConnectionLimit", 36, false},    {"DenyFragmentedPackets", 40, true},
    {"DenyTcpEcnFlags", 44, true},
};
// Accepted and dropped without any message.
const char *const kIgnored[] = {"interfaceName", "name", "statefulConfiguration", "id"};
// Accepted with a note that they are no longer supported; nothing is stored for them.
const char *const kObsolete[] = {
    "AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP", "AllowIncomingPassiveFTP",
    "AllowOutgoingPassiveFTP",     "SynFloodProtectionThreshold", "AckStormDropConnection",
    "AckStormProtectionThreshold",
};
} // namespace ifc

// Opcode written into the first 16 bits of an instruction by append_break; kOpValue1 is where
// store_name puts a string offset.
constexpr uint16_t kOpBreak = 1;
constexpr size_t kOpValue1 = 4;
// lexprog starts at 32 entries and is grown so that more than 16 stay free past count.
constexpr int kLexprogFirst = 32;
constexpr int kLexprogHeadroom = 16;

// Compared exactly with the filter name, case included.
const char kBypassScannerName[] = "Bypass Network Scanner Traffic";

void set_bit(const rec &r, size_t off, uint32_t bit, bool on)
{
    const uint32_t v = r.u32(off);
    r.set_u32(off, on ? v | bit : v & ~bit);
}

bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }
bool is_nocase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

/* Appends a name to the string area and puts its offset into the last instruction. */
void store_name(parse_info *pi, const char *text)
{
    // The offset goes into the most recent instruction; with no instructions yet the string is
    // still added but its offset is dropped.
    const int off = addstr_nt(pi->header, text);
    if (pi->ops.count > 0) {
        const rec op(pi->ops.ops + static_cast<size_t>(pi->ops.count - 1) * zvx::kSubopSize, zvx::kSubopSize);
        op.set_i32(kOpValue1, off);
    }
}

void append_break(parse_info *pi)
{
    uint8_t *slot = growops(&pi->ops);
    zvx::st16(slot, kOpBreak);
    pi->ops.count++;
}

// The new slot is zeroed but count is not raised: the caller does that once it keeps the record,
// which lets start_filter fill a fltdef that end_filter may still discard.
uint8_t *vec_slot(vec &v, size_t elsize)
{
    void *block = v.v;
    grow(&block, &v.cap, v.count, elsize);
    v.v = static_cast<uint8_t *>(block);
    uint8_t *slot = v.v + static_cast<size_t>(v.count) * elsize;
    memset(slot, 0, elsize);
    return slot;
}

/* Keeps 16 free lexop entries ahead of the type-definition parser. */
bool lexprog_room(parse_info *pi)
{
    vec &l = pi->lexprog;
    // Grows once count + 16 reaches cap: cap 32 with count 16 gives 48, one and a half times. A
    // capacity that does not grow is refused, and the added entries are zeroed.
    if (l.count + kLexprogHeadroom < l.cap)
        return true;
    int cap = l.cap == 0 ? kLexprogFirst : l.cap + l.cap / 2;
    if (cap <= l.cap)
        return false;
    void *p = realloc(l.v, static_cast<size_t>(cap) * zvx::kLexopSize);
    if (p == nullptr)
        return false;
    l.v = static_cast<uint8_t *>(p);
    memset(l.v + static_cast<size_t>(l.cap) * zvx::kLexopSize, 0,
           static_cast<size_t>(cap - l.cap) * zvx::kLexopSize);
    l.cap = cap;
    return true;
}

/* ---- conType and sslConfig ---- */

struct contype_element {
    bool ssl = false;
    // More records of the same group follow; the group is closed only by a record without more.
    bool more = false;
    bool has_port = false;
    bool has_ctype = false;
    bool refused = false; /* would need a 257th application type */
    // The document's ctype number, mapped to the internal type number in ctype_map.
    int external = 0;
    uint32_t dport_id = 0;
    std::string dynamic_port;
    bool has_dynamic_port = false;
    // Parsed port range; a single port gives low = high.
    long long low = 0;
    long long high = 0;
};

uint8_t *contype_at(parse_info *pi, int i) { return pi->contypes + static_cast<size_t>(i) * zvx::kContypeSize; }

void add_port_count(parse_info *pi, int type, long long low, long long high)
{
    // An empty range adds nothing and sums saturate at UINT32_MAX: 80-89 adds 10.
    if (high < low)
        return;
    const uint64_t sum = static_cast<uint64_t>(pi->port_count[type]) + static_cast<uint64_t>(high - low + 1);
    pi->port_count[type] = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

void append_contype(parse_info *pi, const uint8_t record[36]) { add_ctype(&pi->contype_count, &pi->contypes, record); }

/* Ports of the element's own range: both ends inside 0..65535, high not below low. */
void check_ports(parse_info *pi, const contype_element &e, uint32_t flags)
{
    // With a port attribute the record must be TCP or UDP, not ICMP, with 0 ≤ low ≤ high ≤ 65535.
    // Without one a non-ICMP record needs high ≥ low when low is set, else a nonzero high, so low
    // = high = 0 is an error.
    const bool icmp = (flags & ct::kIcmp) != 0;
    if (e.has_port) {
        if (!(flags & (ct::kTcp | ct::kUdp)) || icmp)
            errf(pi, "tcp or udp required for port range");
        if (e.high < e.low || e.low < 0 || e.high > ct::kHighestPort)
            errf(pi, "invalid port range");
    } else if (!icmp) {
        const bool ok = e.low != 0 ? e.high >= e.low : e.high != 0;
        if (!ok)
            errf(pi, "invalid port range");
    }
}

/* A record without "ctype" redefines the default application type (ctype 0). */
void redefine_default(parse_info *pi, rec &r)
{
    // The new record takes the type number and both init words of record 0, or zeros when no
    // record exists.
    uint16_t type = 0;
    uint32_t fwd = 0;
    uint32_t bwd = 0;
    if (pi->contype_count > 0) {
        const rec first(contype_at(pi, 0), zvx::kContypeSize);
        type = first.u16(ct::kType);
        fwd = first.u32(ct::kFwdInit);
        bwd = first.u32(ct::kBwdInit);
    }
    // The first redefinition needs at least two application types and then drops every record and
    // every group built so far; later redefinitions only append.
    if (!pi->default_redefined) {
        if (pi->app_types < 2) {
            errf(pi, "no ctype specified");
            return;
        }
        /* The records go, and with them the groups that named them. */
        pi->contype_count = 0;
        ctmap_clear(&pi->groups);
        pi->default_redefined = true;
    }
    // Type 0's direction starts over with each redefinition.
    pi->direction[0] = 0;
    r.set_u16(ct::kType, type);
    r.set_u32(ct::kFwdInit, fwd);
    r.set_u32(ct::kBwdInit, bwd);
    append_contype(pi, r.data());
    // The group start moves past the record, so default records never join a group compared in
    // finish_group.
    pi->group_start = pi->contype_count;
}

/* Dynamic port of the element: its index, or 0 when it has none (or it failed). */
int define_dynamic_port(parse_info *pi, const contype_element &e, uint16_t type)
{
    const char *name = e.dynamic_port.c_str();
    // A name already defined must belong to this type; an announced name keeps its announced index
    // and leaves the announcements; a new name takes the next counter value.
    int index = smap_find(pi->dynports_defined, name);
    if (index != -1) {
        if (pi->dynport_index[type] != index) {
            errf(pi, "duplicate dynamic port definition");
            return 0;
        }
    } else {
        index = smap_find(pi->dynports_announced, name);
        if (index != -1)
            smap_del(&pi->dynports_announced, name);
        else
            index = pi->dynport_counter++;
        if (smap_add(&pi->dynports_defined, name, index) == -2) {
            errf(pi, "out of memory");
            return 0;
        }
    }
    pi->dynport_index[type] = index;
    // A missing dport_id is reported, but the pair is still written with 0.
    if (e.dport_id == 0)
        errf(pi, "dynamic port but no dport_id defined");
    // dynport_list receives the pair (dport_id, index) as two 32-bit words.
    for (uint32_t word : {e.dport_id, static_cast<uint32_t>(index)}) {
        zvx::st32(vec_slot(pi->dynport_list, 4), word);
        pi->dynport_list.count++;
    }
    imap_add(&pi->dynport_ids, index, static_cast<int>(e.dport_id));
    return index;
}

/* Orders the open group by low port, then high port; records that compare equal keep
 * their document order. */
void sort_group(parse_info *pi)
{
    using record = std::array<uint8_t, zvx::kContypeSize>;
    // The records are raw bytes in pi->contypes, so they are copied out as byte arrays, sorted and
    // written back in place.
    std::vector<record> group;
    for (int i = pi->group_start; i < pi->contype_count; i++) {
        record r;
        memcpy(r.data(), contype_at(pi, i), r.size());
        group.push_back(r);
    }
    // stable_sort keeps records with equal ranges in document order; 10-20, 5-9, 10-20 becomes 5-9
    // followed by the two 10-20 records as they came.
    std::stable_sort(group.begin(), group.end(), [](const record &a, const record &b) {
        const uint32_t al = zvx::ld32(a.data() + ct::kLow), bl = zvx::ld32(b.data() + ct::kLow);
        if (al != bl)
            return al < bl;
        return zvx::ld32(a.data() + ct::kHigh) < zvx::ld32(b.data() + ct::kHigh);
    });
    for (size_t i = 0; i < group.size(); i++)
        memcpy(contype_at(pi, pi->group_start + static_cast<int>(i)), group[i].data(), zvx::kContypeSize);
}

void finish_group(parse_info *pi, const contype_element &e)
{
    const uint16_t type = pi->current_ctype;
    sort_group(pi);
    // SSL groups never get kWideType.
    if (!e.ssl && pi->port_count[type] > ct::kWidePortCount) {
        // Walks back from the last record while the records carry this type.
        for (int i = pi->contype_count - 1; i >= pi->group_start; i--) {
            const rec r(contype_at(pi, i), zvx::kContypeSize);
            if (r.u16(ct::kType) != type)
                break;
            set_bit(r, ct::kFlags, ct::kWideType, true);
        }
    }
    // An equal group already in the map makes this one redundant: its records are dropped, the
    // external number maps to the existing type, and this type's direction and port count are
    // reset. app_types is not raised, so the number goes to the next type.
    const ctmap_node *equal = ctmap_add(&pi->groups, pi->group_start, pi->contype_count - pi->group_start, pi->contypes);
    if (equal != nullptr) {
        const uint16_t existing = rec(contype_at(pi, equal->first), zvx::kContypeSize).u16(ct::kType);
        pi->contype_count = pi->group_start;
        pi->current_ctype = existing;
        imap_add(&pi->ctype_map, e.external, existing);
        pi->direction[type] = 0;
        pi->port_count[type] = 0;
        if (zvc_statsfp != nullptr)
            fprintf(zvc_statsfp, "compressing zvm_ctype %d to equivalent ctype %d (internal)\n", e.external, existing);
        return;
    }
    /* SSL configurations belong to no application type: they leave the map alone. */
    if (!e.ssl)
        rec(pi->directory, zvx::kPatternDirSize).set_u32(zvx::pd::kAppTypeMap + 4 * static_cast<size_t>(type),
                                                          static_cast<uint32_t>(pi->group_start));
    pi->group_start = pi->contype_count;
    if (e.ssl)
        return;
    if (zvc_statsfp != nullptr)
        fprintf(zvc_statsfp, "mapping zvm_ctype %d to internal ctype %d (internal)\n", e.external, type);
    // imap_add fails when the external number is already mapped.
    if (imap_add(&pi->ctype_map, e.external, type) != 0)
        errf(pi, "duplicate or out of order contype definitions");
    // Reported at the last allowed type, yet the count still rises, so the next ctype attribute is
    // refused in start_contype.
    if (pi->app_types == kMaxAppTypes - 1)
        errf(pi, "too many application types");
    pi->app_types++;
}

void start_contype(parse_info *pi, const char **attributes, bool ssl)
{
    // Interfaces default to -1, all interfaces; an sslConfig starts out as SSL, inbound and TCP.
    uint8_t bytes[zvx::kContypeSize] = {};
    rec r(bytes, sizeof bytes);
    r.set_i32(ct::kInterfaces, -1);
    uint32_t flags = ssl ? ct::kSsl | ct::kInbound | ct::kTcp : 0;
    pi->state = kStateConType;
    pi->nesting++;

    contype_element e;
    e.ssl = ssl;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "inbound")) {
            // Only bit 0 of the value counts: "3" sets inbound, "2" clears it; tcp and udp below
            // work the same way.
            flags = (intattr(v) & 1) ? flags | ct::kInbound : flags & ~ct::kInbound;
        } else if (is(n, "more")) {
            e.more = boolattr(v);
        } else if (is(n, "sslUmKey")) {
            flags = boolattr(v) ? flags | ct::kSslUmKey : flags & ~ct::kSslUmKey;
        } else if (is(n, "id")) {
            r.set_u32(ct::kSslId, static_cast<uint32_t>(intattr(v)));
        } else if (is(n, "interfaces")) {
            r.set_i32(ct::kInterfaces, intattr(v));
        } else if (is_nocase(n, "specificIP")) {
            uint32_t address = 0;
            uint32_t mask = 0;
            const char *rest = parseIpv4(pi, v, &address, &mask);
            if (rest == nullptr || *rest != '\0')
                errf(pi, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            else if (mask != UINT32_MAX)
                errf(pi, "mask not allowed, exact ip address is required");
            else
                r.set_u32(ct::kSpecificIp, address);
        } else if (is(n, "icmp_type")) {
            // Replaces the low 16 bits with the type and marks the record ICMP.
            flags = (flags & ~ct::kIcmpTypeMask) | ct::kIcmp | (static_cast<uint32_t>(intattr(v)) & ct::kIcmpTypeMask);
        } else if (is(n, "ctype")) {
            // Each ctype attribute takes a new application type number; once all are used the
            // record is refused after the loop.
            e.has_ctype = true;
            e.external = intattr(v);
            if (pi->app_types >= kMaxAppTypes) {
                e.refused = true;
            } else {
                r.set_u16(ct::kType, static_cast<uint16_t>(pi->app_types));
                pi->current_ctype = static_cast<uint16_t>(pi->app_types);
            }
        } else if (is(n, "zvm_id")) {
            e.dport_id = static_cast<uint32_t>(intattr(v));
        } else if (is(n, "name")) {
            store_name(pi, v);
            erfu_set(&erfu.apptype, v);
        } else if (is(n, "udp")) {
            flags = (intattr(v) & 1) ? flags | ct::kUdp : flags & ~ct::kUdp;
        } else if (is(n, "tcp")) {
            flags = (intattr(v) & 1) ? flags | ct::kTcp : flags & ~ct::kTcp;
        } else if (is(n, "dynamic_port")) {
            e.dynamic_port = v;
            e.has_dynamic_port = true;
        } else if (is(n, "port")) {
            e.has_port = true;
            int ports[2] = {0, 0};
            // "a-b" gives a range, a single number gives low = high, anything else an error with
            // the range left at 0-0.
            const int got = scan_ints(v, "%d-%d", ports, 2);
            if (got == 2) {
                e.low = ports[0];
                e.high = ports[1];
            } else if (got == 1) {
                e.low = e.high = ports[0];
            } else {
                errf(pi, "error parsing port/port range");
            }
        }
    }
    // A refused record is not stored; the state and nesting changed above stay, so its end element
    // closes as usual.
    if (e.refused) {
        errf(pi, "too many application types");
        return;
    }
    r.set_u32(ct::kLow, static_cast<uint32_t>(e.low));
    r.set_u32(ct::kHigh, static_cast<uint32_t>(e.high));
    r.set_u32(ct::kFlags, flags);

    // A conType without ctype redefines the default type and closes no group.
    if (!ssl && !e.has_ctype) {
        check_ports(pi, e, flags);
        redefine_default(pi, r);
        return;
    }
    // For an sslConfig this is whatever type was current before it.
    const uint16_t type = pi->current_ctype;
    if (!ssl) {
        uint8_t &dir = pi->direction[type];
        const uint8_t inbound = (flags & ct::kInbound) ? ct::kDirInbound : 0;
        if (!(dir & ct::kDirKnown))
            dir = static_cast<uint8_t>((dir & ~ct::kDirInbound) | ct::kDirKnown | inbound);
        else if ((dir & ct::kDirInbound) != inbound)
            errf(pi, "not all conType with same ctype are in the same direction");
        if (flags & ct::kTcp)
            dir |= ct::kDirTcp;
        if (flags & ct::kUdp)
            dir |= ct::kDirUdp;
    }
    const int dynamic = e.has_dynamic_port ? define_dynamic_port(pi, e, type) : 0;
    check_ports(pi, e, flags);
    if (ssl) {
        if (r.u32(ct::kSpecificIp) != 0 && e.high > e.low)
            errf(pi, "port range not supported for ssl config with specificip");
        if (r.u32(ct::kSslId) == 0)
            errf(pi, "ssl config id cannot be 0");
        if (e.has_ctype)
            errf(pi, "ssl config ctype should not be specified");
    }
    if (dynamic != 0) {
        // A dynamic-port record with a range other than 0-65535 is stored twice, once with its
        // range and once with low = high = the dynamic index: index 3 with 1000-2000 gives
        // 1000-2000 and 3-3, while 0-65535 stores only 3-3. Only the ranged record adds to the
        // port count.
        if (!(e.low == 0 && e.high == ct::kHighestPort)) {
            append_contype(pi, bytes);
            if (!ssl)
                add_port_count(pi, type, e.low, e.high);
        }
        r.set_u32(ct::kLow, static_cast<uint32_t>(dynamic));
        r.set_u32(ct::kHigh, static_cast<uint32_t>(dynamic));
        append_contype(pi, bytes);
    } else {
        append_contype(pi, bytes);
        if (!ssl)
            add_port_count(pi, type, e.low, e.high);
    }
    if (!e.more)
        finish_group(pi, e);
}

/* ---- filter and payloadfilter ---- */

rec current_fltdef(parse_info *pi)
{
    // The slot at count, not yet counted: the filter being read.
    return rec(pi->fltdefs.v + static_cast<size_t>(pi->fltdefs.count) * zvx::kFltdefSize, zvx::kFltdefSize);
}

/* "!" in front of a time window negates it. */
const char *negation(const rec &f, const char *v)
{
    if (*v != '!')
        return v;
    f.set_u16(fd::kNegation, static_cast<uint16_t>(f.u16(fd::kNegation) | fd::kNegated));
    return v + 1;
}

/* Reads "%d..." fields into the fltdef's i16 fields; false unless all were read. */
bool read_window(const rec &f, const char *v, const char *format, std::initializer_list<size_t> offsets)
{
    // Fields read are stored even when some are missing: "9:30,17" for time stores 9, 30 and 17
    // and returns false.
    int values[4] = {0, 0, 0, 0};
    const int want = static_cast<int>(offsets.size());
    const int got = scan_ints(negation(f, v), format, values, want);
    int i = 0;
    for (size_t off : offsets) {
        if (i < got)
            f.set_i16(off, static_cast<int16_t>(values[i]));
        i++;
    }
    return got == want;
}

void read_log_options(parse_info *pi, const rec &f, const char *v)
{
    struct option {
        const char *name;
        uint32_t bit;
    };
    static const option kOptions[] = {
        {"disable", fd::kLogDisabled}, {"modify", fd::kLogModify}, {"drop", fd::kLogDrop},
        {"data", fd::kLogData},        {"passive", fd::kLogPassive}, {"debug", fd::kLogDebug},
    };
    bool others = false;
    std::string all(v);
    size_t at = 0;
    // Empty words, as in "drop,,data", are skipped; an unknown word is reported.
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos)
            comma = all.size();
        const std::string word = all.substr(at, comma - at);
        at = comma + 1;
        if (word.empty())
            continue;
        const option *found = nullptr;
        for (const option &o : kOptions)
            if (word == o.name)
                found = &o;
        if (found == nullptr) {
            errf(pi, "unrecognised log option");
        } else {
            set_bit(f, fd::kFlags, found->bit, true);
            if (found->bit == fd::kLogDebug)
                pi->flags |= kFlagDebugLog;
        }
        // Any word other than disable, unknown ones included, counts as another option.
        if (found == nullptr || found->bit != fd::kLogDisabled)
            others = true;
    }
    // disable together with other options is cleared with a note: "disable,drop" keeps only drop.
    if ((f.u32(fd::kFlags) & fd::kLogDisabled) && others) {
        notef(pi, "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using "
                  "other log options instead.");
        set_bit(f, fd::kFlags, fd::kLogDisabled, false);
    }
}

void start_filter(parse_info *pi, const char **attributes)
{
    // The slot is zeroed here; fltdefs.count rises only in end_filter.
    vec_slot(pi->fltdefs, zvx::kFltdefSize);
    const rec f = current_fltdef(pi);
    f.set_u16(fd::kType, fd::kDefaultType);
    f.set_u16(fd::kInit, fd::kDefaultInit);
    f.set_i32(fd::kInterfaces, -1);
    for (size_t off : {fd::kStartHour, fd::kFirstYear, fd::kFirstDay, fd::kFirstMonth, fd::kFirstWeekday})
        f.set_i16(off, fd::kUnset);
    f.set_u32(fd::kStringStart,
              static_cast<uint32_t>(rec(pi->directory, zvx::kPatternDirSize).i32(zvx::pd::kStringLength)));
    // Per-rule state read by the payload parser starts over for each filter.
    pi->rule_cmask = 0;
    pi->rule_ctest = 0;
    pi->rule_state = kDefaultRuleState;
    pi->xpatterns = 0;
    pi->pg_next = 0;
    pi->code_on = false;

    std::string name;
    bool named = false;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "init")) {
            f.set_u16(fd::kInit, static_cast<uint16_t>(get_state(v)));
        } else if (is(n, "state")) {
            pi->rule_state = static_cast<uint32_t>(get_state(v));
        } else if (is(n, "cmask")) {
            pi->rule_cmask = static_cast<uint32_t>(intattr(v));
        } else if (is(n, "ctest")) {
            pi->rule_ctest = static_cast<uint32_t>(intattr(v));
        } else if (is(n, "ctype")) {
            // An undefined ctype is reported and the filter falls back to type 0.
            int type = imap_find(pi->ctype_map, intattr(v));
            if (type == -1) {
                errf(pi, "filter using contype which has not been defined");
                type = 0;
            }
            f.set_u16(fd::kType, static_cast<uint16_t>(type));
        } else if (is(n, "time")) {
            if (!read_window(f, v, "%d:%d,%d:%d", {fd::kStartHour, fd::kStartMinute, fd::kEndHour, fd::kEndMinute}))
                errf(pi, "expected time attribute time hh:mm,hh:mm");
        } else if (is(n, "day")) {
            if (!read_window(f, v, "%d,%d", {fd::kFirstWeekday, fd::kSecondWeekday}))
                errf(pi, "expected day attribute day dd,dd");
        } else if (is(n, "date")) {
            if (!read_window(f, v, "%d-%d,%d-%d", {fd::kFirstMonth, fd::kFirstDay, fd::kSecondMonth, fd::kSecondDay}))
                errf(pi, "expected date attribute day mm-dd,mm-dd");
        } else if (is(n, "yr")) {
            if (!read_window(f, v, "%d,%d", {fd::kFirstYear, fd::kSecondYear}))
                errf(pi, "expected yr attribute yy,yy");
        } else if (is(n, "interfaces")) {
            const int set = intattr(v);
            if (set == 0)
                errf(pi, "filter defined for 0 interfaces");
            f.set_i32(fd::kInterfaces, set);
        } else if (is(n, "schedbits")) {
            uint8_t bits[zvx::fltdef::kScheduleBytes];
            // The bitmap is copied whatever schedattr returns; only the scheduled flag follows its
            // result.
            const bool restricts = schedattr(pi, v, bits);
            memcpy(f.data() + fd::kSchedule, bits, sizeof bits);
            set_bit(f, fd::kFlags, fd::kScheduled, restricts);
        } else if (is(n, "log")) {
            read_log_options(pi, f, v);
        } else if (is(n, "id")) {
            f.set_u32(fd::kId, static_cast<uint32_t>(intattr(v)));
            erfu.rule = 0;
        } else if (is(n, "name")) {
            erfu_set(&erfu.filter, v);
            store_name(pi, v);
            set_bit(f, fd::kFlags, fd::kBypassScanner, is(v, kBypassScannerName));
            name = v;
            named = true;
        } else if (is(n, "log_first_pdu")) {
            set_bit(f, fd::kFlags, fd::kLogFirstPdu, (intattr(v) & 1) != 0);
        } else if (is(n, "log_first_pdu_time_interval")) {
            f.set_u32(fd::kFirstPduInterval, static_cast<uint32_t>(intattr(v)));
        } else if (is(n, "context")) {
            const int index = smap_find(pi->context_names, v);
            if (index == -1)
                errf(pi, "undefined context %s\n", v);
            else
                f.set_u32(fd::kContext, static_cast<uint32_t>(index));
        } else if (is(n, "ruleContextId")) {
            const int index = imap_find(pi->context_ids, intattr(v));
            if (index == -1)
                errf(pi, "undefined context %s\n", v);
            else
                f.set_u32(fd::kContext, static_cast<uint32_t>(index));
        } else {
            errf(pi, "unrecognised attribute");
        }
    }
    // Ordinal and inbound flag are taken after all attributes, so ctype may appear anywhere;
    // ordinals count a type's filters 0, 1, 2 in document order.
    const uint16_t type = f.u16(fd::kType);
    const int ordinal = pi->ordinal[type]++;
    f.set_u16(fd::kOrdinal, static_cast<uint16_t>(ordinal));
    // The inbound flag copies the direction of the type's conType records, so it stays clear when
    // none came before.
    set_bit(f, fd::kFlags, fd::kInboundType, (pi->direction[type] & ct::kDirInbound) != 0);
    if (named) {
        char *copy = strdup(name.c_str());
        // The copy is freed when fltmap_add does not keep it.
        if (copy == nullptr || fltmap_add(&pi->filter_names, type, ordinal, copy) != 0)
            free(copy);
    }
    pi->state = kStateFilter;
}

void end_filter(parse_info *pi)
{
    const rec f = current_fltdef(pi);
    pi->code_on = false;
    pi->blocks.clear();
    // Only a filter with rules is kept: it is counted and its type's entry in class_filters rises,
    // a type past the table counting under type 0.
    if (pi->rule_count > 0) {
        const uint16_t type = f.u16(fd::kType);
        uint8_t *filters = pi->class_filters + 4 * static_cast<size_t>(type < kMaxAppTypes ? type : 0);
        zvx::st32(filters, zvx::ld32(filters) + 1);
        pi->fltdefs.count++;
        pi->rule_count = 0;
    } else {
        /* a filter without rules leaves nothing behind */
        const uint16_t type = f.u16(fd::kType);
        // A filter without rules gives back its ordinal and name, and the next filter overwrites
        // its slot.
        pi->ordinal[type]--;
        fltmap_del(&pi->filter_names, type, f.u16(fd::kOrdinal));
    }
    if (pi->counter_pending) {
        errf(pi, "missing counter");
        pi->counter_pending = 0;
    }
    erfu_set(&erfu.filter, nullptr);
    pi->state = kStateDocument;
}

/* ---- context ---- */

void start_context(parse_info *pi, const char **attributes)
{
    uint8_t bytes[zvx::kContextDefSize] = {};
    const rec c(bytes, sizeof bytes);
    // id defaults to -1 and is reported when missing.
    c.set_i32(cx::kId, -1);
    pi->state = kStateCode;
    pi->current_context = 0;
    pi->context_ops_start = pi->ops.count;

    uint32_t flags = 0;
    bool has_id = false;
    std::string name;
    bool named = false;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "id")) {
            c.set_i32(cx::kId, intattr(v));
            has_id = true;
        } else if (is(n, "on_update")) {
            // on_update sets its bit whatever its value; on_locked follows the value.
            flags |= cx::kOnUpdate;
        } else if (is(n, "on_locked")) {
            flags = boolattr(v) ? flags | cx::kOnLocked : flags & ~cx::kOnLocked;
        } else if (is(n, "on_context")) {
            const int index = smap_find(pi->context_names, v);
            if (index == -1)
                errf(pi, "dependent context %s not previously defined", v);
            else
                c.set_u32(cx::kDependsOn, static_cast<uint32_t>(index));
        } else if (is(n, "on_subtree")) {
            flags |= cx::kOnSubtree;
            c.set_u32(cx::kTableName, static_cast<uint32_t>(addstr_nt(pi->header, v)));
        } else if (is(n, "byvar")) {
            // Splits at the last slash: "a/b/c" stores table "a/b" and variable "c".
            const char *slash = strrchr(v, '/');
            if (slash == nullptr) {
                errf(pi, "missing '/' in tbl var %s", v);
            } else {
                const std::string table(v, static_cast<size_t>(slash - v));
                c.set_u32(cx::kTableName, static_cast<uint32_t>(addstr_nt(pi->header, table.c_str())));
                c.set_u32(cx::kVariable, static_cast<uint32_t>(addstr_nt(pi->header, slash + 1)));
            }
        } else if (is(n, "name")) {
            erfu_set(&erfu.context, v);
            name = v;
            named = true;
        } else if (is(n, "cache")) {
            c.set_i32(cx::kCache, intattr(v));
        } else {
            errf(pi, "unrecognised context attribute");
        }
    }
    c.set_u32(cx::kFlags, flags);
    if (!has_id)
        errf(pi, "missing id attribute");
    // Without a name no record is made, though the state is already kStateCode.
    if (!named) {
        errf(pi, "missing name attribute");
        return;
    }
    c.set_u32(cx::kOps, static_cast<uint32_t>(pi->ops.count));
    // The first context ever reserves index 0 with a zeroed record, so real contexts start at 1
    // and 0 can stand for none in kDependsOn and current_context.
    if (pi->contexts.count == 0) {
        vec_slot(pi->contexts, zvx::kContextDefSize);
        pi->contexts.count = 1; /* index 0 is never used */
    }
    const int index = pi->contexts.count;
    memcpy(vec_slot(pi->contexts, zvx::kContextDefSize), bytes, sizeof bytes);
    pi->contexts.count++;
    // Both the id and the name lead to the same index.
    imap_add(&pi->context_ids, c.i32(cx::kId), index);
    smap_add(&pi->context_names, name.c_str(), index);
    pi->current_context = index;
    pi->nesting = 1;
}

void end_context(parse_info *pi)
{
    pi->nesting--;
    pi->state = kStateDocument;
    // A context that added no instructions gets kOps 0.
    if (pi->current_context > 0 && pi->ops.count == pi->context_ops_start) {
        const rec c(pi->contexts.v + static_cast<size_t>(pi->current_context) * zvx::kContextDefSize,
                    zvx::kContextDefSize);
        c.set_u32(cx::kOps, 0);
    }
    pi->current_context = 0;
    erfu_set(&erfu.context, nullptr);
    // Two break instructions close every context, empty or not.
    append_break(pi);
    append_break(pi);
}

/* ---- InterfaceConfig ---- */

void start_interface_config(parse_info *pi, const char **attributes)
{
    uint8_t bytes[zvx::kIfconfigSize] = {};
    const rec r(bytes, sizeof bytes);
    r.set_u32(0, ifc::kKind);
    int number = -1;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        // Attribute names here are matched without regard to case.
        if (is_nocase(n, "interface")) {
            number = intattr(v);
            continue;
        }
        bool known = false;
        for (const char *ignored : ifc::kIgnored)
            known = known || is_nocase(n, ignored);
        for (const ifc::field &fl : ifc::kFields) {
            if (is_nocase(n, fl.name)) {
                r.set_u32(fl.offset, fl.boolean ? (boolattr(v) ? 1 : 0) : static_cast<uint32_t>(intattr(v)));
                // Turning UDP stateful inspection off on any interface sets a parse-wide flag that
                // nothing here clears.
                if (is_nocase(n, "EnableUDPStatefulInspection") && !boolattr(v))
                    pi->udp_stateful_off = true;
                known = true;
            }
        }
        for (const char *obsolete : ifc::kObsolete) {
            if (is_nocase(n, obsolete)) {
                notef(pi, "Interface setting is no longer supported '%s'", n);
                known = true;
            }
        }
        // An unknown attribute is reported and the remaining ones are still read.
        if (!known)
            errf(pi, "unexpected attribute");
    }
    if (number == -1) {
        errf(pi, "no interface id specified");
        return;
    }
    /* The file's interface sets are 32-bit masks: a larger number names no interface
     * and would only make the interface table huge. */
    if (number < 0 || number > kMaxInterface) {
        errf(pi, "interface id %d out of range 0-%d", number, kMaxInterface);
        return;
    }
    // The interface number maps to the record's index, and highest_interface keeps the largest
    // number seen.
    const int index = pi->ifconfigs.count;
    memcpy(vec_slot(pi->ifconfigs, zvx::kIfconfigSize), bytes, sizeof bytes);
    pi->ifconfigs.count++;
    imap_add(&pi->interfaces, number, index);
    if (number > pi->highest_interface)
        pi->highest_interface = number;
}

void start_document_element(parse_info *pi, const char *name, const char **attributes)
{
    // conType, sslConfig, filter, fset and context are compared exactly; payloadfilter,
    // PacketEngine, SystemSetting and InterfaceConfig ignore case.
    if (is(name, "conType")) {
        start_contype(pi, attributes, false);
    } else if (is(name, "sslConfig")) {
        start_contype(pi, attributes, true);
    } else if (is(name, "filter") || is_nocase(name, "payloadfilter")) {
        start_filter(pi, attributes);
    } else if (is(name, "fset")) {
        /* a grouping only: its children are read at document level */
    } else if (is_nocase(name, "PacketEngine")) {
        pi->state = kStatePacketEngine;
    } else if (is_nocase(name, "SystemSetting")) {
        parse_system_setting(pi, name, attributes);
    } else if (is(name, "context")) {
        start_context(pi, attributes);
    } else if (is_nocase(name, "InterfaceConfig")) {
        start_interface_config(pi, attributes);
    } else {
        errf(pi, "unrecognised element");
    }
}

} // namespace

void XMLCALL start(void *user, const XML_Char *name, const XML_Char **attributes)
{
    parse_info *pi = static_cast<parse_info *>(user);
    // Text gathered before this element is handled first.
    processTextData(pi);
    // Room is checked before every element, whatever the state; on failure the element is dropped.
    if (!lexprog_room(pi)) {
        errf(pi, "alloc typetab failed");
        return;
    }
    // The state left by the enclosing element picks the parser for its children.
    switch (pi->state) {
    case kStateDocument:
        start_document_element(pi, name, attributes);
        break;
    case kStateTypedef:
        parseTypedef(pi, name, attributes);
        break;
    case kStateCode:
    case kStateFilter:
        parsePayloadFilter(pi, name, attributes);
        break;
    case kStatePacketEngine:
        parsePacketFilter(pi, name, attributes);
        break;
    case kStatePacketFilter:
        parsePacketRule(pi, name, attributes);
        break;
    case kStateConType:
        parseConType(pi, name, attributes);
        break;
    case kStateLoggingPolicy:
        parseLoggingPolicy(pi, name, attributes);
        break;
    default:
        errf(pi, "unrecognised element");
        break;
    }
}

void XMLCALL end(void *user, const XML_Char *name)
{
    parse_info *pi = static_cast<parse_info *>(user);
    processTextData(pi);
    // Type-definition and payload closings run first, for every end element.
    end_typedef_element(pi, name);
    end_payload_element(pi, name);
    /* Closing elements are matched with the state their start entered, so the end of a
     * nested element of the same name never closes the construct around it. */
    if ((is(name, "filter") || is_nocase(name, "payloadfilter")) && pi->state == kStateFilter) {
        end_filter(pi);
    } else if (is(name, "context")) {
        end_context(pi);
    } else if ((is(name, "conType") || is(name, "sslConfig")) && pi->state == kStateConType) {
        pi->state = kStateDocument;
        pi->nesting--;
        erfu_set(&erfu.apptype, nullptr);
    } else if (is(name, "PacketEngine") && pi->state == kStatePacketEngine) {
        end_packet_engine(pi);
    } else if (is(name, "PacketFilter") && pi->state == kStatePacketFilter) {
        end_packet_filter(pi);
    } else if (is(name, "LoggingPolicy") && pi->state == kStateLoggingPolicy) {
        end_logging_policy(pi);
    }
    // Keeps the instruction count as it stands after each end element.
    pi->last_ops = pi->ops.count;
}

} // namespace zvc
