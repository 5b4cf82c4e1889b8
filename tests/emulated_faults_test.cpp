// Faults of the emulated bus and its devices, switched by reset count or
// by virtual time, as the link meets them.
#include <string>
#include <vector>

#include "emulated_test_support.h"
#include "pc/simulated_bus/devices/ds1820_device.h"

namespace quillmar::test {
namespace {

constexpr const char* kSensor = "device 10 5A 3C 21 07 00 00\n";
const pc::RomCode kSensorRom = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};

class EmulatedFaultTest : public EmulatedBusTest {
 protected:
  // Reset results and whether the reset saw a presence pulse, for `count`
  // resets in a row.
  std::vector<int> resets(pc::Bus& bus, int count) {
    std::vector<int> results;
    for (int i = 0; i < count; ++i) {
      const size_t before = bus.trace().of_kind(pc::TraceKind::kReset).size();
      const int result = reset();
      const auto after = bus.trace().of_kind(pc::TraceKind::kReset);
      // 2: reset with presence, 1: reset without, -3: no echo.
      results.push_back(result < 0 ? result : after.size() > before && after.back().presence ? 2 : 1);
    }
    return results;
  }
};

TEST_F(EmulatedFaultTest, AdapterUnpluggedAndPluggedBackByResetCount) {
  pc::Bus& bus = bus_on_com1(std::string(kSensor) + "unplugged resets 2..3\n");
  EXPECT_EQ(resets(bus, 5), (std::vector<int>{2, -3, -3, 2, 2}));
  EXPECT_EQ(bus.resets_sent(), 5);
}

TEST_F(EmulatedFaultTest, AdapterUnpluggedByTime) {
  pc::Bus& bus = bus_on_com1(std::string(kSensor) + "unplugged time 1..10\n");
  EXPECT_EQ(resets(bus, 1), std::vector<int>{2});
  pc::delay(1000);
  // Each failing reset waits 2.75 s: at 1, 3.8, 6.6 and 9.3 s.
  EXPECT_EQ(resets(bus, 5), (std::vector<int>{-3, -3, -3, -3, 2}));
}

TEST_F(EmulatedFaultTest, DeviceLeavesAndJoinsByResetCount) {
  struct Case {
    const char* fault;
    std::vector<int> presence;
  } cases[] = {
      {"absent resets 3..", {2, 2, 1, 1}},   // leaves after two resets
      {"absent resets 0..2", {1, 1, 2, 2}},  // joins after two resets
      {"absent resets 2..2", {2, 1, 2, 2}},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    pc::Bus& bus = bus_on_com1(std::string(kSensor) + c.fault + "\n");
    EXPECT_EQ(resets(bus, 4), c.presence) << c.fault;
  }
}

TEST_F(EmulatedFaultTest, DeviceThatJoinsStartsFromPowerOn) {
  bus_on_com1(std::string(kSensor) + "temperature 30\nabsent resets 3..3\n");
  select(kSensorRom);  // reset 1
  send({0x44});
  pc::delay(500);
  select(kSensorRom);  // reset 2
  send({0xBE});
  EXPECT_EQ(read(1)[0], 60);
  ASSERT_EQ(reset(), 1);  // reset 3: gone
  byte(0x55);
  EXPECT_EQ(read(1)[0], 0xFF) << "nobody answers";
  select(kSensorRom);  // reset 4: back, from power-on
  send({0xBE});
  EXPECT_EQ(read(1)[0], 0xAA);
}

TEST_F(EmulatedFaultTest, NoiseFlipsEchoBitsReproduciblyBySeed) {
  auto reads = [this](const char* noise) {
    machine = &pc::install_emulated_pc();
    bus_on_com1(noise);
    std::vector<int> bits;
    for (int i = 0; i < 400; ++i) bits.push_back(quillmar::TouchByte(1, 5, 0xFF));
    return bits;
  };
  const std::vector<int> first = reads("noise 0.05 seed 7\n");
  EXPECT_EQ(reads("noise 0.05 seed 7\n"), first);
  EXPECT_NE(reads("noise 0.05 seed 8\n"), first);
  int flipped = 0;
  for (int value : first)
    for (int bit = 0; bit < 8; ++bit) flipped += !((value >> bit) & 1);
  // 400 bytes of 8 bits at 5 %: about 160.
  EXPECT_GT(flipped, 100);
  EXPECT_LT(flipped, 220);
  EXPECT_EQ(reads("noise 1 seed 1\n"), std::vector<int>(400, 0x00));
}

TEST_F(EmulatedFaultTest, NoiseOnlyInItsWindow) {
  bus_on_com1("noise 1 seed 3 resets 2..2\n");
  EXPECT_EQ(reset(), 1);
  EXPECT_EQ(byte(0xFF), 0xFF);
  EXPECT_EQ(reset(), 1);
  EXPECT_EQ(byte(0xFF), 0x00);
  EXPECT_EQ(reset(), 1);
  EXPECT_EQ(byte(0xFF), 0xFF);
}

TEST_F(EmulatedFaultTest, DeviceHoldingEverySlotLowReadsAsZeros) {
  pc::Bus& bus = bus_on_com1(std::string(kSensor) + "device 01 01 02 03 04 05 06\nholds-slots-low\n");
  EXPECT_EQ(reset(), 1);
  EXPECT_EQ(byte(0xFF), 0x00);
  // Every search position reads 0 and its complement 0.
  EXPECT_EQ(reset(), 1);
  byte(0xF0);
  EXPECT_EQ(quillmar::TouchBits(1, 5, 2, 0xFF), 0x00);
  // A whole scratchpad of zeros: its CRC-8 is 0 too.
  EXPECT_EQ(reset(), 1);
  for (uint8_t b : {0x55, 0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A, 0xBE}) EXPECT_EQ(byte(b), 0x00);
  EXPECT_EQ(read(9), std::vector<uint8_t>(9, 0x00));
  EXPECT_TRUE(bus.trace().sent(0).empty()) << "the sensor never got its command";
}

TEST_F(EmulatedFaultTest, ShortedBusGivesOneBreakThenNothing) {
  pc::Bus& bus = bus_on_com1(std::string(kSensor) + "short resets 2..2\n");
  EXPECT_EQ(reset(), 1);
  // The reset's own frame comes back as a break; the link does not look at
  // its value.
  EXPECT_EQ(reset(), 1);
  EXPECT_EQ(byte(0xFF), -1) << "no start bit while the line stays low";
  EXPECT_EQ(bus.trace().of_kind(pc::TraceKind::kBreak).size(), 1u);
  EXPECT_EQ(resets(bus, 1), std::vector<int>{2}) << "the short is over";
}

TEST_F(EmulatedFaultTest, UnpoweredAdapterDespiteDtrAndRts) {
  pc::Bus& bus = bus_on_com1(std::string(kSensor) + "unpowered time 0..5\n");
  EXPECT_EQ(reset(), 1) << "the break is an echo";
  EXPECT_EQ(reset(), -3) << "then nothing until the line rises";
  pc::delay(5000);
  EXPECT_EQ(resets(bus, 1), std::vector<int>{2});
}

TEST_F(EmulatedFaultTest, ParasitePoweredSensorForgetsItsReadingWhenTheLineStaysLow) {
  struct Case {
    const char* power;
    uint8_t after;
  } cases[] = {{"external", 60}, {"parasite", 0xAA}};
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    bus_on_com1(std::string(kSensor) + "temperature 30\npower " + c.power + "\nshort time 2..3\n");
    select(kSensorRom);
    send({0x44});
    pc::delay(1000);
    reset();
    pc::delay(1500);
    reset();  // during the short
    pc::delay(1000);
    select(kSensorRom);
    send({0xBE});
    EXPECT_EQ(read(1)[0], c.after) << c.power;
  }
}

}  // namespace
}  // namespace quillmar::test
