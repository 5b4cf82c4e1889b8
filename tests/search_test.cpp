// The ROM search on the emulated PC: the order of a depth-first walk with
// the 1 branch first, the list it rebuilds, other families passed over,
// and every way a search ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ds1820.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "pc/simulated_bus/devices/rom_device.h"
#include "quillmar.h"

namespace {

namespace pc = quillmar::pc;
using Code = std::vector<uint8_t>;

// The ROM code in bus order with the CRC-8 that the bus model computes.
Code with_crc(std::array<uint8_t, 7> first_seven) {
  const pc::RomCode rom = pc::rom_with_crc(first_seven);
  return Code(rom.begin(), rom.end());
}

std::string device_line(const Code& code) {
  std::string line = "device";
  char hex[4];
  for (size_t i = 0; i < 7; ++i) {
    snprintf(hex, sizeof hex, " %02X", code[i]);
    line += hex;
  }
  return line + "\n";
}

// Of two codes, the one with a 1 at the lowest bit position (bus order) at
// which they differ comes first.
bool found_before(const Code& a, const Code& b) {
  for (int x = 0; x < 64; ++x) {
    const int bit_a = (a[x / 8] >> (x % 8)) & 1;
    const int bit_b = (b[x / 8] >> (x % 8)) & 1;
    if (bit_a != bit_b) return bit_a == 1;
  }
  return false;
}

// The worked example: A and B have 1 at position 9, C has 0; at position 20
// A has 1, B 0. Position 9 is bit 1 of byte 1, position 20 bit 4 of byte 2.
const Code kA = with_crc({0x10, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00});
const Code kB = with_crc({0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
const Code kC = with_crc({0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
const Code kSerialChip = with_crc({0x01, 0xF3, 0x84, 0x0D, 0x11, 0x00, 0x00});
const Code kOtherThermometer = with_crc({0x28, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
const Code kDs1820 = with_crc({0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00});

struct SearchOutcome {
  int16_t result;
  std::string out;
  std::vector<Code> list;
  size_t resets;
  double seconds;  // virtual time the search took
};

// The UARTs every search runs on: an 8250, which sends slot by slot, and
// two FIFOs, which carry each direction slot and the next two read slots
// in one batch.
const pc::UartChip kUarts[] = {pc::UartChip::k8250, pc::UartChip::k16550A, pc::UartChip::k16950};

class SearchTest : public testing::Test {
 protected:
  void TearDown() override { pc::reset_machine(); }

  // Runs the search on COM1 with this bus on each UART, which must give
  // the same result, messages, list and resets; returns the 8250's.
  SearchOutcome search(const std::string& bus_text) {
    const SearchOutcome on_8250 = search_on(bus_text, kUarts[0]);
    for (pc::UartChip chip : {kUarts[1], kUarts[2]}) {
      SCOPED_TRACE(chip == pc::UartChip::k16550A ? "on a 16550A" : "on a 16C950");
      const SearchOutcome outcome = search_on(bus_text, chip);
      EXPECT_EQ(outcome.result, on_8250.result);
      EXPECT_EQ(outcome.out, on_8250.out);
      EXPECT_EQ(outcome.list, on_8250.list);
      EXPECT_EQ(outcome.resets, on_8250.resets);
    }
    return on_8250;
  }

  // The search over a list that already holds two entries from the
  // configuration file.
  SearchOutcome search_on(const std::string& bus_text, pc::UartChip chip) {
    pc::EmulatedPc& machine = pc::install_emulated_pc();
    pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(bus_text), chip);
    bus.trace().enable(false);
    EXPECT_EQ(quillmar::Setup(1), 1);
    quillmar::_roms list = {static_cast<uint8_t*>(malloc(16)), 2};
    memset(list.roms, 0x77, 16);
    SearchOutcome outcome;
    const pc::Nanos before = machine.virtual_clock().now();
    testing::internal::CaptureStdout();
    outcome.result = quillmar::SearchROM(1, 5, &list);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.seconds = static_cast<double>(machine.virtual_clock().now() - before) / pc::kSecond;
    outcome.resets = static_cast<size_t>(bus.resets_sent());
    EXPECT_GE(list.max, 0);
    if (list.max == 0) {
      EXPECT_EQ(list.roms, nullptr) << "an empty list holds no storage";
    }
    for (int i = 0; i < list.max; ++i) outcome.list.emplace_back(list.roms + 8 * i, list.roms + 8 * i + 8);
    free(list.roms);
    EXPECT_TRUE(bus.warnings().empty()) << machine.warning_report();
    return outcome;
  }
};

TEST_F(SearchTest, WorkedExampleOneBranchFirst) {
  // Put on the bus in another order than the search finds them.
  const SearchOutcome s = search(device_line(kC) + device_line(kB) + device_line(kA));
  EXPECT_EQ(s.result, 3);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.list, std::vector<Code>({kA, kB, kC}));
  EXPECT_EQ(s.resets, 4u);  // one pass per device and the closing reset
}

TEST_F(SearchTest, ManyDevicesComeInWalkOrderOthersPassedOver) {
  std::vector<Code> thermometers;
  std::string text;
  uint32_t state = 12345;
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 7> seven = {0x10};
    for (int k = 1; k < 7; ++k) {
      state = state * 1103515245u + 12345u;
      seven[k] = static_cast<uint8_t>(state >> 16);
    }
    thermometers.push_back(with_crc(seven));
    text += device_line(thermometers.back());
    if (i % 7 == 3) text += device_line(with_crc({0x01, static_cast<uint8_t>(i), 0x00, 0x00, 0x00, 0x00, 0x00}));
  }
  const SearchOutcome s = search(text);
  std::sort(thermometers.begin(), thermometers.end(), found_before);
  EXPECT_EQ(s.result, 20);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.list, thermometers);
  EXPECT_EQ(s.resets, 20u + 3u + 1u);
}

struct EdgeCase {
  const char* name;
  std::string bus;
  int16_t result;
  std::string out;
  std::vector<Code> list;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class SearchEdges : public SearchTest, public testing::WithParamInterface<EdgeCase> {};

TEST_P(SearchEdges, ResultMessageAndList) {
  const EdgeCase& c = GetParam();
  const SearchOutcome s = search(c.bus);
  EXPECT_EQ(s.result, c.result);
  EXPECT_EQ(s.out, c.out);
  EXPECT_EQ(s.list, c.list);
}

const std::string kFour = device_line(kA) + device_line(kB) + device_line(kC) + device_line(kDs1820);

INSTANTIATE_TEST_SUITE_P(
    Bus, SearchEdges,
    testing::Values(
        // The first two-bit read finds nobody; the old list is gone anyway.
        EdgeCase{"EmptyBus", "", -1, "", {}},
        EdgeCase{"OneDs1820", device_line(kDs1820), 1, "", {kDs1820}},
        EdgeCase{"OnlyOtherFamilies", device_line(kSerialChip) + device_line(kOtherThermometer), 0, "", {}},
        EdgeCase{"Ds1820BesideAnotherFamily", device_line(kSerialChip) + device_line(kDs1820), 1, "", {kDs1820}},
        // 10 5A 3C 21 07 00 00 has the CRC 3A; with 3B the residue is entry 1.
        EdgeCase{"RomCodeWithWrongCrcIsSkipped",
                 "device 10 5A 3C 21 07 00 00 3B\n" + device_line(kDs1820), 1,
                 "CRC Error (5E) with ROM #10 5A 3C 21 07 00 00 3B  -- Skipping it\n", {kDs1820}},
        // The reset before pass 3 gets no echo.
        EdgeCase{"ResetFailsBeforePassThree", "unplugged resets 3..\n" + kFour, -1,
                 "Error initalizing OneWire device\n", {kA, kB}},
        // Everybody gone after the first pass: both read slots give 1.
        EdgeCase{"NobodyAnswersInPassTwo",
                 device_line(kA) + "absent resets 2..\n" + device_line(kC) + "absent resets 2..\n", -1, "", {kA}},
        // B leaves before the pass that would find it: that pass takes the
        // only branch left and selects A again, which is listed once.
        EdgeCase{"DeviceLeavingBeforeItsPassLeavesNoDuplicate",
                 device_line(kA) + device_line(kB) + "absent resets 2..\n", 1, "", {kA}},
        // C joins after the first pass, which found A, and takes the 0
        // branch at position 9 in the second: B's branch is never walked.
        EdgeCase{"DeviceJoiningAfterPassOneHidesAnother",
                 device_line(kA) + device_line(kB) + device_line(kC) + "absent resets 0..1\n", 2, "", {kA, kC}},
        EdgeCase{"ClosingResetFails", "unplugged resets 3..\n" + device_line(kA) + device_line(kC), -1,
                 "Error initalizing OneWire device\n", {kA, kC}}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

// A device that holds every read slot low makes every position a
// discrepancy: the walk would have 2^64 leaves. It ends after a short run of
// codes that fail their CRC, within a second of bus time.
TEST_F(SearchTest, DeviceHoldingSlotsLowEndsTheSearchSoon) {
  const SearchOutcome s = search(device_line(kDs1820) + device_line(kSerialChip) + "holds-slots-low\n");
  EXPECT_EQ(s.result, -1);
  const std::string last = "Too many CRC Errors, giving up the search\n";
  ASSERT_GE(s.out.size(), last.size());
  EXPECT_EQ(s.out.substr(s.out.size() - last.size()), last);
  size_t crc_lines = 0;
  for (size_t at = s.out.find("CRC Error ("); at != std::string::npos; at = s.out.find("CRC Error (", at + 1)) {
    ++crc_lines;
  }
  EXPECT_EQ(crc_lines, 16u);
  EXPECT_LT(s.seconds, 1.0);
}

std::string bus_of_thermometers(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += device_line(with_crc({0x10, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0, 0}));
  }
  return text;
}

// The bound on passes leaves room for any bus a passive adapter can carry.
TEST_F(SearchTest, TwoHundredFiftySixDevicesAreAllFound) {
  const SearchOutcome s = search(bus_of_thermometers(256));
  EXPECT_EQ(s.result, 256);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.list.size(), 256u);
}

TEST_F(SearchTest, MoreDevicesThanPassesGiveUpKeepingThoseFound) {
  const SearchOutcome s = search(bus_of_thermometers(257));
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.out, "Too many devices on the bus, giving up the search\n");
  EXPECT_EQ(s.list.size(), 256u);
  EXPECT_LT(s.seconds, 10.0);
}

}  // namespace
