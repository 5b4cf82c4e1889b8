// The models of the selectable-resolution thermometers, their clones and
// the MAX31850, driven through the link.
#include <string>
#include <vector>

#include "emulated_test_support.h"
#include "pc/simulated_bus/devices/ds18b20_device.h"
#include "pc/simulated_bus/devices/model_crc8.h"
#include "support/rom_codes.h"

namespace quillmar::test {
namespace {

using pc::Ds18b20;

constexpr const char* kSensorLine = "device 28 5A 3C 21 07 00 00\n";

class EmulatedDs18b20Test : public EmulatedBusTest {
 protected:
  pc::Bus& sensor_bus(const std::string& lines, const char* device = kSensorLine) {
    pc::Bus& bus = bus_on_com1(std::string(device) + lines);
    rom_ = bus.device(0).rom();
    return bus;
  }
  std::vector<uint8_t> scratchpad() {
    select(rom_);
    send({0xBE});
    return read(9);
  }
  void command(std::vector<uint8_t> bytes) {
    select(rom_);
    send(bytes);
  }
  // Convert T, then read slots about every millisecond until one reads 1:
  // the milliseconds the device signalled busy.
  int busy_milliseconds(unsigned first_poll_ms = 0) {
    command({0x44});
    const pc::Nanos start = now();
    pc::delay(first_poll_ms);
    while (bit(1) == 0 && now() - start < 2 * pc::kSecond) pc::delay(1);
    return static_cast<int>((now() - start) / pc::kMillisecond);
  }

  pc::RomCode rom_{};
};

TEST_F(EmulatedDs18b20Test, PowerOnScratchpadReadsEightyFiveWithTwelveBits) {
  sensor_bus("eeprom 30 -10\n");
  const std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(pad, (std::vector<uint8_t>{0x50, 0x05, 0x1E, 0xF6, 0x7F, 0xFF, 0x0C, 0x10, pad[8]}));
  EXPECT_EQ(pc::model_crc8(pad.data(), 9), 0);
}

TEST_F(EmulatedDs18b20Test, ConversionTakesTheDataSheetTimeOfItsResolution) {
  struct Case {
    int bits;
    int ms;  // 93.75 ms doubled per bit, to the millisecond above
  } cases[] = {{9, 94}, {10, 188}, {11, 375}, {12, 750}};
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus("resolution " + std::to_string(c.bits) + "\n");
    EXPECT_EQ(scratchpad()[4], 0x1F | ((c.bits - 9) << 5)) << c.bits;
    EXPECT_NEAR(busy_milliseconds(), c.ms, 1) << c.bits << " bits";
  }
}

TEST_F(EmulatedDs18b20Test, ConversionLeavesTheSixteenthsAndByteSixOfTheGenuinePart) {
  sensor_bus("temperature -10.125\nresolution 9\n");
  command({0x44});
  pc::delay(100);
  const std::vector<uint8_t> pad = scratchpad();
  // 0xFF5E: the three bits that 9 bits leave undefined still hold the
  // finer value, for the reader to mask.
  EXPECT_EQ(pad[0], 0x5E);
  EXPECT_EQ(pad[1], 0xFF);
  EXPECT_EQ(pad[6], 0x10 - 0x0E);
}

TEST_F(EmulatedDs18b20Test, WriteScratchpadTakesThreeBytesAndCopyRecallKeepsThem) {
  sensor_bus("");
  command({0x4E, 0x1E, 0xF6, 0x1F});  // TH 30, TL -10, 9 bits
  std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(pad[2], 0x1E);
  EXPECT_EQ(pad[3], 0xF6);
  EXPECT_EQ(pad[4], 0x1F);
  command({0x48});
  pc::delay(10);
  command({0x4E, 0x00, 0x00, 0xFF});  // only R1 R0 of the configuration are written
  EXPECT_EQ(scratchpad()[4], 0x7F);
  command({0xB8});
  pad = scratchpad();
  EXPECT_EQ(pad[2], 0x1E);
  EXPECT_EQ(pad[3], 0xF6);
  EXPECT_EQ(pad[4], 0x1F);
}

// Copy Scratchpad writes the EEPROM over 10 ms; a parasite-powered device
// lives on the line meanwhile, and a slot or a reset before the end takes
// its supply and the copy with it.
TEST_F(EmulatedDs18b20Test, CopyToEepromNeedsItsTimeOnParasitePower) {
  struct Case {
    const char* power;
    int wait_ms;
    bool slot_first;  // a read slot before the reset
    bool kept;
  } cases[] = {
      {"parasite", 10, false, true},  {"parasite", 9, false, false}, {"parasite", 2, true, false},
      {"parasite", 11, true, true},   {"external", 0, false, true},  {"external", 2, true, true},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(std::string("power ") + c.power + "\nresolution 12\n");
    command({0x4E, 0x1E, 0xF6, 0x3F});  // 10 bits
    command({0x48});
    pc::delay(static_cast<unsigned>(c.wait_ms));
    if (c.slot_first) bit(1);
    command({0xB8});
    pc::delay(1);
    EXPECT_EQ(scratchpad()[4], c.kept ? 0x3F : 0x7F) << c.power << " " << c.wait_ms << " ms";
  }
}

TEST_F(EmulatedDs18b20Test, CloneThatIgnoresWritesKeepsItsScratchpad) {
  sensor_bus("resolution 10\neeprom 40 20\nclone ignores-writes\n");
  command({0x4E, 0x1E, 0xF6, 0x1F});
  const std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(pad[2], 40);
  EXPECT_EQ(pad[3], 20);
  EXPECT_EQ(pad[4], 0x3F);
}

TEST_F(EmulatedDs18b20Test, ReadSlotDuringAParasiteConversionSpoilsIt) {
  sensor_bus("power parasite\ntemperature 21.5\n");
  command({0x44});
  EXPECT_EQ(bit(1), 1) << "a parasite-powered device does not signal";
  pc::delay(750);
  EXPECT_EQ(scratchpad()[0], 0xFF);
  EXPECT_EQ(scratchpad()[1], 0x07) << "127.94: the slot took its supply";
  command({0x44});
  pc::delay(750);
  EXPECT_EQ(scratchpad()[0], 0x58) << "left alone, it converts";
}

TEST_F(EmulatedDs18b20Test, CloneBehaviours) {
  struct Case {
    const char* line;
    int busy_ms;
    uint8_t byte4, byte6;
  } cases[] = {
      // 25 C: byte 6 of the genuine part is 0x10 - 0 = 0x10.
      {"resolution 10\n", 188, 0x3F, 0x10},
      {"resolution 10\nclone fixed-byte6\n", 188, 0x3F, 0x0C},
      {"resolution 10\nclone fixed-resolution\n", 750, 0x7F, 0x10},
      {"resolution 10\nclone unpollable\n", 0, 0x3F, 0x10},
      {"resolution 10\nconversion-time 28\n", 28, 0x3F, 0x10},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(c.line);
    command({0x4E, 0x4B, 0x46, 0x3F});
    EXPECT_NEAR(busy_milliseconds(), c.busy_ms, 1) << c.line;
    pc::delay(750);
    const std::vector<uint8_t> pad = scratchpad();
    EXPECT_EQ(pad[4], c.byte4) << c.line;
    EXPECT_EQ(pad[6], c.byte6) << c.line;
  }
}

// The clone families of a bus file's `profile`: what each starts with,
// how long it converts at 12 and at 9 bits, what a conversion leaves in
// byte 6 and what a three-byte Write Scratchpad does.
TEST_F(EmulatedDs18b20Test, ProfilesOfTheCloneFamilies) {
  struct Case {
    const char* profile;
    std::vector<uint8_t> power_on;  // bytes 0 to 7
    int busy_12, busy_9;            // ms; 0: it cannot be polled
    uint8_t byte6_after;            // after a conversion at 25.0625 C (sixteenths 1)
    uint8_t byte6_after_write;      // after writing TH 0x4B, TL 0x46, configuration 0x1F
    uint8_t config_after_write;
  } cases[] = {
      {"A1", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 600, 75, 0x0F, 0x0F, 0x1F},
      {"A2", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 415, 52, 0x0F, 0x0F, 0x1F},
      {"A3", {0x50, 0x05, 0x7F, 0x80, 0x7F, 0xFF, 0x0C, 0x10}, 600, 75, 0x0F, 0x0F, 0x1F},
      {"B1", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 650, 81, 0x0C, 0x1F, 0x1F},
      {"B1v2", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 650, 81, 0x0F, 0x0F, 0x1F},
      {"B2", {0x50, 0x05, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10}, 660, 83, 0x0C, 0x1F, 0x1F},
      {"C", {0x50, 0x05, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10}, 29, 29, 0x0C, 0x0C, 0x7F},
      {"D1", {0x90, 0x01, 0x55, 0x05, 0x7F, 0x00, 0x0C, 0x66}, 11, 11, 0x0F, 0x0F, 0x1F},
      {"D2", {0x90, 0x01, 0x55, 0x05, 0x7F, 0x00, 0x0C, 0x66}, 490, 490, 0x0F, 0x0F, 0x1F},
      {"E", {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10}, 22, 22, 0x0F, 0x0F, 0x1F},
      {"F", {0x50, 0x05, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10}, 0, 0, 0x0C, 0x0C, 0x7F},
      {"G", {0x50, 0x05, 0x55, 0xAA, 0x7F, 0xFF, 0x0C, 0x10}, 270, 34, 0x1F, 0x1F, 0x1F},
      {"H", {0x50, 0x05, 0x55, 0xAA, 0x7F, 0xFF, 0x0C, 0x10}, 279, 101, 0x0F, 0x0F, 0x1F},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(std::string("profile ") + c.profile + "\ntemperature 25.0625\n");
    std::vector<uint8_t> pad = scratchpad();
    EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 8), c.power_on) << c.profile;
    // Family A3 signals only from a millisecond on.
    const unsigned first_poll = std::string(c.profile) == "A3" ? 2 : 0;
    EXPECT_NEAR(busy_milliseconds(first_poll), c.busy_12, 1) << c.profile << " at 12 bits";
    pc::delay(700);
    EXPECT_EQ(scratchpad()[6], c.byte6_after) << c.profile;
    command({0x4E, 0x4B, 0x46, 0x1F});
    pad = scratchpad();
    EXPECT_EQ(pad[6], c.byte6_after_write) << c.profile;
    EXPECT_EQ(pad[4], c.config_after_write) << c.profile;
    EXPECT_NEAR(busy_milliseconds(first_poll), c.busy_9, 1) << c.profile << " at 9 bits";
  }
}

// Family A3 signals busy only from about a millisecond after Convert T.
TEST_F(EmulatedDs18b20Test, ProfileA3PollsOnlyAfterAMillisecond) {
  sensor_bus("profile A3\n");
  command({0x44});
  EXPECT_EQ(bit(1), 1) << "at once";
  pc::delay(2);
  EXPECT_EQ(bit(1), 0) << "2 ms after";
}

// On parasite power family D2 holds the line low from its first Convert T
// until its power goes; family G holds it while a conversion that a slot
// met runs on.
TEST_F(EmulatedDs18b20Test, ProfilesThatHoldTheLineLowOnParasitePower) {
  struct Case {
    const char* lines;
    bool slot_after_convert;
    int low_after_1s;  // 1: the line is still held a second later
  } cases[] = {
      {"profile D2\npower parasite\n", false, 1},
      {"profile G\npower parasite\n", true, 0},
      {"profile G\npower parasite\n", false, 0},
      {"profile D2\npower external\n", false, 0},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    const bool holds_at_once = std::string(c.lines).find("D2\npower parasite") != std::string::npos ||
                               c.slot_after_convert;
    sensor_bus(c.lines);
    // A read slot after a reset reads 1 on a free line.
    auto line_free = [this] {
      reset();
      return bit(1) == 1;
    };
    ASSERT_TRUE(line_free()) << c.lines;
    command({0x44});
    if (c.slot_after_convert) bit(1);
    pc::delay(5);
    EXPECT_EQ(line_free(), !holds_at_once) << c.lines << " during the conversion";
    pc::delay(1000);
    EXPECT_EQ(line_free(), c.low_after_1s == 0) << c.lines << " a second later";
  }
}

TEST_F(EmulatedDs18b20Test, AlarmSearchFindsSensorsAtOrBeyondTheirLimits) {
  struct Case {
    const char* temperature;
    bool alarm;
  } cases[] = {{"30.9375", true}, {"29.9375", false}, {"11.5", false}, {"10.9375", true}, {"-0.0625", true}};
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(std::string("eeprom 30 10\ntemperature ") + c.temperature + "\n");
    command({0x44});
    pc::delay(750);
    ASSERT_EQ(reset(), 1);
    send({0xEC});
    // The first bit of the family code 0x28 and its complement: 0 then 1
    // from a device that takes part, 1 and 1 from nobody.
    const int first = bit(1);
    const int complement = bit(1);
    EXPECT_EQ(first == 0 && complement == 1, c.alarm) << c.temperature;
  }
}

TEST_F(EmulatedDs18b20Test, Max31850ReportsQuarterDegreesAndItsFaults) {
  struct Case {
    const char* lines;
    uint8_t b0, b1, b2, b3;
  } cases[] = {
      // 1000.3 C in quarter degrees is 4001: 0x3E84; cold junction 25 C.
      {"temperature 1000.3\n", 0x84, 0x3E, 0x00, 0x19},
      {"temperature -200.25\ncold-junction -10.5\n", 0x7C, 0xF3, 0x80, 0xF5},
      {"fault open-circuit\n", 0x91, 0x01, 0x01, 0x19},
      {"fault short-to-gnd\n", 0x91, 0x01, 0x02, 0x19},
      {"fault short-to-vdd\n", 0x91, 0x01, 0x04, 0x19},
  };
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(c.lines, "device 3B 5A 3C 21 07 00 00 MAX31850\n");
    EXPECT_NEAR(busy_milliseconds(), 100, 1) << c.lines;
    const std::vector<uint8_t> pad = scratchpad();
    EXPECT_EQ(pad, (std::vector<uint8_t>{c.b0, c.b1, c.b2, c.b3, 0xF0, 0xFF, 0xFF, 0xFF, pad[8]})) << c.lines;
    EXPECT_EQ(pc::model_crc8(pad.data(), 9), 0);
  }
}

// Skip ROM then Convert T starts every device; a passive adapter's pull-up
// feeds one parasite-powered conversion at a time.
TEST_F(EmulatedDs18b20Test, ConvertingTogetherNeedsTheirOwnSupply) {
  struct Case {
    const char* name;
    const char* first_power;
    const char* second_power;
    bool together;
    uint8_t first_lsb, first_msb, second_lsb, second_msb;
  } cases[] = {
      // 21.5 C is 0x0158; -3.25 C 0xFFCC.
      {"BothExternalTogether", "external", "external", true, 0x58, 0x01, 0xCC, 0xFF},
      {"OneParasiteTogether", "parasite", "external", true, 0x58, 0x01, 0xCC, 0xFF},
      {"BothParasiteOneAfterTheOther", "parasite", "parasite", false, 0x58, 0x01, 0xCC, 0xFF},
      {"BothParasiteTogether", "parasite", "parasite", true, 0xFF, 0x07, 0xFF, 0x07},
  };
  const pc::RomCode second = pc::rom_with_crc({0x28, 0x61, 0x64, 0x12, 0x0D, 0x2F, 0x01});
  for (const Case& c : cases) {
    machine = &pc::install_emulated_pc();
    sensor_bus(std::string("power ") + c.first_power + "\ntemperature 21.5\n" + device_line(second) +
               "power " + c.second_power + "\ntemperature -3.25\n");
    if (c.together) {
      skip_rom();
      send({0x44});
      pc::delay(750);
    } else {
      for (const pc::RomCode& rom : {rom_, second}) {
        select(rom);
        send({0x44});
        pc::delay(750);
      }
    }
    std::vector<uint8_t> pad = scratchpad();
    EXPECT_EQ(pad[0], c.first_lsb) << c.name;
    EXPECT_EQ(pad[1], c.first_msb) << c.name;
    select(second);
    send({0xBE});
    pad = read(9);
    EXPECT_EQ(pad[0], c.second_lsb) << c.name;
    EXPECT_EQ(pad[1], c.second_msb) << c.name;
  }
}

TEST_F(EmulatedDs18b20Test, Ds1820sConvertingTogetherOnParasitePowerRestart) {
  pc::Bus& bus = bus_on_com1("device 10 5A 3C 21 07 00 00\npower parasite\ntemperature 20\n"
                             "device 10 C8 2F 96 02 08 00\npower parasite\ntemperature 30\n");
  skip_rom();
  send({0x44});
  pc::delay(500);
  for (const pc::RomCode& rom : {bus.device(0).rom(), bus.device(1).rom()}) {
    select(rom);
    send({0xBE});
    const std::vector<uint8_t> pad = read(9);
    EXPECT_EQ(pad[0], 0xAA) << "the power-on value";
    EXPECT_EQ(pad[6], 0x0C);
  }
}

}  // namespace
}  // namespace quillmar::test
