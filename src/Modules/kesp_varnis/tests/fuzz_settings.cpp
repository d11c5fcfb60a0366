/* Fuzz body for the reputation settings text and the server text it carries. */
#include "fuzz_settings.h"

#include <stdlib.h>

#include <string>

#include "varnis_config.h"

int FuzzSettings(const uint8_t *data, size_t size)
{
    // Both outputs start at a marker value, so the next check can tell whether a parse that found
    // nothing still wrote to either of them.
    std::string server = "unset", token = "unset";
    bool found = ParseReputationSettings(reinterpret_cast<const char *>(data), size, &server, &token);
    // A parse that finds nothing must leave both outputs as they were.
    if (!found && (server != "unset" || token != "unset"))
        abort();
    // The parser reads line by line, so no value it returns may contain a line break.
    if (server.find('\n') != std::string::npos || token.find('\n') != std::string::npos)
        abort();
    // When the text holds no settings, the raw bytes are used as the server text, so the splitter
    // is fuzzed with arbitrary input as well.
    if (!found)
        server = std::string(reinterpret_cast<const char *>(data), size);
    VarnisConfig config;
    config.serverHost = server;
    std::string host;
    int port = -1;
    config.ConvertServerHostString(host, port);
    // The host is cut from the server text, so it can never be longer than that text.
    if (host.size() > server.size())
        abort();
    if (config.ratingProtocol != VARNIS_RATING_PROTOCOL_TLS &&
        config.ratingProtocol != VARNIS_RATING_PROTOCOL_PLAIN)
        abort();
    // TLS goes with the TLS port and plain with any other port, both ways round: for example "rs1"
    // gives port 443 with TLS, and "rs1:8080" gives plain.
    if ((port == VARNIS_TLS_PORT) != (config.ratingProtocol == VARNIS_RATING_PROTOCOL_TLS))
        abort();
    return 0;
}
