// Choosing the machine from QUILLMAR_COM1..4, and what the emulated PC
// reports at the end of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "bus_masters/passive/onewire.h"
#include "ds1820.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/machine.h"
#include "pc/machine_selection.h"
#include "pc/pc.h"

namespace {

namespace pc = quillmar::pc;

// Each test starts with no machine, QUILLMAR_COM1..4 and the trace variable unset, and a temporary
// folder for its bus files. The tests set their variables first, because the first call that needs
// a machine chooses it from the environment. reset_machine in SetUp and TearDown keeps one test's
// choice from reaching the next.
class EmulatedMachineSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillmar-machine-XXXXXX";
    folder_ = mkdtemp(pattern);
    for (int com = 1; com <= 4; ++com) unsetenv(("QUILLMAR_COM" + std::to_string(com)).c_str());
    unsetenv("QUILLMAR_SIM_TRACE");
    pc::reset_machine();
  }
  void TearDown() override {
    pc::reset_machine();
    for (int com = 1; com <= 4; ++com) unsetenv(("QUILLMAR_COM" + std::to_string(com)).c_str());
    unsetenv("QUILLMAR_SIM_TRACE");
    std::system(("rm -rf " + folder_).c_str());
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  static void set(int com, const std::string& value) {
    setenv(("QUILLMAR_COM" + std::to_string(com)).c_str(), value.c_str(), 1);
  }

  std::string folder_;
};

TEST_F(EmulatedMachineSelectionTest, SimPortsMakeTheEmulatedPc) {
  set(2, "sim:" + file("a.bus", "start @1709647620\ndevice 10 5A 3C 21 07 00 00\n"));
  // The words at offsets 0, 2, 4 and 6 are the port bases of COM1 to COM4, and 0 marks an absent
  // port, so only COM2 shows an address.
  EXPECT_EQ(pc::bios_word(0), 0);
  EXPECT_EQ(pc::bios_word(2), 0x2F8);
  EXPECT_EQ(pc::bios_word(4), 0);
  EXPECT_EQ(pc::bios_word(6), 0);
  ASSERT_NE(pc::emulated_pc(), nullptr);
  // The clock starts at the bus file's `start @` second, not at the host's time.
  EXPECT_EQ(pc::time_seconds(), 1709647620);
  EXPECT_EQ(quillmar::Setup(2), 2);
  EXPECT_EQ(quillmar::TouchReset(2, 5), 1);
  EXPECT_EQ(pc::emulated_pc()->bus(2)->device_count(), 1u);
}

TEST_F(EmulatedMachineSelectionTest, FaultyPortsAreAbsentAfterOneMessage) {
  set(1, "sim:" + file("good.bus", "device 10 5A 3C 21 07 00 00\n"));
  set(2, "sim:" + file("bad.bus", "# fine\ndevice 10 5A\n"));
  set(3, "/dev/ttyUSB0");
  set(4, "sim:" + folder_ + "/missing.bus");
  ::testing::internal::CaptureStderr();
  // This first access chooses the machine and prints the messages for all ports, so the capture
  // surrounds it alone. The good COM1 stays usable beside three faulty ones.
  EXPECT_EQ(pc::bios_word(0), 0x3F8);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pc::bios_word(2), 0);
  EXPECT_EQ(pc::bios_word(4), 0);
  EXPECT_EQ(pc::bios_word(6), 0);
  EXPECT_EQ(err,
            "quillmar: COM2: " + folder_ + "/bad.bus:2: 'device' needs 7 ROM bytes (the CRC is added) or 8; COM2 is absent\n"
            "quillmar: COM3: host device /dev/ttyUSB0 cannot be used beside an emulated port (sim:); COM3 is absent\n"
            "quillmar: COM4: " + folder_ + "/missing.bus:0: cannot be read: No such file or directory; COM4 is absent\n");
}

TEST_F(EmulatedMachineSelectionTest, WithoutSimPortsTheMachineIsTheHost) {
  EXPECT_EQ(pc::emulated_pc(), nullptr);
  // Asking for emulated_pc() installs nothing; this read does. Its value is ignored because it
  // depends on the host's ports.
  pc::bios_word(0);
  EXPECT_NE(pc::installed_machine(), nullptr);
  EXPECT_EQ(pc::emulated_pc(), nullptr);
}

TEST_F(EmulatedMachineSelectionTest, EndOfRunReportsWarningsAndWritesTheTrace) {
  const std::string trace = folder_ + "/trace.txt";
  set(1, "sim:" + file("a.bus", "device 10 5A 3C 21 07 00 00\n"));
  setenv("QUILLMAR_SIM_TRACE", trace.c_str(), 1);
  ASSERT_EQ(quillmar::Setup(1), 1);
  ASSERT_EQ(quillmar::TouchReset(1, 5), 1);
  // A slot at divisor 2: too long a low for a write 1.
  pc::outportb(0x3FB, 0x83);
  // With DLAB set by 0x83, this port is the low divisor latch. Divisor 2 means 57600 baud, so a
  // start bit lasts 17.4 us instead of 8.7 us.
  pc::outportb(0x3F8, 0x02);
  pc::outportb(0x3FB, 0x03);
  // 0xFF is eight write-1 slots, hence the 8 warnings expected below.
  quillmar::TouchByte(1, 5, 0xFF);

  ::testing::internal::CaptureStderr();
  pc::report_emulated_machine();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 checks only the start of the text, leaving the time unchecked.
  EXPECT_EQ(err.rfind("COM1: warning write-1-low (8 times), first at ", 0), 0u) << err;
  std::stringstream written;
  written << std::ifstream(trace).rdbuf();
  EXPECT_NE(written.str().find("COM1 devices:\n  0 10 5A 3C 21 07 00 00 3A\n"), std::string::npos) << written.str();
  // At divisor 11 a bit lasts 95.486 us, and five low bits make 477.431 us.
  EXPECT_NE(written.str().find("reset low 477.431 us, presence\n"), std::string::npos);
  EXPECT_NE(written.str().find("COM1 warnings: 8\n"), std::string::npos);
}

TEST_F(EmulatedMachineSelectionTest, CleanRunReportsNothing) {
  set(1, "sim:" + file("a.bus", "device 10 5A 3C 21 07 00 00\n"));
  ASSERT_EQ(quillmar::Setup(1), 1);
  ASSERT_EQ(quillmar::TouchReset(1, 5), 1);
  // 0xCC holds four 1 bits and four 0 bits, so both kinds of write slot run without a warning.
  quillmar::TouchByte(1, 5, 0xCC);
  ::testing::internal::CaptureStderr();
  pc::report_emulated_machine();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
