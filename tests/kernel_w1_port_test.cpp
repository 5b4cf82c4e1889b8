// Which ports the host machine gives to a kernel w1 master: those whose
// QUILLMAR_COMn value is w1:FOLDER, w1: alone meaning the first master.
#include <gtest/gtest.h>

#include <string>

#include "pc/host/host_serial_machine.h"

namespace {

namespace pc = quillmar::pc;

TEST(KernelW1Port, W1ValuesNameTheMastersFolder) {
  const std::string values[4] = {"w1:", "/dev/ttyUSB0", "w1:/sys/bus/w1/devices/w1_bus_master3", ""};
  const auto machine = pc::make_host_serial_machine(values);
  struct Case {
    int com;
    pc::BusMaster kind;
    std::string folder;
  } cases[] = {
      {1, pc::BusMaster::kKernelW1, "/sys/bus/w1/devices/w1_bus_master1"},
      {2, pc::BusMaster::kPassiveAdapter, ""},
      {3, pc::BusMaster::kKernelW1, "/sys/bus/w1/devices/w1_bus_master3"},
      {4, pc::BusMaster::kPassiveAdapter, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(machine->bus_master(c.com), c.kind) << "COM" << c.com;
    EXPECT_EQ(machine->kernel_w1_folder(c.com), c.folder) << "COM" << c.com;
  }
}

}  // namespace
