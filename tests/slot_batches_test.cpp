// How the slots of a reading and of a search travel through the UART: the
// runs of frames written to THR before the link reads their echoes, taken
// from the register log. On an 8250 every slot is its own run; through a
// FIFO a sequence goes in runs as deep as the FIFO, the search sends each
// direction slot with the two read slots of the next position, and every
// reset is a run of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ds1820.h"
#include "bus_masters/passive/onewire.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "pc/uart_registers.h"
#include "quillmar.h"

namespace {

namespace pc = quillmar::pc;

constexpr uint16_t kCom1 = 0x3F8;

uint8_t kRom[8] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};

// The runs of THR writes between reads of RBR, one word each: "R" for a
// reset pulse, else the number of slot frames.
std::string runs_of(const std::vector<pc::PortAccess>& log) {
  std::string runs;
  uint8_t lcr = 0;
  int slots = 0;
  auto close_run = [&] {
    if (slots > 0) runs += (runs.empty() ? "" : " ") + std::to_string(slots);
    slots = 0;
  };
  for (const pc::PortAccess& access : log) {
    if (access.port == kCom1 + pc::kLcr && access.write) lcr = access.value;
    if (access.port != kCom1 + pc::kThr || (lcr & pc::kLcrDlab)) continue;
    if (!access.write) {
      close_run();
    } else if (access.value == 0xF0) {
      close_run();
      runs += runs.empty() ? "R" : " R";
    } else {
      ++slots;
    }
  }
  close_run();
  return runs;
}

// `word` `times` times, between spaces.
std::string repeat(const std::string& word, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += (i == 0 ? "" : " ") + word;
  return all;
}

// One pass of the search: the command with the two read slots of position
// 0, then each direction slot with the next position's reads, then the
// last direction slot.
std::string batched_pass() { return "R 10 " + repeat("3", 63) + " 1"; }
// The same slot by slot: the command's eight, then two reads and a write
// per position.
std::string single_slot_pass() { return "R " + repeat("1", 8 + 3 * 64); }

// A reading: Match ROM with the code, Convert T, a reset after the wait,
// Match ROM again, Read Scratchpad with nine bytes, the closing reset.
std::string reading(const std::string& match, const std::string& convert, const std::string& scratchpad) {
  return "R " + match + " " + convert + " R R " + match + " " + scratchpad + " R";
}

struct BatchCase {
  const char* name;
  pc::UartChip chip;
  bool search;
  std::string runs;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class SlotBatches : public testing::TestWithParam<BatchCase> {
 protected:
  void TearDown() override { pc::reset_machine(); }
};

TEST_P(SlotBatches, RunsOfFramesBeforeTheirEchoes) {
  const BatchCase& c = GetParam();
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  // Two devices that differ in one bit: the search makes two passes.
  pc::Bus& bus = machine.attach_bus(1,
                                    pc::bus_from_text("device 10 5A 3C 21 07 00 00\ntemperature 21.5\n"
                                                      "device 10 5B 3C 21 07 00 00\n"),
                                    c.chip);
  bus.trace().enable(false);
  ASSERT_EQ(quillmar::Setup(1), 1);
  quillmar::read_time = 500;
  quillmar::log_format = 1;
  machine.record_port_accesses(true);
  testing::internal::CaptureStdout();
  quillmar::_roms list = {kRom, 1};
  if (c.search) {
    list = {nullptr, 0};
    EXPECT_EQ(quillmar::SearchROM(1, 5, &list), 2);
    free(list.roms);
  } else {
    EXPECT_EQ(quillmar::read_temp(1, &list, 0, 0), 0);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(runs_of(machine.port_accesses()), c.runs);
  EXPECT_TRUE(bus.warnings().empty()) << machine.warning_report();
}

INSTANTIATE_TEST_SUITE_P(
    Uarts, SlotBatches,
    testing::Values(
        BatchCase{"ReadingSlotBySlotOnAn8250", pc::UartChip::k8250, false,
                  reading(repeat("1", 72), repeat("1", 8), repeat("1", 80))},
        BatchCase{"ReadingInRunsOfSixteenOnA16550A", pc::UartChip::k16550A, false,
                  reading("16 16 16 16 8", "8", "16 16 16 16 16")},
        BatchCase{"ReadingInOneRunPerSequenceOnA16C950", pc::UartChip::k16950, false, reading("72", "8", "80")},
        BatchCase{"SearchSlotBySlotOnAn8250", pc::UartChip::k8250, true,
                  single_slot_pass() + " " + single_slot_pass() + " R"},
        BatchCase{"SearchInThreesOnA16550A", pc::UartChip::k16550A, true,
                  batched_pass() + " " + batched_pass() + " R"},
        BatchCase{"SearchInThreesOnA16C950", pc::UartChip::k16950, true,
                  batched_pass() + " " + batched_pass() + " R"}),
    [](const testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

}  // namespace
