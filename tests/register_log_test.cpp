// On an 8250, which has no FIFO, the link makes the register accesses it
// has always made: the same ports, values and directions, at the same
// moments, access for access. Setup's FIFO probe (tested with Setup) is
// left out: the log starts after it. Each row is a scenario whose log is
// folded into its length and a hash; the figures are those of the link
// before it learnt to batch slots, so any change to the 8250 path shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ds1820.h"
#include "pc/bios_timer.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/pc.h"
#include "quillmar.h"

namespace {

namespace pc = quillmar::pc;

uint8_t kRoms[16] = {0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A,
                     0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83};

const char kTwoSensors[] =
    "device 10 5A 3C 21 07 00 00\ntemperature 21.5\n"
    "device 10 C8 2F 96 02 08 00\ntemperature -4.75\n"
    "device 01 11 22 33 44 55 66\n";

// FNV-1a over each access: its port, value and direction, and the virtual
// time since the access before it.
struct LogDigest {
  size_t accesses;
  uint64_t hash;
  bool operator==(const LogDigest& other) const { return accesses == other.accesses && hash == other.hash; }
};

std::ostream& operator<<(std::ostream& os, const LogDigest& digest) {
  char text[64];
  snprintf(text, sizeof text, "{%zu, 0x%016llX}", digest.accesses, static_cast<unsigned long long>(digest.hash));
  return os << text;
}

LogDigest digest_of(const std::vector<pc::PortAccess>& log) {
  uint64_t hash = 0xCBF29CE484222325ull;
  auto fold = [&hash](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      hash ^= (value >> (8 * i)) & 0xFF;
      hash *= 0x100000001B3ull;
    }
  };
  pc::Nanos previous = log.empty() ? 0 : log.front().time;
  for (const pc::PortAccess& access : log) {
    fold(access.port, 2);
    fold(access.value, 1);
    fold(access.write ? 1 : 0, 1);
    fold(static_cast<uint64_t>(access.time - previous), 8);
    previous = access.time;
  }
  return {log.size(), hash};
}

struct LogCase {
  const char* name;
  std::string bus;
  std::function<void()> operation;
  LogDigest expected;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

void read_sensor_one() {
  quillmar::_roms list = {kRoms, 2};
  quillmar::read_temp(1, &list, 1, 0);
}

void search() {
  quillmar::_roms list = {nullptr, 0};
  quillmar::SearchROM(1, 5, &list);
  free(list.roms);
}

class RegisterLog : public testing::TestWithParam<LogCase> {
 protected:
  void TearDown() override { pc::reset_machine(); }
};

TEST_P(RegisterLog, OnAn8250IsAsItHasAlwaysBeen) {
  const LogCase& c = GetParam();
  pc::EmulatedPc& machine = pc::install_emulated_pc();
  machine.attach_bus(1, pc::bus_from_text(c.bus)).trace().enable(false);
  ASSERT_EQ(quillmar::Setup(1), 1);
  // The scenario starts with a tick of the timer, so that it meets the
  // ticks at the same moments whatever Setup cost.
  const uint32_t tick = pc::bios_dword(pc::kBiosTickCount);
  while (pc::bios_dword(pc::kBiosTickCount) == tick) {
  }
  quillmar::read_time = 500;
  quillmar::log_format = 1;
  machine.record_port_accesses(true);
  testing::internal::CaptureStdout();
  c.operation();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(digest_of(machine.port_accesses()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RegisterLog,
    testing::Values(
        LogCase{"Reading", kTwoSensors, read_sensor_one, {1294, 0x29BD267659FF409D}},
        // Unplugged in a code byte of the second selection, in a byte of
        // the scratchpad, and from the first reset on.
        LogCase{"ReadingLosingTheAdapterInTheCode", std::string(kTwoSensors) + "unplugged time 0.5135..\n",
                read_sensor_one, {702, 0xF632E02359740B57}},
        LogCase{"ReadingLosingTheAdapterInTheScratchpad", std::string(kTwoSensors) + "unplugged time 0.5235..\n",
                read_sensor_one, {1245, 0xAF884ABEB1C2DB18}},
        // The two commands sent after failed selections each first select
        // the slot speed again (three writes), which the reset left.
        LogCase{"ReadingWithoutAdapter", std::string(kTwoSensors) + "unplugged resets 1..\n", read_sensor_one,
                {265, 0xA6270A3316D29ABA}},
        LogCase{"SearchOfThreeDevices", kTwoSensors, search, {3851, 0xC8FD9FA432121966}},
        // Unplugged half-way through the second pass, at a direction slot:
        // the two read slots after it still go out, each waiting for its
        // echo in vain.
        LogCase{"SearchLosingTheAdapterInPassTwo", std::string(kTwoSensors) + "unplugged time 0.028..\n", search,
                {1869, 0x8CB43327721B533C}}),
    [](const testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

}  // namespace
