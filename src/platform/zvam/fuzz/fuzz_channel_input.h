/* What the channel's fuzz target feeds one input to, shared with the unit test that
 * replays the corpus. */
#ifndef ZVAM_FUZZ_CHANNEL_INPUT_H
#define ZVAM_FUZZ_CHANNEL_INPUT_H

#include <stddef.h>
#include <stdint.h>

/* Reads the input as the server and the client read outside text: as a request line
 * (with the records of its arguments), a reply line, its lines as a reply in parts,
 * an event line, and as the XML
 * text and JSON form of the configuration records. Returns how many of these readings
 * accepted it. */
int FuzzChannelInput(const uint8_t *data, size_t size);

#endif
