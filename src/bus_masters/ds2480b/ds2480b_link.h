// The serial link to a DS2480B line driver: the UART at 9600 baud, the
// chip's master reset and timing byte, its configuration, and whole
// transactions of commands and data bytes, each sent with one write and
// answered with one read of the count of answers it must give. The chip
// shapes the bus's resets and slots itself.
#ifndef QUILLMAR_BUS_MASTERS_DS2480B_DS2480B_LINK_H
#define QUILLMAR_BUS_MASTERS_DS2480B_DS2480B_LINK_H

#include <cstdint>
#include <vector>

namespace quillmar::ds2480b {

// What one byte of a transaction makes the chip answer.
enum AnswerKind : uint8_t {
  kResetAnswer,  // 11 chip revision, then the bus: 00 shorted, 01 presence, 10 alarm, 11 none
  kDataAnswer,   // the byte that the eight slots read
  kEchoAnswer,   // the same, of a byte that no device answers: the byte itself
  kBitAnswer,    // 100 V SS, then the bit read twice
  kPulseAnswer,  // 111 when a strong pull-up ends
};

// A transaction: bytes for the chip, from command mode back to command
// mode, with the answers they make it give. It may be long: at 9600 baud
// a byte's frame outlasts its slots, so the chip's one-byte buffer never
// holds more than one while it works.
struct Transaction {
  std::vector<uint8_t> bytes;
  std::vector<AnswerKind> kinds;
  std::vector<uint8_t> sent;  // the byte whose answer it is
  int16_t answer_count = 0;
  bool data_mode = false;
};

void add_reset(Transaction& t);
// One byte of eight slots that only devices listen to (a command, a ROM
// code), whose answer must be the byte itself; 0xE3 goes as 0xE3 0xE3.
void add_data(Transaction& t, uint8_t byte);
// One byte of read slots (0xFF), or of slots that a device may answer.
void add_read(Transaction& t, uint8_t byte = 0xFF);
// One slot; `pullup` arms the strong pull-up right after it.
void add_bit(Transaction& t, bool bit, bool pullup);
// A byte as eight single slots, the last one arming the strong pull-up:
// the function command of a conversion or a copy on parasite power.
void add_byte_then_pullup(Transaction& t, uint8_t byte);
void add_end_pullup(Transaction& t);
void add_search_accelerator(Transaction& t, bool on);

// Master reset, timing byte and configuration of COM `port` (its UART set
// up as a passive adapter's before); -1 when no DS2480B answers like one.
int16_t SetupChip(uint8_t port);

// Sends the transaction and reads its answers into `answers`. A lost byte,
// a chip in the wrong mode or an answer of the wrong kind makes the link
// resynchronise with the chip (0xE3 and a reset with the configuration
// again, else a master reset with the timing byte) and send it once more. Returns the number of
// answers that came, and came right, before the first that did not; the
// transaction's answer count when all did.
// `answers` holds t.answer_count bytes. With `second_try` false a
// transaction that fails is not sent again (the chip is resynchronised all
// the same): its caller has a cheaper way on.
int16_t Transact(int16_t port, Transaction& t, uint8_t* answers, bool second_try = true);

// The bytes of `t`, whose last is a data byte (the function command), then
// read bytes (0xFF) in the same stream, each written while the one before
// it still goes out, so that the chip turns byte i into its eight read
// slots i + 1 byte times (kByteUs) after the command's byte, and back to
// command mode. Slots are taken in order until one reads 1 after some
// read 0 (`ended`), `leading_limit` read 1 before any 0, or `max_bytes`
// have gone; `leading_ones` and `zeros` count them. No second try: a time
// would be no time. Returns the answers of `t` that came right, as
// Transact does; -1 when the reads' answers did not all come.
constexpr double kByteUs = 1e6 * 10 / 9600;  // a byte at 9600 baud
// A slot of the chip as the link sets it up: write-0 low 62 us and its
// recovery, the sample offset's 8 us.
constexpr double kChipSlotUs = 70;
struct SlotRunCount {
  int32_t leading_ones = 0;
  int32_t zeros = 0;
  bool ended = false;
};
int16_t TransactThenReadRun(int16_t port, Transaction& t, uint8_t* answers, int32_t max_bytes, int32_t leading_limit,
                            SlotRunCount& count);

// Ends a strong pull-up that a failed transaction may or may not have
// armed: 0xF1, not waited for (its answer, if any, is dropped before the
// next transaction).
void EndPullup(int16_t port);

// Whether a reset answer says the reset worked: a short is a failure,
// said on standard error once until a reset works again; no device on the
// bus is no failure, as on a passive adapter.
bool ResetWorked(int16_t port, uint8_t answer);
// The bus's answer to a reset: whether any device gave a presence pulse.
bool ResetFoundDevices(uint8_t answer);
// The bit that a single slot read.
bool BitRead(uint8_t answer);

}  // namespace quillmar::ds2480b

#endif
