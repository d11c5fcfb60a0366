/* The few operations of the anti-malware records beyond their attributes. */
#include "zva_core/am_records.h"

namespace ZvaPluginAm {

void CMetricsItemPerf::SetMetrics(uint64_t count, uint64_t time) {
    // Set also clears each null flag, so both values appear in the XML and JSON forms; plain
    // assignment would leave them null.
    Count.Set(count);
    Time.Set(time);
}

void CMetricsLinuxItemPerf::SetOtherNsMetrics(uint64_t third, uint64_t fourth) {
    OtherNs1.Set(third);
    OtherNs2.Set(fourth);
}

CProviderEventMetrics::CProviderEventMetrics() {
    // Fills Perf with kPerfItems (eight) empty items, one per category with the total first, so
    // callers can index them without adding.
    for (size_t i = 0; i < kPerfItems; i++)
        Perf.Add();
}

void CProviderCommonMetrics::SetMetrics(uint64_t first, uint64_t second) {
    EventCount.Set(first);
    Time.Set(second);
}

void CProviderCommonMetrics::SetOtherNsMetrics(uint64_t third, uint64_t fourth) {
    OtherNs1.Set(third);
    OtherNs2.Set(fourth);
}

} // namespace ZvaPluginAm
