/* The back end's packet steps: the built-in rules every compiled file carries (agent
 * and manager ports with their mirrors, ARP, DNS, DHCP clients, ICMP "fragmentation
 * needed"), the rule sort and the micro packet filter tables that take simple bypass
 * rules off the driver's rule walk. */
#include <stdio.h>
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

// EtherType and IP protocol numbers in their standard numbering; kFrameIpv4 is also the only frame
// type that takes_bypass lets into the micro tables.
constexpr uint16_t kFrameIpv4 = 0x800;
constexpr uint16_t kFrameArp = 0x806;
constexpr uint16_t kProtoIcmp = 1;
constexpr uint16_t kProtoTcp = 6;
constexpr uint16_t kProtoUdp = 17;
// Whole flag words for the built-in rules; each is written as given, and the mirrored rules derive
// theirs from these by toggling or setting single bits.
constexpr uint16_t kAgentFlags = 0x4508;
constexpr uint16_t kPlainFlags = 0x4108;
constexpr uint16_t kIcmpFlags = 0x508;
// A rule carrying any flag bit outside this mask stays out of the micro tables (see takes_bypass).
constexpr uint16_t kMicroFlagsAllowed = 0x67FF;
// Table numbers from interface_table stop below this bound; past it an interface gets no table of
// its own and its bypasses are left to the rule walk.
constexpr int kMaxMicroTables = 32;

/* A built-in rule's defaults: type 1, id 0, every interface, IPv4, action 2, priority 4. */
void builtin(uint8_t *r, uint16_t protocol, uint16_t flags)
{
    // Zeroing first leaves every field not set below at 0: no port lists, no schedule, no ICMP
    // type or code. Interfaces -1 sets all 32 bits of the interface set.
    memset(r, 0, zvx::kPfruleSize);
    const rec x(r, zvx::kPfruleSize);
    x.set_u32(pf::kType, 1);
    x.set_i32(pf::kInterfaces, -1);
    x.set_u16(pf::kFrameType, kFrameIpv4);
    x.set_u32(pf::kAction, 2);
    x.set_u16(pf::kPriority, 4);
    x.set_u16(pf::kProtocol, protocol);
    x.set_u16(pf::kFlags, flags);
}

// Appends a copy of the record, so the caller may change and reuse its buffer for the next rule,
// as the mirrored rules do; grow works through a void pointer, hence the round trip through block.
void add_rule(parse_info *pi, const uint8_t *r)
{
    void *block = pi->pfrules.v;
    grow(&block, &pi->pfrules.cap, pi->pfrules.count, zvx::kPfruleSize);
    pi->pfrules.v = static_cast<uint8_t *>(block);
    memcpy(pi->pfrules.v + static_cast<size_t>(pi->pfrules.count) * zvx::kPfruleSize, r, zvx::kPfruleSize);
    pi->pfrules.count++;
}

/* A one-port range as the destination's port list. */
void destination_port(parse_info *pi, uint8_t *r, uint16_t port)
{
    // The entry holds the same port as low and high, and the rule's destination list becomes
    // (first index, count 1): with 7 entries already, port 53 becomes entry 7 = 53-53 and the list
    // reads 7,1.
    void *block = pi->port_entries.v;
    grow(&block, &pi->port_entries.cap, pi->port_entries.count, zvx::kPortEntrySize);
    pi->port_entries.v = static_cast<uint8_t *>(block);
    uint8_t *e = pi->port_entries.v + static_cast<size_t>(pi->port_entries.count) * zvx::kPortEntrySize;
    zvx::st16(e, port);
    zvx::st16(e + 2, port);
    zvx::st32(r + pf::kDestination + ep::kPortList, static_cast<uint32_t>(pi->port_entries.count));
    zvx::st32(r + pf::kDestination + ep::kPortList + 4, 1);
    pi->port_entries.count++;
}

// Swaps the whole endpoint blocks, so a destination port list becomes the source's and the
// source's fields become the destination's.
void swap_endpoints(uint8_t *r)
{
    uint8_t t[ep::kSize];
    memcpy(t, r + pf::kSource, ep::kSize);
    memcpy(r + pf::kSource, r + pf::kDestination, ep::kSize);
    memcpy(r + pf::kDestination, t, ep::kSize);
}

/* Ports of a setting's list; a token that is not wholly a number is reported. */
template <typename F> void each_port(parse_info *pi, const char *list, F fn)
{
    // Tokens are split at every comma. strtoul with base 0 also takes hex and octal, so "0x50"
    // gives port 80; signs are refused by hand since strtoul would turn "-1" into a huge value. An
    // empty token, as in "80,,81" or after a trailing comma, is an error, and a bad token does not
    // stop the ones after it.
    std::string all(list);
    size_t start = 0;
    for (;;) {
        const size_t comma = all.find(',', start);
        const std::string token = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char *end = nullptr;
        const unsigned long port = strtoul(token.c_str(), &end, 0);
        if (token.empty() || *end != '\0' || token[0] == '-' || token[0] == '+' || port > 65535)
            errf(pi, "error in zvm port list");
        else
            fn(static_cast<uint16_t>(port));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

// The header slot holds the address of a run of micro tables; the index is scaled by the table
// size to reach one of them.
uint8_t *micro_table(parse_info *pi, size_t vector_slot, int index)
{
    const rec h(pi->header->bytes, zvx::kHeaderSize);
    return h.ptr(vector_slot) + static_cast<size_t>(index) * zvx::kMicroTableSize;
}

void set_all(uint8_t *bitmap, size_t bytes) { memset(bitmap, 0xff, bytes); }

/* The micro table of interface bit k, numbered on first use. */
int interface_table(parse_info *pi, int k)
{
    // A zero in the interface map counts as not yet numbered. New numbers come from the header's
    // micro count, which is raised each time; at the limit -1 is returned and the map stays 0, so
    // later calls for that interface fail the same way.
    const rec h(pi->header->bytes, zvx::kHeaderSize);
    const size_t slot = zvx::hdr::kInterfaceMap + 4 * static_cast<size_t>(k);
    int index = h.i32(slot);
    if (index == 0) {
        index = h.i32(zvx::hdr::kMicroCount);
        if (index >= kMaxMicroTables)
            return -1;
        h.set_i32(zvx::hdr::kMicroCount, index + 1);
        h.set_i32(slot, index);
    }
    return index;
}

// Anything but TCP selects the UDP bitmap; callers pass only TCP or UDP.
size_t port_bitmap(unsigned protocol)
{
    return protocol == kProtoTcp ? zvx::micro::kTcpPorts : zvx::micro::kUdpPorts;
}

// A rule qualifies only when it is IPv4, unscheduled, has no TCP flag test and uses only allowed
// flags.
bool takes_bypass(const rec &r)
{
    if (r.u16(pf::kFrameType) != kFrameIpv4 || r.u32(pf::kSchedule) != 0 || r.u16(pf::kTcpFlags) != 0 ||
        (r.u16(pf::kFlags) & ~kMicroFlagsAllowed) != 0)
        return false;
    // Both endpoints must hold zero in the IP list words at +4 and +12 and in the MAC list word at
    // +4, and carry no IP or MAC negation.
    for (size_t end : {pf::kSource, pf::kDestination}) {
        const rec e(r.data() + end, ep::kSize);
        if (e.u32(ep::kIpList + 4) != 0 || e.u32(ep::kIpList + 12) != 0 || e.u32(ep::kMacList + 4) != 0 ||
            (e.u32(ep::kFlags) & (ep::kIpNot | ep::kMacNot)) != 0)
            return false;
    }
    // For an inbound rule the local side is the destination, for an outbound one the source; the
    // remote side must list no ports and the local port list must not be negated.
    const bool inbound = (r.u16(pf::kFlags) & pf::kDirection) != 0;
    const rec local(r.data() + (inbound ? pf::kDestination : pf::kSource), ep::kSize);
    const rec other(r.data() + (inbound ? pf::kSource : pf::kDestination), ep::kSize);
    return other.u32(ep::kPortList + 4) == 0 && (local.u32(ep::kFlags) & ep::kPortNot) == 0;
}

void bypass(parse_info *pi, const rec &r)
{
    const bool inbound = (r.u16(pf::kFlags) & pf::kDirection) != 0;
    // Inbound bypasses fill the kMicroA tables, outbound ones the kMicroB tables.
    const size_t vector = inbound ? zvx::hdr::kMicroA : zvx::hdr::kMicroB;
    const rec local(r.data() + (inbound ? pf::kDestination : pf::kSource), ep::kSize);
    // Only the low byte of each protocol field is used, as a bit number in the tables.
    const unsigned proto = r.u16(pf::kProtocol) & 0xff;
    const unsigned proto2 = r.u16(pf::kProtocol2) & 0xff;
    const int mask = r.i32(pf::kInterfaces);
    const uint32_t first = local.u32(ep::kPortList);
    const uint32_t count = local.u32(ep::kPortList + 4);
    // With a local port list only TCP or UDP rules are taken, each listed range setting one bit
    // per port.
    if (count != 0) {
        if (proto != kProtoTcp && proto != kProtoUdp)
            return;
        fprintf(stderr, "note: bypass rule %d will be handled by micro packet filter as port bypass\n",
                r.i32(pf::kId));
        for (uint32_t i = 0; i < count; i++) {
            // A list that runs past the stored port entries is cut short there.
            if (first + i >= static_cast<uint32_t>(pi->port_entries.count))
                break;
            const uint8_t *e = pi->port_entries.v + static_cast<size_t>(first + i) * zvx::kPortEntrySize;
            const unsigned low = zvx::ld16(e), high = zvx::ld16(e + 2);
            if (low > high) {
                notef(pi, "port range %u-%u of bypass rule %d is reversed, ignored", low, high, r.i32(pf::kId));
                continue;
            }
            // low and high come from 16-bit fields and are held in unsigned, so port <= high ends
            // after 65535 without wrapping.
            for (unsigned port = low; port <= high; port++) {
                // The all-interface set -1 fills table 0 only: the port goes into proto's bitmap
                // and into proto2's when that is TCP or UDP, else into proto's again.
                if (mask == -1) {
                    uint8_t *t = micro_table(pi, vector, 0);
                    qk_bitarray_set_bit(t + port_bitmap(proto), port);
                    const unsigned second = (proto2 == kProtoTcp || proto2 == kProtoUdp) ? proto2 : proto;
                    qk_bitarray_set_bit(t + port_bitmap(second), port);
                    continue;
                }
                // Only bits 1 to 31 are looked at; bit 0 never gets a table here. A rule naming
                // both TCP and UDP sets only the TCP bitmap in these tables.
                for (int k = 1; k <= 31; k++) {
                    if ((static_cast<uint32_t>(mask) & 1u << k) == 0)
                        continue;
                    if (proto != kProtoTcp && proto2 != kProtoTcp && proto != kProtoUdp && proto2 != kProtoUdp) {
                        errf(pi, "invalid proto for bypass rule");
                        continue;
                    }
                    const int index = interface_table(pi, k);
                    if (index < 0)
                        continue;
                    const bool tcp = proto == kProtoTcp || proto2 == kProtoTcp;
                    qk_bitarray_set_bit(micro_table(pi, vector, index) + port_bitmap(tcp ? kProtoTcp : kProtoUdp), port);
                }
            }
        }
        return;
    }
    // Without ports the rule becomes a protocol bypass; protocol 0 is left to the rule walk.
    if (proto == 0)
        return;
    fprintf(stderr, "bypass rule %d will be handled by micro packet filter as ip bypass\n", r.i32(pf::kId));
    // Both protocol bits are set, so a proto2 of 0 sets bit 0.
    const auto mark = [&](uint8_t *t) {
        qk_bitarray_set_bit(t + zvx::micro::kProtocols, proto);
        qk_bitarray_set_bit(t + zvx::micro::kProtocols, proto2);
    };
    if (mask == -1) {
        mark(micro_table(pi, vector, 0));
        return;
    }
    for (int k = 1; k <= 31; k++) {
        if ((static_cast<uint32_t>(mask) & 1u << k) == 0)
            continue;
        const int index = interface_table(pi, k);
        if (index >= 0)
            mark(micro_table(pi, vector, index));
    }
}

} // namespace

// Rule and type presence is read before any built-in rule is added, so the built-ins themselves
// never count.
void add_builtin_rules(parse_info *pi)
{
    const bool has_rules = pi->pfrules.count > 0;
    const bool has_types = pi->contype_count > 0;
    uint8_t r[zvx::kPfruleSize];
    if (!pi->agent_ports_covered) {
        // With nothing defined, table 0 of both directions lets all 256 protocols and all 65536
        // TCP ports bypass; the UDP port bitmap is left as it was.
        if (!has_rules && !has_types) {
            /* nothing to filter: everything bypasses */
            for (size_t vector : {zvx::hdr::kMicroA, zvx::hdr::kMicroB}) {
                uint8_t *t = micro_table(pi, vector, 0);
                set_all(t + zvx::micro::kProtocols, 32);
                set_all(t + zvx::micro::kTcpPorts, 8192);
            }
        }
        if (pi->agent_ports == nullptr) {
            errf(pi, "agent port not defined");
        } else if (has_rules || has_types) {
            // Each agent port gives two rules: one towards the port, then its mirror with
            // endpoints swapped and the direction bit flipped, so the port list moves to the
            // source.
            each_port(pi, pi->agent_ports, [&](uint16_t port) {
                builtin(r, kProtoTcp, kAgentFlags);
                destination_port(pi, r, port);
                add_rule(pi, r);
                swap_endpoints(r);
                zvx::st16(r + pf::kFlags, static_cast<uint16_t>(zvx::ld16(r + pf::kFlags) ^ pf::kDirection));
                add_rule(pi, r);
            });
        }
    }
    if (pi->manager_ports != nullptr && !pi->manager_ports_covered) {
        each_port(pi, pi->manager_ports, [&](uint16_t port) {
            builtin(r, kProtoTcp, kPlainFlags);
            destination_port(pi, r, port);
            add_rule(pi, r);
            swap_endpoints(r);
            // The manager mirror drops kAnyFlags, sets the direction bit and kFlagsNot, and tests
            // the TCP flags value 2.
            const uint16_t flags = static_cast<uint16_t>((kPlainFlags & ~pf::kAnyFlags) | pf::kDirection | pf::kFlagsNot);
            zvx::st16(r + pf::kFlags, flags);
            zvx::st16(r + pf::kTcpFlags, 2);
            add_rule(pi, r);
        });
    }
    // ARP rules for both directions: protocol 0, ARP frame type, first with the direction bit
    // clear, then with it set.
    builtin(r, 0, kPlainFlags);
    zvx::st16(r + pf::kFrameType, kFrameArp);
    add_rule(pi, r);
    zvx::st16(r + pf::kFlags, static_cast<uint16_t>(kPlainFlags | pf::kDirection));
    add_rule(pi, r);
    if (pi->force_dhcp_dns != 0) {
        builtin(r, kProtoUdp, kPlainFlags);
        // DNS towards port 53; the mirrored rule with the port as source is added only when
        // no_global_ifconfig is set.
        destination_port(pi, r, 53);
        add_rule(pi, r);
        if (pi->no_global_ifconfig) {
            swap_endpoints(r);
            zvx::st16(r + pf::kFlags, static_cast<uint16_t>(kPlainFlags | pf::kDirection));
            add_rule(pi, r);
        }
    }
    // DHCP client rules for IPv4 (client 68, server 67) and IPv6 (client 546, server 547).
    add_antiAgentOffLine_DHCPClient(pi, 0x800, 68, 67);
    add_antiAgentOffLine_DHCPClient(pi, 0x86DD, 546, 547);
    if (pi->force_icmp_t3c4 != 0) {
        // ICMP type 3 code 4, the "fragmentation needed" message.
        builtin(r, kProtoIcmp, kIcmpFlags);
        zvx::st16(r + pf::kIcmpType, 3);
        zvx::st16(r + pf::kIcmpCode, 4);
        add_rule(pi, r);
    }
}

void sort_rules_and_build_microtables(parse_info *pi)
{
    // qsort is not stable, so rules that compare equal may end in any order.
    if (pi->pfrules.count > 1)
        qsort(pi->pfrules.v, static_cast<size_t>(pi->pfrules.count), zvx::kPfruleSize, cmp_pfrule);
    // The walk ends at the first rule that is not priority 4 with action 4, so only the run of
    // such rules at the start of the sorted array is offered to the micro tables; built-in rules,
    // with action 2, never qualify.
    for (int i = 0; i < pi->pfrules.count; i++) {
        const rec r(pi->pfrules.v + static_cast<size_t>(i) * zvx::kPfruleSize, zvx::kPfruleSize);
        if (r.u16(pf::kPriority) != 4 || r.u32(pf::kAction) != 4)
            break;
        if (takes_bypass(r))
            bypass(pi, r);
    }
    const rec h(pi->header->bytes, zvx::kHeaderSize);
    const int tables = h.i32(zvx::hdr::kMicroCount);
    // Every numbered table is ORed with table 0 of its direction, so per-interface tables also
    // carry the all-interface bypasses: table 0 with TCP port 80 and table 2 with 443 leave table
    // 2 holding both.
    for (size_t vector : {zvx::hdr::kMicroA, zvx::hdr::kMicroB}) {
        const uint8_t *t0 = micro_table(pi, vector, 0);
        for (int k = 1; k < tables && k < kMaxMicroTables; k++) {
            uint8_t *t = micro_table(pi, vector, k);
            for (size_t b = 0; b < zvx::kMicroTableSize; b++)
                t[b] = static_cast<uint8_t>(t[b] | t0[b]);
        }
    }
}

} // namespace zvc
