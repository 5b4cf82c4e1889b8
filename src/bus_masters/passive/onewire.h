// The passive adapter's 1-Wire link: reset pulses and bit slots made of
// the UART's frames.
#ifndef QUILLMAR_BUS_MASTERS_PASSIVE_ONEWIRE_H
#define QUILLMAR_BUS_MASTERS_PASSIVE_ONEWIRE_H

#include <cstdint>

namespace quillmar {

// `timeout` of every operation changes no wait, the link's bounds are fixed:
// kept on purpose (docs/ARCHITECTURE.md).
//
// COM `comport` programmed for slots and its FIFO probed, no failed reset
// remembered; the port, or -1 when it is absent.
int16_t OpenLink(uint8_t comport);
int16_t TouchReset(uint8_t comport, int16_t timeout);
int16_t TouchBits(int16_t comport, int16_t timeout, int16_t nbits, uint8_t outch);
int16_t TouchByte(int16_t comport, int16_t timeout, uint8_t outch);

// What one TouchBits call would send: `nbits` slots (at most 8) from the
// bits of `outch`, bit 0 first.
struct SlotGroup {
  int16_t nbits;
  uint8_t outch;
};

// The groups one after the other, as the same TouchBits calls would send
// them; `results[i]` gets what TouchBits would have returned for group i.
// On a UART with a FIFO the slots go out in batches of up to its depth,
// back to back, before their echoes are read; without one, each group is
// exactly that TouchBits call. Returns 0; -1 when an echo does not come
// back, with `results` -1 from the group that missed it on, whose later
// slots and groups are not sent.
int16_t TouchSequence(int16_t comport, int16_t timeout, const SlotGroup* groups, int16_t count, int16_t* results);

// `count` reset pulses written at once, then their echoes read (the rate
// changes only once they are back): how many echoes came, in order. For a
// link with a FIFO (SlotBatch above 1); -4 when the port is absent.
int16_t TouchResets(uint8_t comport, int16_t count);

// As TouchSequence, but the link keeps writing while the echoes come back:
// after each echo read the next frame goes out, so that never more frames
// are on their way than the port takes at once (the FIFO's depth, or more
// on a host device: serial_port::burst_depth), and a burst longer than
// that waits for the line once, not once per its worth. Without a FIFO it
// is TouchSequence.
int16_t TouchStream(int16_t comport, int16_t timeout, const SlotGroup* groups, int16_t count, int16_t* results);

// The eight slots of `command`, then read slots back to back: each frame
// written while the one before it is still on the line (the transmit
// FIFO, or an 8250's holding register, never runs dry), so that read slot
// k begins k + 1 frame times after the command's last slot. They go on
// until one reads 1 after some read 0 (`ended`), `leading_limit` read 1
// before any 0, or `max_slots` have gone out; `leading_ones` and `zeros`
// count them. 0, or -1 when an echo does not come back.
constexpr double kSlotFrameUs = 1e6 * 10 / 115200;  // start, eight data bits, stop
struct SlotRunCount {
  int32_t leading_ones = 0;
  int32_t zeros = 0;
  bool ended = false;
  // The transmitter ran dry before the end: every frame written had come
  // back and the next was not yet written (a port that passes echoes on in
  // bursts), so the slots were not back to back and their count is no time.
  bool gaps = false;
};
int16_t RunReadSlots(int16_t comport, uint8_t command, int32_t max_slots, int32_t leading_limit, SlotRunCount& count);

// How many slot frames the link writes to COM `comport` before it reads
// their echoes: the FIFO depth that OpenLink found, 1 without a FIFO and
// while a failed reset has left the port at the reset speed.
int16_t SlotBatch(int16_t comport);

// How many slot frames TouchStream has on their way at once on COM
// `comport`: what the port takes before an echo is read (its FIFO's depth,
// more on a host device), 1 where SlotBatch is 1.
int16_t StreamBatch(int16_t comport);

// The longest wait for one echo, in BIOS ticks: about 2.75 s.
constexpr uint32_t kEchoBound = 50;

// Sets the echo bound and returns the one it replaces. For tests alone:
// those that let an echo go missing on a host line, where the length of
// that wait is not what they check, shorten it and put it back; the
// program always waits kEchoBound.
uint32_t SetEchoBound(uint32_t ticks);

}  // namespace quillmar

#endif
