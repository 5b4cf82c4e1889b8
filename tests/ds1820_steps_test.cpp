// Every step of every DS1820 operation can fail, and each failure has its
// own message: the adapter is pulled at the reset or at the first slot of
// that step, and the operation must name that step, return -1 and put
// nothing more on the bus (no later step, no extra reset). The same on an
// 8250, on UARTs whose FIFOs carry the slots in batches, and through a
// pseudo-terminal, where the port batches up to 128 slots in one write():
// there the frames of the batch already written go out unanswered, and
// nothing after them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ds1820.h"
#include "bus_masters/passive/onewire.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/host/host_serial_machine.h"
#include "pc/pc.h"
#include "pty_server.h"
#include "quillmar.h"

namespace {

namespace pc = quillmar::pc;

// Two sensors in the list; the operations run against sensor 1.
uint8_t kRoms[16] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A,
                     0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83};
quillmar::_roms kList = {kRoms, 2};
uint8_t scratch[9];

// Where the adapter goes: at the n-th reset pulse of the operation (from 1),
// or at the n-th slot (from 0) after the port was set up.
struct FailurePoint {
  enum Kind { kReset, kSlot } kind;
  int n;
};
FailurePoint at_reset(int n) { return {FailurePoint::kReset, n}; }
FailurePoint at_slot(int n) { return {FailurePoint::kSlot, n}; }

struct StepCase {
  const char* name;
  std::function<int16_t()> operation;
  FailurePoint failure;
  const char* message;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// The bus of every case: the two sensors of the list. Function commands are
// sent without a selection before them; the echo alone decides here.
const char kBus[] = "device 10 5A 3C 21 07 00 00\ndevice 10 C8 2F 96 02 08 00\n";

// The echo bound of the cases on a pseudo-terminal, where the wait for the
// missing echo takes real time: long enough for every echo that does come
// (a batch of 128 frames takes 11 ms on the line), and a missing one costs
// a fifth of a second instead of 2.75 s.
constexpr uint32_t kShortEchoBound = 3;  // ticks: 165 to 220 ms

// Longer than any batch takes to go out, shorter than an echo wait, the
// shortened one too: frames that go out unanswered within this span of the
// first were all written before the link noticed the missing echo.
constexpr int64_t kWithinOneBatch = 100'000'000;  // ns

// Where the operations run: the emulated PC with one of its UARTs, or the
// host's serial port on a pseudo-terminal.
struct Platform {
  const char* name;
  pc::UartChip chip;
  bool pseudo_terminal;
};

void PrintTo(const Platform& p, std::ostream* os) { *os << p.name; }

pc::Bus& set_up_com1(pc::UartChip chip) {
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& bus = machine.attach_bus(1, pc::bus_from_text(kBus), chip);
  EXPECT_EQ(quillmar::Setup(1), 1);
  return bus;
}

// The adapter behind the pseudo-terminal: the bus of kBus, which stops
// answering at the failure point. Resets are the frames below the slots'
// rate; slots are counted from 0 and resets from 1, as FailurePoint does.
class AdapterPulledAt : public quillmar::bus_server::FrameResponder {
 public:
  explicit AdapterPulledAt(FailurePoint failure) : bus_(pc::bus_from_text(kBus)), failure_(failure) {}

  bool answer(uint8_t byte, uint32_t baud, quillmar::bus_server::BusNanos start, uint8_t* echo) override {
    const bool reset = baud < kSlowestSlotBaud;
    if (reset) ++resets_;
    if (!pulled() && (reset ? failure_.kind == FailurePoint::kReset && resets_ == failure_.n
                            : failure_.kind == FailurePoint::kSlot && slots_ == failure_.n))
      resets_before_failure_ = resets_ - (reset ? 1 : 0);
    if (!reset) ++slots_;
    if (pulled()) {
      unanswered_.push_back(start);
      return false;
    }
    const pc::Echo result = bus_->transmit_frame(byte, pc::BitTime::from_baud(baud), start);
    *echo = result.byte;
    return result.arrived;
  }

  bool pulled() const { return resets_before_failure_ >= 0; }
  const std::vector<quillmar::bus_server::BusNanos>& unanswered() const { return unanswered_; }
  int64_t resets() const { return resets_; }
  int64_t resets_before_failure() const { return resets_before_failure_; }

 private:
  static constexpr uint32_t kSlowestSlotBaud = 100000;
  std::unique_ptr<pc::Bus> bus_;
  FailurePoint failure_;
  int64_t resets_ = 0;
  int64_t slots_ = 0;
  int64_t resets_before_failure_ = -1;
  std::vector<quillmar::bus_server::BusNanos> unanswered_;
};

class StepFailures : public testing::TestWithParam<std::tuple<Platform, StepCase>> {
 protected:
  void TearDown() override { pc::reset_machine(); }
};

void expect_one_batch_unanswered(const std::vector<int64_t>& times, size_t depth) {
  ASSERT_GE(times.size(), 1u);
  EXPECT_LE(times.size(), depth);
  EXPECT_LT(times.back() - times.front(), kWithinOneBatch) << "frames written after the missing echo";
}

// Sets the echo bound for as long as it lives, and then puts it back.
class EchoBoundFor {
 public:
  explicit EchoBoundFor(uint32_t ticks) : usual_(quillmar::SetEchoBound(ticks)) {}
  ~EchoBoundFor() { quillmar::SetEchoBound(usual_); }

 private:
  uint32_t usual_;
};

void run_through_pseudo_terminal(const StepCase& c) {
  const EchoBoundFor short_bound(kShortEchoBound);
  AdapterPulledAt adapter(c.failure);
  quillmar::bus_server::PtyServer server;
  std::string error;
  ASSERT_TRUE(server.open(&error)) << error;
  volatile std::sig_atomic_t stop = 0;
  std::thread serving([&] { server.serve(adapter, stop); });
  const std::string devices[4] = {server.terminal_path(), "", "", ""};
  pc::install_machine(pc::make_host_serial_machine(devices));
  testing::internal::CaptureStdout();
  const int16_t setup = quillmar::Setup(1);
  const int16_t depth = quillmar::SlotBatch(1);
  const int16_t burst = quillmar::StreamBatch(1);
  const int16_t result = setup == 1 ? c.operation() : 0;
  const std::string out = testing::internal::GetCapturedStdout();
  pc::reset_machine();
  stop = 1;
  serving.join();

  ASSERT_EQ(setup, 1);
  EXPECT_EQ(depth, pc::kFifoDepth16C950);
  EXPECT_EQ(burst, pc::kHostFramesInFlight) << "the host device's kernel queues more than the FIFO";
  EXPECT_EQ(out, c.message);
  EXPECT_EQ(result, -1);
  ASSERT_TRUE(adapter.pulled());
  expect_one_batch_unanswered(adapter.unanswered(), static_cast<size_t>(depth));
  EXPECT_EQ(adapter.resets(), adapter.resets_before_failure() + (c.failure.kind == FailurePoint::kReset ? 1 : 0));
}

TEST_P(StepFailures, NameTheStepAndStopThere) {
  const auto& [platform, c] = GetParam();
  if (platform.pseudo_terminal) {
    run_through_pseudo_terminal(c);
    return;
  }

  // On a sound bus first: the whole operation succeeds, and the slot at
  // which the adapter will go has a time.
  pc::Nanos slot_time = 0;
  int64_t resets_before_failure = c.failure.n - 1;
  {
    pc::Bus& sound = set_up_com1(platform.chip);
    testing::internal::CaptureStdout();
    const int16_t result = c.operation();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(result, 0) << out;
    if (c.failure.kind == FailurePoint::kSlot) {
      const auto slots = sound.trace().of_kind(pc::TraceKind::kSlot);
      ASSERT_GT(slots.size(), static_cast<size_t>(c.failure.n));
      slot_time = slots[c.failure.n].time;
      resets_before_failure = 0;
      for (const pc::TraceEvent& reset : sound.trace().of_kind(pc::TraceKind::kReset))
        if (reset.time < slot_time) ++resets_before_failure;
    } else {
      ASSERT_GE(sound.resets_sent(), c.failure.n);
    }
    pc::reset_machine();
  }

  pc::Bus& bus = set_up_com1(platform.chip);
  bus.faults().unplugged.add(c.failure.kind == FailurePoint::kReset ? pc::FaultWindow::resets(c.failure.n)
                                                                    : pc::FaultWindow::time(slot_time));
  testing::internal::CaptureStdout();
  const int16_t result = c.operation();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  EXPECT_EQ(result, -1);

  // One try, no retry: one slot or reset went unanswered (on a FIFO, with
  // the rest of its batch), nothing of a later step went out, and no reset
  // followed the failure.
  std::vector<int64_t> unanswered;
  for (const pc::TraceEvent& frame : bus.trace().of_kind(pc::TraceKind::kNoEcho)) unanswered.push_back(frame.time);
  expect_one_batch_unanswered(unanswered, static_cast<size_t>(pc::emulated_pc()->uart(1)->fifo_depth()));
  EXPECT_EQ(bus.resets_sent(), resets_before_failure + (c.failure.kind == FailurePoint::kReset ? 1 : 0));
  if (c.failure.kind == FailurePoint::kSlot) {
    EXPECT_LE(bus.trace().of_kind(pc::TraceKind::kSlot).size(), static_cast<size_t>(c.failure.n) + 1);
  }
}

int16_t match() { return quillmar::MatchROM(1, 5, &kList, 1); }

int16_t match_then_read() {
  if (quillmar::MatchROM(1, 5, &kList, 1) < 0) return -2;
  return quillmar::ReadScratchpad(1, 5, scratch);
}

const Platform kPlatforms[] = {
    {"On8250", pc::UartChip::k8250, false},
    {"On16550A", pc::UartChip::k16550A, false},
    {"On16C950", pc::UartChip::k16950, false},
    {"ThroughAPseudoTerminal", pc::UartChip::k8250, true},
};

INSTANTIATE_TEST_SUITE_P(
    Ds1820, StepFailures,
    testing::Combine(testing::ValuesIn(kPlatforms), testing::Values(
        // Addressing: a reset, the command, the code.
        StepCase{"MatchRomReset", match, at_reset(1), "Error initalizing OneWire device\n"},
        StepCase{"MatchRomCommand", match, at_slot(0), "Error issuing Match ROM command\n"},
        StepCase{"MatchRomFirstByte", match, at_slot(8), "Error Writing byte 0 of ROM #1\n"},
        StepCase{"MatchRomLastByte", match, at_slot(8 + 7 * 8), "Error Writing byte 7 of ROM #1\n"},
        StepCase{"SkipRomReset", [] { return quillmar::SkipROM(1, 5); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"SkipRomCommand", [] { return quillmar::SkipROM(1, 5); }, at_slot(0),
                 "Error issuing Skip ROM command\n"},
        StepCase{"ReadRomReset", [] { return quillmar::ReadROM(1, 5); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"ReadRomCommand", [] { return quillmar::ReadROM(1, 5); }, at_slot(0),
                 "Error issuing Read ROM command\n"},
        // Function commands: the command, their own steps, the closing reset.
        StepCase{"ReadTemperatureCommand", [] { return quillmar::ReadTemperature(1, 5, 10); }, at_slot(0),
                 "Error issuing Read Temperature command\n"},
        StepCase{"ReadTemperatureReset", [] { return quillmar::ReadTemperature(1, 5, 10); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        // The scratchpad is read from a selected sensor, so that the sound
        // run passes its CRC check: Match ROM and the code are slots 0 to 71.
        StepCase{"ReadScratchpadCommand", match_then_read, at_slot(72), "Error issuing Read Scratchpad command\n"},
        StepCase{"ReadScratchpadFirstByte", match_then_read, at_slot(80), "Error reading byte 0 of scratchpad\n"},
        StepCase{"ReadScratchpadLastByte", match_then_read, at_slot(80 + 8 * 8),
                 "Error reading byte 8 of scratchpad\n"},
        StepCase{"ReadScratchpadReset", match_then_read, at_reset(2), "Error initalizing OneWire device\n"},
        StepCase{"WriteLimitsCommand", [] { return quillmar::WriteLimits(1, 5, 10, 30); }, at_slot(0),
                 "Error writing to scratchpad\n"},
        StepCase{"WriteLimitsTh", [] { return quillmar::WriteLimits(1, 5, 10, 30); }, at_slot(8),
                 "Error writing TH limit\n"},
        StepCase{"WriteLimitsTl", [] { return quillmar::WriteLimits(1, 5, 10, 30); }, at_slot(16),
                 "Error writing TL limit\n"},
        StepCase{"WriteLimitsReset", [] { return quillmar::WriteLimits(1, 5, 10, 30); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"WriteEeCommand", [] { return quillmar::WriteEE(1, 5, 10); }, at_slot(0),
                 "Error Writing TH/TL limits to EEPROM\n"},
        StepCase{"WriteEeReset", [] { return quillmar::WriteEE(1, 5, 10); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"WriteConfigCommand", [] { return quillmar::WriteConfig(1, 5, 75, 70, 0x1F); }, at_slot(0),
                 "Error writing to scratchpad\n"},
        StepCase{"WriteConfigTl", [] { return quillmar::WriteConfig(1, 5, 75, 70, 0x1F); }, at_slot(16),
                 "Error writing TL limit\n"},
        StepCase{"WriteConfigConfiguration", [] { return quillmar::WriteConfig(1, 5, 75, 70, 0x1F); }, at_slot(24),
                 "Error writing configuration\n"},
        StepCase{"WriteConfigReset", [] { return quillmar::WriteConfig(1, 5, 75, 70, 0x1F); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"CopyScratchpadCommand", [] { return quillmar::CopyScratchpad(1, 5, true); }, at_slot(0),
                 "Error issuing Copy Scratchpad command\n"},
        StepCase{"CopyScratchpadReset", [] { return quillmar::CopyScratchpad(1, 5, true); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"ReadEeCommand", [] { return quillmar::ReadEE(1, 5); }, at_slot(0),
                 "Error reading TL/TH limits from EEPROM\n"},
        StepCase{"ReadEeReset", [] { return quillmar::ReadEE(1, 5); }, at_reset(1),
                 "Error initalizing OneWire device\n"},
        StepCase{"ReadPwrCommand", [] { return quillmar::ReadPWR(1, 5); }, at_slot(0),
                 "Error reading power supply status\n"},
        StepCase{"ReadPwrSlot", [] { return quillmar::ReadPWR(1, 5); }, at_slot(8), "Error reading Power Status\n"},
        StepCase{"ReadPwrReset", [] { return quillmar::ReadPWR(1, 5); }, at_reset(1),
                 "Error initalizing OneWire device\n"})),
    [](const testing::TestParamInfo<std::tuple<Platform, StepCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Read ROM tests none of its reads: a byte that does not come back is
// printed as the link's result, -1 in 16 bits, and the reads go on.
TEST(ReadRomFailure, ShowsAFailedReadAsTheSixteenBitResult) {
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  pc::Bus& sound = machine.attach_bus(1, pc::bus_from_text("device 10 5A 3C 21 07 00 00\n"));
  ASSERT_EQ(quillmar::Setup(1), 1);
  testing::internal::CaptureStdout();
  quillmar::ReadROM(1, 5);
  testing::internal::GetCapturedStdout();
  // Slots 0 to 7 are the command; byte 6 of the code begins at slot 56.
  const pc::Nanos byte_six = sound.trace().of_kind(pc::TraceKind::kSlot).at(8 + 6 * 8).time;
  pc::reset_machine();

  pc::EmulatedPc& again = pc::install_emulated_pc();
  pc::Bus& bus = again.attach_bus(1, pc::bus_from_text("device 10 5A 3C 21 07 00 00\n"));
  bus.faults().unplugged.add(pc::FaultWindow::time(byte_six));
  ASSERT_EQ(quillmar::Setup(1), 1);
  testing::internal::CaptureStdout();
  const int16_t result = quillmar::ReadROM(1, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ROM #105A3C210700FFFFFFFF\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bus.resets_sent(), 1);
  pc::reset_machine();
}

}  // namespace
