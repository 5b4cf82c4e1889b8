#include "ds1820.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onewire.h"
#include "passive_master.h"
#include "rom_search.h"
#include "pc/pc.h"

namespace quillmar {

// The Dallas/Maxim 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1, bits least significant
// first, register starting at 0): entry i is the register after the single
// byte i. One data byte b turns the register crc into crc_table[crc ^ b].
const uint8_t crc_table[256] = {
    0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83,
    0xC2, 0x9C, 0x7E, 0x20, 0xA3, 0xFD, 0x1F, 0x41,
    0x9D, 0xC3, 0x21, 0x7F, 0xFC, 0xA2, 0x40, 0x1E,
    0x5F, 0x01, 0xE3, 0xBD, 0x3E, 0x60, 0x82, 0xDC,
    0x23, 0x7D, 0x9F, 0xC1, 0x42, 0x1C, 0xFE, 0xA0,
    0xE1, 0xBF, 0x5D, 0x03, 0x80, 0xDE, 0x3C, 0x62,
    0xBE, 0xE0, 0x02, 0x5C, 0xDF, 0x81, 0x63, 0x3D,
    0x7C, 0x22, 0xC0, 0x9E, 0x1D, 0x43, 0xA1, 0xFF,
    0x46, 0x18, 0xFA, 0xA4, 0x27, 0x79, 0x9B, 0xC5,
    0x84, 0xDA, 0x38, 0x66, 0xE5, 0xBB, 0x59, 0x07,
    0xDB, 0x85, 0x67, 0x39, 0xBA, 0xE4, 0x06, 0x58,
    0x19, 0x47, 0xA5, 0xFB, 0x78, 0x26, 0xC4, 0x9A,
    0x65, 0x3B, 0xD9, 0x87, 0x04, 0x5A, 0xB8, 0xE6,
    0xA7, 0xF9, 0x1B, 0x45, 0xC6, 0x98, 0x7A, 0x24,
    0xF8, 0xA6, 0x44, 0x1A, 0x99, 0xC7, 0x25, 0x7B,
    0x3A, 0x64, 0x86, 0xD8, 0x5B, 0x05, 0xE7, 0xB9,
    0x8C, 0xD2, 0x30, 0x6E, 0xED, 0xB3, 0x51, 0x0F,
    0x4E, 0x10, 0xF2, 0xAC, 0x2F, 0x71, 0x93, 0xCD,
    0x11, 0x4F, 0xAD, 0xF3, 0x70, 0x2E, 0xCC, 0x92,
    0xD3, 0x8D, 0x6F, 0x31, 0xB2, 0xEC, 0x0E, 0x50,
    0xAF, 0xF1, 0x13, 0x4D, 0xCE, 0x90, 0x72, 0x2C,
    0x6D, 0x33, 0xD1, 0x8F, 0x0C, 0x52, 0xB0, 0xEE,
    0x32, 0x6C, 0x8E, 0xD0, 0x53, 0x0D, 0xEF, 0xB1,
    0xF0, 0xAE, 0x4C, 0x12, 0x91, 0xCF, 0x2D, 0x73,
    0xCA, 0x94, 0x76, 0x28, 0xAB, 0xF5, 0x17, 0x49,
    0x08, 0x56, 0xB4, 0xEA, 0x69, 0x37, 0xD5, 0x8B,
    0x57, 0x09, 0xEB, 0xB5, 0x36, 0x68, 0x8A, 0xD4,
    0x95, 0xCB, 0x29, 0x77, 0xF4, 0xAA, 0x48, 0x16,
    0xE9, 0xB7, 0x55, 0x0B, 0x88, 0xD6, 0x34, 0x6A,
    0x2B, 0x75, 0x97, 0xC9, 0x4A, 0x14, 0xF6, 0xA8,
    0x74, 0x2A, 0xC8, 0x96, 0x15, 0x4B, 0xA9, 0xF7,
    0xB6, 0xE8, 0x0A, 0x54, 0xD7, 0x89, 0x6B, 0x35,
};

uint8_t crc8(const uint8_t* data, int length) {
  uint8_t crc = 0;
  for (int i = 0; i < length; ++i) crc = crc_table[crc ^ data[i]];
  return crc;
}

int16_t CheckScratchpadCrc(const uint8_t* scpad) {
  const uint8_t crc = crc8(scpad, kScratchpadSize);
  if (crc == 0) return 0;
  printf("CRC Error (%02X) with Scratchpad:", crc);
  for (int i = 0; i < kScratchpadSize; ++i) printf("%02X ", scpad[i]);
  printf(" -- Skipping it\n");
  return -1;
}

int16_t CheckRomCrc(const uint8_t* rom) {
  const uint8_t crc = crc8(rom, kRomSize);
  if (crc == 0) return 0;
  printf("CRC Error (%02X) with ROM #", crc);
  for (int k = 0; k < kRomSize; ++k) printf("%02X ", rom[k]);
  printf(" -- Skipping it\n");
  return -1;
}

// The device layer on a passive adapter: every operation a sequence of the
// link's slots.
namespace passive {

namespace {

// ROM commands.
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;

// DS1820 function commands.
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kWriteScratchpad = 0x4E;
constexpr uint8_t kCopyScratchpad = 0x48;
constexpr uint8_t kRecallE2 = 0xB8;
constexpr uint8_t kReadPowerSupply = 0xB4;

constexpr uint8_t kAllOnes = 0xFF;  // a byte of read slots (or write-1 slots)
// The reset at the end of a scratchpad read always waits with this value,
// whatever the caller's timeout: kept on purpose (docs/ARCHITECTURE.md).
constexpr int16_t kScratchpadResetTimeout = 5;

// The two read slots of one search position, as TouchBits lays them out.
constexpr int16_t kSearchSlotsMask = 0xC0;
constexpr int16_t kBothBitsSeen = 0x00;   // devices with 0 and with 1 here
constexpr int16_t kOnlyOnesSeen = 0x40;   // first slot 1, complement 0
constexpr int16_t kOnlyZerosSeen = 0x80;  // first slot 0, complement 1

uint8_t port_of(int16_t fd) { return static_cast<uint8_t>(fd); }

// Bus reset with the module's one message for its failure.
bool reset_bus(int16_t fd, int16_t timeout) {
  if (TouchReset(port_of(fd), timeout) < 0) {
    printf("Error initalizing OneWire device\n");  // "initalizing": kept on purpose (docs/ARCHITECTURE.md)
    return false;
  }
  return true;
}

// Sends one byte; false (after printing `failure`) when the link fails.
bool send_byte(int16_t fd, int16_t timeout, uint8_t value, const char* failure) {
  if (TouchByte(fd, timeout, value) < 0) {
    printf("%s", failure);
    return false;
  }
  return true;
}

// A byte as the group of eight slots that TouchByte sends.
SlotGroup byte_slots(uint8_t value) { return {8, value}; }

// Sends the groups as one sequence, so that a link with a FIFO can batch
// them; returns the index of the group whose echo was missed first, or
// `count` when every echo came back. What each group gave is in `results`.
int16_t exchange(int16_t fd, int16_t timeout, const SlotGroup* groups, int16_t count, int16_t* results) {
  if (TouchSequence(fd, timeout, groups, count, results) >= 0) return count;
  int16_t failed = 0;
  while (failed < count && results[failed] >= 0) ++failed;
  return failed;
}

// A group whose echo the search does not look at (its command, a direction
// slot), then the two read slots of a position; returns what the reads
// gave. Slot by slot the reads go out after a missed echo too, as they
// always have; in a batch they share its fate.
int16_t untested_then_two_reads(int16_t fd, int16_t timeout, SlotGroup untested) {
  const SlotGroup two_reads = {2, kAllOnes};
  if (SlotBatch(fd) <= 1) {
    TouchBits(fd, timeout, untested.nbits, untested.outch);
    return TouchBits(fd, timeout, two_reads.nbits, two_reads.outch);
  }
  const SlotGroup groups[2] = {untested, two_reads};
  int16_t results[2];
  exchange(fd, timeout, groups, 2, results);
  return results[1];
}

}  // namespace

int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom) {
  // An index the list does not hold has no ROM code to send; nothing goes on
  // the bus for it.
  if (rom_list->roms == nullptr || rom < 0 || rom >= rom_list->max) {
    printf("ROM #%d is not in the sensor list\n", rom);
    return -1;
  }
  if (!reset_bus(fd, timeout)) return -1;
  // The command and the eight code bytes in one sequence.
  const uint8_t* code = rom_of(rom_list, rom);
  SlotGroup groups[1 + kRomSize] = {byte_slots(kMatchRom)};
  for (int i = 0; i < kRomSize; ++i) groups[1 + i] = byte_slots(code[i]);
  int16_t results[1 + kRomSize];
  const int16_t failed = exchange(fd, timeout, groups, 1 + kRomSize, results);
  if (failed == 0) {
    printf("Error issuing Match ROM command\n");
    return -1;
  }
  if (failed <= kRomSize) {
    printf("Error Writing byte %d of ROM #%d\n", failed - 1, rom);
    return -1;
  }
  // No reset: the device stays selected for the function command.
  return 0;
}

int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time) {
  if (!send_byte(fd, fail_time, kConvertT, "Error issuing Read Temperature command\n")) return -1;
  // A negative time waits not at all rather than for ever.
  pc::delay(read_time > 0 ? static_cast<unsigned>(read_time) : 0u);
  if (!reset_bus(fd, fail_time)) return -1;
  return 0;
}

namespace {

// How a poll after Convert T ended.
struct Poll {
  enum { kDone, kLinkFailed, kNotFinished } outcome;
  int16_t busy;    // slots that read 0
  int16_t waited;  // ms since the command
};

// Read slots after Convert T until one reads 1, within `bound` ms. Some
// clones answer a read slot right after the command wrongly: the first one
// waits a little.
Poll poll_conversion(int16_t fd, int16_t fail_time, int16_t bound) {
  pc::delay(static_cast<unsigned>(kFirstPoll));
  Poll poll = {Poll::kDone, 0, kFirstPoll};
  for (;; poll.waited = static_cast<int16_t>(poll.waited + kPollInterval)) {
    const int16_t slot = TouchBits(fd, fail_time, 1, kAllOnes);
    if (slot < 0) {
      poll.outcome = Poll::kLinkFailed;
      return poll;
    }
    if (slot != 0) return poll;
    ++poll.busy;
    if (poll.waited + kPollInterval > bound) {
      poll.outcome = Poll::kNotFinished;
      return poll;
    }
    pc::delay(static_cast<unsigned>(kPollInterval));
  }
}

}  // namespace

int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound) {
  if (!send_byte(fd, fail_time, kConvertT, "Error issuing Read Temperature command\n")) return -1;
  const Poll poll = poll_conversion(fd, fail_time, bound);
  if (poll.outcome == Poll::kLinkFailed) {
    printf("Error reading conversion status\n");
    return -1;
  }
  if (poll.outcome == Poll::kNotFinished) {
    reset_bus(fd, fail_time);
    printf("Conversion not finished after %d ms\n", poll.waited);
    return -1;
  }
  if (!reset_bus(fd, fail_time)) return -1;
  return poll.busy;
}

int16_t ReadPowerAll(int16_t fd, int16_t timeout) {
  if (TouchReset(port_of(fd), timeout) < 0) return -1;
  const SlotGroup groups[3] = {byte_slots(kSkipRom), byte_slots(kReadPowerSupply), {1, kAllOnes}};
  int16_t results[3];
  if (exchange(fd, timeout, groups, 3, results) < 3) return -1;
  if (TouchReset(port_of(fd), timeout) < 0) return -1;
  // A read slot that reads 0 is a parasite-powered device only on a line
  // that carried the command as it was sent.
  if (results[0] != kSkipRom || results[1] != kReadPowerSupply) {
    return results[0] == 0 && results[1] == 0 && results[2] == 0 ? kPowerAnswerLineLow : kPowerAnswerDisturbed;
  }
  return results[2] != 0 ? 1 : 0;
}

int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound) {
  if (TouchReset(port_of(fd), timeout) < 0) return -1;
  const SlotGroup groups[2] = {byte_slots(kSkipRom), byte_slots(kConvertT)};
  int16_t results[2];
  if (exchange(fd, timeout, groups, 2, results) < 2) return -1;
  int16_t waited = 0;
  int16_t busy = 0;
  if (poll_bound > 0) {
    const Poll poll = poll_conversion(fd, timeout, poll_bound);
    if (poll.outcome != Poll::kDone) {
      TouchReset(port_of(fd), timeout);
      return -1;
    }
    waited = poll.waited;
    busy = poll.busy;
  }
  if (least > waited) pc::delay(static_cast<unsigned>(least - waited));
  if (TouchReset(port_of(fd), timeout) < 0) return -1;
  return busy;
}

int16_t StrongPullup(int16_t fd) {
  (void)fd;
  return 0;
}

int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad) {
  // The command and the nine bytes read after it in one sequence.
  SlotGroup groups[1 + kScratchpadSize] = {byte_slots(kReadScratchpad)};
  for (int i = 0; i < kScratchpadSize; ++i) groups[1 + i] = byte_slots(kAllOnes);
  int16_t results[1 + kScratchpadSize];
  const int16_t failed = exchange(fd, timeout, groups, 1 + kScratchpadSize, results);
  if (failed == 0) {
    printf("Error issuing Read Scratchpad command\n");
    return -1;
  }
  // The bytes read before a failure are kept, as they came.
  for (int i = 0; i + 1 < failed && i < kScratchpadSize; ++i) scpad[i] = static_cast<uint8_t>(results[1 + i]);
  if (failed <= kScratchpadSize) {
    printf("Error reading byte %d of scratchpad\n", failed - 1);
    return -1;
  }
  if (!reset_bus(fd, kScratchpadResetTimeout)) return -1;
  return CheckScratchpadCrc(scpad);
}

int16_t SkipROM(int16_t fd, int16_t timeout) {
  if (!reset_bus(fd, timeout)) return -1;
  if (!send_byte(fd, timeout, kSkipRom, "Error issuing Skip ROM command\n")) return -1;
  return 0;
}

int16_t ReadROM(int16_t fd, int16_t timeout) {
  if (!reset_bus(fd, timeout)) return -1;
  if (!send_byte(fd, timeout, kReadRom, "Error issuing Read ROM command\n")) return -1;
  printf("ROM #");
  // The bytes are shown as they come, a failed read included: that one as
  // the link's 16-bit result, FFFF, whatever the width of an int here.
  for (int i = 0; i < kRomSize; ++i) printf("%02X", static_cast<uint16_t>(TouchByte(fd, timeout, kAllOnes)));
  printf("\n");
  return 0;
}

int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th) {
  // The DS1820 takes TH first: scratchpad byte 2, then TL into byte 3.
  const SlotGroup groups[3] = {byte_slots(kWriteScratchpad), byte_slots(static_cast<uint8_t>(th)),
                               byte_slots(static_cast<uint8_t>(tl))};
  static const char* const failures[3] = {"Error writing to scratchpad\n", "Error writing TH limit\n",
                                          "Error writing TL limit\n"};
  int16_t results[3];
  const int16_t failed = exchange(fd, timeout, groups, 3, results);
  if (failed < 3) {
    printf("%s", failures[failed]);
    return -1;
  }
  if (!reset_bus(fd, timeout)) return -1;
  return 0;
}

int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time) {
  if (!send_byte(fd, fail_time, kCopyScratchpad, "Error Writing TH/TL limits to EEPROM\n")) return -1;
  pc::delay(read_time > 0 ? static_cast<unsigned>(read_time) : 0u);
  if (!reset_bus(fd, fail_time)) return -1;
  return 0;
}

int16_t ReadEE(int16_t fd, int16_t timeout) {
  if (!send_byte(fd, timeout, kRecallE2, "Error reading TL/TH limits from EEPROM\n")) return -1;
  if (!reset_bus(fd, timeout)) return -1;
  return 0;
}

int16_t ReadPWR(int16_t fd, int16_t timeout) {
  const SlotGroup groups[2] = {byte_slots(kReadPowerSupply), {1, kAllOnes}};
  int16_t results[2];
  const int16_t failed = exchange(fd, timeout, groups, 2, results);
  if (failed == 0) {
    // Two wordings of one failure: kept on purpose (docs/ARCHITECTURE.md).
    printf("Error reading power supply status\n");
    return -1;
  }
  if (failed == 1) {
    printf("Error reading Power Status\n");
    return -1;
  }
  const int16_t slot = results[1];
  if (!reset_bus(fd, timeout)) return -1;
  return slot;
}

int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list) {
  int16_t passed_over[kMaxFamilies];
  return passive::SearchFamilies(fd, timeout, rom_list, &kDs1820Family, 1, passed_over);
}

// A depth-first walk of the tree of ROM codes from bit position 0 upwards,
// the 1 branch before the 0 branch, one device per pass.
int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]) {
  SearchWalk walk;
  uint8_t serial_num[kRomBits];  // the bits of the code this pass selected
  begin_search(walk, rom_list, passed_over);
  uint8_t* shift_reg = walk.shift_reg;

  bool done = false;
  while (!done) {
    if (!another_pass(walk)) return -1;

    if (!reset_bus(fd, timeout)) return -1;
    // The command goes with the two read slots of position 0, and each
    // direction slot with the read slots of the next position: on a link
    // with a FIFO, one batch per position. The direction written decides
    // which devices answer the reads after it, so no batch can be longer.
    int16_t bits = untested_then_two_reads(fd, timeout, byte_slots(kSearchRom));

    for (int x = 0; x < kRomBits; ++x) {
      // A failed read counts as a bus on which nobody answers.
      const int16_t seen = bits < 0 ? kSearchSlotsMask : (bits & kSearchSlotsMask);
      uint8_t direction;
      if (seen == kBothBitsSeen) {
        direction = shift_reg[x];
      } else if (seen == kOnlyOnesSeen) {
        direction = 1;
        shift_reg[x] = 0;
      } else if (seen == kOnlyZerosSeen) {
        direction = 0;
        shift_reg[x] = 0;
      } else {
        return -1;
      }
      const SlotGroup write = {1, static_cast<uint8_t>(direction ? kAllOnes : 0x00)};
      if (x + 1 < kRomBits) {
        bits = untested_then_two_reads(fd, timeout, write);
      } else {
        TouchBits(fd, timeout, write.nbits, write.outch);
      }
      serial_num[x] = direction;
    }

    if (take_code(walk, serial_num, rom_list, keep, keep_count, passed_over) < 0) return -1;
    done = walk_done(walk);
  }

  if (!reset_bus(fd, timeout)) return -1;
  return walk.found;
}

}  // namespace passive

}  // namespace quillmar
