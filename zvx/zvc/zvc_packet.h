/* The packet engine's elements and text readers: record fields of pfrule and its
 * endpoints, the list readers, the DHCP client rules and the table orders. */
#ifndef ZVC_PACKET_H
#define ZVC_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "zvc_pinfo.h"

namespace zvc {

/* pfrule (128 bytes). The TCP flags (116) and rule flags (118) are one word at 116. */
namespace pf {
constexpr size_t kType = 0;
constexpr size_t kId = 4;
constexpr size_t kProtocol = 8;
constexpr size_t kProtocol2 = 10;
constexpr size_t kInterfaces = 12;
constexpr size_t kFrameType = 16;
constexpr size_t kSchedule = 20;
constexpr size_t kContext = 28;
constexpr size_t kAction = 32;
constexpr size_t kPriority = 36;
constexpr size_t kSource = 40;
constexpr size_t kDestination = 76;
constexpr size_t kIcmpType = 112;
constexpr size_t kIcmpCode = 114;
constexpr size_t kTcpFlags = 116;
constexpr size_t kFlags = 118;
constexpr size_t kPduInterval = 120;
/* rule flag bits */
constexpr uint16_t kAdded = 1u << 3;
constexpr uint16_t kLogFirstPdu = 1u << 4;
constexpr uint16_t kLogData = 1u << 5;
constexpr uint16_t kPcapHeader = 1u << 6;
constexpr uint16_t kAction5 = 1u << 7;
constexpr uint16_t kType1 = 1u << 8;
constexpr uint16_t kLogging = 1u << 9;
constexpr uint16_t kDirection = 1u << 10;
constexpr uint16_t kFrameTypeNot = 1u << 11;
constexpr uint16_t kProtocolNot = 1u << 12;
constexpr uint16_t kHasFlags = 1u << 13;
constexpr uint16_t kAnyFlags = 1u << 14;
constexpr uint16_t kFlagsNot = 1u << 15;
} // namespace pf

/* Endpoint (36 bytes inside a pfrule): IP list, port list, MAC list records, flags. */
namespace ep {
constexpr size_t kSize = 36;
constexpr size_t kIpList = 0;
constexpr size_t kPortList = 16;
constexpr size_t kMacList = 24;
constexpr size_t kFlags = 32;
constexpr uint32_t kIpNot = 1u << 31;
constexpr uint32_t kMacNot = 1u << 30;
constexpr uint32_t kPortNot = 1u << 29;
} // namespace ep

/* Bytes a MAC item may hold; the eighth is "mac address too long". */
constexpr int kMacBytesMax = 7;

/* Elements in parse states 4 and 5, and the end of a PacketFilter. */
void parsePacketFilter(parse_info *pi, const char *name, const char **attributes);
void parsePacketRule(parse_info *pi, const char *name, const char **attributes);
void end_packet_filter(parse_info *pi);

/* Logging policies (zvc_logpolicy.cpp): the LoggingPolicy element, its Field children
 * (parse state 7), its end with the end-marker fields, one preset-style policy, the
 * presets and ignore policies at the end of PacketEngine, and the sorted records
 * handed to the header. */
void start_logging_policy(parse_info *pi, const char **attributes);
void parseLoggingPolicy(parse_info *pi, const char *name, const char **attributes);
void end_logging_policy(parse_info *pi);
void buildSimpleLoggingPolicy(parse_info *pi, int id, int priority, int protocol, int direction, uint32_t low,
                              uint32_t high, int options);
void end_packet_engine(parse_info *pi);
void hand_log_rules(parse_info *pi);

/* IPv6 text into 16-byte address and mask: the position of a "-" that ends the
 * address, otherwise null (on success as on error). */
const char *parseIpv6(parse_info *pi, const char *text, uint8_t address[16], uint8_t mask[16]);
/* parseIpv6 for a text with ":", else the dotted IPv4 reader (first four bytes). */
const char *parseIp(parse_info *pi, const char *text, uint8_t address[16], uint8_t mask[16]);

/* List readers: append entries and describe the run as a big-endian list record
 * (IP: first address, count, first range, count; port and MAC: first, count). */
void parseIpv4List(parse_info *pi, const char *text, uint8_t list[16]);
void parsePortList(parse_info *pi, const char *text, uint8_t list[8]);
void parseMacList(parse_info *pi, const char *text, uint8_t list[8]);
/* The address step of an endpoint; true when `list` was filled. */
bool parseEmbeddedIpList(parse_info *pi, uint8_t list[16], const char *ip_from, const char *ip_to, const char *ip,
                         const char *ip_mask, const char *ip_list_id);

/* 1 when rule `rule` (an index) filters one of the ports of the text, else 0. */
int ruleFilters3bPortList(parse_info *pi, int rule, bool destination, const char *ports);
/* The two DHCP client rules (when forceAllowDhcpDns is 2 or more). */
void add_antiAgentOffLine_DHCPClient(parse_info *pi, uint16_t frame_type, uint16_t client_port,
                                     uint16_t server_port);

/* Orders of the tables (qsort comparators over records in file order). */
int cmp_pfrule(const void *a, const void *b);
int cmp_logrule(const void *a, const void *b);
int cmp_eventrule(const void *a, const void *b);
int cmp_fltdef(const void *a, const void *b);

/* The back end's built-in rules (appended to the packet rules), then the rule sort
 * and the micro packet filter tables of the bypass rules (zvc_builtin.cpp). */
void add_builtin_rules(parse_info *pi);
void sort_rules_and_build_microtables(parse_info *pi);

/* The back end's hand-over: the packet tables into packet_dir (the writer owns them
 * from then on); and the release of what the parse state still holds. */
void hand_packet_tables(parse_info *pi);
void release_packet_state(parse_info *pi);

} // namespace zvc

#endif
