/* The readings of one input; see fuzz_channel_input.h. */
#include "fuzz_channel_input.h"

#include <string>

#include <cjson/cJSON.h>

#include "zva_core/am_records.h"
#include "zvam_wire.h"

namespace {

// Returns 1 when the JSON reads as a T and 0 otherwise. An accepted record whose XML does not read
// back to the same XML traps, and the fuzzer reports that as a crash.
template <typename T>
int ReadRecord(const cJSON *json) {
    T record;
    std::string error;
    if (!record.FromJson(json, &error))
        return 0;
    /* What was read is written and read again the same. */
    T again;
    if (!again.FromXml(record.ToXml(), &error) || again.ToXml() != record.ToXml())
        __builtin_trap();
    return 1;
}

// Counts the readings of the text that accept it, at most two. The first is as XML, which must
// also come back the same through the JSON string form. The second is as JSON.
template <typename T>
int ReadText(const std::string &text) {
    T record;
    std::string error;
    int n = 0;
    if (record.FromXml(text, &error)) {
        n++;
        T again;
        if (!again.FromJsonString(record.ToJsonString(), &error) || again.ToXml() != record.ToXml())
            __builtin_trap();
    }
    n += record.FromJsonString(text, &error);
    return n;
}

} // namespace

int FuzzChannelInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    int accepted = 0;

    zvam::wire::Request request;
    if (request.Parse(text, &error)) {
        accepted++;
        const cJSON *config = cJSON_GetObjectItemCaseSensitive(request.args, "config");
        if (config) {
            accepted += ReadRecord<ZvaPluginAm::CZaVoziriZazuva>(config);
            accepted += ReadRecord<ZvaPluginAm::CAmVmConfig>(config);
        }
        std::string bytes;
        bool present = false;
        // Adds one only when the bytes argument is present; an absent argument that reads without
        // error counts nothing.
        accepted += zvam::wire::GetBytes(request.args, &bytes, &present, &error) && present;
        int64_t value = 0;
        accepted += zvam::wire::GetInt(request.args, "value", INT32_MIN, INT32_MAX, &value,
                                       &present, &error) && present;
    }
    /* Whatever a request holds, the error line that echoes it is a reply that reads
     * back with the same (valid UTF-8) text. */
    {
        std::string echoed = zvam::wire::ValidUtf8(text);
        // Making text valid UTF-8 twice must give the same result as doing it once.
        if (zvam::wire::ValidUtf8(echoed) != echoed)
            __builtin_trap();
        std::string line = zvam::wire::MakeError(text);
        zvam::wire::Reply back;
        // Text holding a NUL is left out of this check; the reply is parsed without the line's
        // last character.
        if (echoed.find('\0') == std::string::npos &&
            (!back.Parse(line.substr(0, line.size() - 1), &error) || back.error != echoed))
            __builtin_trap();
    }
    zvam::wire::Reply reply;
    accepted += reply.Parse(text, &error);
    zvam::wire::EventLine event;
    if (event.Parse(text, &error)) {
        accepted++;
        if (event.record)
            accepted += ReadRecord<ZvaPluginAm::CSqlAmEvent>(event.record);
    }
    /* The lines of the input as what a client reads: a reply, maybe in parts. */
    zvam::wire::ReplyJoiner joiner;
    // Each line goes to the joiner in turn. For the input a, newline, b, the joiner gets "a", and
    // gets "b" only if it asked for more after "a". The loop then stops after "b", since no
    // newline follows it.
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        std::string joined;
        zvam::wire::ReplyJoiner::Status st = joiner.Add(line, &joined, &error);
        // A finished reply is parsed only when its last line ended with a newline, as a client
        // reads whole lines.
        if (st == zvam::wire::ReplyJoiner::kDone && nl != std::string::npos) {
            zvam::wire::Reply whole;
            accepted += whole.Parse(joined, &error);
        }
        if (st != zvam::wire::ReplyJoiner::kMore || nl == std::string::npos)
            break;
        start = nl + 1;
    }
    accepted += ReadText<ZvaPluginAm::CAmVmConfig>(text);
    accepted += ReadText<ZvaPluginAm::CZaVoziriZazuva>(text);
    return accepted;
}
