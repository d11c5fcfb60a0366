/* The packet engine's elements: named lists (MacList, IpList, PortList), weekly
 * schedules and packet filters with their Flags, SourceInfo and DestInfo children;
 * the text readers of addresses, ports and MAC addresses; the DHCP client rules the
 * back end adds; the sort orders of the packet-side and filter-side tables.
 *
 * Every record is a byte array in file order, read and written through the record
 * layer, so the rule flags and TCP flags that the driver reads as one word sit in
 * their places. Entries go into the parse state's vectors by index: a record is never
 * held by address across an append. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"
#include "zvc_packet.h"

using zvx::rec;

namespace zvc {

namespace {

inline bool is(const char *a, const char *b) { return strcmp(a, b) == 0; }

/* A zeroed slot at the vector's end; the count grows by one. */
uint8_t *append(vec &v, size_t elsize)
{
    void *block = v.v;
    grow(&block, &v.cap, v.count, elsize);
    v.v = static_cast<uint8_t *>(block);
    // The slot pointer is only good until the next append to this vector, because grow may move
    // the block.
    uint8_t *slot = v.v + static_cast<size_t>(v.count) * elsize;
    memset(slot, 0, elsize);
    v.count++;
    return slot;
}

rec at(const vec &v, size_t elsize, int index)
{
    // A view computed from the vector's current block, so it must be fetched again after anything
    // appends to that vector.
    return rec(v.v + static_cast<size_t>(index) * elsize, elsize);
}

void set_flag(const rec &r, size_t off, uint16_t bit, bool on)
{
    // Read-modify-write of one bit in a u16 flag word; the other bits keep their values.
    const uint16_t v = r.u16(off);
    r.set_u16(off, on ? static_cast<uint16_t>(v | bit) : static_cast<uint16_t>(v & ~bit));
}

/* A number with base prefixes ("0x", leading "0"); digits false when none was read.
 * Values saturate just above `limit` so no text overflows. */
unsigned long read_number(const char **pos, bool *digits, unsigned long limit)
{
    const char *p = *pos;
    unsigned base = 10;
    // "0x" is a prefix only when a hex digit follows, so "0x" alone reads the 0 in base 8 and
    // stops at the x. A leading 0 means octal: "010" reads 8, and "08" reads 0 and stops at the 8.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    unsigned long value = 0;
    *digits = false;
    for (;; p++) {
        const int c = static_cast<unsigned char>(*p);
        unsigned d;
        // Letters are taken as digits here and then rejected by the base check, so in base 10
        // "12a" reads 12 and leaves pos at the a.
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        *digits = true;
        value = value * base + d;
        // Clamping to limit + 1 keeps the value above the limit for the caller to reject: with
        // limit 65535, "70000" returns 65536.
        if (value > limit)
            value = limit + 1;
    }
    *pos = p;
    return value;
}

/* Splits a text at "," and calls fn(item) for each piece. */
template <typename F> void each_item(const char *text, F fn)
{
    // Works on a copy. An empty text yields one empty item, and "a,,b" or a trailing comma yields
    // empty items too, which each reader accepts or rejects on its own.
    std::string all(text);
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        fn(item.c_str());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

void set_prefix(uint8_t *mask, int bytes, int bits)
{
    // Sets the first `bits` bits from the most significant end and drops bits past the buffer. For
    // example, 4 bytes and 20 bits give ff ff f0 00.
    memset(mask, 0, static_cast<size_t>(bytes));
    for (int i = 0; i < bits && i < 8 * bytes; i++)
        mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | 0x80u >> (i % 8));
}

int list_index(parse_info *pi, const imap &map, const char *text, const char *missing)
{
    // Returns the vector index mapped to the numeric id, or -1 after reporting `missing`.
    const int index = imap_find(map, intattr(text));
    if (index == -1)
        errf(pi, "%s", missing);
    return index;
}

void copy_bytes(uint8_t *to, const vec &lists, size_t elsize, int index)
{
    // Copies one whole list record of elsize bytes, such as an (first, count) pair.
    memcpy(to, lists.v + static_cast<size_t>(index) * elsize, elsize);
}

/* ---- lists and schedules (parse state 4) ---- */

void list_element(parse_info *pi, const char **attributes, vec &lists, size_t elsize, imap &ids,
                  void (*reader)(parse_info *, const char *, uint8_t *))
{
    const char *id = nullptr;
    const char *items = nullptr;
    // Only id and items are read; other attributes are ignored without an error.
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (is(a[0], "id"))
            id = a[1];
        else if (is(a[0], "items"))
            items = a[1];
    }
    // Without id or items nothing is appended.
    if (id == nullptr) {
        errf(pi, "missing id attribute");
        return;
    }
    if (items == nullptr) {
        errf(pi, "missing items attribute");
        return;
    }
    const int key = intattr(id);
    // 16 bytes hold the largest record, an IP list; 8-byte lists use the front half.
    uint8_t record[16] = {};
    // The reader appends entries to the shared entry tables before the id is checked. A duplicate
    // list's entries and record are therefore still stored, but no id ever finds them.
    reader(pi, items, record);
    memcpy(append(lists, elsize), record, elsize);
    /* A repeated id keeps naming the first list. */
    if (imap_find(ids, key) != -1)
        warnf(pi, "duplicate list id %s, the first list with this id is used", id);
    else
        imap_add(&ids, key, lists.count - 1);
}

void read_ip_list(parse_info *pi, const char *text, uint8_t *out) { parseIpv4List(pi, text, out); }
void read_port_list(parse_info *pi, const char *text, uint8_t *out) { parsePortList(pi, text, out); }
void read_mac_list(parse_info *pi, const char *text, uint8_t *out) { parseMacList(pi, text, out); }

void schedule_element(parse_info *pi, const char **attributes)
{
    // 21 bytes give 168 bits, one for each hour of the week (7 × 24).
    uint8_t bits[21] = {};
    bool have_id = false;
    int id = -1;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (is(a[0], "hourOfWeek")) {
            schedattr(pi, a[1], bits);
        } else if (is(a[0], "id")) {
            id = intattr(a[1]);
            have_id = true;
        } else if (!is(a[0], "name")) {
            errf(pi, "unrecognised schedule attribute");
        }
    }
    // A missing id is reported, but the schedule is still stored, under id -1.
    if (!have_id)
        errf(pi, "missing id attribute");
    // Index 0 is taken by an empty schedule first, so every id maps to index 1 or higher, and a
    // rule's zero schedule field never names a real schedule.
    if (pi->schedules.count == 0)
        append(pi->schedules, zvx::kScheduleSize); /* index 0 is never used */
    memcpy(append(pi->schedules, zvx::kScheduleSize), bits, sizeof bits);
    /* A repeated id keeps naming the first schedule. */
    if (imap_find(pi->schedule_ids, id) != -1)
        warnf(pi, "duplicate schedule id %d, the first schedule with this id is used", id);
    else
        imap_add(&pi->schedule_ids, id, pi->schedules.count - 1);
}

void packet_filter_element(parse_info *pi, const char **attributes)
{
    // The Flags, SourceInfo and DestInfo children find this rule through current_rule until
    // end_packet_filter sets it back to -1.
    pi->state = kStatePacketFilter;
    append(pi->pfrules, zvx::kPfruleSize);
    pi->current_rule = pi->pfrules.count - 1;
    const rec r = at(pi->pfrules, zvx::kPfruleSize, pi->current_rule);
    // Defaults are interfaces -1 and only the logging flag set; the attributes then override them
    // in document order.
    r.set_i32(pf::kInterfaces, -1);
    r.set_u16(pf::kFlags, pf::kLogging);
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "type")) {
            r.set_u32(pf::kType, static_cast<uint32_t>(intattr(v)));
            // type 1 also sets the kType1 flag, and a later type attribute does not clear it.
            if (intattr(v) == 1)
                set_flag(r, pf::kFlags, pf::kType1, true);
        } else if (is(n, "id")) {
            r.set_u32(pf::kId, static_cast<uint32_t>(intattr(v)));
        } else if (is(n, "interfaces")) {
            const int set = intattr(v);
            if (set == 0)
                errf(pi, "filter defined for 0 interfaces");
            r.set_i32(pf::kInterfaces, set);
        } else if (is(n, "protocol")) {
            const unsigned protocol = static_cast<unsigned>(intattr(v));
            // A value above 255 carries two protocols, in its low byte and the next byte. For
            // example, 4358 (0x1106) gives protocol 6 and protocol2 17.
            if (protocol > 255) {
                r.set_u16(pf::kProtocol, static_cast<uint16_t>(protocol & 0xff));
                r.set_u16(pf::kProtocol2, static_cast<uint16_t>(protocol >> 8 & 0xff));
            } else {
                r.set_u16(pf::kProtocol, static_cast<uint16_t>(protocol));
            }
        } else if (is(n, "protocolNot")) {
            set_flag(r, pf::kFlags, pf::kProtocolNot, boolattr(v));
        } else if (is(n, "frameTypeNot")) {
            set_flag(r, pf::kFlags, pf::kFrameTypeNot, boolattr(v));
        } else if (is(n, "frameType")) {
            r.set_u16(pf::kFrameType, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "priority")) {
            r.set_u16(pf::kPriority, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "packetDirection")) {
            set_flag(r, pf::kFlags, pf::kDirection, intattr(v) == 1);
        } else if (is(n, "filterAction")) {
            // Maps filterAction 0 to 5 onto stored actions 3, 0, 1, 2, 4, 3. Actions 0 and 5 also
            // set priority 4, and action 1 sets priority 0. A priority attribute after
            // filterAction overrides that; one placed before it is overwritten.
            static const int kAction[6] = {3, 0, 1, 2, 4, 3};
            const int action = intattr(v);
            if (action < 0 || action > 5) {
                errf(pi, "invalid packet filter action");
                // An out-of-range action is reported and skipped, and the remaining attributes are
                // still read.
                continue;
            }
            r.set_u32(pf::kAction, static_cast<uint32_t>(kAction[action]));
            if (action == 0 || action == 5)
                r.set_u16(pf::kPriority, 4);
            else if (action == 1)
                r.set_u16(pf::kPriority, 0);
            if (action == 5)
                set_flag(r, pf::kFlags, pf::kAction5, true);
        } else if (is(n, "log_data") || is(n, "logData")) {
            set_flag(r, pf::kFlags, pf::kLogData, boolattr(v));
        } else if (is(n, "log_first_pdu") || is(n, "logPduFirst")) {
            set_flag(r, pf::kFlags, pf::kLogFirstPdu, boolattr(v));
        } else if (is(n, "log_first_pdu_time_interval") || is(n, "logPduPeriod")) {
            r.set_u32(pf::kPduInterval, static_cast<uint32_t>(intattr(v)));
        } else if (is(n, "disableLog")) {
            set_flag(r, pf::kFlags, pf::kLogging, !boolattr(v));
        } else if (is(n, "scheduleId")) {
            const int index = imap_find(pi->schedule_ids, intattr(v));
            if (index == -1)
                errf(pi, "schedule list id not previously defined");
            else
                r.set_u32(pf::kSchedule, static_cast<uint32_t>(index));
        } else if (is(n, "name")) {
            // The name text is searched for two marker phrases. One sets the PCAP header flag; the
            // other arms solicited_icmp for this filter's Flags child.
            if (strstr(v, "PCAP HDR") != nullptr)
                set_flag(r, pf::kFlags, pf::kPcapHeader, true);
            if (strstr(v, "Allow solicited ICMP replies") != nullptr)
                pi->solicited_icmp = true;
        } else if (is(n, "context")) {
            // context (by name) and ruleContextId (by id) both store a context index, so the later
            // one wins. Attributes not listed here are ignored without an error.
            const int index = smap_find(pi->context_names, v);
            if (index == -1)
                errf(pi, "undefined context %s\n", v);
            else
                r.set_u32(pf::kContext, static_cast<uint32_t>(index));
        } else if (is(n, "ruleContextId")) {
            const int index = imap_find(pi->context_ids, intattr(v));
            if (index == -1)
                errf(pi, "undefined context %s\n", v);
            else
                r.set_u32(pf::kContext, static_cast<uint32_t>(index));
        }
    }
    /* A guest's rules never depend on a context: the record is dropped, its slot
     * taken by the next filter (its children still fill it). */
    if (zvc_is_guest && r.u32(pf::kContext) != 0)
        pi->pfrules.count--;
}

/* ---- children of a packet filter (parse state 5) ---- */

void flags_element(parse_info *pi, const rec &r, const char **attributes)
{
    // Flags presence is set first, and icmpCode clears it again wherever it stands among the
    // attributes.
    set_flag(r, pf::kFlags, pf::kHasFlags, true);
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        if (is(n, "not")) {
            set_flag(r, pf::kFlags, pf::kFlagsNot, boolattr(v));
        } else if (is(n, "anyFlags")) {
            set_flag(r, pf::kFlags, pf::kAnyFlags, boolattr(v));
        } else if (is(n, "tcpFlags")) {
            // tcpFlags, icmpType and icmpCode are stored as given, truncated to 16 bits.
            r.set_u16(pf::kTcpFlags, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "icmpType")) {
            r.set_u16(pf::kIcmpType, static_cast<uint16_t>(intattr(v)));
        } else if (is(n, "icmpCode")) {
            r.set_u16(pf::kIcmpCode, static_cast<uint16_t>(intattr(v)));
            set_flag(r, pf::kFlags, pf::kHasFlags, false);
        } else if (!is(n, "type")) {
            errf(pi, "unrecognised attribute");
        }
    }
    // When the filter's name armed solicited_icmp, presence and anyFlags are cleared and the ICMP
    // type and code are zeroed, overriding the attributes. The flag is used up here.
    if (pi->solicited_icmp) {
        set_flag(r, pf::kFlags, pf::kHasFlags, false);
        set_flag(r, pf::kFlags, pf::kAnyFlags, false);
        r.set_u16(pf::kIcmpType, 0);
        r.set_u16(pf::kIcmpCode, 0);
        pi->solicited_icmp = false;
    }
}

void endpoint_element(parse_info *pi, int rule, bool destination, const char **attributes)
{
    // base selects the source or the destination endpoint block inside the rule record.
    const size_t base = destination ? pf::kDestination : pf::kSource;
    const char *ip_from = nullptr, *ip_to = nullptr, *ip = nullptr, *ip_mask = nullptr, *ip_list = nullptr;
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        const char *n = a[0];
        const char *v = a[1];
        /* Readers append to other vectors; the rule's bytes are looked up afresh. */
        const rec ep(pi->pfrules.v + static_cast<size_t>(rule) * zvx::kPfruleSize + base, ep::kSize);
        if (is(n, "ipNot")) {
            // Each Not attribute sets or clears one bit of the endpoint's u32 flags; "false"
            // clears a bit that was set earlier.
            ep.set_u32(ep::kFlags, boolattr(v) ? ep.u32(ep::kFlags) | ep::kIpNot : ep.u32(ep::kFlags) & ~ep::kIpNot);
        } else if (is(n, "macNot")) {
            ep.set_u32(ep::kFlags, boolattr(v) ? ep.u32(ep::kFlags) | ep::kMacNot : ep.u32(ep::kFlags) & ~ep::kMacNot);
        } else if (is(n, "portNot")) {
            ep.set_u32(ep::kFlags, boolattr(v) ? ep.u32(ep::kFlags) | ep::kPortNot : ep.u32(ep::kFlags) & ~ep::kPortNot);
        } else if (is(n, "ipFrom")) {
            // IP attributes are only collected here; after the loop they are combined into one
            // list.
            ip_from = v;
        } else if (is(n, "ipTo")) {
            ip_to = v;
        } else if (is(n, "ip")) {
            ip = v;
        } else if (is(n, "ipMask")) {
            ip_mask = v;
        } else if (is(n, "ipListId")) {
            ip_list = v;
        } else if (is(n, "mac")) {
            uint8_t list[8];
            // mac and macListId fill the same 8-byte list slot, so the later attribute wins; ports
            // and portListId share the port slot the same way.
            parseMacList(pi, v, list);
            memcpy(ep.data() + ep::kMacList, list, sizeof list);
        } else if (is(n, "macListId")) {
            const int index = list_index(pi, pi->mac_list_ids, v, "mac list id not previously defined");
            if (index != -1)
                copy_bytes(ep.data() + ep::kMacList, pi->mac_lists, 8, index);
        } else if (is(n, "ports")) {
            uint8_t list[8];
            parsePortList(pi, v, list);
            memcpy(ep.data() + ep::kPortList, list, sizeof list);
        } else if (is(n, "portListId")) {
            const int index = list_index(pi, pi->port_list_ids, v, "port list id not previously defined");
            if (index != -1)
                copy_bytes(ep.data() + ep::kPortList, pi->port_lists, 8, index);
        } else if (!is(n, "ipType") && !is(n, "macType") && !is(n, "portType")) {
            errf(pi, "unrecognised attribute");
        }
    }
    // Only a destination block is checked for covering the agent ports (inbound rules, direction
    // flag set) or the manager ports (outbound rules). The port list this element wrote is already
    // in place. Once a covered flag is true, it is not checked again.
    if (destination) {
        const rec r = at(pi->pfrules, zvx::kPfruleSize, rule);
        const bool inbound = (r.u16(pf::kFlags) & pf::kDirection) != 0;
        if (!pi->agent_ports_covered && pi->agent_ports != nullptr && inbound)
            pi->agent_ports_covered = ruleFilters3bPortList(pi, rule, true, pi->agent_ports) != 0;
        if (pi->manager_ports != nullptr && !pi->manager_ports_covered && !inbound)
            pi->manager_ports_covered = ruleFilters3bPortList(pi, rule, true, pi->manager_ports) != 0;
    }
    uint8_t list[16] = {};
    // The IP list is written only when parseEmbeddedIpList returns true. With no IP attribute, or
    // an unknown ipListId, the block keeps its previous bytes.
    if (parseEmbeddedIpList(pi, list, ip_from, ip_to, ip, ip_mask, ip_list)) {
        uint8_t *ep = pi->pfrules.v + static_cast<size_t>(rule) * zvx::kPfruleSize + base;
        memcpy(ep + ep::kIpList, list, sizeof list);
    }
}

/* One IP entry appended to a table. */
void add_ip_entry(vec &table, const uint8_t address[16], const uint8_t second[16], bool v6, bool slash)
{
    uint8_t *e = append(table, zvx::kIpEntrySize);
    // The address goes at 0 and the second value (mask or range end) at 16. IPv6 uses all 16 bytes
    // of each and sets bit 31 of the word at 32. IPv4 uses the first 4 bytes, and a slash entry
    // also sets bytes 20 to 31 to 0xff.
    if (v6) {
        memcpy(e, address, 16);
        memcpy(e + 16, second, 16);
        zvx::st32(e + 32, 1u << 31);
    } else {
        memcpy(e, address, 4);
        memcpy(e + 16, second, 4);
        if (slash)
            memset(e + 20, 0xff, 12);
    }
}

/* Address text of either family into 16-byte address and mask (IPv4: the first four
 * bytes, network order). Returns what follows an IPv4 address, or the "-" of an IPv6
 * range, else null. */
const char *read_ip(parse_info *pi, const char *text, uint8_t address[16], uint8_t mask[16], bool v6)
{
    if (v6)
        return parseIpv6(pi, text, address, mask);
    uint32_t a = 0, m = 0;
    const char *rest = parseIpv4(pi, text, &a, &m);
    // For IPv4, address and mask are written only on success; otherwise the caller's buffers keep
    // what they held.
    if (rest != nullptr) {
        zvx::st32(address, a);
        zvx::st32(mask, m);
    }
    return rest;
}

} // namespace

/* ---- text readers ---- */

const char *parseIpv6(parse_info *pi, const char *text, uint8_t address[16], uint8_t mask[16])
{
    if (text == nullptr || address == nullptr || mask == nullptr) {
        errf(pi, "invalid argument - null pointer");
        return nullptr;
    }
    // Groups are first packed from the front of bytes; the gap position later splits them between
    // the front and the back of the address.
    uint8_t bytes[16] = {};
    int groups = 0;     /* 16-bit groups stored */
    int gap = -1;       /* group index where "::" stands */
    const char *p = text;
    // A single leading ':' is an error; a leading "::" opens the gap at group 0.
    if (p[0] == ':' && p[1] != ':') {
        errf(pi, "invalid start sequence\n");
        return nullptr;
    }
    if (p[0] == ':' && p[1] == ':') {
        gap = 0;
        p += 2;
    }
    bool v4tail = false;
    while (*p != '\0' && *p != '/' && *p != '-') {
        /* An IPv4 tail: digits up to a "." */
        const char *q = p;
        // Hex digits are scanned ahead; a '.' right after them means the rest is an IPv4 tail.
        while (isxdigit(static_cast<unsigned char>(*q)))
            q++;
        if (*q == '.') {
            if (groups > 6)
                return nullptr;
            uint32_t a = 0, m = 0;
            const char *rest = parseIpv4(pi, p, &a, &m);
            if (rest == nullptr)
                return nullptr;
            zvx::st32(bytes + 2 * groups, a);
            groups += 2;
            p = rest;
            v4tail = true;
            break;
        }
        const long digits = q - p;
        if (digits == 0) {
            errf(pi, "IPv6 addr error");
            return nullptr;
        }
        // More than four hex digits, or a ninth group, fails without a message.
        if (digits > 4 || groups >= 8)
            return nullptr;
        const unsigned value = static_cast<unsigned>(strtoul(std::string(p, static_cast<size_t>(digits)).c_str(), nullptr, 16));
        zvx::st16(bytes + 2 * groups, static_cast<uint16_t>(value));
        groups++;
        p = q;
        if (*p == ':') {
            if (p[1] == '\0') {
                errf(pi, "IPv6 input buffer error");
                return nullptr;
            }
            if (p[1] == ':') {
                // A second "::" fails without a message.
                if (gap != -1)
                    return nullptr;
                if (groups >= 8) {
                    errf(pi, "IPv6 address len error");
                    return nullptr;
                }
                gap = groups;
                p += 2;
            } else {
                p++;
            }
        } else if (*p != '\0' && *p != '/' && *p != '-') {
            errf(pi, "IPv6 addr error");
            return nullptr;
        }
    }
    (void)v4tail;
    if (*p != '\0' && *p != '/' && *p != '-') {
        errf(pi, "IPv6 addr error");
        return nullptr;
    }
    // Without "::" exactly eight groups are needed. With it at most seven are allowed, since the
    // gap stands for at least one zero group.
    if (gap == -1 && groups != 8)
        return nullptr;
    if (gap != -1 && groups > 7) {
        errf(pi, "IPv6 address len error");
        return nullptr;
    }
    uint8_t full[16] = {};
    // Groups after the gap move to the end, with zeros between. For example, "fe80::1" has gap 1
    // and groups fe80 and 1, giving fe80 at bytes 0-1, 0001 at bytes 14-15 and zeros in between.
    if (gap == -1) {
        memcpy(full, bytes, 16);
    } else {
        memcpy(full, bytes, static_cast<size_t>(2 * gap));
        const int tail = groups - gap;
        memcpy(full + 16 - 2 * tail, bytes + 2 * gap, static_cast<size_t>(2 * tail));
    }
    memcpy(address, full, 16);
    // For a range the '-' is returned with the mask untouched, so the caller can read the other
    // end.
    if (*p == '-')
        return p;
    // The mask defaults to all ones. "/n" with n from 1 to 128 sets an n-bit prefix; "/0", a bare
    // "/" and a rejected n above 128 keep all ones.
    memset(mask, 0xff, 16);
    if (*p == '/') {
        bool digits = false;
        const char *q = p + 1;
        const unsigned long n = read_number(&q, &digits, 1000);
        if (n > 128) {
            errf(pi, "invalid cidr > 128");
        } else if (digits && n > 0) {
            set_prefix(mask, 16, static_cast<int>(n));
        }
    }
    // Null is also returned on success when there is no range, so callers cannot tell success from
    // failure by the return value.
    return nullptr;
}

const char *parseIp(parse_info *pi, const char *text, uint8_t address[16], uint8_t mask[16])
{
    if (text == nullptr) {
        errf(pi, "invalid argument - null pointer");
        return nullptr;
    }
    // The family is chosen by whether the text contains a ':'.
    return read_ip(pi, text, address, mask, strchr(text, ':') != nullptr);
}

void parseIpv4List(parse_info *pi, const char *text, uint8_t list[16])
{
    // Both tables' start indexes are taken before any item is read. The list covers the entries
    // from there to the tables' new ends.
    const int first_address = pi->ip_entries.count;
    const int first_range = pi->ip_ranges.count;
    bool failed = false;
    each_item(text, [&](const char *item) {
        // Each item picks its own family, so one list can mix IPv4 and IPv6.
        const bool v6 = strchr(item, ':') != nullptr;
        uint8_t address[16] = {};
        uint8_t second[16] = {};
        uint8_t mask[16];
        memset(mask, 0xff, sizeof mask);
        const char *rest = read_ip(pi, item, address, mask, v6);
        if (rest != nullptr && *rest != '\0') {
            // An a-b range goes to ip_ranges, with the far end read in its own family from the
            // text after the '-'.
            if (*rest == '-') {
                uint8_t high_mask[16];
                read_ip(pi, rest + 1, second, high_mask, strchr(rest + 1, ':') != nullptr);
                add_ip_entry(pi->ip_ranges, address, second, v6, false);
            } else if (*rest == '/') {
                // After '/' comes either a dotted mask (text containing '.'), read as an IPv4
                // address, or a prefix length; "/24" gives ff ff ff 00. A negative length keeps
                // the whole address, and a length over 32 is reported and clamped to 32.
                const char *after = rest + 1;
                if (strchr(after, '.') != nullptr) {
                    uint8_t ignored[16];
                    read_ip(pi, after, second, ignored, false);
                } else {
                    bool digits = false;
                    const char *q = after;
                    const bool negative = *q == '-';
                    if (negative)
                        q++;
                    unsigned long n = read_number(&q, &digits, 1000);
                    if (negative) {
                        n = 32; /* a negative prefix keeps the exact address */
                    } else if (n > 32) {
                        errf(pi, "invalid cidr > 32");
                        n = 32;
                    }
                    set_prefix(second, 4, static_cast<int>(n));
                }
                add_ip_entry(pi->ip_entries, address, second, v6, true);
            } else {
                // Other trailing text is an error and marks the whole list failed. Both counts
                // then become 0, though entries already appended stay in the tables.
                errf(pi, "invalid ip format, cidr/mask expected");
                failed = true;
            }
        } else {
            // With no trailing text, a plain address is added with the mask the reader produced;
            // for IPv6 that includes any "/n" prefix the reader consumed.
            add_ip_entry(pi->ip_entries, address, mask, v6, false);
        }
    });
    zvx::st32(list + 0, static_cast<uint32_t>(first_address));
    zvx::st32(list + 4, failed ? 0u : static_cast<uint32_t>(pi->ip_entries.count - first_address));
    zvx::st32(list + 8, static_cast<uint32_t>(first_range));
    zvx::st32(list + 12, failed ? 0u : static_cast<uint32_t>(pi->ip_ranges.count - first_range));
}

void parsePortList(parse_info *pi, const char *text, uint8_t list[8])
{
    const int first = pi->port_entries.count;
    each_item(text, [&](const char *item) {
        const char *p = item;
        bool digits = false;
        // Each item is "p" or "low-high", and base prefixes are read, so "0x50" and "0120" both
        // give 80. A bad item is reported and skipped, and the list keeps the good ones.
        const unsigned long low = read_number(&p, &digits, 65535);
        // With limit 65535, any larger number reads as 65536 and fails here.
        if (!digits || low > 65535) {
            errf(pi, "port out of range 0-65535");
            return;
        }
        unsigned long high = low;
        if (*p == '-') {
            p++;
            high = read_number(&p, &digits, 65535);
            if (!digits || high > 65535) {
                errf(pi, "port out of range 0-65535");
                return;
            }
        }
        // Anything after the number or range, such as a space, rejects the item.
        if (*p != '\0') {
            errf(pi, "invalid port/port range format");
            return;
        }
        uint8_t *e = append(pi->port_entries, zvx::kPortEntrySize);
        zvx::st16(e, static_cast<uint16_t>(low));
        zvx::st16(e + 2, static_cast<uint16_t>(high));
    });
    // The 8-byte result is the first port entry index and the count.
    zvx::st32(list, static_cast<uint32_t>(first));
    zvx::st32(list + 4, static_cast<uint32_t>(pi->port_entries.count - first));
}

void parseMacList(parse_info *pi, const char *text, uint8_t list[8])
{
    const int first = pi->mac_entries.count;
    each_item(text, [&](const char *item) {
        // The entry is appended before the item is read, so even an invalid item takes an entry
        // and is counted.
        uint8_t *e = append(pi->mac_entries, zvx::kMacEntrySize);
        int n = 0;
        const char *p = item;
        for (;;) {
            // At most kMacBytesMax bytes are read; the error comes when another byte would follow
            // the last allowed one.
            if (n == kMacBytesMax) {
                errf(pi, "mac address too long");
                break;
            }
            bool digits = false;
            const char *q = p;
            unsigned long value = 0;
            /* hexadecimal bytes, no base prefixes */
            while (isxdigit(static_cast<unsigned char>(*q))) {
                const int c = tolower(static_cast<unsigned char>(*q));
                value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
                // Past 0xffff the value is held at 0x100 plus its low byte, so it stays above 255
                // without growing further.
                if (value > 0xffff)
                    value = 0x100 | (value & 0xff);
                digits = true;
                q++;
            }
            // An empty part or a value over 255 is reported but still stored as its low byte:
            // "1ff" stores 0xff, and "aa::bb" stores aa, 00, bb.
            if (!digits || value > 255)
                errf(pi, "invalid mac address");
            e[2 + n++] = static_cast<uint8_t>(value & 0xff);
            p = q;
            if (*p == '\0')
                break;
            if (*p != ':') {
                errf(pi, "invalid mac seperator");
                break;
            }
            p++;
        }
        // The u16 at the start of the entry is the number of bytes read, so an item with fewer
        // bytes is stored with its own length.
        zvx::st16(e, static_cast<uint16_t>(n));
    });
    zvx::st32(list, static_cast<uint32_t>(first));
    zvx::st32(list + 4, static_cast<uint32_t>(pi->mac_entries.count - first));
}

bool parseEmbeddedIpList(parse_info *pi, uint8_t list[16], const char *ip_from, const char *ip_to, const char *ip,
                         const char *ip_mask, const char *ip_list_id)
{
    std::string text;
    if (ip != nullptr) {
        if (ip_list_id != nullptr || ip_to != nullptr || ip_from != nullptr)
            errf(pi, "multiple ip definitions");
        const char *mask = ip_mask != nullptr ? ip_mask : strchr(ip, ':') != nullptr ? "128" : "255.255.255.255";
        text = std::string(ip) + "/" + mask;
    } else if (ip_from != nullptr || ip_to != nullptr) {
        if (ip_list_id != nullptr || ip_mask != nullptr)
            errf(pi, "multiple ip definitions");
        if (ip_from != nullptr && ip_to != nullptr) {
            text = std::string(ip_from) + "-" + ip_to;
        } else {
            errf(pi, "missing ipTo or ipFrom");
            text = "0.0.0.0";
        }
    }
    // ipListId takes precedence over an ip or range given with it (those were reported above). The
    // stored 16-byte list is copied as it is.
    if (ip_list_id != nullptr) {
        const int index = list_index(pi, pi->ip_list_ids, ip_list_id, "ip list id not previously defined");
        if (index == -1)
            return false;
        copy_bytes(list, pi->ip_lists, 16, index);
        return true;
    }
    // With no IP attribute at all, nothing is written and false is returned.
    if (text.empty())
        return false;
    parseIpv4List(pi, text.c_str(), list);
    return true;
}

int ruleFilters3bPortList(parse_info *pi, int rule, bool destination, const char *ports)
{
    const rec r = at(pi->pfrules, zvx::kPfruleSize, rule);
    const rec ep(r.data() + (destination ? pf::kDestination : pf::kSource), ep::kSize);
    const uint32_t action = r.u32(pf::kAction);
    const bool tcp = r.u16(pf::kProtocol) == 6 || r.u16(pf::kProtocol2) == 6;
    // Only rules with priority 4, stored action 2 or 4, TCP in either protocol field and no
    // protocolNot can give a result; all others return 0. Every item of `ports` is still parsed
    // and checked.
    const bool counts = r.u16(pf::kPriority) == 4 && (action == 2 || action == 4) && tcp &&
                        (r.u16(pf::kFlags) & pf::kProtocolNot) == 0;
    const bool negated = (ep.u32(ep::kFlags) & ep::kPortNot) != 0;
    const uint32_t first = ep.u32(ep::kPortList);
    const uint32_t count = ep.u32(ep::kPortList + 4);
    int result = 0;
    each_item(ports, [&](const char *item) {
        const char *p = item;
        bool digits = false;
        const unsigned long port = read_number(&p, &digits, 0xffffffffUL);
        if (*p != '\0' || !digits)
            errf(pi, "error in agent port list");
        if (!counts || result != 0)
            return;
        bool covered = false;
        // The loop also stops at the end of port_entries, so a first index past the table reads
        // nothing.
        for (uint32_t i = 0; i < count && first + i < static_cast<uint32_t>(pi->port_entries.count); i++) {
            const uint8_t *e = pi->port_entries.v + static_cast<size_t>(first + i) * zvx::kPortEntrySize;
            if (port >= zvx::ld16(e) && port <= zvx::ld16(e + 2))
                covered = true;
        }
        // An item counts when it falls inside the port ranges of a plain list, or outside all of
        // them for a portNot list. For example, ports "22,443" against a single range 400-500
        // gives 1, from 443.
        if (covered != negated)
            result = 1;
    });
    return result;
}

void add_antiAgentOffLine_DHCPClient(parse_info *pi, uint16_t frame_type, uint16_t client_port, uint16_t server_port)
{
    // Returns for 0 and 1. The unsigned cast lets negative values go on, like 2 and above.
    if (static_cast<unsigned>(pi->force_dhcp_dns) < 2)
        return;
    // The rule is built in a local buffer and copied in, so no pointer into pfrules is held while
    // port entries are appended.
    uint8_t first[zvx::kPfruleSize] = {};
    const rec r(first, sizeof first);
    r.set_u32(pf::kType, 1);
    r.set_u16(pf::kProtocol, 17);
    r.set_i32(pf::kInterfaces, -1);
    r.set_u16(pf::kFrameType, frame_type);
    r.set_u32(pf::kAction, 2);
    r.set_u16(pf::kPriority, 4);
    r.set_u16(pf::kFlags, pf::kAdded | pf::kType1 | pf::kAnyFlags);
    const uint16_t ports[2] = {client_port, server_port};
    const size_t ends[2] = {pf::kSource, pf::kDestination};
    // One single-port entry for each side: the client port on the source endpoint and the server
    // port on the destination.
    for (int k = 0; k < 2; k++) {
        uint8_t *e = append(pi->port_entries, zvx::kPortEntrySize);
        zvx::st16(e, ports[k]);
        zvx::st16(e + 2, ports[k]);
        zvx::st32(first + ends[k] + ep::kPortList, static_cast<uint32_t>(pi->port_entries.count - 1));
        zvx::st32(first + ends[k] + ep::kPortList + 4, 1);
    }
    memcpy(append(pi->pfrules, zvx::kPfruleSize), first, sizeof first);
    // The second rule is a copy of the first with the endpoint blocks swapped and the direction
    // flag set.
    uint8_t *mirror = append(pi->pfrules, zvx::kPfruleSize);
    memcpy(mirror, first, sizeof first);
    memcpy(mirror + pf::kSource, first + pf::kDestination, ep::kSize);
    memcpy(mirror + pf::kDestination, first + pf::kSource, ep::kSize);
    const rec m(mirror, zvx::kPfruleSize);
    set_flag(m, pf::kFlags, pf::kDirection, true);
}

/* ---- sort orders ---- */

namespace {
// Compares rather than subtracts, so wide u32 values cannot wrap the int result.
int three_way(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }
} // namespace

int cmp_pfrule(const void *a, const void *b)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    // Highest priority first (y compared before x), then highest stored action.
    const int by_priority = three_way(zvx::ld16(y + pf::kPriority), zvx::ld16(x + pf::kPriority));
    if (by_priority != 0)
        return by_priority;
    return three_way(zvx::ld32(y + pf::kAction), zvx::ld32(x + pf::kAction));
}

int cmp_logrule(const void *a, const void *b)
{
    // Orders log policies by their u16 priority at offset 2, highest first.
    return three_way(zvx::ld16(static_cast<const uint8_t *>(b) + 2), zvx::ld16(static_cast<const uint8_t *>(a) + 2));
}

int cmp_eventrule(const void *a, const void *b)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    // Ascending by the u32 at 4, then by the u32 at 8.
    const int first = three_way(zvx::ld32(x + 4), zvx::ld32(y + 4));
    return first != 0 ? first : three_way(zvx::ld32(x + 8), zvx::ld32(y + 8));
}

int cmp_fltdef(const void *a, const void *b)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    // Ascending by the u16 at 0, then by the u16 at 2.
    const int type = three_way(zvx::ld16(x), zvx::ld16(y));
    return type != 0 ? type : three_way(zvx::ld16(x + 2), zvx::ld16(y + 2));
}

/* ---- element entry points ---- */

void parsePacketFilter(parse_info *pi, const char *name, const char **attributes)
{
    // Cleared on every packet-engine element, so a solicited_icmp armed by a filter's name reaches
    // only the Flags child of that same filter.
    pi->solicited_icmp = false;
    if (is(name, "MacList")) {
        list_element(pi, attributes, pi->mac_lists, 8, pi->mac_list_ids, read_mac_list);
    } else if (is(name, "PortList")) {
        list_element(pi, attributes, pi->port_lists, 8, pi->port_list_ids, read_port_list);
    } else if (strcasecmp(name, "IpList") == 0) {
        list_element(pi, attributes, pi->ip_lists, 16, pi->ip_list_ids, read_ip_list);
    } else if (is(name, "Schedule")) {
        schedule_element(pi, attributes);
    } else if (is(name, "LoggingPolicy")) {
        start_logging_policy(pi, attributes);
    } else if (is(name, "PacketFilter")) {
        packet_filter_element(pi, attributes);
    } else {
        errf(pi, "unrecognised element");
    }
}

void parsePacketRule(parse_info *pi, const char *name, const char **attributes)
{
    // Children of a filter with no open rule are dropped, and unknown child names are ignored
    // without an error.
    if (pi->current_rule < 0)
        return;
    if (is(name, "Flags"))
        flags_element(pi, at(pi->pfrules, zvx::kPfruleSize, pi->current_rule), attributes);
    else if (is(name, "SourceInfo"))
        endpoint_element(pi, pi->current_rule, false, attributes);
    else if (is(name, "DestInfo"))
        endpoint_element(pi, pi->current_rule, true, attributes);
}

void end_packet_filter(parse_info *pi)
{
    if (pi->current_rule >= 0) {
        const rec r = at(pi->pfrules, zvx::kPfruleSize, pi->current_rule);
        // Logging the first PDU with a zero interval is turned into plain data logging.
        if ((r.u16(pf::kFlags) & pf::kLogFirstPdu) != 0 && r.u32(pf::kPduInterval) == 0) {
            set_flag(r, pf::kFlags, pf::kLogFirstPdu, false);
            set_flag(r, pf::kFlags, pf::kLogData, true);
        }
    }
    // Reset after every filter, so children that come after the end tag are dropped by
    // parsePacketRule.
    pi->current_rule = -1;
    pi->state = kStatePacketEngine;
}

void hand_packet_tables(parse_info *pi)
{
    const rec kd(pi->packet_dir, zvx::kPacketDirSize);
    vec *tables[6] = {&pi->pfrules, &pi->schedules, &pi->mac_entries, &pi->port_entries, &pi->ip_entries, &pi->ip_ranges};
    for (int k = 0; k < 6; k++) {
        // Directory slots 1 to 6 take the six tables in this order; slot 0 is not written here.
        // Each vector is reset afterwards, so its block now belongs to the directory.
        const size_t slot = static_cast<size_t>(k + 1) * zvx::kd::kEntrySize;
        kd.set_ptr(slot + zvx::kd::kPtr, tables[k]->v);
        kd.set_i32(slot + zvx::kd::kCount, tables[k]->count);
        *tables[k] = vec();
    }
}

void release_packet_state(parse_info *pi)
{
    // Frees whatever is still owned here. Tables already handed over were reset to empty by the
    // hand-over functions.
    vec *tables[] = {&pi->pfrules,  &pi->ip_entries, &pi->ip_ranges,  &pi->port_entries, &pi->mac_entries,
                     &pi->schedules, &pi->ip_lists,   &pi->port_lists, &pi->mac_lists,   &pi->logrules};
    for (vec *t : tables) {
        free(t->v);
        *t = vec();
    }
    imap_clear(&pi->schedule_ids);
    imap_clear(&pi->ip_list_ids);
    imap_clear(&pi->port_list_ids);
    imap_clear(&pi->mac_list_ids);
    // -1 marks that no rule or policy is open.
    pi->current_rule = -1;
    pi->current_policy = -1;
}

} // namespace zvc
