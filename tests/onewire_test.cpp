// The serial 1-Wire link on the emulated PC: register writes, waits, result
// codes and bit layout, seen through the port accesses and the bus trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus_masters/passive/onewire.h"
#include "ds1820.h"
#include "pc/bios_timer.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"

namespace {

using quillmar::TouchBits;
using quillmar::TouchByte;
using quillmar::TouchReset;
namespace pc = quillmar::pc;

// More than 50 ticks of the 18.2 Hz timer: the echo waits' bound.
constexpr double kTickSeconds = static_cast<double>(pc::kTimerDivisor) / pc::kTimerHz;
constexpr double kEchoBoundMin = 50 * kTickSeconds;  // 2.746 s
constexpr double kEchoBoundMax = 51 * kTickSeconds;  // 2.801 s

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;

// Two DS1820s and a serial number chip whose first ROM byte, 0x2D, has the
// bit pattern 1 0 1 1 0 1 0 0 (bus order).
constexpr const char* kThreeDevices =
    "device 10 5A 3C 21 07 00 00\n"
    "device 10 C8 2F 96 02 08 00\n"
    "device 2D 01 02 03 04 05 06\n";

class OneWireLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { machine = &pc::install_emulated_pc(); }
  void TearDown() override { pc::reset_machine(); }

  pc::Bus& bus_on(int com, const std::string& text) { return machine->attach_bus(com, pc::bus_from_text(text)); }
  double seconds() const { return static_cast<double>(machine->virtual_clock().now()) / pc::kSecond; }
  std::vector<pc::PortAccess> writes() const {
    std::vector<pc::PortAccess> result;
    for (const pc::PortAccess& access : machine->port_accesses())
      if (access.write) result.push_back(access);
    return result;
  }

  pc::EmulatedPc* machine = nullptr;
};

struct Write {
  uint16_t port;
  uint8_t value;
};

std::vector<Write> setup_writes(uint16_t base) {
  return {{uint16_t(base + 3), 0x83}, {base, 0x01}, {uint16_t(base + 1), 0x00},
          {uint16_t(base + 3), 0x03}, {uint16_t(base + 1), 0x00}, {uint16_t(base + 4), 0x03}};
}

void expect_writes_begin_with(const std::vector<pc::PortAccess>& actual, const std::vector<Write>& expected) {
  ASSERT_GE(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].port, expected[i].port) << "write " << i;
    EXPECT_EQ(actual[i].value, expected[i].value) << "write " << i;
  }
}

TEST_F(OneWireLinkTest, SetupRefusesBadAndAbsentPortsWithoutWriting) {
  bus_on(1, kThreeDevices);
  machine->record_port_accesses(true);
  for (int port : {0, 5, 2, 3, 4, 255}) {
    EXPECT_EQ(quillmar::Setup(static_cast<uint8_t>(port)), -1) << "COM" << port;
  }
  EXPECT_TRUE(writes().empty());
}

// Setup programs the port, then asks it for a FIFO as PC software always
// has: an 8250 sees one write to FCR and one read of IIR more than the six
// writes; the chips with FIFOs are told apart further, each step only
// where the one before found a FIFO.
struct ProbeCase {
  const char* name;
  pc::UartChip chip;
  int depth;
  std::vector<pc::PortAccess> probe;  // after the six writes; times unchecked
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

pc::PortAccess w(unsigned offset, uint8_t value) { return {0, uint16_t(kCom2 + offset), value, true}; }
pc::PortAccess r(unsigned offset, uint8_t value) { return {0, uint16_t(kCom2 + offset), value, false}; }

// One read of a 16C950 identification register, and the registers left as
// they were.
std::vector<pc::PortAccess> icr_read(uint8_t index, uint8_t value) {
  return {w(7, 0x00), w(5, 0x40), w(7, index), r(5, value), w(7, 0x00), w(5, 0x00)};
}

std::vector<pc::PortAccess> joined(std::vector<std::vector<pc::PortAccess>> parts) {
  std::vector<pc::PortAccess> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<pc::PortAccess> kFifoFound = {w(2, 0x07), r(2, 0xC1)};
const std::vector<pc::PortAccess> k64ByteModeAsked = {w(3, 0x83), w(2, 0x27), w(3, 0x03)};

class SetupProbe : public testing::TestWithParam<ProbeCase> {
 protected:
  void TearDown() override { pc::reset_machine(); }
};

TEST_P(SetupProbe, ProgramsThePortThenFindsTheFifo) {
  const ProbeCase& c = GetParam();
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  machine.attach_bus(2, pc::bus_from_text(kThreeDevices), c.chip);
  machine.record_port_accesses(true);
  EXPECT_EQ(quillmar::Setup(2), 2);
  std::vector<pc::PortAccess> done = machine.port_accesses();
  ASSERT_EQ(done.size(), 6 + c.probe.size());
  expect_writes_begin_with(done, setup_writes(kCom2));
  for (size_t i = 0; i < c.probe.size(); ++i) {
    const pc::PortAccess& got = done[6 + i];
    EXPECT_EQ(got.port, c.probe[i].port) << "access " << 6 + i;
    EXPECT_EQ(got.value, c.probe[i].value) << "access " << 6 + i;
    EXPECT_EQ(got.write, c.probe[i].write) << "access " << 6 + i;
  }
  EXPECT_EQ(quillmar::SlotBatch(2), c.depth);
  // An emulated UART takes no more at once than its data sheet's FIFO.
  EXPECT_EQ(quillmar::StreamBatch(2), c.depth);
  pc::EmulatedUart& uart = *machine.uart(2);
  EXPECT_EQ(uart.lcr(), 0x03);
  EXPECT_EQ(uart.divisor(), 1);
  EXPECT_EQ(uart.ier(), 0x00);
  EXPECT_EQ(uart.mcr(), 0x03);
  EXPECT_EQ(uart.fifo_depth(), c.depth);
}

INSTANTIATE_TEST_SUITE_P(
    Uarts, SetupProbe,
    testing::Values(ProbeCase{"I8250HasNoFifo", pc::UartChip::k8250, 1, {w(2, 0x07), r(2, 0x01)}},
                    ProbeCase{"I16550aHasSixteenBytes", pc::UartChip::k16550A, 16,
                              joined({kFifoFound, k64ByteModeAsked, {r(2, 0xC1)}})},
                    ProbeCase{"I16750HasSixtyFourInItsLargeMode", pc::UartChip::k16750, 64,
                              joined({kFifoFound, k64ByteModeAsked, {r(2, 0xE1)}, icr_read(0x08, 0x60)})},  // its LSR
                    ProbeCase{"I16950IsKnownByItsIdentification", pc::UartChip::k16950, 128,
                              joined({kFifoFound, k64ByteModeAsked, {r(2, 0xE1)}, icr_read(0x08, 0x16),
                                      icr_read(0x09, 0xC9), icr_read(0x0A, 0x50)})}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// Every reset programs the whole port again, pulses at 115200/11 baud and
// returns to 115200; the slots only ever write the transmit register.
TEST_F(OneWireLinkTest, ResetAndSlotsWriteTheRegistersInOrder) {
  bus_on(1, kThreeDevices);
  ASSERT_EQ(quillmar::Setup(1), 1);
  machine->record_port_accesses(true);
  ASSERT_EQ(TouchReset(1, 5), 1);
  std::vector<Write> expected = setup_writes(kCom1);
  const std::vector<Write> pulse = {{kCom1 + 3, 0x83}, {kCom1 + 1, 0x00}, {kCom1, 0x0B}, {kCom1 + 3, 0x03},
                                    {kCom1, 0xF0},     {kCom1 + 3, 0x83}, {kCom1, 0x01}, {kCom1 + 3, 0x03}};
  expected.insert(expected.end(), pulse.begin(), pulse.end());
  EXPECT_EQ(writes().size(), expected.size());
  expect_writes_begin_with(writes(), expected);

  machine->clear_port_accesses();
  ASSERT_EQ(TouchBits(1, 5, 3, 0x05), 0xA0);  // slots 1 0 1 in bits 5 to 7
  EXPECT_EQ(writes().size(), 3u);
  expect_writes_begin_with(writes(), {{kCom1, 0xFF}, {kCom1, 0x00}, {kCom1, 0xFF}});
}

// A reset returns 1 whether or not a device answers; only the bus saw the
// presence pulse.
struct ResetCase {
  const char* name;
  const char* bus;
  bool presence;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetTest : public OneWireLinkTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, ReturnsOneAndLeavesTheFastSpeed) {
  const ResetCase& c = GetParam();
  pc::Bus& bus = bus_on(1, c.bus);
  ASSERT_EQ(quillmar::Setup(1), 1);
  EXPECT_EQ(TouchReset(1, 5), 1);
  const auto resets = bus.trace().of_kind(pc::TraceKind::kReset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].presence, c.presence);
  EXPECT_NEAR(resets[0].low, 477431, 10);
  EXPECT_EQ(machine->uart(1)->divisor(), 1);
  EXPECT_EQ(machine->uart(1)->lcr(), 0x03);
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

INSTANTIATE_TEST_SUITE_P(Link, ResetTest,
                         testing::Values(ResetCase{"DevicesAnswer", kThreeDevices, true},
                                         ResetCase{"EmptyBus", "", false}),
                         [](const testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST_F(OneWireLinkTest, ResetOfAnAbsentPortWritesNothing) {
  bus_on(1, kThreeDevices);
  machine->record_port_accesses(true);
  EXPECT_EQ(TouchReset(2, 5), -4);
  EXPECT_EQ(TouchReset(0, 5), -4);
  EXPECT_EQ(TouchReset(5, 5), -4);
  EXPECT_TRUE(writes().empty());
}

TEST_F(OneWireLinkTest, BitsOnAHandleWithoutPortTouchNothing) {
  bus_on(1, kThreeDevices);
  machine->record_port_accesses(true);
  for (int16_t handle : {int16_t(0), int16_t(2), int16_t(5), int16_t(-1)}) {
    EXPECT_EQ(TouchBits(handle, 5, 8, 0xFF), -1) << handle;
    EXPECT_EQ(TouchByte(handle, 5, 0x55), -1) << handle;
  }
  EXPECT_TRUE(machine->port_accesses().empty());
}

TEST_F(OneWireLinkTest, ResetWithoutAdapterTimesOutAndTheNextReprograms) {
  pc::Bus& bus = bus_on(1, "unplugged resets 1..1\ndevice 10 5A 3C 21 07 00 00\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  const double before = seconds();
  EXPECT_EQ(TouchReset(1, 5), -3);
  const double waited = seconds() - before;
  EXPECT_GE(waited, kEchoBoundMin);
  EXPECT_LE(waited, kEchoBoundMax);
  // The port stays at the slow speed.
  EXPECT_EQ(machine->uart(1)->divisor(), 11);

  machine->record_port_accesses(true);
  EXPECT_EQ(TouchReset(1, 5), 1);
  expect_writes_begin_with(writes(), setup_writes(kCom1));
  const auto resets = bus.trace().of_kind(pc::TraceKind::kReset);
  ASSERT_EQ(resets.size(), 1u);  // the first went nowhere
  EXPECT_TRUE(resets[0].presence);
}

// A reading goes on with its command after a selection whose reset failed.
// When the adapter is back by then, the command must go out as slots: at
// the reset's speed its 0 bits would be reset pulses, whose presence pulses
// the frames after them cut into.
TEST_F(OneWireLinkTest, SlotsAfterAFailedResetGoAtTheSlotSpeed) {
  pc::Bus& bus = bus_on(1, "unplugged time 0..1\ndevice 10 5A 3C 21 07 00 00\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  ASSERT_EQ(TouchReset(1, 5), -3);
  EXPECT_EQ(TouchByte(1, 5, 0x44), 0x44);
  EXPECT_EQ(machine->uart(1)->divisor(), 1);
  EXPECT_TRUE(bus.trace().of_kind(pc::TraceKind::kReset).empty()) << "a slot went out as a reset";
  std::vector<int> bits;
  for (const pc::TraceEvent& slot : bus.trace().of_kind(pc::TraceKind::kSlot)) bits.push_back(slot.bit);
  EXPECT_EQ(bits, (std::vector<int>{0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
  EXPECT_EQ(TouchReset(1, 5), 1);
}

TEST_F(OneWireLinkTest, WaitSpanningMidnightEndsAfterItsBound) {
  setenv("TZ", "UTC0", 1);
  // 1999-12-31 23:59:58 UTC: the echo wait runs over midnight.
  machine = &pc::install_emulated_pc(946684798);
  bus_on(1, "unplugged resets 1..\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  const uint32_t ticks_before = pc::bios_dword(pc::kBiosTickCount);
  const double before = seconds();
  EXPECT_EQ(TouchReset(1, 5), -3);
  const double waited = seconds() - before;
  EXPECT_GE(waited, kEchoBoundMin);
  EXPECT_LE(waited, kEchoBoundMax);
  EXPECT_GT(ticks_before, 0x180000u);
  EXPECT_LT(pc::bios_dword(pc::kBiosTickCount), 60u);
  unsetenv("TZ");
}

// Tests that only need an echo to go missing shorten the bound: the waits
// of slots and of resets then end once more than the shorter bound has
// passed, and the bound put back is the usual one again.
TEST_F(OneWireLinkTest, ShortenedEchoBoundEndsEveryEchoWaitUntilPutBack) {
  bus_on(1, "unplugged time 0.5..\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  EXPECT_EQ(TouchByte(1, 5, 0xFF), 0xFF);
  pc::delay(600);
  auto ticks = [] { return pc::bios_dword(pc::kBiosTickCount); };
  const uint32_t usual = quillmar::SetEchoBound(3);
  uint32_t before = ticks();
  EXPECT_EQ(TouchByte(1, 5, 0xFF), -1);
  EXPECT_GE(ticks() - before, 4u);
  EXPECT_LE(ticks() - before, 5u);
  before = ticks();
  EXPECT_EQ(TouchReset(1, 5), -3);
  EXPECT_GE(ticks() - before, 4u);
  EXPECT_LE(ticks() - before, 5u);

  EXPECT_EQ(quillmar::SetEchoBound(usual), 3u);
  before = ticks();
  EXPECT_EQ(TouchReset(1, 5), -3);
  EXPECT_GE(ticks() - before, 51u);
  EXPECT_LE(ticks() - before, 52u);
}

TEST_F(OneWireLinkTest, StaleReceivedBytesAreNotTakenForTheEcho) {
  // A 0x00 waits in the receiver before the reset and before the slot; a
  // read slot on an empty bus must still read 1, and a reset whose echo
  // never comes must still fail.
  bus_on(1, "unplugged resets 2..\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  pc::outportb(kCom1, 0x00);
  pc::delay(1);
  ASSERT_TRUE(pc::inportb(kCom1 + 5) & 0x01);
  EXPECT_EQ(TouchReset(1, 5), 1);

  pc::outportb(kCom1, 0x00);
  pc::delay(1);
  EXPECT_EQ(TouchBits(1, 5, 1, 0xFF), 0x80);

  pc::outportb(kCom1, 0x00);
  pc::delay(1);
  EXPECT_EQ(TouchReset(1, 5), -3);
}

TEST_F(OneWireLinkTest, TouchBitsLaysOutTheSlotsFromTheTop) {
  // Read ROM on the 0x2D device alone: its bits come out 1 0 1 1 0 1 0 0,
  // then the serial number 0x01.
  pc::Bus& bus = bus_on(1, "device 2D 01 02 03 04 05 06\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  ASSERT_EQ(TouchReset(1, 5), 1);
  ASSERT_EQ(TouchByte(1, 5, 0x33), 0x33);
  EXPECT_EQ(TouchBits(1, 5, 2, 0xFF), 0x40);  // slots 1, 0 -> bits 6, 7
  EXPECT_EQ(TouchBits(1, 5, 1, 0xFF), 0x80);  // slot 1 -> bit 7
  EXPECT_EQ(TouchBits(1, 5, 5, 0xFF), 0x28);  // slots 1 0 1 0 0 -> bits 3 to 7
  EXPECT_EQ(TouchByte(1, 5, 0xFF), 0x01);     // the next byte whole, first slot in bit 0
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

TEST_F(OneWireLinkTest, TouchBitsSendsOnlyItsSlots) {
  pc::Bus& bus = bus_on(1, "");
  ASSERT_EQ(quillmar::Setup(1), 1);
  struct Case {
    int16_t nbits;
    uint8_t outch;
    int16_t result;
    std::vector<int> bits;  // the bits on the bus, slot by slot
  } cases[] = {
      {1, 0x00, 0x00, {0}},
      {1, 0xFE, 0x00, {0}},
      {2, 0xFF, 0xC0, {1, 1}},
      {2, 0x01, 0x40, {1, 0}},
      {8, 0xFF, 0xFF, {1, 1, 1, 1, 1, 1, 1, 1}},
      {8, 0xA5, 0xA5, {1, 0, 1, 0, 0, 1, 0, 1}},
      {0, 0xFF, 0x00, {}},
      {-3, 0xFF, 0x00, {}},
  };
  for (const Case& c : cases) {
    bus.trace().clear();
    EXPECT_EQ(TouchBits(1, 5, c.nbits, c.outch), c.result) << "nbits " << c.nbits << " outch " << int(c.outch);
    std::vector<int> bits;
    for (const pc::TraceEvent& slot : bus.trace().of_kind(pc::TraceKind::kSlot)) bits.push_back(slot.bit);
    EXPECT_EQ(bits, c.bits) << "nbits " << c.nbits << " outch " << int(c.outch);
  }
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

TEST_F(OneWireLinkTest, TimeoutArgumentChangesNothing) {
  std::vector<int16_t> results;
  for (int16_t timeout : {int16_t(-1), int16_t(0), int16_t(5), int16_t(32767)}) {
    machine = &pc::install_emulated_pc();
    bus_on(1, "device 2D 01 02 03 04 05 06\n");
    quillmar::Setup(1);
    results.push_back(TouchReset(1, timeout));
    results.push_back(TouchByte(1, timeout, 0x33));
    results.push_back(TouchByte(1, timeout, 0xFF));
    results.push_back(TouchBits(1, timeout, 2, 0xFF));
  }
  for (size_t i = 4; i < results.size(); ++i) EXPECT_EQ(results[i], results[i % 4]);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[2], 0x2D);
}

TEST_F(OneWireLinkTest, ResetThenMatchRomByteReachesEveryDevice) {
  pc::Bus& bus = bus_on(1, kThreeDevices);
  ASSERT_EQ(quillmar::Setup(1), 1);
  ASSERT_EQ(TouchReset(1, 5), 1);
  EXPECT_EQ(TouchByte(1, 5, 0x55), 0x55);
  const auto resets = bus.trace().of_kind(pc::TraceKind::kReset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_TRUE(resets[0].presence);
  for (int device = 0; device < 3; ++device)
    EXPECT_EQ(bus.trace().received(device), std::vector<uint8_t>{0x55}) << "device " << device;
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

TEST_F(OneWireLinkTest, BitEchoWaitFailsWhenTheAdapterGoes) {
  pc::Bus& bus = bus_on(1, "unplugged time 0.5..\n");
  ASSERT_EQ(quillmar::Setup(1), 1);
  EXPECT_EQ(TouchByte(1, 5, 0xFF), 0xFF);
  pc::delay(600);
  const double before = seconds();
  EXPECT_EQ(TouchByte(1, 5, 0xFF), -1);
  EXPECT_GE(seconds() - before, kEchoBoundMin);
  EXPECT_LE(seconds() - before, kEchoBoundMax);
  // The later slots were not sent.
  EXPECT_EQ(bus.trace().of_kind(pc::TraceKind::kNoEcho).size(), 1u);
}

}  // namespace
