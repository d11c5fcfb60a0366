/* libFuzzer entry of the channel's parsers. The fuzz build compiles this one file:
 * it brings the parsers' sources in, with the wxBase settings that the main build
 * takes from wx-config. */
#define _FILE_OFFSET_BITS 64
#define WXUSINGDLL 1
#define __WXGTK__ 1
#define wxUSE_GUI 0

#include "../../zva_core/records/xml_object.cpp"
#include "../../zva_core/records/am_records.cpp"
#include "../wire/zvam_wire.cpp"
#include "fuzz_channel_input.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzChannelInput(data, size);
    return 0;
}
