/* System settings: the SystemSetting element, the table of named settings with their
 * value readers and defaults, the special settings kept for the back end, and the
 * overrides the back end applies once the whole document is read.
 *
 * Setting i is the u32 word at header offset 56 + 4 i. Throttles and 64-bit numbers
 * also write the word after their own. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "qkf_bytes.h"
#include "qkf_layout.h"
#include "zvc_internal.h"

namespace zvc {

namespace {

// Written once into the header's kWord52 field by store_setting_defaults, before the per-setting
// words are filled in.
constexpr uint32_t kWord52Value = 1024;
// A throttle limit below this is reported through errf. The reader still goes on to write the
// words derived from it.
constexpr uint32_t kThrottleMinimum = 10;
// Check words hold two bits, so 3 is the largest check value. The text "true" stores it, and
// override_system_settings compares the fail-open words against it.
constexpr uint32_t kCheckBoth = 3;
// A failureHandlingMode of 4 leaves the three failure-handling words untouched. Any other number
// is copied into all three.
constexpr int kFailureModeKeep = 4;
// Divisor for pduStatefulPeriod: the document gives milliseconds and the word holds whole seconds.
constexpr int kMsecPerSecond = 1000;

} // namespace

// The default is cast to uint32_t, so negative fallbacks wrap modulo 2^32; for example, -1 becomes
// 0xFFFFFFFF.
#define ROW(i, n, k, d) {i, n, k, static_cast<uint32_t>(d)}
// Each row gives the header word number, the name matched case-insensitively, the value reader and
// the default. Numbers that no row names (such as 23, 24 or 57) are either not set here or are the
// second word of a throttle or 64-bit row. logNodeMax and nodeMax both map to word 41, so
// whichever appears later in the document wins.
const system_setting systemsettings[] = {
    ROW(0, "TIMEOUTFRAGMENT", kMsec, 60000),
    ROW(1, "TIMEOUTCLOSED", kMsec, 1000),
    ROW(2, "TIMEOUTSYNSENT", kMsec, 20000),
    ROW(3, "TIMEOUTSYNRCVD", kMsec, 60000),
    ROW(4, "TIMEOUTFINWAIT", kMsec, 120000),
    ROW(5, "TIMEOUTCLOSEWAIT", kMsec, 120000),
    ROW(6, "TIMEOUTCLOSING", kMsec, 1000),
    ROW(7, "TIMEOUTESTAB", kMsec, 10800000),
    ROW(8, "TIMEOUTLASTACK", kMsec, 30000),
    ROW(9, "TIMEOUTUDP", kMsec, 10000),
    ROW(10, "TIMEOUTICMP", kMsec, 60000),
    ROW(11, "TIMEOUTDISCONNECT", kMsec, 10000),
    ROW(12, "TIMEOUTERROR", kMsec, 10000),
    ROW(13, "TIMEOUTBOOTSTART", kMsec, 20000),
    ROW(14, "TIMEOUTCOLDSTART", kMsec, 20000),
    ROW(15, "vulnerabilityShieldPassiveMode", kBool, 0),
    ROW(16, "networkDriverGlobalDetectOnlyMode", kBool, 0),
    ROW(17, "TIMEOUTCONNCLEANUP", kMsec, 10000),
    ROW(18, "MAXIPFRAG", kNum, 1000),
    ROW(19, "IPFRAGSENDTIMEEXCEEDED", kBool, 1),
    ROW(20, "BLOCKIPV6", kBool, 0),
    ROW(21, "PASSNULLIP", kBool, 1),
    ROW(22, "BLOCKSAMESRCDSTIP", kBool, 1),
    ROW(25, "pcapMode", kNum, 1),
    ROW(26, "IDSCtrl", kNum, 0),
    ROW(27, "TIMEOUTENDPOINTHISTORY", kMsec, 3600000),
    ROW(28, "logsPerSec", kNum, 100),
    ROW(31, "maxConnectionsTcp", kThrottle, 500000),
    ROW(33, "maxConnectionsUdp", kThrottle, 500000),
    ROW(35, "maxConnectionsIcmp", kThrottle, 10000),
    ROW(37, "maxConnectionsPeriodicCleanup", kNum, 1000),
    ROW(38, "maxConnectionsPacketizedCleanup", kNum, 10),
    ROW(39, "tcpNsQueueMax", kNum, 100),
    ROW(40, "tcpMssLimit", kNum, 0),
    ROW(41, "logNodeMax", kNum, 10000),
    ROW(41, "nodeMax", kNum, 10000),
    ROW(43, "tcpSilentRst", kBool, 0),
    ROW(44, "debugMode", kBool, 0),
    ROW(45, "debugPacketMax", kNum, 8),
    ROW(46, "traceSeverity", kNum, 1),
    ROW(47, "pduStateful", kBool, 0),
    ROW(48, "pduStatefulFirst", kBool, 0),
    ROW(50, "pduSnapLength", kNum, 1500),
    ROW(51, "standby", kBool, 0),
    ROW(52, "lightweightNormalization", kBool, 0),
    ROW(53, "standbyPulseInterval", kNum, 10000),
    ROW(54, "standbyPulseTimeout", kNum, 8),
    ROW(55, "standbyStablePulse", kNum, 2),
    ROW(56, "standbySecret1", kNum64, 0),
    ROW(58, "standbySecret2", kNum64, 0),
    ROW(60, "standbyDestIp", kIp, 0),
    ROW(61, "standbyAdapter", kNum, 0),
    ROW(62, "profileMode", kBool, 0),
    ROW(63, "timeoutAckStorm", kMsec, 1000),
    ROW(64, "connectionEventsTcp", kBool, 0),
    ROW(65, "connectionEventsUdp", kBool, 0),
    ROW(66, "connectionEventsIcmp", kBool, 0),
    ROW(67, "bypassWaasConnections", kBool, 0),
    ROW(68, "reassemblyOverlapFragAct", kBool, -1),
    ROW(69, "reassemblyFragStreaming", kBool, 0),
    ROW(70, "checkEvasiveRetransmit", kCheck, 0),
    ROW(71, "checkTcpChecksum", kCheck, 0),
    ROW(72, "fragMinOffset", kNum, 60),
    ROW(73, "fragMinSize", kNum, 120),
    ROW(74, "SSLSessionSize", kNum, 2500),
    ROW(75, "SSLSessionTime", kMsec, 86400000),
    ROW(76, "filterIPv4Tunnels", kNum, 1),
    ROW(77, "filterIPv6Tunnels", kNum, 1),
    ROW(78, "strictTeredoPortCheck", kBool, 1),
    ROW(79, "dropTeredoAnomalies", kBool, 1),
    ROW(80, "maxTunnelDepth", kNum, 1),
    ROW(81, "dropTunnelDepthExceeded", kBool, 1),
    ROW(82, "TeredoConnTimeout", kMsec, 60000),
    ROW(83, "dropIPv6Type0", kBool, 1),
    ROW(84, "dropIPZeroPayload", kBool, 0),
    ROW(85, "dropIPv6SiteLocal", kBool, 0),
    ROW(86, "dropIPv6Reserved", kBool, 1),
    ROW(87, "dropIPv6Bogons", kBool, 1),
    ROW(88, "drop6to4Bogons", kBool, 1),
    ROW(89, "dropIPv6MinMTU", kBool, 1),
    ROW(90, "firewallEnabled", kBool, 0),
    ROW(91, "deepPackectInspectionEnabled", kBool, 0),
    ROW(92, "allowEncryptedDataCollection", kBool, 1),
    ROW(93, "qxrBlockMode", kNum, 0),
    ROW(94, "dropUnknownSSLProtocol", kBool, 1),
    ROW(95, "tcpPAWSWindow", kNum, -999),
    ROW(96, "checkTcpPAWSZero", kCheck, -1),
    ROW(97, "checkPAWS", kCheck, 0),
    ROW(98, "checkFragmentedPackets", kCheck, 0),
    ROW(99, "checkTCPZeroFlags", kCheck, 3),
    ROW(100, "checkTCPCongestionFlags", kCheck, 0),
    ROW(101, "checkTCPUrgentFlags", kCheck, 0),
    ROW(102, "checkTCPSYNFINFlags", kCheck, 3),
    ROW(103, "checkTCPSYNRSTFlags", kCheck, 3),
    ROW(104, "checkTCPRSTFINFlags", kCheck, 3),
    ROW(105, "checkTCPSYNWithData", kCheck, 3),
    ROW(106, "checkTCPSplitHandshake", kCheck, 3),
    ROW(107, "checkRSTnoconnection", kCheck, 0),
    ROW(108, "checkFINnoconnection", kCheck, 0),
    ROW(109, "checkOUTnoconnection", kCheck, 0),
    ROW(110, "failureHandlingHardLimitsExceeded", kCheck, 3),
    ROW(111, "failureHandlingSoftLimitsExceeded", kCheck, 3),
    ROW(112, "failureHandlingSystemErrors", kCheck, 3),
    ROW(113, "sslRawInspectionDepth", kNum, 20),
    ROW(114, "checkInvaidPacket", kCheck, 3),
    ROW(115, "bypassUnconcernedMac", kBool, 0),
    ROW(116, "checkFailOpenSystemFailure", kCheck, 3),
    ROW(117, "checkFailOpenSanityFailure", kCheck, 3),
    ROW(118, "virtualInterfaceFWEnabled", kBool, 0),
    ROW(119, "virtualInterfaceDPIEnabled", kBool, 1),
    ROW(120, "exclusiveInterfaces", kNum, 0),
    ROW(121, "QXRJammedRetransmitEventEnabled", kBool, 0),
    ROW(122, "checkIpv6HeaderLength", kCheck, 0),
    ROW(123, "firewallProvideProcessInformation", kBool, 0),
    ROW(124, "firewallProvideContainerInformation", kBool, 0),
    ROW(125, "sslDropUnknownRecord", kBool, 0),
    ROW(126, "sslUnknownRecordLimit", kNum, 10),
    ROW(127, "forbidPacketDataCollection", kBool, 0),
    ROW(128, "ConnectionMetricsEnabled", kBool, 0),
    ROW(129, "ConnectionMetricsLimit", kNum, 10000),
    ROW(130, "SslBypassNonTLS", kBool, 0),
    ROW(131, "SslInboundUmKeyEnabled", kBool, 0),
    ROW(132, "SslOutboundUmKeyEnabled", kBool, 0),
    ROW(133, "SslUmKeyBufferMaximum", kNum, 0),
    ROW(134, "SslUmKeyTimeout", kNum, 200000),
    ROW(135, "AppIsolationEnabled", kBool, 0),
    ROW(136, "SslUmKeyFwdScanLimit", kNum, 8192),
    ROW(137, "SslUmKeyBwdScanLimit", kNum, 8192),
    ROW(138, "SslUmKeyBufferMaximumTls13", kNum, 0),
    ROW(139, "SslUmKeyBwdBufferEnabled", kBool, 0),
    ROW(140, "SslUmKeyBwdBufferEnabledTls13", kBool, 1),
    ROW(141, "ConnectionReferenceCountEnabled", kBool, 0),
    ROW(142, "ConnectionMetricsNonStateful", kBool, 0),
    ROW(143, "SslUmKeyOutboundRecordThrottle", kNum, 10),
    ROW(144, "SslUmKeyOutboundRecordTimeout", kNum, 1800),
    ROW(145, "SslUmKeyAppCtrlRecordTimeout", kNum, 0),
    ROW(146, "sslUnknownRecordLimitFTP", kNum, 50),
    ROW(147, "dpiFwdScanLimit", kNum, 0x10000),
    ROW(148, "dpiBwdScanLimit", kNum, 0x10000),
    ROW(149, "dpiWideRangePortsScanLimitEnabled", kBool, 0),
    ROW(150, "udsoEnabled", kBool, 0),
    {-1, nullptr, kNum, 0}, /* end row */
};
#undef ROW

// Counts the named rows only, leaving out the end row whose null name stops every scan of the
// table.
const size_t kSystemSettingRows = sizeof systemsettings / sizeof systemsettings[0] - 1;

namespace {

// Guards the row count, so that adding or removing a row without updating kSystemSettingRows'
// users fails the build.
static_assert(sizeof systemsettings / sizeof systemsettings[0] == 142, "141 named settings and the end row");

/* Words without a named row of their own. */
struct unnamed_default {
    int index;
    uint32_t value;
};
// Defaults for words that have no reader of their own. They include the second word of each
// throttle (32, 34, 36), which holds the full limit beside the 80 percent word.
const unnamed_default kUnnamedDefaults[] = {
    {29, 4096},    {30, 16182},   {49, 60}, /* pduStatefulPeriod, in seconds */
    {32, 1000000}, {34, 1000000}, {36, 20000}, /* 100 percent of the throttles */
};

/* Words that the security postures set. */
constexpr int kCheckEvasiveRetransmit = 70;
constexpr int kCheckTcpChecksum = 71;
constexpr int kCheckPaws = 97;
constexpr int kCheckTcpUrgentFlags = 101;
constexpr int kCheckRstNoConnection = 107;
constexpr int kCheckFinNoConnection = 108;
constexpr int kCheckOutNoConnection = 109;
constexpr int kSslRawInspectionDepth = 113;
// Values of securityPosture. Any other number changes no setting word, though the number is still
// kept in security_posture.
constexpr int kPostureStrict = 1;
constexpr int kPostureRelaxed = 2;
constexpr int kPostureAllDetect = 100;
constexpr int kPostureAllOff = 101;
// The twelve check words that postures 100 and 101 set together, to 2 and to 0 respectively.
const int kPostureTwelve[] = {71, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 114};

// strtoull with base 0 accepts decimal, 0x hex and leading-zero octal. The result is cut to its
// low 32 bits, and text that is not a number gives 0.
uint32_t read_unsigned(const char *text)
{
    return static_cast<uint32_t>(strtoull(text, nullptr, 0));
}

void parse_syssetting_num(parse_info *pi, const system_setting &row, const char *text)
{
    set_setting(pi, row.index, read_unsigned(text));
}

// Milliseconds are stored as written, with no unit conversion. The table defaults for kMsec rows
// are likewise already in milliseconds.
void parse_syssetting_msec(parse_info *pi, const system_setting &row, const char *text)
{
    set_setting(pi, row.index, read_unsigned(text));
}

void parse_syssetting_ip(parse_info *pi, const system_setting &row, const char *text)
{
    /* inet_addr gives network order; the word holds those bytes in file order */
    set_setting(pi, row.index, ntohl(inet_addr(text)));
}

// A 64-bit value takes two words: the low half goes at the row's index and the high half at the
// next one. For example, 0x100000002 stores 2 and 1. This is why rows 56 and 58 are two apart.
void parse_syssetting_num64(parse_info *pi, const system_setting &row, const char *text)
{
    const unsigned long long v = strtoull(text, nullptr, 0);
    set_setting(pi, row.index, static_cast<uint32_t>(v));
    set_setting(pi, row.index + 1, static_cast<uint32_t>(v >> 32));
}

// Only "true" and "false" are accepted, in any case. Other text is reported and the word is set to
// 0, not left at its default.
void parse_syssetting_bool(parse_info *pi, const system_setting &row, const char *text)
{
    uint32_t v = 0;
    if (strcasecmp(text, "true") == 0)
        v = 1;
    else if (strcasecmp(text, "false") != 0)
        errf(pi, "invalid syntax for bool true/false setting");
    set_setting(pi, row.index, v);
}

// Accepts false (0), true (3), or a number from 0 to 3. The number -1 leaves the word at whatever
// it held, keeping the table default or an earlier posture's value.
void parse_syssetting_check(parse_info *pi, const system_setting &row, const char *text)
{
    if (strcasecmp(text, "false") == 0) {
        set_setting(pi, row.index, 0);
        return;
    }
    if (strcasecmp(text, "true") == 0) {
        set_setting(pi, row.index, kCheckBoth);
        return;
    }
    // Text that strtol cannot read gives 0 and is therefore stored as 0 without an error.
    const long v = strtol(text, nullptr, 0);
    if (v == -1)
        return;
    if (v >= 0 && v <= static_cast<long>(kCheckBoth))
        set_setting(pi, row.index, static_cast<uint32_t>(v));
    else
        errf(pi, "invalid check setting value");
}

// A throttle writes two words: 80 percent of the limit at the row's index, and the full limit at
// the next. It may also raise the packetized-cleanup word, so the order of settings in the
// document matters.
void parse_syssetting_throttle(parse_info *pi, const system_setting &row, const char *text)
{
    const uint32_t n = read_unsigned(text);
    if (n < kThrottleMinimum)
        errf(pi, "invalid throttle setting");
    /* 80 percent in 64 bits: large limits keep their true share */
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(n) * 8 / 10);
    set_setting(pi, row.index, low);
    set_setting(pi, row.index + 1, n);
    // For a limit of 500000: low is 400000, and (500000 - 400000) / 20 = 5000, which lifts a
    // packetized-cleanup word of 10 up to 5000. The word is only ever raised here; a later
    // explicit maxConnectionsPacketizedCleanup setting still replaces it.
    const uint32_t cleanup = (n - low) / 20;
    if (setting(pi, sset::kMaxConnectionsPacketizedCleanup) < cleanup)
        set_setting(pi, sset::kMaxConnectionsPacketizedCleanup, cleanup);
}

// Picks the reader from the row's kind. Each reader writes through set_setting straight into the
// header, so a later SystemSetting of the same name overwrites an earlier one.
void read_value(parse_info *pi, const system_setting &row, const char *text)
{
    switch (row.kind) {
    case kNum:
        parse_syssetting_num(pi, row, text);
        break;
    case kMsec:
        parse_syssetting_msec(pi, row, text);
        break;
    case kIp:
        parse_syssetting_ip(pi, row, text);
        break;
    case kNum64:
        parse_syssetting_num64(pi, row, text);
        break;
    case kBool:
        parse_syssetting_bool(pi, row, text);
        break;
    case kCheck:
        parse_syssetting_check(pi, row, text);
        break;
    case kThrottle:
        parse_syssetting_throttle(pi, row, text);
        break;
    }
}

// Frees any previous copy first, so a repeated managerPort or agentPort keeps only its last value.
void keep_text(char **slot, const char *text)
{
    free(*slot);
    *slot = strdup(text);
    if (*slot == nullptr)
        xrealloc(nullptr, SIZE_MAX); /* ends the run with the allocation message */
}

// Postures write their words at the moment the setting is read. Check settings that come later in
// the document override a posture, and a posture overrides the check settings before it.
void apply_posture(parse_info *pi, int posture)
{
    switch (posture) {
    case kPostureStrict:
        for (int i : {kCheckEvasiveRetransmit, kCheckTcpChecksum, kCheckPaws, kCheckTcpUrgentFlags,
                      kCheckRstNoConnection, kCheckFinNoConnection, kCheckOutNoConnection})
            set_setting(pi, i, kCheckBoth);
        set_setting(pi, kSslRawInspectionDepth, 0);
        break;
    case kPostureRelaxed:
        for (int i : {kCheckTcpChecksum, kCheckTcpUrgentFlags, kCheckRstNoConnection, kCheckFinNoConnection})
            set_setting(pi, i, 0);
        set_setting(pi, kSslRawInspectionDepth, 1);
        break;
    case kPostureAllDetect:
        for (int i : kPostureTwelve)
            set_setting(pi, i, 2);
        break;
    case kPostureAllOff:
        for (int i : kPostureTwelve)
            set_setting(pi, i, 0);
        break;
    default:
        break;
    }
}

/* The settings kept in the parse state; false when the name is none of them. */
bool special_setting(parse_info *pi, const char *name, const char *value)
{
    // Special names are only tried after no table row matched. They either fill parse-state fields
    // for the back end or set header words by rules that differ from the table's readers.
    if (strcasecmp(name, "managerPort") == 0) {
        keep_text(&pi->manager_ports, value);
    } else if (strcasecmp(name, "agentPort") == 0) {
        keep_text(&pi->agent_ports, value);
    } else if (strcasecmp(name, "securityPosture") == 0) {
        pi->security_posture = intattr(value);
        apply_posture(pi, pi->security_posture);
    } else if (strcasecmp(name, "failureHandlingMode") == 0) {
        pi->failure_mode = intattr(value);
        // For example, a mode of 2 writes 2 into the hard-limit, soft-limit and system-error
        // failure words. override_system_settings may still replace them at the end.
        if (pi->failure_mode != kFailureModeKeep)
            for (int i : {sset::kFailureHard, sset::kFailureSoft, sset::kFailureSystem})
                set_setting(pi, i, static_cast<uint32_t>(pi->failure_mode));
    } else if (strcasecmp(name, "logRules") == 0) {
        pi->log_rules = intattr(value);
    } else if (strcasecmp(name, "ignoreStatus0") == 0) {
        pi->ignore_status[0] = intattr(value);
    } else if (strcasecmp(name, "ignoreStatus1") == 0) {
        pi->ignore_status[1] = intattr(value);
    } else if (strcasecmp(name, "ignoreStatus2") == 0) {
        pi->ignore_status[2] = intattr(value);
    } else if (strcasecmp(name, "pduStatefulPeriod") == 0) {
        // Integer division: 90500 ms stores 90. A value under 1000 stores 0.
        set_setting(pi, sset::kPduStatefulPeriod, static_cast<uint32_t>(intattr(value) / kMsecPerSecond));
    } else if (strcasecmp(name, "forceAllowDhcpDns") == 0) {
        pi->force_dhcp_dns = intattr(value);
    } else if (strcasecmp(name, "forceAllowIcmpT3C4") == 0) {
        pi->force_icmp_t3c4 = intattr(value);
    } else {
        return false;
    }
    return true;
}

} // namespace

// Reads setting word `index` at offset kSettings + 4 * index in the header. For example, index 70
// is at kSettings + 280, read big-endian through the record layer.
uint32_t setting(const parse_info *pi, int index)
{
    const zvx::rec h(pi->header->bytes, zvx::kHeaderSize);
    return h.u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(index));
}

// Writes the same word that setting reads. It is the only path by which the readers in this file
// change a setting.
void set_setting(parse_info *pi, int index, uint32_t value)
{
    const zvx::rec h(pi->header->bytes, zvx::kHeaderSize);
    h.set_u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(index), value);
}

// Fills every named row's default, then the unnamed defaults. This has to run before the
// document's settings are read, because calling it afterwards would overwrite every word they set.
void store_setting_defaults(struct filter_header *header)
{
    const zvx::rec h(header->bytes, zvx::kHeaderSize);
    h.set_u32(zvx::hdr::kWord52, kWord52Value);
    // The end row is found by its null name. For a shared word such as 41, the later row's default
    // is the one that stays.
    for (const system_setting *r = systemsettings; r->name != nullptr; r++)
        h.set_u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(r->index), r->fallback);
    for (const unnamed_default &d : kUnnamedDefaults)
        h.set_u32(zvx::hdr::kSettings + 4 * static_cast<size_t>(d.index), d.value);
}

void parse_system_setting(parse_info *pi, const char *, const char **attributes)
{
    const char *name = nullptr;
    const char *value = nullptr;
    // expat passes attributes as name/value pairs ending with a null name. Unknown attribute names
    // produce a note and the rest are still read.
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        if (strcasecmp(a[0], "name") == 0)
            name = a[1];
        else if (strcasecmp(a[0], "value") == 0)
            value = a[1];
        else
            notef(pi, "unrecognised attribute");
    }
    // Without both a name and a value, nothing is written.
    if (name == nullptr || value == nullptr) {
        errf(pi, "invalid system setting");
        return;
    }
    // The first row whose name matches wins. The scan stops there, so the special settings are
    // never tried for a table name.
    for (const system_setting *r = systemsettings; r->name != nullptr; r++) {
        if (strcasecmp(r->name, name) == 0) {
            read_value(pi, *r, value);
            return;
        }
    }
    // Unknown names are only noted, so a document can carry settings this table does not know
    // about.
    if (!special_setting(pi, name, value))
        notef(pi, "unrecognised system setting %s=%s", name, value);
}

// Runs once the whole document is read. Its writes replace anything the document set for these
// words.
void override_system_settings(parse_info *pi)
{
    /* The document's own packet rules: the built-in ones are added after this. */
    if (pi->pfrules.count > 0) {
        set_setting(pi, sset::kFirewallEnabled, 1);
    } else {
        set_setting(pi, sset::kFirewallEnabled, 0);
        // With no packet rules of its own, the firewall-enabled word and these seven IPv6 and
        // tunnel words are forced to 0, whatever the document set.
        for (int i : {sset::kBlockIpv6, sset::kDropIpv6SiteLocal, sset::kDropIpv6Reserved, sset::kDropIpv6Bogons,
                      sset::kDrop6to4Bogons, sset::kFilterIpv4Tunnels, sset::kFilterIpv6Tunnels})
            set_setting(pi, i, 0);
    }
    // Deep inspection follows whether any application type (contype) was defined, ignoring the
    // document's deepPackectInspectionEnabled value.
    set_setting(pi, sset::kDeepPacketInspection, pi->contype_count > 0 ? 1 : 0);
    // Unless both fail-open words have both check bits set, all three failure-handling words
    // become 3. For example, a system fail-open value of 1 gives 1 & 3 = 1, which triggers this
    // and overrides failureHandlingMode.
    if ((setting(pi, sset::kFailOpenSystem) & kCheckBoth) != kCheckBoth ||
        (setting(pi, sset::kFailOpenSanity) & kCheckBoth) != kCheckBoth)
        for (int i : {sset::kFailureHard, sset::kFailureSoft, sset::kFailureSystem})
            set_setting(pi, i, kCheckBoth);
}

} // namespace zvc
