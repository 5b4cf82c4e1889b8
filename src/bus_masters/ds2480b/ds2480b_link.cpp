// The DS2480B's link. The UART runs at 9600 baud, on purpose (see
// docs/ARCHITECTURE.md), where it is slower than the bus: the chip turns
// each byte into slots before the next one has arrived, so that a whole
// transaction can go out at once into its one-byte buffer. (At 115200
// baud a byte arrives every 87 us while its eight slots take over half a
// millisecond, and a transaction written at once would lose bytes there.)
#include "bus_masters/ds2480b/ds2480b_link.h"

#include <cstdio>

#include "bus_masters/serial_port.h"
#include "pc/bios_timer.h"
#include "pc/pc.h"
#include "pc/uart_registers.h"

namespace quillmar::ds2480b {

namespace {

// The chip's bytes, by its data sheet.
constexpr uint8_t kDataMode = 0xE1;
constexpr uint8_t kCommandMode = 0xE3;
constexpr uint8_t kEndPulse = 0xF1;
constexpr uint8_t kTimingByte = 0xC1;         // a reset at regular speed
constexpr uint8_t kResetFlexible = 0xC5;
constexpr uint8_t kBitFlexible = 0x85;        // | 0x10 for a 1, | 0x02 to arm the pull-up after it
constexpr uint8_t kBitOne = 0x10;
constexpr uint8_t kArmPullup = 0x02;
constexpr uint8_t kAcceleratorOn = 0xB5;
constexpr uint8_t kAcceleratorOff = 0xA5;

// Configuration: 0 PPP VVV 1, answered with bit 0 clear; a read 0000 PPP 1
// is answered 0000 VVV 0.
constexpr uint8_t kSlewRate137 = 0x17;         // pull-down slew 1.37 V/us
constexpr uint8_t kWrite1Low10us = 0x45;
constexpr uint8_t kSampleOffset8us = 0x5B;     // and the write-0 recovery
constexpr uint8_t kPullupUntilEnded = 0x3F;    // strong pull-up until 0xF1
constexpr uint8_t kReadBaudRate = 0x0F;
constexpr uint8_t kBaud9600 = 0x00;            // its answer at 9600 baud

constexpr uint8_t kResetAnswerMask = 0xC0;
constexpr uint8_t kResetBusMask = 0x03;
constexpr uint8_t kBusShorted = 0x00;
constexpr uint8_t kNoPresence = 0x03;
constexpr uint8_t kBitAnswerMask = 0xE0;
constexpr uint8_t kPulseAnswerTop = 0xE0;

// The UART: 9600 baud for everything, 4800 for the NUL that resets the
// chip where a break cannot be sent (USB bridges without it, terminals).
constexpr uint8_t kDivisor9600 = 12;
constexpr uint8_t kDivisor4800 = 24;
constexpr uint8_t kLcr8N1 = pc::kLcrWordLength8;
constexpr uint8_t kLcr8N1DivisorLatch = pc::kLcrDlab | pc::kLcrWordLength8;

// Waits, in ms and ticks. An answer that does not come within half a
// second of the last one (far beyond a USB bridge's latency) is lost.
constexpr unsigned kAfterResetNul = 8;
constexpr unsigned kAfterTimingByte = 4;
constexpr uint32_t kAnswerBound = 10;  // ticks
constexpr uint32_t kDrainBound = 20;

struct PortState {
  bool short_noted = false;
};
PortState ports[4];

PortState& state_of(int16_t port) { return ports[(port >= 1 && port <= 4 ? port : 1) - 1]; }

uint16_t base_of(int16_t port) {
  if (port < 1 || port > 4) return 0;
  return pc::bios_word(static_cast<uint16_t>(2 * (port - 1)));
}

uint32_t ticks() { return pc::bios_dword(pc::kBiosTickCount); }

// More than `bound` ticks since `start`, midnight included.
bool passed(uint32_t start, uint32_t bound) {
  const uint32_t now = ticks();
  const uint32_t elapsed = now >= start ? now - start : now + pc::kTicksPerDay - start;
  return elapsed > bound;
}

void drain(uint16_t spa) {
  const uint32_t start = ticks();
  while (!(pc::inportb(spa + pc::kLsr) & pc::kLsrTemt))
    if (passed(start, kDrainBound)) return;
}

// Until the transmitter is empty, dropping whatever waits in the receiver
// (a late answer to an earlier transaction); the last line status read.
uint8_t settle(uint16_t spa) {
  const uint32_t start = ticks();
  for (;;) {
    const uint8_t lsr = pc::inportb(spa + pc::kLsr);
    if (lsr & pc::kLsrDr) {
      pc::inportb(spa + pc::kRbr);
      continue;
    }
    if ((lsr & pc::kLsrTemt) || passed(start, kDrainBound)) return lsr;
  }
}

void set_divisor(uint16_t spa, uint8_t divisor) {
  drain(spa);
  pc::outportb(spa + pc::kLcr, kLcr8N1DivisorLatch);
  pc::outportb(spa + pc::kDll, divisor);
  pc::outportb(spa + pc::kDlm, 0x00);
  pc::outportb(spa + pc::kLcr, kLcr8N1);
}

// Writes the bytes, as many at once as the UART's FIFO takes, and reads
// what comes back meanwhile; returns how many of `expected` came.
// Each line status is read once and acted on, so that a wait that is no
// poll never reads the same status three times in a row (which a port
// takes for polling, and waits on).
int16_t exchange(int16_t port, const uint8_t* bytes, int16_t count, uint8_t* answers, int16_t expected) {
  const uint16_t spa = base_of(port);
  if (spa == 0) return 0;
  const int16_t depth = serial_port::fifo_depth(port);
  uint8_t lsr = settle(spa);
  int16_t sent = 0;
  int16_t got = 0;
  uint32_t since = ticks();
  for (;;) {
    if (lsr & pc::kLsrDr) {
      const uint8_t byte = pc::inportb(spa + pc::kRbr);
      if (got < expected) answers[got++] = byte;
      since = ticks();
    } else if (sent < count && (lsr & pc::kLsrThre)) {
      for (int16_t n = 0; n < depth && sent < count; ++n) pc::outportb(spa + pc::kThr, bytes[sent++]);
      since = ticks();
    } else if (passed(since, kAnswerBound)) {
      break;
    }
    if (got == expected && sent == count) break;
    lsr = pc::inportb(spa + pc::kLsr);
  }
  return got;
}

// A single slot's answer repeats the command's bits but the last two.
constexpr uint8_t kBitAnswerEcho = 0xFC;

// `strict`: an echo must be the byte sent. A device that holds the line
// low changes echoes too, so the second try of a transaction, after the
// chip has been resynchronised, takes echoes as they come.
bool answer_fits(AnswerKind kind, uint8_t sent, uint8_t answer, bool strict = true) {
  switch (kind) {
    case kResetAnswer:
      return (answer & kResetAnswerMask) == kResetAnswerMask;
    case kBitAnswer:
      return (answer & kBitAnswerEcho) == (sent & kBitAnswerEcho);
    case kPulseAnswer:
      return (answer & kBitAnswerMask) == kPulseAnswerTop;
    case kEchoAnswer:
      return !strict || answer == sent;
    case kDataAnswer:
      return true;
  }
  return false;
}

// The answers that came right, counted from the first. On a shorted bus
// every slot reads 0: past a reset that says so, nothing more is judged.
int16_t fitting(const Transaction& t, const uint8_t* answers, int16_t got, bool strict) {
  int16_t i = 0;
  while (i < got && answer_fits(t.kinds[i], t.sent[i], answers[i], strict)) {
    if (t.kinds[i] == kResetAnswer && (answers[i] & kResetBusMask) == kBusShorted) return got;
    ++i;
  }
  return i;
}

void put(Transaction& t, uint8_t byte) { t.bytes.push_back(byte); }

void expect(Transaction& t, AnswerKind kind, uint8_t sent) {
  t.kinds.push_back(kind);
  t.sent.push_back(sent);
  ++t.answer_count;
}

void command_mode(Transaction& t) {
  if (!t.data_mode) return;
  put(t, kCommandMode);
  t.data_mode = false;
}

// The chip from any state back to command mode at 9600 baud, waiting for
// its timing byte: a NUL at 4800 baud, whose low outlasts a frame at the
// chip's rate, is a master reset wherever a break cannot be sent.
void master_reset(uint16_t spa) {
  set_divisor(spa, kDivisor4800);
  pc::outportb(spa + pc::kThr, 0x00);
  drain(spa);
  pc::delay(kAfterResetNul);
  set_divisor(spa, kDivisor9600);
  pc::delay(kAfterResetNul);
  pc::outportb(spa + pc::kThr, kTimingByte);
  drain(spa);
  pc::delay(kAfterTimingByte);
}

// The configuration after `first` answers, each setting answered with its
// own byte, bit 0 clear, and the rate read back, which must be 9600 baud.
const uint8_t kSettings[] = {kSlewRate137, kWrite1Low10us, kSampleOffset8us, kPullupUntilEnded, kReadBaudRate};
constexpr int16_t kSettingCount = static_cast<int16_t>(sizeof kSettings);

void add_configuration(Transaction& t) {
  for (uint8_t setting : kSettings) put(t, setting);
}

bool configured(const uint8_t* answers) {
  for (int16_t i = 0; i + 1 < kSettingCount; ++i)
    if (answers[i] != (kSettings[i] & 0xFE)) return false;
  return (answers[kSettingCount - 1] & 0x0E) == kBaud9600;
}

bool chip_answers(int16_t port) {
  const uint16_t spa = base_of(port);
  if (spa == 0) return false;
  master_reset(spa);
  uint8_t answers[kSettingCount];
  return exchange(port, kSettings, kSettingCount, answers, kSettingCount) == kSettingCount && configured(answers);
}

// From a lost byte or a chip left in data mode back to a chip that
// answers: 0xE3 and a reset, with the configuration again (a byte taken
// for a command may have changed it); when that does not answer right, a
// master reset with the timing byte.
bool resynchronise(int16_t port) {
  Transaction t;
  put(t, kCommandMode);
  add_reset(t);
  add_configuration(t);
  uint8_t answers[1 + kSettingCount];
  if (exchange(port, t.bytes.data(), static_cast<int16_t>(t.bytes.size()), answers, 1 + kSettingCount) ==
          1 + kSettingCount &&
      answer_fits(kResetAnswer, kResetFlexible, answers[0]) && configured(answers + 1))
    return true;
  return chip_answers(port);
}

}  // namespace

void add_reset(Transaction& t) {
  command_mode(t);
  put(t, kResetFlexible);
  expect(t, kResetAnswer, kResetFlexible);
}

namespace {
void add_data_byte(Transaction& t, uint8_t byte, AnswerKind kind) {
  if (!t.data_mode) {
    put(t, kDataMode);
    t.data_mode = true;
  }
  put(t, byte);
  if (byte == kCommandMode) put(t, byte);
  expect(t, kind, byte);
}
}  // namespace

void add_data(Transaction& t, uint8_t byte) { add_data_byte(t, byte, kEchoAnswer); }

void add_read(Transaction& t, uint8_t byte) { add_data_byte(t, byte, kDataAnswer); }

void add_bit(Transaction& t, bool bit, bool pullup) {
  command_mode(t);
  const uint8_t command = static_cast<uint8_t>(kBitFlexible | (bit ? kBitOne : 0) | (pullup ? kArmPullup : 0));
  put(t, command);
  expect(t, kBitAnswer, command);
}

void add_byte_then_pullup(Transaction& t, uint8_t byte) {
  for (int i = 0; i < 8; ++i) add_bit(t, (byte >> i) & 1, i == 7);
}

void add_end_pullup(Transaction& t) {
  command_mode(t);
  put(t, kEndPulse);
  expect(t, kPulseAnswer, kEndPulse);
}

void add_search_accelerator(Transaction& t, bool on) {
  command_mode(t);
  put(t, on ? kAcceleratorOn : kAcceleratorOff);
}

int16_t SetupChip(uint8_t port) {
  state_of(port) = PortState{};
  // A chip just powered up may miss the first timing byte.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (chip_answers(port)) return port;
  return -1;
}

int16_t Transact(int16_t port, Transaction& t, uint8_t* answers, bool second_try) {
  command_mode(t);
  int16_t good = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int16_t got = exchange(port, t.bytes.data(), static_cast<int16_t>(t.bytes.size()), answers, t.answer_count);
    good = fitting(t, answers, got, attempt == 0);
    if (good == t.answer_count) return good;
    if (attempt == 0 && (!resynchronise(port) || !second_try)) break;
  }
  return good;
}

int16_t TransactThenReadRun(int16_t port, Transaction& t, uint8_t* answers, int32_t max_bytes, int32_t leading_limit,
                            SlotRunCount& count) {
  count = {};
  const uint16_t spa = base_of(port);
  if (spa == 0 || !t.data_mode) return 0;
  const int16_t depth = serial_port::fifo_depth(port);
  // Read bytes on their way: enough to keep the line busy while each is
  // sent, turned into slots and answered, through a USB bridge that hands
  // the answers on 16 ms late too; few enough that the run stops soon
  // (25 ms) after its end.
  const int32_t ahead = depth + 24;
  uint8_t lsr = settle(spa);
  int16_t sent = 0;       // of the transaction's bytes
  int16_t got = 0;        // of its answers
  int32_t reads = 0;      // read bytes written
  int32_t read_back = 0;  // and answered
  bool over = false;
  bool back_in_command_mode = false;
  uint32_t since = ticks();
  auto take = [&](uint8_t answer) {
    for (int bit = 0; bit < 8 && !over; ++bit) {
      if (!((answer >> bit) & 1)) {
        ++count.zeros;
      } else if (count.zeros > 0) {
        count.ended = over = true;
      } else {
        over = ++count.leading_ones >= leading_limit;
      }
    }
  };
  for (;;) {
    if (lsr & pc::kLsrDr) {
      const uint8_t byte = pc::inportb(spa + pc::kRbr);
      if (got < t.answer_count) {
        answers[got++] = byte;
      } else if (read_back < reads) {
        ++read_back;
        if (!over) take(byte);
      }
      since = ticks();
    } else if (lsr & pc::kLsrThre) {
      for (int16_t n = 0; n < depth; ++n) {
        if (sent < static_cast<int16_t>(t.bytes.size())) {
          pc::outportb(spa + pc::kThr, t.bytes[sent++]);
        } else if (!over && reads < max_bytes && reads - read_back < ahead) {
          pc::outportb(spa + pc::kThr, 0xFF);
          ++reads;
        } else if (!over && reads < max_bytes) {
          break;  // held back until answers come
        } else if (!back_in_command_mode) {
          pc::outportb(spa + pc::kThr, kCommandMode);
          back_in_command_mode = true;
        } else {
          break;
        }
      }
      since = ticks();
    } else if (passed(since, kAnswerBound)) {
      break;
    }
    if (back_in_command_mode && got == t.answer_count && read_back == reads) break;
    lsr = pc::inportb(spa + pc::kLsr);
  }
  const int16_t good = fitting(t, answers, got, true);
  if (good == t.answer_count && read_back < reads) return -1;
  return good;
}

void EndPullup(int16_t port) {
  const uint8_t end[] = {kCommandMode, kEndPulse};
  exchange(port, end, 2, nullptr, 0);
}

bool ResetWorked(int16_t port, uint8_t answer) {
  PortState& state = state_of(port);
  if ((answer & kResetBusMask) != kBusShorted) {
    state.short_noted = false;
    return true;
  }
  if (!state.short_noted) {
    state.short_noted = true;
    std::fprintf(stderr, "quillmar: COM%d: the 1-Wire bus is shorted: the DS2480B answers its reset with 0x%02X\n",
                 port, answer);
  }
  return false;
}

bool ResetFoundDevices(uint8_t answer) {
  const uint8_t bus = answer & kResetBusMask;
  return bus != kBusShorted && bus != kNoPresence;
}

bool BitRead(uint8_t answer) { return (answer & 0x03) == 0x03; }

}  // namespace quillmar::ds2480b
