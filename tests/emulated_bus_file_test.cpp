// The bus file parser: what a file builds, and the message for each fault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/devices/ds1820_device.h"
#include "pc/simulated_bus/devices/ds18b20_device.h"
#include "pc/simulated_bus/virtual_time.h"

namespace {

namespace pc = quillmar::pc;

// Hands the text to the parser under the fixed name "test.bus", so no file is read and the
// expected messages below can begin with that name and a line number. The parser fills file and
// error directly, so a caller that wants a clean result passes in fresh ones.
bool parse(const std::string& text, pc::BusFile& file, std::string& error) {
  return pc::parse_bus_text(text, "test.bus", file, error);
}

// Messages are compared whole, so any change of wording in the parser has to be made here too.
TEST(EmulatedBusFile, FaultsNameTheFileTheLineAndTheFault) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"device 10 5A 3C 21 07 00\n", "test.bus:1: 'device' needs 7 ROM bytes (the CRC is added) or 8"},
      {"# comment\n\ndevice 10 5A 3C 21 07 00 0G\n", "test.bus:3: '0G' is not a byte of two hex digits"},
      {"device 10 5A 3C 21 07 00 000\n", "test.bus:1: '000' is not a byte of two hex digits"},
      {"temperature 20\n", "test.bus:1: 'temperature' comes before any 'device'"},
      {"device 01 5A 3C 21 07 00 00\ntemperature 20\n",
       "test.bus:2: 'temperature' needs a thermometer (family 10, 28, 22, 3B or 42), not a device of family 01"},
      {"device 10 5A 3C 21 07 00 00\ntemperature 126\n", "test.bus:2: temperature must lie from -55 to 125 degrees"},
      {"device 10 5A 3C 21 07 00 00\ntemperature warm\n", "test.bus:2: 'warm' is not a temperature in degrees Celsius"},
      {"device 10 5A 3C 21 07 00 00\ntemperature 20 from\n",
       "test.bus:2: expected 'temperature DEGREES' or 'temperature DEGREES from SECONDS'"},
      {"device 10 5A 3C 21 07 00 00\npower solar\n", "test.bus:2: 'solar' is neither 'external' nor 'parasite'"},
      {"device 10 5A 3C 21 07 00 00\neeprom 128 0\n", "test.bus:2: TH and TL must lie from -128 to 127"},
      {"device 10 5A 3C 21 07 00 00\nconversion-time -1\n", "test.bus:2: conversion time must lie from 0 to 60000 ms"},
      {"device 10 5A 3C 21 07 00 00\nscratchpad 00 01\n",
       "test.bus:2: 'scratchpad' needs bytes 0 to 7, and byte 8 if it is not the CRC"},
      {"unplugged\n", "test.bus:1: a window 'resets FROM..TO' or 'time FROM..TO' is missing"},
      {"unplugged resets 5..3\n", "test.bus:1: reset range '5..3' is empty or negative"},
      {"unplugged resets 3\n", "test.bus:1: '3' is not a range FROM..TO or FROM.."},
      {"short time 2..1\n", "test.bus:1: time range '2..1' is empty, negative or too far"},
      {"short always\n", "test.bus:1: 'always' needs a range FROM..TO or FROM.."},
      {"short resets 1..2 extra\n", "test.bus:1: unexpected 'extra'"},
      {"noise 0 seed 1\n", "test.bus:1: noise rate must lie above 0 and at most 1"},
      {"noise 0.1\n", "test.bus:1: expected 'noise RATE seed N' and maybe a window"},
      {"noise 0.1 seed 1\nnoise 0.2 seed 2\n", "test.bus:2: 'noise' given twice"},
      {"start 2024-02-30 10:00:00\n", "test.bus:1: '2024-02-30 10:00:00' is not a local time"},
      {"start tomorrow\n", "test.bus:1: expected 'start YYYY-MM-DD HH:MM:SS' or 'start @SECONDS'"},
      {"start @1\nstart @2\n", "test.bus:2: 'start' given twice"},
      {"adapter ds2480b break-at-once\n", "test.bus:1: 'break-at-once' is no word of a DS2480B; only break-on-open is"},
      {"adapter passive break-on-open\n", "test.bus:1: expected 'adapter passive|ds2480b [break-on-open]'"},
      {"start @9223372036854775807\n", "test.bus:1: the start must lie from 1970 to 2199"},
      {"start @-1\n", "test.bus:1: the start must lie from 1970 to 2199"},
      {"sensor 10\n", "test.bus:1: unknown keyword 'sensor'"},
      {"device 10 5A 3C 21 07 00 00\nabsent\n", "test.bus:2: a window 'resets FROM..TO' or 'time FROM..TO' is missing"},
      {"device 28 5A 3C 21 07 00 00 MAX31850\n", "test.bus:1: 'MAX31850' is no model of family 28; only family 3B names one"},
      {"device 10 5A 3C 21 07 00 00\nresolution 12\n",
       "test.bus:2: 'resolution' needs a DS18B20, DS1822, DS1825 or DS28EA00 (family 28, 22, 3B or 42), not a device of "
       "family 10"},
      {"device 28 5A 3C 21 07 00 00\nresolution 8\n", "test.bus:2: resolution must be 9, 10, 11 or 12 bits"},
      {"device 28 5A 3C 21 07 00 00\nclone cheap\n",
       "test.bus:2: 'cheap' is none of 'fixed-byte6', 'fixed-resolution', 'unpollable', 'ignores-writes' and "
       "'config-not-copied'"},
      {"device 28 5A 3C 21 07 00 00\nprofile Z9\n",
       "test.bus:2: 'Z9' is none of the profiles A1 A2 A3 B1 B1v2 B2 C D1 D2 E F G H"},
      {"device 28 5A 3C 21 07 00 00\nclone unpollable\nprofile C\n",
       "test.bus:3: 'profile' must come before the device's 'clone' lines"},
      {"device 28 5A 3C 21 07 00 00\nprofile C\nprofile D2\n", "test.bus:3: 'profile' given twice for one device"},
      {"device 10 5A 3C 21 07 00 00\nprofile A1\n",
       "test.bus:2: 'profile' needs a DS18B20, DS1822, DS1825 or DS28EA00 (family 28, 22, 3B or 42), not a device of "
       "family 10"},
      {"device 3B 5A 3C 21 07 00 00 MAX31850\nclone unpollable\n",
       "test.bus:2: 'clone' needs a DS18B20, DS1822, DS1825 or DS28EA00 (family 28, 22, 3B or 42), not a device of "
       "family 3B"},
      {"device 3B 5A 3C 21 07 00 00\nfault open-circuit\n",
       "test.bus:2: 'fault' needs a MAX31850 (device 3B ... MAX31850), not a device of family 3B"},
      {"device 3B 5A 3C 21 07 00 00 MAX31850\nfault melted\n",
       "test.bus:2: 'melted' is none of 'open-circuit', 'short-to-gnd' and 'short-to-vdd'"},
      {"device 3B 5A 3C 21 07 00 00 MAX31850\ntemperature 1400\n",
       "test.bus:2: thermocouple temperature must lie from -270 to 1372 degrees"},
      {"device 3B 5A 3C 21 07 00 00 MAX31850\neeprom 1 0\n", "test.bus:2: 'eeprom' needs a DS1820 (family 10), not a device of family 3B"},
      {"signal KILL at 5\n", "test.bus:1: 'KILL' is none of 'TERM', 'INT', 'HUP' and 'STOP'"},
      {"signal TERM 5\n", "test.bus:1: expected 'signal TERM|INT|HUP|STOP at SECONDS'"},
      {"signal TERM at -1\n", "test.bus:1: a signal's time must lie from 0 to 1e9 seconds"},
  };
  // Both outputs are new for each row, so neither a message nor a bus left by an earlier row can
  // make a later one pass.
  for (const Case& c : cases) {
    pc::BusFile file;
    std::string error;
    EXPECT_FALSE(parse(c.text, file, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // A fault leaves no half-built bus behind, even where the lines before it were good: a valid
    // 'device' line followed by "temperature 126" still yields a null bus.
    EXPECT_EQ(file.bus, nullptr) << c.text;
  }
}

TEST(EmulatedBusFile, RomCodesGetTheirCrcUnlessGiven) {
  pc::BusFile file;
  std::string error;
  // The first device gives seven bytes, and 3A is worked out as its eighth. The second gives the
  // same seven and then 3B, which is kept although it does not match, so a bus file can describe a
  // device with a bad ROM CRC. The third shows that hex digits may be lower case.
  ASSERT_TRUE(parse("device 10 5A 3C 21 07 00 00\n"
                    "device 10 5A 3C 21 07 00 00 3B   # a wrong CRC, kept\n"
                    "device 01 f3 84 0d 11 00 00\n",
                    file, error))
      << error;
  // Stops the test here if the count is wrong, since the lines below index devices 0 to 2.
  ASSERT_EQ(file.bus->device_count(), 3u);
  EXPECT_EQ(file.bus->device(0).rom(), (pc::RomCode{0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A}));
  EXPECT_EQ(file.bus->device(1).rom()[7], 0x3B);
  EXPECT_EQ(file.bus->device(2).rom()[0], 0x01);
  // The cast looks at the class that was really built: family 10 becomes a Ds1820, while family 01
  // becomes something else.
  EXPECT_NE(dynamic_cast<pc::Ds1820*>(&file.bus->device(0)), nullptr);
  EXPECT_EQ(dynamic_cast<pc::Ds1820*>(&file.bus->device(2)), nullptr);
  // Without a 'start' line the start time stays unset, which differs from a start at second 0.
  EXPECT_FALSE(file.start_epoch_seconds);
}

// Families 28, 22, 3B and 42 share one class. Only 3B needs a further word to decide: MAX31850
// selects a class of its own, while DS1825 or no word at all gives the shared one.
TEST(EmulatedBusFile, FamilyCodeChoosesTheModel) {
  pc::BusFile file;
  std::string error;
  ASSERT_TRUE(parse("device 28 5A 3C 21 07 00 00\n"
                    "device 22 5A 3C 21 07 00 00\n"
                    "device 3B 5A 3C 21 07 00 00\n"
                    "device 3B 5A 3C 21 07 00 01 MAX31850\n"
                    "device 42 5A 3C 21 07 00 00\n"
                    "device 3B 5A 3C 21 07 00 02 DS1825\n",
                    file, error))
      << error;
  ASSERT_EQ(file.bus->device_count(), 6u);
  // Index 3 is left out because it is the MAX31850, checked on its own below.
  for (size_t i : {0, 1, 2, 4, 5}) EXPECT_NE(dynamic_cast<pc::Ds18b20*>(&file.bus->device(i)), nullptr) << i;
  EXPECT_NE(dynamic_cast<pc::Max31850*>(&file.bus->device(3)), nullptr);
}

TEST(EmulatedBusFile, PropertiesReachTheDevice) {
  pc::BusFile file;
  std::string error;
  // The leading tab, the indentation and the carriage return before the first newline are part of
  // the test: the parse fails if any of them is taken as part of a word.
  ASSERT_TRUE(parse("\tdevice 10 5A 3C 21 07 00 00\r\n"
                    "  temperature -10.0625\n"
                    "  temperature 40 from 1.5\n"
                    "  power parasite\n"
                    "  eeprom -5 -20\n"
                    "  conversion-time 100\n",
                    file, error))
      << error;
  // An unchecked cast, which holds because family 10 builds a Ds1820;
  // RomCodesGetTheirCrcUnlessGiven checks that with a dynamic_cast.
  auto& sensor = static_cast<pc::Ds1820&>(file.bus->device(0));
  EXPECT_EQ(sensor.power(), pc::PowerSupply::kParasite);
  // TH and TL are signed in the file but held as two's complement bytes: -5 is 256 - 5 = 251 =
  // 0xFB, and -20 is 236 = 0xEC.
  EXPECT_EQ(sensor.eeprom_th(), 0xFB);
  EXPECT_EQ(sensor.eeprom_tl(), 0xEC);
  // Before any conversion the scratchpad holds the DS1820's power-on reading, not the file's
  // temperature: low byte 0xAA is 170 half degrees, or 85 degrees. Bytes 2 and 3 are TH and TL as
  // loaded from the EEPROM.
  const pc::Scratchpad at_start = sensor.scratchpad(0);
  EXPECT_EQ(at_start[0], 0xAA);
  EXPECT_EQ(at_start[2], 0xFB);
  EXPECT_EQ(at_start[3], 0xEC);
}

TEST(EmulatedBusFile, StartTimeIsLocal) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour ahead and 15:07 there is
  // 14:07 UTC, the same second as the first row. In July EST5EDT is on summer time, four hours
  // behind, so 08:00 is 12:00 UTC. The @ form is already in epoch seconds and ignores the zone.
  struct Case {
    const char* tz;
    const char* line;
    int64_t epoch;
  } cases[] = {
      {"UTC0", "start 2024-03-05 14:07:00", 1709647620},
      {"CET-1", "start 2024-03-05 15:07:00", 1709647620},
      {"UTC0", "start @1709647620", 1709647620},
      {"EST5EDT,M3.2.0,M11.1.0", "start 2024-07-01 08:00:00", 1719835200},
  };
  for (const Case& c : cases) {
    // The zone must be in place before the parse, which turns local time into epoch seconds; tzset
    // makes the C library take up the new value.
    setenv("TZ", c.tz, 1);
    tzset();
    pc::BusFile file;
    std::string error;
    ASSERT_TRUE(parse(std::string(c.line) + "\n", file, error)) << error;
    ASSERT_TRUE(file.start_epoch_seconds);
    EXPECT_EQ(*file.start_epoch_seconds, c.epoch) << c.line << " in " << c.tz;
  }
  // TZ belongs to the whole process, so the last row's zone would otherwise carry over into tests
  // that run later in it.
  unsetenv("TZ");
  tzset();
}

TEST(EmulatedBusFile, UnreadableFileIsAFault) {
  pc::BusFile file;
  std::string error;
  EXPECT_FALSE(pc::load_bus_file("/nonexistent/quillmar.bus", file, error));
  EXPECT_EQ(error, "/nonexistent/quillmar.bus:0: cannot be read: No such file or directory");
  EXPECT_FALSE(pc::load_bus_file("/", file, error));
  EXPECT_EQ(error, "/:0: cannot be read: Is a directory");
}

// Only a regular file of a bus file's size is read: a device or a pipe
// named by mistake would fill the memory or hold the run, with nothing said.
TEST(EmulatedBusFile, WhatIsNoBusFileIsAFaultAndNeverWaitedFor) {
  // mkdtemp writes the folder's final name over the X's, so this has to be a writable array.
  char folder[] = "/tmp/quillmar-bus-file-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/bus.fifo";
  // Nothing ever writes to this pipe. A plain blocking open for reading would wait for a writer,
  // and the test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string line = "device 10 5A 3C 21 07 00 00\n";
  const std::string largest = std::string(folder) + "/largest.bus";
  const std::string larger = std::string(folder) + "/larger.bus";
  std::string text = line;
  // Pads with one long comment line, so the file still parses and is exactly as large as allowed:
  // the device line is 28 bytes, and the 1 taken off leaves room for the last newline. The larger
  // file is this text plus one more newline, a single byte over the limit.
  text += std::string(pc::kLargestBusFile - text.size() - 1, '#') + "\n";
  { std::ofstream(largest, std::ios::binary) << text; }
  { std::ofstream(larger, std::ios::binary) << text << "\n"; }
  struct Case {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {"/dev/zero", "/dev/zero:0: cannot be read: not a regular file"},
      {fifo, fifo + ":0: cannot be read: not a regular file"},
      {larger, larger + ":0: cannot be read: larger than a bus file may be (1 MiB)"},
      {largest, ""},
  };
  for (const Case& c : cases) {
    pc::BusFile file;
    std::string error;
    // One check covers both outcomes: loading must succeed exactly where the row expects no
    // message.
    EXPECT_EQ(pc::load_bus_file(c.path, file, error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error);
  }
  // rmdir removes only an empty folder, so the pipe and both files go first.
  for (const std::string& name : {fifo, largest, larger}) unlink(name.c_str());
  rmdir(folder);
}

// Finds the demo from this source file's own path: /src/tests/x.cpp leads to
// /src/examples/demo.bus. The source tree must therefore be there when the test runs, and the
// compiled-in path must contain "/tests/". The last such folder counts, so a checkout below
// another folder named tests still works.
TEST(EmulatedBusFile, TheDemoBusParses) {
  pc::BusFile file;
  std::string error;
  const std::string here = __FILE__;
  const std::string demo = here.substr(0, here.rfind("/tests/")) + "/examples/demo.bus";
  ASSERT_TRUE(pc::load_bus_file(demo, file, error)) << error;
  // Tied to the contents of examples/demo.bus: adding or removing a device there means changing
  // this number.
  EXPECT_EQ(file.bus->device_count(), 4u);
  EXPECT_TRUE(file.start_epoch_seconds);
}

}  // namespace
