// The emulated devices: the DS1820 model, the ROM layer and the models' own
// CRC-8, driven through the link.
#include <algorithm>
#include <array>
#include <vector>

#include "emulated_test_support.h"
#include "pc/simulated_bus/devices/ds1820_device.h"
#include "pc/simulated_bus/devices/model_crc8.h"

namespace quillmar::test {
namespace {

using pc::Ds1820;
using pc::kMillisecond;
using pc::kSecond;

// The parser adds the CRC to these seven bytes, and kSensorRom is the same code with that CRC,
// 0x3A, written out. The two must change together, or Match ROM would select nobody.
constexpr const char* kOneSensor = "device 10 5A 3C 21 07 00 00\n";
const pc::RomCode kSensorRom = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A};

// Bytes 0 and 1 hold the temperature in half degrees, and byte 6 the count that refines it to
// sixteenths. For 21.1875, byte 0 is 0x2A = 42 half degrees, or 21, and byte 6 is 9: 21 - 0.25 +
// (16 - 9) / 16 = 21.1875.
TEST(EmulatedDs1820Encoding, SetTemperaturesGiveTheExtendedResolutionBytes) {
  struct Case {
    double celsius;
    uint8_t lsb, sign, count_remain;
  } cases[] = {
      {25.0, 0x32, 0x00, 0x0C},     {-24.9375, 0xCE, 0xFF, 0x0B}, {85.0, 0xAA, 0x00, 0x0C},
      {0.5, 0x01, 0x00, 0x04},      {0.0, 0x00, 0x00, 0x0C},      {-0.5, 0xFF, 0xFF, 0x04},
      {-25.0, 0xCE, 0xFF, 0x0C},    {-55.0, 0x92, 0xFF, 0x0C},    {125.0, 0xFA, 0x00, 0x0C},
      {21.1875, 0x2A, 0x00, 0x09},  {-0.25, 0x00, 0x00, 0x10},    {0.25, 0x01, 0x00, 0x08},
      {-17.625, 0xDD, 0xFF, 0x06},  {21.125, 0x2A, 0x00, 0x0A},
  };
  for (const Case& c : cases) {
    pc::Scratchpad pad{};
    // The encoder takes sixteenths of a degree. Every value in the table is a multiple of 1/16, so
    // the cast loses nothing.
    pc::encode_temperature(static_cast<int>(c.celsius * 16), pad);
    EXPECT_EQ(pad[0], c.lsb) << c.celsius;
    EXPECT_EQ(pad[1], c.sign) << c.celsius;
    EXPECT_EQ(pad[6], c.count_remain) << c.celsius;
    EXPECT_EQ(pad[7], 0x10) << c.celsius;
    // The device's own formula gives the temperature back.
    const int half_degrees = static_cast<int16_t>(pad[0] | (pad[1] ? 0xFF00 : 0));
    // The half-degree bit is dropped by rounding down, not toward zero as C++ division would. For
    // -0.5 the half degrees are -1, which must become -1 and not 0: -1 - 0.25 + (16 - 4) / 16 =
    // -0.5.
    const double temp_read = half_degrees >= 0 ? half_degrees / 2 : -((-half_degrees + 1) / 2);
    EXPECT_DOUBLE_EQ(temp_read - 0.25 + (16.0 - pad[6]) / 16.0, c.celsius);
  }
}

// The third vector is the second with its own CRC appended, which gives 0. Later tests use this to
// check nine scratchpad bytes in one call.
TEST(ModelCrc8, CatalogueVectors) {
  const uint8_t rom[] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00};
  EXPECT_EQ(pc::model_crc8(rom, 7), 0x3A);
  const uint8_t power_on[] = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10};
  EXPECT_EQ(pc::model_crc8(power_on, 8), 0x87);
  const uint8_t with_crc[] = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87};
  EXPECT_EQ(pc::model_crc8(with_crc, 9), 0x00);
}

class EmulatedDs1820Test : public EmulatedBusTest {
 protected:
  // Selecting starts with a reset, so each call counts as one reset toward a fault window and ends
  // whatever the sensor was sending.
  std::vector<uint8_t> scratchpad() {
    select(kSensorRom);
    send({0xBE});
    return read(9);
  }
  // Only the command is sent; the caller must let the conversion time pass before it reads the
  // result.
  void convert() {
    select(kSensorRom);
    send({0x44});
  }
};

// Bus traffic takes virtual time too: 480 ms and a reading of about 14 ms stay below the 500 ms of
// a conversion, and the next 20 ms pass it. The result for 21.5 is 43 half degrees, 0x2B, with a
// count of 4.
TEST_F(EmulatedDs1820Test, PowerOnScratchpadReadsEightyFiveUntilTheFirstConversionEnds) {
  pc::Bus& bus = bus_on_com1(std::string(kOneSensor) + "temperature 21.5\n");
  EXPECT_EQ(scratchpad(), (std::vector<uint8_t>{0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x87}));
  convert();
  pc::delay(480);  // the reading takes about 14 ms more
  EXPECT_EQ(scratchpad()[0], 0xAA) << "conversion takes 500 ms";
  pc::delay(20);
  const std::vector<uint8_t> pad = scratchpad();
  // Byte 8 is compared with itself here, so that the CRC check on the next line is what judges it.
  EXPECT_EQ(pad, (std::vector<uint8_t>{0x2B, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x04, 0x10, pad[8]}));
  EXPECT_EQ(pc::model_crc8(pad.data(), 9), 0);
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

// The first conversion starts before second 2 and gives 20.0, 40 half degrees. The wait of 2000 ms
// puts the second start past the change, so it gives -10.0: -20 half degrees, bytes 0xEC and 0xFF.
TEST_F(EmulatedDs1820Test, TemperatureFollowsItsScheduleAtTheConversionStart) {
  bus_on_com1(std::string(kOneSensor) + "temperature 20.0\ntemperature -10.0 from 2\nconversion-time 200\n");
  convert();
  pc::delay(200);
  EXPECT_EQ(scratchpad()[0], 40);
  pc::delay(2000);
  convert();
  pc::delay(200);
  const std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(pad[0], 0xEC);
  EXPECT_EQ(pad[1], 0xFF);
}

// The read slots follow the convert command with no reset between them: the sensor answers 0 while
// it is busy and 1 once it is done.
TEST_F(EmulatedDs1820Test, ExternallyPoweredSensorSignalsBusyWhileConverting) {
  bus_on_com1(std::string(kOneSensor) + "conversion-time 100\n");
  convert();
  EXPECT_EQ(bit(1), 0);
  pc::delay(100);
  EXPECT_EQ(bit(1), 1);
}

// The same slot that reads 0 with external power reads 1 here, so a master cannot poll a
// parasite-powered sensor and has to wait out the conversion.
TEST_F(EmulatedDs1820Test, ParasitePoweredSensorLeavesTheLineAloneWhileConverting) {
  bus_on_com1(std::string(kOneSensor) + "power parasite\n");
  convert();
  EXPECT_EQ(bit(1), 1);
}

TEST_F(EmulatedDs1820Test, ReadPowerSupplyTellsParasiteFromExternal) {
  struct Case {
    const char* power;
    int bit;
  } cases[] = {{"external", 1}, {"parasite", 0}};
  for (const Case& c : cases) {
    // Each case attaches its own bus, so it starts on a new machine, and the fixture's pointer
    // must follow it.
    machine = &pc::install_emulated_pc();
    bus_on_com1(std::string(kOneSensor) + "power " + c.power + "\n");
    select(kSensorRom);
    send({0xB4});
    EXPECT_EQ(bit(1), c.bit) << c.power;
  }
}

// Writing changes only the scratchpad, copying moves TH and TL into the EEPROM, and recalling
// brings them back. The EEPROM starts at 75, the 0x4B seen in the power-on scratchpad.
TEST_F(EmulatedDs1820Test, WriteCopyRecallKeepsTheLimitsInEeprom) {
  pc::Bus& bus = bus_on_com1(kOneSensor);
  select(kSensorRom);
  send({0x4E, 0x1E, 0xF6});  // TH 30, TL -10
  std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(pad[2], 0x1E);
  EXPECT_EQ(pad[3], 0xF6);
  auto& sensor = static_cast<Ds1820&>(bus.device(0));
  EXPECT_EQ(sensor.eeprom_th(), 75) << "not yet copied";

  select(kSensorRom);
  send({0x48});
  EXPECT_EQ(bit(1), 0) << "copying";
  pc::delay(10);
  EXPECT_EQ(bit(1), 1);
  EXPECT_EQ(sensor.eeprom_th(), 0x1E);
  EXPECT_EQ(sensor.eeprom_tl(), 0xF6);

  select(kSensorRom);
  // Zeros overwrite the scratchpad first; otherwise the old limits would still be there and the
  // recall would prove nothing.
  send({0x4E, 0x00, 0x00});
  select(kSensorRom);
  send({0xB8});
  pc::delay(1);
  EXPECT_EQ(bit(1), 1);
  pad = scratchpad();
  EXPECT_EQ(pad[2], 0x1E);
  EXPECT_EQ(pad[3], 0xF6);
}

// Resets count from 1. The first reading uses reset 1, the bare reset is number 2, and the second
// reading starts with number 3, where the fault window opens.
TEST_F(EmulatedDs1820Test, BadCrcFaultSpoilsOnlyByteEight) {
  bus_on_com1(std::string(kOneSensor) + "bad-crc resets 3..\n");
  const std::vector<uint8_t> good = scratchpad();  // resets 1 and... one reset
  EXPECT_EQ(pc::model_crc8(good.data(), 9), 0);
  reset();
  const std::vector<uint8_t> bad = scratchpad();
  EXPECT_NE(pc::model_crc8(bad.data(), 9), 0);
  EXPECT_EQ(std::vector<uint8_t>(bad.begin(), bad.begin() + 8), std::vector<uint8_t>(good.begin(), good.begin() + 8));
}

// Eight given bytes get a matching CRC, while nine are sent exactly as written. Both cases read
// after a conversion, as the bytes stand in for its result.
TEST_F(EmulatedDs1820Test, GivenScratchpadReplacesTheConversionResult) {
  bus_on_com1(std::string(kOneSensor) + "scratchpad 00 01 4B 46 FF FF 10 10\n");
  convert();
  pc::delay(500);
  std::vector<uint8_t> pad = scratchpad();
  EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x01, 0x4B, 0x46, 0xFF, 0xFF, 0x10, 0x10}));
  EXPECT_EQ(pc::model_crc8(pad.data(), 9), 0);

  machine = &pc::install_emulated_pc();
  bus_on_com1(std::string(kOneSensor) + "scratchpad 00 00 00 00 00 00 00 00 00\n");
  convert();
  pc::delay(500);
  EXPECT_EQ(scratchpad(), std::vector<uint8_t>(9, 0x00));
}

// The first transfer is cut off after two bytes, and the next one must start again at byte 0. A
// line that nobody drives reads as ones, hence 0xFF after byte 8.
TEST_F(EmulatedDs1820Test, ReadingStopsAtAResetAndLaterSlotsReadOnes) {
  bus_on_com1(kOneSensor);
  select(kSensorRom);
  send({0xBE});
  EXPECT_EQ(read(2), (std::vector<uint8_t>{0xAA, 0x00}));
  EXPECT_EQ(scratchpad()[0], 0xAA) << "a reset starts the scratchpad over";
  EXPECT_EQ(read(2), (std::vector<uint8_t>{0xFF, 0xFF})) << "after byte 8 nobody drives the line";
}

TEST_F(EmulatedDs1820Test, AfterNineBytesTheSensorNeitherSendsNorListensUntilTheNextReset) {
  pc::Bus& bus = bus_on_com1(kOneSensor);
  select(kSensorRom);
  send({0xBE});
  const std::vector<uint8_t> got = read(12);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 9, got.end()), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(scratchpad(), std::vector<uint8_t>(got.begin(), got.begin() + 9)) << "after a reset it answers again";
  // Bits cut short by a reset show up as a byte of fewer bits, so these
  // count every bit the sensor took part in before the second reset.
  size_t sent = 0, received = 0;
  // The first reset opens the transfer under test and the second belongs to the later scratchpad()
  // call, so the count stops there. The && raises the counter for reset events only.
  int resets = 0;
  for (const pc::TraceEvent& e : bus.trace().events()) {
    if (e.kind == pc::TraceKind::kReset && ++resets == 2) break;
    if (e.kind == pc::TraceKind::kDeviceSent) sent += e.bit_count;
    if (e.kind == pc::TraceKind::kDeviceReceived) received += e.bit_count;
  }
  EXPECT_EQ(sent, 9u * 8);
  // Had the sensor gone on listening after byte 8, the three extra bytes of read slots would have
  // added 24 bits here.
  EXPECT_EQ(received, 10u * 8);  // Match ROM, the ROM code, Read Scratchpad
}

class EmulatedRomLayerTest : public EmulatedBusTest {};

constexpr const char* kThreeDevices =
    "device 10 5A 3C 21 07 00 00\n"
    "device 10 C8 2F 96 02 08 00\n"
    "device 01 F3 84 0D 11 00 00\n";

// The family 01 device drops out at the very first ROM bit, where 0x10 has 0 and 0x01 has 1.
// Device 0 shares the family byte and goes at bit 1 of the second byte, where 0x5A has 1 and 0xC8
// has 0.
TEST_F(EmulatedRomLayerTest, MatchRomSelectsOneDeviceOnly) {
  pc::Bus& bus = bus_on_com1(kThreeDevices);
  const pc::RomCode second = bus.device(1).rom();
  select(second);
  send({0xBE});
  read(9);
  EXPECT_EQ(bus.trace().sent(0), std::vector<uint8_t>{});
  EXPECT_EQ(bus.trace().sent(1).size(), 9u);
  EXPECT_EQ(bus.trace().sent(2), std::vector<uint8_t>{});
  // Everyone heard the Match ROM; the others dropped out at their first
  // differing bit and heard no more.
  EXPECT_EQ(bus.trace().received(1).size(), 10u);  // 0x55, eight ROM bytes, 0xBE
  EXPECT_LT(bus.trace().received(0).size(), 10u);
}

// Any device that sends 0 holds the line low for all, so the master reads the AND of the codes.
// The first byte is 0x10 & 0x10 & 0x01 = 0.
TEST_F(EmulatedRomLayerTest, ReadRomAnswersCollideAsAWiredAnd) {
  pc::Bus& bus = bus_on_com1(kThreeDevices);
  ASSERT_EQ(reset(), 1);
  send({0x33});
  const std::vector<uint8_t> got = read(8);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(got[i], bus.device(0).rom()[i] & bus.device(1).rom()[i] & bus.device(2).rom()[i]) << i;
}

// The device takes part in the ROM layer, so it gives presence and can be selected, but it leaves
// the line alone afterwards and every slot reads 1.
TEST_F(EmulatedRomLayerTest, OtherFamiliesIgnoreFunctionCommands) {
  pc::Bus& bus = bus_on_com1("device 01 F3 84 0D 11 00 00\n");
  select(bus.device(0).rom());
  send({0xBE});
  EXPECT_EQ(read(9), std::vector<uint8_t>(9, 0xFF));
  ASSERT_EQ(reset(), 1);
  send({0xCC, 0xB4});
  EXPECT_EQ(bit(1), 1);
}

// The search walk of the data sheet, written out here: 1 first at each
// discrepancy, so that the test sees the order the bus gives.
int slot(int value) { return quillmar::TouchBits(1, 5, 1, value ? 0xFF : 0x00) >> 7; }

// Returns the codes in the order found, or those found so far if a pass fails. With kThreeDevices,
// pass 1 takes 1 at bit 0 and finds family 01. Pass 2 takes 0 there and 1 at bit 9, finding the 5A
// code. Pass 3 takes 0 at bit 9 and finds the C8 code.
std::vector<pc::RomCode> search(uint8_t command) {
  std::vector<pc::RomCode> found;
  int last_discrepancy = -1;
  pc::RomCode rom{};
  // The limit ends the walk even if a faulty device keeps producing discrepancies.
  for (int pass = 0; pass < 16; ++pass) {
    if (quillmar::TouchReset(1, 5) != 1) break;
    if (quillmar::TouchByte(1, 5, command) != command) break;
    int discrepancy = -1;
    for (int i = 0; i < 64; ++i) {
      const int b = slot(1);
      const int c = slot(1);
      // Each device sends its bit and then the complement, so two ones mean that none is taking
      // part. In an alarm search this can happen at the first bit, despite a presence pulse.
      if (b == 1 && c == 1) return found;  // nobody left
      int direction;
      if (b != c) {
        direction = b;
      } else {
        // Before the last discrepancy the earlier path is repeated, at it the branch changes to 0,
        // and beyond it 1 comes first. Only a 1 taken here leaves a branch still to visit, so only
        // that is recorded.
        direction = i < last_discrepancy ? (rom[i / 8] >> (i % 8)) & 1 : i == last_discrepancy ? 0 : 1;
        if (direction == 1) discrepancy = i;
      }
      rom[i / 8] = static_cast<uint8_t>((rom[i / 8] & ~(1 << (i % 8))) | (direction << (i % 8)));
      // Writing the chosen bit makes the devices with the other value drop out until the next
      // reset.
      slot(direction);
    }
    found.push_back(rom);
    // No 1 was chosen at a discrepancy in this pass, so no branch is left.
    if (discrepancy < 0) break;
    last_discrepancy = discrepancy;
  }
  return found;
}

class EmulatedSearchTest : public EmulatedBusTest {};

TEST_F(EmulatedSearchTest, SearchRomFindsEveryDeviceOnce) {
  pc::Bus& bus = bus_on_com1(kThreeDevices);
  const auto found = search(0xF0);
  ASSERT_EQ(found.size(), 3u);
  std::vector<pc::RomCode> expected = {bus.device(0).rom(), bus.device(1).rom(), bus.device(2).rom()};
  // Three results that include three different codes leave no room for a duplicate. The order is
  // left unchecked.
  for (const pc::RomCode& rom : expected) EXPECT_NE(std::find(found.begin(), found.end(), rom), found.end());
  EXPECT_TRUE(bus.warnings().empty()) << machine->warning_report();
}

TEST_F(EmulatedSearchTest, AlarmSearchFindsOnlySensorsOutsideTheirLimits) {
  pc::Bus& bus = bus_on_com1(
      "device 10 5A 3C 21 07 00 00\ntemperature 30\neeprom 25 10\n"    // above TH
      "device 10 C8 2F 96 02 08 00\ntemperature 20\neeprom 25 10\n"    // inside
      "device 10 07 A1 B2 03 08 00\ntemperature -5\neeprom 25 10\n"    // below TL
      "device 01 F3 84 0D 11 00 00\n");
  EXPECT_TRUE(search(0xEC).empty())
      << "no conversion yet: no alarm";
  // Skip ROM addresses all devices at once, so the three sensors convert together and one wait
  // covers them. Afterwards 30 lies above TH 25 and -5 below TL 10, while 20 lies between the
  // limits.
  skip_rom();
  send({0x44});
  pc::delay(500);
  const auto found = search(0xEC);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(std::find(found.begin(), found.end(), bus.device(0).rom()), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), bus.device(2).rom()), found.end());
}

}  // namespace
}  // namespace quillmar::test
