// Shared by the tests of the emulated PC: a fresh machine per test with a
// bus on COM1, and bus transactions made with the link.
#ifndef QUILLMAR_TESTS_EMULATED_TEST_SUPPORT_H
#define QUILLMAR_TESTS_EMULATED_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_masters/passive/onewire.h"
#include "ds1820.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"

namespace quillmar::test {

class EmulatedBusTest : public ::testing::Test {
 protected:
  void SetUp() override { machine = &pc::install_emulated_pc(); }
  void TearDown() override { pc::reset_machine(); }

  // Puts the bus of `text` on COM1 and sets the port up.
  pc::Bus& bus_on_com1(const std::string& text) {
    pc::Bus& bus = machine->attach_bus(1, pc::bus_from_text(text));
    EXPECT_EQ(quillmar::Setup(1), 1);
    return bus;
  }

  pc::Nanos now() const { return machine->virtual_clock().now(); }

  int reset() { return quillmar::TouchReset(1, 5); }
  int byte(uint8_t value) { return quillmar::TouchByte(1, 5, value); }
  // One slot: the bit read (0 or 1), or -1.
  int bit(int value) {
    const int got = quillmar::TouchBits(1, 5, 1, value ? 0xFF : 0x00);
    return got < 0 ? got : got >> 7;
  }
  void send(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) EXPECT_EQ(byte(b), b) << "sending " << int(b);
  }
  std::vector<uint8_t> read(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(byte(0xFF)));
    return bytes;
  }
  // Reset, then Match ROM with the device's code.
  void select(const pc::RomCode& rom) {
    ASSERT_EQ(reset(), 1);
    send({0x55});
    send(std::vector<uint8_t>(rom.begin(), rom.end()));
  }
  void skip_rom() {
    ASSERT_EQ(reset(), 1);
    send({0xCC});
  }

  pc::EmulatedPc* machine = nullptr;
};

}  // namespace quillmar::test

#endif
