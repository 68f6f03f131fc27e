// Zmodem, both directions: a batch of files streamed in subpackets, with
// ZRPOS to go back after an error. It stands beside the block protocols:
// a sender's ZRQINIT starts a reception from the terminal or from PgDn's
// start-up exchange, a receiver's ZRINIT a send from PgUp's start wait.
#pragma once

#include <cstdint>

// Spotting a Zmodem peer's first header in bytes read for something else:
// ZPAD, ZDLE, then a hex header of the type ("**\x18B00" for ZRQINIT) or a
// binary one. `maybe` is a byte that continues such a header past its
// ZDLE: it is no CAN and no noise of the protocol the reader expected.
enum class Spot : uint8_t { no, maybe, found };
struct Spotter {
    uint8_t stage = 0;
    uint8_t format = 0;  // of the header found
};
Spot spot_zmodem(Spotter& s, uint8_t type, uint8_t b);

// Terminal mode: every byte shown goes through here. A sender's ZRQINIT
// runs a whole reception (unless /NOAUTO) and gives true; a receiver's
// ZRINIT is remembered for PgUp.
bool zmodem_autostart(uint8_t b);
// PgDn's start-up exchange read a ZPAD: whether a ZRQINIT follows (the
// bytes read to tell are taken).
bool zmodem_sender_follows();
// A reception after the sender's ZRQINIT, on its own panel, which it
// leaves open for the caller to close; the caller holds the line and the
// framing.
void zmodem_receive();

// PgUp's start wait: every byte goes to zmodem_receiver_spot (after one
// zmodem_spot_reset); on `found` zmodem_send sends the names of
// send_list, the rest of the receiver's ZRINIT still to be read, on the
// batch panel, which it leaves open. False when the send was cancelled
// (by either side) or given up.
void zmodem_spot_reset();
Spot zmodem_receiver_spot(uint8_t b);
// Whether the terminal showed a Zmodem receiver's ZRINIT lately (rz was
// started before PgUp, and its first request went by on the screen): the
// send may begin at once, zmodem_send asking for the ZRINIT again. Asked
// once per send.
bool zmodem_receiver_waiting();
bool zmodem_send();

void zmodem_power_on();
