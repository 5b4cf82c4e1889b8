// The simulated kernel w1 master: the files it serves, made of traffic on
// the simulated bus, as the kernel's w1 core and w1_therm make them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/kernel_w1/kernel_w1_master.h"

namespace {

namespace pc = quillmar::pc;

// A bus file's master, after its first search.
struct Served {
  explicit Served(const std::string& text) {
    std::string error;
    EXPECT_TRUE(pc::parse_bus_text(text, "test.bus", file, error)) << error;
    master = std::make_unique<pc::KernelW1Master>(*file.bus, file.w1);
  }
  std::string read(const std::string& slave, const std::string& name) {
    return master->read_slave_file(slave, name).data;
  }
  pc::BusFile file;
  std::unique_ptr<pc::KernelW1Master> master;
};

constexpr const char* kThreeDevices =
    "device 10 5A 3C 21 07 00 00\n"
    "temperature 21.1875\n"
    "device 28 A2 D9 84 00 00 02\n"
    "resolution 10\n"
    "temperature -10.5\n"
    "device 01 F3 84 0D 11 00 00\n";

TEST(KernelW1Master, ListsTheSlavesInTheOrderItsSearchFindsThem) {
  Served served(kThreeDevices);
  // The kernel's search takes the 0 branch first: family 01 has a 1 at
  // bit 0, where 10 and 28 have 0, and 28 a 1 at bit 3, where 10 has 0.
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data,
            "10-000007213c5a\n28-02000084d9a2\n01-0000110d84f3\n");
  EXPECT_EQ(served.master->read_master_file("w1_master_slave_count").data, "3\n");
  EXPECT_EQ(served.master->read_master_file("w1_master_name").data, "w1_bus_master1\n");
}

TEST(KernelW1Master, AnEmptyBusSaysNotFound) {
  Served served("");
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data, "not found.\n");
  // w1_therm makes the bulk file only once a thermometer is attached.
  for (const auto& file : served.master->master_files()) EXPECT_STRNE(file.name, "therm_bulk_read");
}

TEST(KernelW1Master, SlaveFilesHaveTheKernelsFormats) {
  Served served(kThreeDevices);
  struct Case {
    const char* slave;
    const char* file;
    std::string text;
  } cases[] = {
      {"10-000007213c5a", "w1_slave", "2a 00 4b 46 ff ff 09 10 ea : crc=ea YES\n2a 00 4b 46 ff ff 09 10 ea t=21187\n"},
      {"10-000007213c5a", "temperature", "21187\n"},
      // -10.5 at 10 bits: 0xFF58; the kernel's integer division truncates.
      {"28-02000084d9a2", "w1_slave", "58 ff 4b 46 3f ff 08 10 22 : crc=22 YES\n58 ff 4b 46 3f ff 08 10 22 t=-10500\n"},
      {"28-02000084d9a2", "resolution", "10\n"},
      {"28-02000084d9a2", "conv_time", "190\n"},
      {"10-000007213c5a", "conv_time", "750\n"},
      {"28-02000084d9a2", "ext_power", "1\n"},
      {"28-02000084d9a2", "alarms", "70 75\n"},
      {"28-02000084d9a2", "name", "28-02000084d9a2\n"},
      {"28-02000084d9a2", "id", std::string("\x28\xA2\xD9\x84\x00\x00\x02\xEA", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(served.read(c.slave, c.file), c.text) << c.slave << "/" << c.file;
}

TEST(KernelW1Master, ReadingW1SlaveConvertsAndWaitsTheResolutionsTime) {
  Served served(kThreeDevices);
  struct Case {
    const char* slave;
    pc::Nanos at_least;
  } cases[] = {{"10-000007213c5a", 750 * pc::kMillisecond}, {"28-02000084d9a2", 190 * pc::kMillisecond}};
  for (const Case& c : cases) {
    const pc::Nanos before = served.master->now();
    served.read(c.slave, "w1_slave");
    const pc::Nanos took = served.master->now() - before;
    EXPECT_GE(took, c.at_least) << c.slave;
    // Two selects and nineteen bytes on the bus besides.
    EXPECT_LT(took, c.at_least + 30 * pc::kMillisecond) << c.slave;
  }
}

// Writing resolution sets the scratchpad and the conversion's wait; the
// EEPROM takes it with eeprom_cmd's save, and a restore brings back what
// the EEPROM holds.
TEST(KernelW1Master, ResolutionIsWrittenAndSavedByItsOwnFiles) {
  Served served(kThreeDevices);
  const std::string sensor = "28-02000084d9a2";
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "8\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "x\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file("10-000007213c5a", "resolution", "9\n").error, EINVAL);
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "9\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "9\n");
  EXPECT_EQ(served.read(sensor, "conv_time"), "95\n");
  EXPECT_EQ(served.read(sensor, "alarms"), "70 75\n") << "the alarms stay";
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "restore\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "10\n") << "not saved: the EEPROM still holds 10 bits";
  EXPECT_EQ(served.read(sensor, "conv_time"), "190\n");
  EXPECT_EQ(served.master->write_slave_file(sensor, "resolution", "11\n").error, 0);
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "save\n").error, 0);
  EXPECT_EQ(served.master->write_slave_file(sensor, "eeprom_cmd", "restore\n").error, 0);
  EXPECT_EQ(served.read(sensor, "resolution"), "11\n");
}

// conv_time 0 measures to w1_therm's poll period of 32 ms and keeps it
// as the wait of the reads; a parasite-powered sensor cannot be measured.
TEST(KernelW1Master, ConvTimeZeroMeasuresTheConversion) {
  struct Case {
    const char* lines;
    int error;
    const char* conv_time;
  } cases[] = {
      {"profile A1\n", 0, "608\n"},
      {"profile A1\nresolution 9\n", 0, "96\n"},
      {"profile E\n", 0, "32\n"},
      {"profile H\n", 0, "288\n"},
      {"profile A1\npower parasite\n", EINVAL, "750\n"},
  };
  for (const Case& c : cases) {
    Served served(std::string("device 28 A2 D9 84 00 00 02\n") + c.lines);
    EXPECT_EQ(served.master->write_slave_file("28-02000084d9a2", "conv_time", "0\n").error, c.error) << c.lines;
    EXPECT_EQ(served.read("28-02000084d9a2", "conv_time"), c.conv_time) << c.lines;
  }
  Served served("device 28 A2 D9 84 00 00 02\n");
  EXPECT_EQ(served.master->write_slave_file("28-02000084d9a2", "conv_time", "120\n").error, 0);
  EXPECT_EQ(served.read("28-02000084d9a2", "conv_time"), "120\n");
}

TEST(KernelW1Master, AFailingCrcGivesAnEmptyReadOrNoAsTheKernelSays) {
  struct Case {
    const char* w1_line;
    std::string text;
  } cases[] = {
      {"", ""},
      {"w1 failed-read crc-no\n",
       // The retained line holds the last scratchpad that passed: none yet.
       "2a 00 4b 46 ff ff 09 10 15 : crc=ea NO\n00 00 00 00 00 00 00 00 00 t=0\n"},
  };
  for (const Case& c : cases) {
    Served served(std::string(c.w1_line) + "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\nbad-crc\n");
    EXPECT_EQ(served.read("10-000007213c5a", "w1_slave"), c.text) << c.w1_line;
  }
}

TEST(KernelW1Master, ADeviceThatLeftReadsEmptyUntilTheSearchesDetachIt) {
  // Present at the first search (one reset), gone from the second reset on.
  Served served(
      "w1 search-interval 1\nw1 slave-ttl 2\n"
      "device 10 5A 3C 21 07 00 00\nabsent resets 2..\n");
  // Its scratchpad reads all 1s, whose CRC fails five times.
  EXPECT_EQ(served.read("10-000007213c5a", "w1_slave"), "");
  served.master->catch_up(served.master->now() + 1500 * pc::kMillisecond);
  EXPECT_TRUE(served.master->has_slave("10-000007213c5a"));
  served.master->catch_up(served.master->now() + 1000 * pc::kMillisecond);
  EXPECT_FALSE(served.master->has_slave("10-000007213c5a"));
  EXPECT_EQ(served.master->read_slave_file("10-000007213c5a", "w1_slave").error, ENOENT);
  EXPECT_EQ(served.master->read_master_file("w1_master_slaves").data, "not found.\n");
}

TEST(KernelW1Master, ABulkTriggerConvertsOnceAndTheReadsThenOnlyReadTheScratchpads) {
  Served served(kThreeDevices);
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "0\n");
  // Without its line end the kernel takes the text and does nothing.
  const pc::Nanos before_ignored = served.master->now();
  EXPECT_EQ(served.master->write_master_file("therm_bulk_read", "trigger").error, 0);
  EXPECT_EQ(served.master->now(), before_ignored);
  const pc::Nanos before = served.master->now();
  EXPECT_EQ(served.master->write_master_file("therm_bulk_read", "trigger\n").error, 0);
  EXPECT_GE(served.master->now() - before, 750 * pc::kMillisecond);
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "1\n");
  const pc::Nanos reads = served.master->now();
  EXPECT_EQ(served.read("10-000007213c5a", "temperature"), "21187\n");
  EXPECT_EQ(served.read("28-02000084d9a2", "temperature"), "-10500\n");
  EXPECT_LT(served.master->now() - reads, 2 * 30 * pc::kMillisecond);
  EXPECT_EQ(served.master->read_master_file("therm_bulk_read").data, "0\n");
}

TEST(KernelW1Master, TheBulkFileCanBeMissingOrRefused) {
  Served missing(std::string("w1 bulk-read missing\n") + kThreeDevices);
  for (const auto& file : missing.master->master_files()) EXPECT_STRNE(file.name, "therm_bulk_read");
  Served refused(std::string("w1 bulk-read refused\n") + kThreeDevices);
  EXPECT_TRUE(refused.master->refuses_writing("therm_bulk_read"));
  EXPECT_EQ(refused.master->write_master_file("therm_bulk_read", "trigger\n").error, EACCES);
}

TEST(KernelW1Master, ParasitePowerAndAStallShowInTheirFiles) {
  Served served("w1 stall 2000\ndevice 28 A2 D9 84 00 00 02\npower parasite\n");
  EXPECT_EQ(served.read("28-02000084d9a2", "ext_power"), "0\n");
  const pc::Nanos before = served.master->now();
  served.read("28-02000084d9a2", "w1_slave");
  EXPECT_GE(served.master->now() - before, 2750 * pc::kMillisecond);
}

TEST(KernelW1Master, RemovingASlaveDetachesItAndAddingComputesItsCrc) {
  Served served(kThreeDevices);
  EXPECT_EQ(served.master->write_master_file("w1_master_remove", "10-000007213c5a\n").error, 0);
  EXPECT_FALSE(served.master->has_slave("10-000007213c5a"));
  EXPECT_EQ(served.master->write_master_file("w1_master_remove", "10-000007213c5a\n").error, EINVAL);
  EXPECT_EQ(served.master->write_master_file("w1_master_add", "10-000007213c5a\n").error, 0);
  EXPECT_EQ(served.read("10-000007213c5a", "id"), std::string("\x10\x5A\x3C\x21\x07\x00\x00\x3A", 8));
  EXPECT_EQ(served.master->write_master_file("w1_master_add", "10-7213c5a\n").error, EINVAL);
}

TEST(KernelW1Master, BusFileW1LinesAreChecked) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"w1 bulk-read gone\n", "test.bus:1: 'gone' is neither 'missing' nor 'refused'"},
      {"w1 failed-read never\n", "test.bus:1: 'never' is neither 'empty' nor 'crc-no'"},
      {"w1 search-interval 0\n", "test.bus:1: search interval must lie from 0.001 to 86400 s"},
      {"w1 slave-ttl 0\n", "test.bus:1: slave-ttl must lie from 1 to 1000 searches"},
      {"w1 stall -1\n", "test.bus:1: stall must lie from 0 to 600000 ms"},
      {"w1\n", "test.bus:1: expected 'w1 bulk-read|failed-read|search-interval|slave-ttl|stall ...'"},
  };
  for (const Case& c : cases) {
    pc::BusFile file;
    std::string error;
    EXPECT_FALSE(pc::parse_bus_text(c.text, "test.bus", file, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
