// What a sample costs on a kernel w1 master, in requests to the kernel:
// with CONVERT_ALL 1, after the first sample, one trigger of the bulk
// conversion and one read of w1_slave per sensor, and the slave list
// beside them. What a slave's folder says of it (its supply, its
// conversion time) is asked once a run, and again for a slave that
// appears or whose reading failed. The master is a folder made to look
// like one, with the kernel's texts in plain files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus_masters/kernel_w1/w1_sysfs.h"
#include "ds1820.h"
#include "pc/host/host_serial_machine.h"
#include "pc/pc.h"
#include "quillmar.h"
#include "support/rom_codes.h"

namespace {

namespace fs = std::filesystem;
namespace pc = quillmar::pc;
using quillmar::test::Rom;
using quillmar::test::sensor_rom;

uint8_t crc_of(const uint8_t* bytes, int count) {
  uint8_t crc = 0;
  for (int i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
      const bool mix = (crc ^ byte) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
    }
  }
  return crc;
}

// 25.0625 C at 12 bits, as w1_slave shows it.
std::string w1_slave_text() {
  uint8_t pad[9] = {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0};
  pad[8] = crc_of(pad, 8);
  std::string line;
  char hex[4];
  for (uint8_t byte : pad) {
    snprintf(hex, sizeof hex, "%02x ", byte);
    line += hex;
  }
  return line + ": crc=" + line.substr(24, 2) + " YES\n" + line + "t=25062\n";
}

class MasterFolder {
 public:
  MasterFolder() {
    char name[] = "/tmp/quillmar-w1-ops-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    path_ = name;
    write("therm_bulk_read", "0\n");
  }
  ~MasterFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }
  // A DS18B20 on its own supply (`ext_power` 1), or parasite-powered.
  void add(const Rom& rom, const std::string& ext_power = "1\n") {
    const std::string name = quillmar::w1::slave_name(rom.data());
    names_ += name + "\n";
    write(name + "/id", std::string(rom.begin(), rom.end()));
    write(name + "/ext_power", ext_power);
    write(name + "/conv_time", "750\n");
    write(name + "/resolution", "12\n");
    write(name + "/w1_slave", w1_slave_text());
    write("w1_master_slaves", names_);
  }

 private:
  std::string path_;
  std::string names_;
};

class W1FileOperations : public testing::Test {
 protected:
  void SetUp() override {
    quillmar::reset_settings();
    quillmar::settings.families[0] = quillmar::kDs18b20Family;
    quillmar::settings.family_count = 1;
    quillmar::settings.convert_all = 1;
  }
  void TearDown() override {
    quillmar::release_list(&list_);
    quillmar::reset_settings();
    pc::reset_machine();
  }

  void start(const MasterFolder& master, int16_t expected) {
    const std::string values[4] = {"w1:" + master.path(), "", "", ""};
    pc::install_machine(pc::make_host_serial_machine(values));
    ASSERT_EQ(quillmar::Setup(1), 1);
    int16_t passed_over[quillmar::kMaxFamilies];
    ASSERT_EQ(quillmar::SearchFamilies(1, 5, &list_, quillmar::settings.families, 1, passed_over), expected);
  }

  // One sample of -a: its file operations, what it printed on both streams.
  struct Sample {
    uint64_t operations;
    std::string out, err;
  };
  Sample sample() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint64_t before = quillmar::w1::file_operations();
    quillmar::read_all(1, &list_, 0);
    const uint64_t operations = quillmar::w1::file_operations() - before;
    std::string err = testing::internal::GetCapturedStderr();
    return {operations, testing::internal::GetCapturedStdout(), err};
  }

  quillmar::_roms list_ = {nullptr, 0};
};

TEST_F(W1FileOperations, ASampleAfterTheFirstIsTheTriggerAndOneReadPerSensor) {
  for (int count : {1, 5, 20}) {
    MasterFolder master;
    for (int i = 0; i < count; ++i) master.add(sensor_rom(0x28, static_cast<uint8_t>(0x20 + i)));
    start(master, static_cast<int16_t>(count));
    sample();
    for (int again = 0; again < 2; ++again) {
      const Sample later = sample();
      EXPECT_LE(later.operations, static_cast<uint64_t>(count + 3)) << count << " sensors";
      EXPECT_EQ(later.out.find("Error"), std::string::npos) << later.out;
      EXPECT_NE(later.out.find("Sensor " + std::to_string(count - 1) + " C: 25.06"), std::string::npos) << later.out;
    }
    quillmar::release_list(&list_);
    pc::reset_machine();
  }
}

// A slave that the kernel lists anew is asked what it is, its supply and
// its conversion time, once; so is one whose reading failed.
TEST_F(W1FileOperations, ASlaveThatAppearsOrFailedIsAskedAgainOnce) {
  MasterFolder master;
  const Rom first = sensor_rom(0x28, 0x20);
  master.add(first);
  master.add(sensor_rom(0x28, 0x21));
  start(master, 2);
  sample();
  const uint64_t steady = sample().operations;
  master.add(sensor_rom(0x28, 0x22));
  // The new slave is not listed yet, but the kernel lists it: asked once.
  const Sample appeared = sample();
  EXPECT_EQ(appeared.operations, steady + 3) << appeared.err;
  EXPECT_EQ(sample().operations, steady);

  const std::string name = quillmar::w1::slave_name(first.data());
  master.write(name + "/w1_slave", "");
  const Sample failed = sample();
  EXPECT_NE(failed.out.find("Error reading Scratchpad"), std::string::npos) << failed.out;
  master.write(name + "/w1_slave", w1_slave_text());
  EXPECT_EQ(sample().operations, steady + 3);
  EXPECT_EQ(sample().operations, steady);
}

}  // namespace
