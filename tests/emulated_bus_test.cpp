// The waveform bus on its own and behind the emulated 8250: devices react
// to the length of the low pulses, never to byte values, and every pulse is
// checked against the 1-Wire timing limits.
#include <algorithm>
#include <string>
#include <vector>

#include "emulated_test_support.h"
#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/devices/ds1820_device.h"
#include "pc/uart_registers.h"

namespace quillmar::test {
namespace {

using pc::BitTime;
using pc::Echo;
using pc::kMicrosecond;
using pc::Nanos;

constexpr const char* kOneSensor = "device 10 5A 3C 21 07 00 00\n";

// Frames sent straight to a bus, each starting right after the one before.
class FrameSender {
 public:
  explicit FrameSender(pc::Bus& bus) : bus_(bus) {}
  Echo send(uint8_t byte, uint32_t divisor, Nanos gap = 2 * kMicrosecond) {
    const BitTime bit = BitTime::from_divisor(divisor);
    const Echo echo = bus_.transmit_frame(byte, bit, next_);
    next_ += bit.bits(10) + gap;
    return echo;
  }

 private:
  pc::Bus& bus_;
  Nanos next_ = 100 * kMicrosecond;
};

std::vector<std::string> warning_names(pc::Bus& bus) { return bus.warnings().names(); }

TEST(EmulatedWaveform, ResetIsTheLengthOfTheLowNotTheByte) {
  struct Case {
    uint8_t byte;
    uint32_t divisor;
    bool reset;
    std::vector<std::string> warnings;
  } cases[] = {
      {0xF0, 11, true, {}},                // 477 us: the adapter's reset
      {0xF0, 10, true, {}},                // 434 us
      {0xF0, 12, true, {}},                // 521 us at 9600 baud
      {0xF0, 9, false, {"reset-low"}},     // 391 us: too short
      {0xF0, 6, false, {"reset-low"}},     // 260 us: no device takes it for a reset
      {0xF0, 1, false, {"write-0-low"}},   // 43 us at 115200: a slot
      {0x00, 6, true, {}},                 // 469 us of start and data bits
      {0xE0, 11, true, {}},                // six low bits: 573 us
  };
  for (const Case& c : cases) {
    pc::Bus bus;
    bus.trace().enable(true);
    bus.add(std::make_unique<pc::Ds1820>(pc::RomCode{0x10, 1, 2, 3, 4, 5, 6, 0}));
    FrameSender(bus).send(c.byte, c.divisor);
    const auto resets = bus.trace().of_kind(pc::TraceKind::kReset);
    EXPECT_EQ(resets.size(), c.reset ? 1u : 0u) << int(c.byte) << " at divisor " << c.divisor;
    if (c.reset) {
      EXPECT_TRUE(resets[0].presence);
    }
    EXPECT_EQ(warning_names(bus), c.warnings) << int(c.byte) << " at divisor " << c.divisor;
  }
}

TEST(EmulatedWaveform, PresencePulseShowsInTheResetEcho) {
  struct Case {
    const char* bus;
    uint8_t echo;
  } cases[] = {
      {kOneSensor, 0xC0},  // presence from 507 to 627 us: bits 4 and 5 low
      {"", 0xF0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pc::Bus> bus = pc::bus_from_text(c.bus);
    const Echo echo = FrameSender(*bus).send(0xF0, 11);
    EXPECT_TRUE(echo.arrived);
    EXPECT_EQ(echo.byte, c.echo);
    EXPECT_FALSE(echo.framing_error);
  }
}

// Eight slots after a reset make the ROM command that the device hears.
uint8_t command_heard(uint8_t slot_byte, uint32_t divisor, std::vector<std::string>& warnings) {
  std::unique_ptr<pc::Bus> bus = pc::bus_from_text(kOneSensor);
  bus->trace().enable(true);
  FrameSender sender(*bus);
  sender.send(0xF0, 11);
  for (int i = 0; i < 8; ++i) sender.send(slot_byte, divisor);
  warnings = bus->warnings().names();
  const auto events = bus->trace().of_kind(pc::TraceKind::kDeviceReceived);
  return events.empty() ? 0 : events[0].value;
}

TEST(EmulatedWaveform, SlotsAreReadFromTheirLowTime) {
  struct Case {
    uint8_t byte;
    uint32_t divisor;
    uint8_t heard;
    std::vector<std::string> warnings;
  } cases[] = {
      {0xFF, 1, 0xFF, {}},               // 8.7 us: write 1
      {0x00, 1, 0x00, {}},               // 78 us: write 0
      {0xFF, 2, 0xFF, {"write-1-low"}},  // 17.4 us: still a 1, but too long
      {0xFF, 3, 0xFF, {"write-1-low"}},  // 26 us
      {0xFF, 4, 0x00, {"write-0-low"}},  // 34.7 us: devices read 0
      {0x00, 2, 0x00, {"write-0-low"}},  // 156 us: still a 0, but too long
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(command_heard(c.byte, c.divisor, warnings), c.heard) << int(c.byte) << " at divisor " << c.divisor;
    EXPECT_EQ(warnings, c.warnings) << int(c.byte) << " at divisor " << c.divisor;
  }
}

TEST(EmulatedWaveform, DeviceSendingZeroHoldsTheLinePastTheMastersSample) {
  // Read ROM of the family 0x10 sensor: its first bits are 0 0 0 0 1.
  for (uint32_t divisor : {1u, 2u}) {
    std::unique_ptr<pc::Bus> bus = pc::bus_from_text(kOneSensor);
    FrameSender sender(*bus);
    sender.send(0xF0, 11);
    for (int i = 0; i < 8; ++i) sender.send((0x33 >> i) & 1 ? 0xFF : 0x00, 1);
    std::vector<int> bits;
    for (int i = 0; i < 5; ++i) bits.push_back(sender.send(0xFF, divisor).byte & 1);
    EXPECT_EQ(bits, (std::vector<int>{0, 0, 0, 0, 1})) << "divisor " << divisor;
  }
}

TEST(EmulatedWaveform, SlotSpacingRecoveryAndPresenceWindowAreChecked) {
  struct Case {
    const char* bus;
    uint8_t byte;
    uint32_t divisor;
    bool after_reset;
    std::vector<std::string> warnings;
  } cases[] = {
      // 0x55 at 115200: five 8.7 us lows 17.4 us apart.
      {"", 0x55, 1, false, {"slot-length"}},
      // A device that holds each slot for 35 us leaves no recovery time.
      {"device 01 01 02 03 04 05 06\nholds-slots-low\n", 0x55, 1, false, {"slot-length", "recovery"}},
      // 0x70 at 115200/11: a reset, then a write 0 only 286 us later.
      {kOneSensor, 0x70, 11, false, {"presence-window"}},
      // Slots right after the adapter's reset frame are fine.
      {kOneSensor, 0xFF, 1, true, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pc::Bus> bus = pc::bus_from_text(c.bus);
    FrameSender sender(*bus);
    if (c.after_reset) sender.send(0xF0, 11);
    sender.send(c.byte, c.divisor);
    EXPECT_EQ(bus->warnings().names(), c.warnings) << int(c.byte);
  }
}

// The bus looks at its faults frame by frame: the line held low by one
// rises when its window of time ends, not when the next frame finds it up,
// so a slot long after the window has had all the recovery it needs.
TEST(EmulatedWaveform, TheLineRisesWhenItsWindowOfTimeEnds) {
  for (const char* fault : {"unplugged time 0..0.001\n", "short time 0..0.001\n", "unpowered time 0..0.001\n"}) {
    std::unique_ptr<pc::Bus> bus = pc::bus_from_text(std::string(kOneSensor) + fault);
    FrameSender sender(*bus);
    sender.send(0xFF, 1, 5 * pc::kMillisecond);  // at 0.1 ms, with the line held low
    sender.send(0xFF, 1);                        // at 5.2 ms: a slot, 4.2 ms after the rise
    EXPECT_EQ(bus->warnings().names(), std::vector<std::string>{}) << fault;
  }
}

TEST(EmulatedWaveform, BusWithoutModemLinesStartsPowered) {
  std::unique_ptr<pc::Bus> bus = pc::bus_from_text(kOneSensor);
  const Echo echo = FrameSender(*bus).send(0xFF, 1);
  EXPECT_TRUE(echo.arrived);
  EXPECT_EQ(echo.byte, 0xFF);
}

// A device that is attached to a bus already running still has its faults:
// here it is never on the bus, so the second reset finds nobody.
TEST(EmulatedWaveform, DeviceAttachedAfterTheFirstFrameKeepsItsFaults) {
  auto absent = std::make_unique<pc::Ds1820>(pc::RomCode{0x10, 1, 2, 3, 4, 5, 6, 0});
  absent->absent().add(pc::FaultWindow::always());
  pc::Bus bus;
  bus.trace().enable(true);
  FrameSender sender(bus);
  sender.send(0xF0, 11);
  bus.add(std::move(absent));
  sender.send(0xF0, 11);
  const std::vector<pc::TraceEvent> resets = bus.trace().of_kind(pc::TraceKind::kReset);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_FALSE(resets[1].presence);
}

// Once the trace holds all it keeps, the slots of a further frame are
// counted as dropped, and the master's echo bit is written to none of the
// events kept (the index it would have had lies past the end).
TEST(EmulatedWaveform, FullTraceCountsTheSlotsItDrops) {
  pc::Bus bus;
  bus.trace().enable(true);
  bus.add(std::make_unique<pc::Ds1820>(pc::RomCode{0x10, 1, 2, 3, 4, 5, 6, 0}));
  FrameSender sender(bus);
  sender.send(0xF0, 11);
  while (bus.trace().events().size() < pc::BusTrace::kMaxEvents)
    bus.trace().add(pc::TraceEvent{pc::TraceKind::kBreak, 0});
  const Echo echo = sender.send(0x00, 1);  // one write-0 slot, echoed 0
  EXPECT_TRUE(echo.arrived);
  EXPECT_EQ(bus.trace().events().size(), pc::BusTrace::kMaxEvents);
  EXPECT_EQ(bus.trace().dropped(), 1u);
  EXPECT_EQ(bus.trace().events().back().kind, pc::TraceKind::kBreak);
}

// The link's port programming with one thing changed, to show that the
// emulated UART and bus notice.
class EmulatedUartTest : public EmulatedBusTest {
 protected:
  static constexpr uint16_t kBase = 0x3F8;
  void program(uint8_t divisor, uint8_t mcr) {
    pc::outportb(kBase + pc::kLcr, 0x83);
    pc::outportb(kBase + pc::kDll, divisor);
    pc::outportb(kBase + pc::kDlm, 0x00);
    pc::outportb(kBase + pc::kLcr, 0x03);
    pc::outportb(kBase + pc::kIer, 0x00);
    pc::outportb(kBase + pc::kMcr, mcr);
  }
  // Sends a byte and waits up to 10 ms for its echo; returns LSR and RBR.
  std::pair<uint8_t, int> exchange(uint8_t byte) {
    pc::outportb(kBase + pc::kThr, byte);
    const pc::Nanos until = now() + 10 * pc::kMillisecond;
    while (now() < until) {
      const uint8_t lsr = pc::inportb(kBase + pc::kLsr);
      if (lsr & pc::kLsrDr) return {lsr, pc::inportb(kBase + pc::kRbr)};
    }
    return {0, -1};
  }
};

TEST_F(EmulatedUartTest, ResetAtDivisorSixIsNoReset) {
  pc::Bus& bus = machine->attach_bus(1, pc::bus_from_text(kOneSensor));
  program(6, 0x03);
  const auto [lsr, echo] = exchange(0xF0);
  EXPECT_EQ(echo, 0xF0) << "no presence pulse";
  EXPECT_TRUE(bus.trace().of_kind(pc::TraceKind::kReset).empty());
  EXPECT_EQ(bus.warnings().names(), std::vector<std::string>{"reset-low"});

  program(11, 0x03);
  EXPECT_EQ(exchange(0xF0).second, 0xC0) << "the right divisor gets the presence pulse";
}

TEST_F(EmulatedUartTest, MissingDtrAndRtsLeaveTheAdapterUnpowered) {
  pc::Bus& bus = machine->attach_bus(1, pc::bus_from_text(kOneSensor));
  for (uint8_t mcr : {0x00, 0x01, 0x02}) {
    machine = &pc::install_emulated_pc();
    pc::Bus& unpowered = machine->attach_bus(1, pc::bus_from_text(kOneSensor));
    program(11, mcr);
    const auto [lsr, echo] = exchange(0xF0);
    EXPECT_EQ(echo, 0x00) << "MCR " << int(mcr);
    EXPECT_TRUE(lsr & pc::kLsrBi) << "MCR " << int(mcr);
    EXPECT_TRUE(lsr & pc::kLsrFe) << "MCR " << int(mcr);
    EXPECT_EQ(exchange(0xF0).second, -1) << "the receiver waits for the line to rise";
    EXPECT_TRUE(unpowered.trace().of_kind(pc::TraceKind::kReset).empty());
  }
  (void)bus;
}

TEST_F(EmulatedUartTest, RefusedSettingsAreNamedWarnings) {
  struct Case {
    unsigned offset;
    uint8_t value;
    const char* warning;
  } cases[] = {
      {pc::kLcr, 0x02, "uart-line-settings"}, {pc::kLcr, 0x0B, "uart-line-settings"},
      {pc::kLcr, 0x43, "uart-break"},         {pc::kMcr, 0x13, "uart-loopback"},
      {pc::kIer, 0x01, "uart-interrupts"},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    pc::Bus& bus = machine->attach_bus(1, pc::bus_from_text(""));
    program(1, 0x03);
    pc::outportb(static_cast<uint16_t>(kBase + c.offset), c.value);
    exchange(0xFF);
    const std::vector<std::string> names = bus.warnings().names();
    EXPECT_NE(std::find(names.begin(), names.end(), c.warning), names.end()) << c.warning;
  }
}

TEST_F(EmulatedUartTest, OverrunWhenEchoesAreNotRead) {
  machine->attach_bus(1, pc::bus_from_text(""));
  program(1, 0x03);
  pc::outportb(kBase, 0x0F);
  pc::delay(1);
  pc::outportb(kBase, 0xFF);
  pc::delay(1);
  const uint8_t lsr = pc::inportb(kBase + pc::kLsr);
  EXPECT_TRUE(lsr & pc::kLsrDr);
  EXPECT_TRUE(lsr & pc::kLsrOe);
  EXPECT_EQ(pc::inportb(kBase + pc::kRbr), 0xFF) << "the newer byte replaces the older";
  EXPECT_EQ(pc::inportb(kBase + pc::kLsr) & (pc::kLsrDr | pc::kLsrOe), 0) << "reading LSR cleared OE";
}

TEST_F(EmulatedUartTest, TransmitterEmptiesFrameByFrame) {
  machine->attach_bus(1, pc::bus_from_text(""));
  program(1, 0x03);
  EXPECT_EQ(pc::inportb(kBase + pc::kLsr) & 0x60, 0x60);
  pc::outportb(kBase, 0xFF);
  EXPECT_EQ(pc::inportb(kBase + pc::kLsr) & 0x60, 0x20) << "in the shift register";
  pc::outportb(kBase, 0xFF);
  EXPECT_EQ(pc::inportb(kBase + pc::kLsr) & 0x60, 0x00) << "and one waiting";
  pc::delay(1);
  EXPECT_EQ(pc::inportb(kBase + pc::kLsr) & 0x60, 0x60);
}

}  // namespace
}  // namespace quillmar::test
