// -c on the emulated PC: every family of DS18B20 clones that the simulator
// models gets its verdict through the passive adapter and the DS2480B,
// TH, TL and the configuration are as found afterwards, nothing but the
// data sheet's harmless commands reach the bus, and a clone that holds
// the line low is reported rather than waited on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bus_runs.h"
#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/rom_codes.h"
#include "support/server_process.h"
#include "w1_tree.h"

namespace {

using quillmar::test::device_line;
using quillmar::test::hex;
using quillmar::test::Rom;
using quillmar::test::rom_of;
using quillmar::test::sensor_lines;

const std::string& kStart = quillmar::test::kBusStart;

struct FamilyChip {
  const char* profile;
  Rom rom;
  const char* verdict;
  const char* family;  // "-": none
  const char* config;  // as the readings after the check show it: 11 bits, or 12 for the fixed clones
  const char* th;      // TH and TL as the family ships them
  const char* tl;
};

// A chip of each family with a ROM code of its pattern, each set to 11
// bits, so that the configuration put back shows.
const std::vector<FamilyChip> kChips = {
    {"A1", rom_of({0x28, 0x3F, 0x9A, 0x21, 0x0B, 0x00, 0x00}), "genuine", "-", "0x5F", "0x4B", "0x46"},
    {"A3", rom_of({0x28, 0x61, 0x64, 0x12, 0x00, 0x00, 0x00}), "genuine", "-", "0x5F", "0x7F", "0x80"},
    {"B1", rom_of({0x28, 0xAA, 0x3C, 0x51, 0x4E, 0x17, 0x24}), "clone", "B1", "0x5F", "0x4B", "0x46"},
    {"B2", rom_of({0x28, 0xFF, 0x7B, 0x3C, 0x61, 0x16, 0x03}), "clone", "B2", "0x5F", "0x55", "0x00"},
    {"C", rom_of({0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x8C, 0x5A}), "clone", "C", "0x7F", "0x55", "0x00"},
    {"D2", rom_of({0x28, 0x5B, 0x1A, 0x79, 0x97, 0x07, 0x03}), "clone", "D2", "0x5F", "0x55", "0x05"},
    {"E", rom_of({0x28, 0x00, 0x5D, 0x8A, 0x23, 0x19, 0x02}), "clone", "E", "0x5F", "0x4B", "0x46"},
    {"F", rom_of({0x28, 0x9C, 0x3A, 0x45, 0x0A, 0x11, 0x01}), "clone", "F", "0x7F", "0x55", "0x00"},
    {"G", rom_of({0x28, 0xE3, 0x5F, 0x8D, 0x2C, 0xA1, 0x77}), "clone", "G", "0x5F", "0x55", "0xAA"},
    {"H", rom_of({0x28, 0x4D, 0x0B, 0x92, 0xE6, 0x3F, 0xC5}), "clone", "H", "0x5F", "0x55", "0xAA"},
};

std::string chips_bus(const std::string& head) {
  std::string bus = kStart + head;
  for (const FamilyChip& chip : kChips)
    bus += device_line(chip.rom) + "profile " + chip.profile + "\nresolution 11\ntemperature 21.5\n";
  return bus;
}

std::vector<Rom> chip_roms() {
  std::vector<Rom> roms;
  for (const FamilyChip& chip : kChips) roms.push_back(chip.rom);
  return roms;
}

// The rows of the table: sensor number -> its words.
std::map<int, std::vector<std::string>> table_rows(const std::string& out) {
  std::map<int, std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Sensor  ROM code", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.empty() || line[0] == ' ') continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    std::string word;
    while (words >> word) row.push_back(word);
    const bool numbered = !row.empty() && row[0].find_first_not_of("0123456789") == std::string::npos;
    if (numbered && row.size() >= 4 && row[1].size() == 16) rows[std::stoi(row[0])] = row;
  }
  return rows;
}

quillmar::test::Run check_run(const std::string& bus, const std::vector<std::string>& args,
                              const std::vector<Rom>& roms) {
  quillmar::test::Invocation call;
  call.args = args;
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}, {"QUILLMAR_SIM_TRACE", "trace.txt"}, {"TZ", "UTC0"}};
  return quillmar::test::run(call, {{"test.bus", bus}, {"quillmar.cfg", "TTY 1\nFAMILIES 40\n" + sensor_lines(roms)}});
}

void expect_verdicts(const quillmar::test::Run& run, const char* adapter) {
  const auto rows = table_rows(run.out);
  for (size_t i = 0; i < kChips.size(); ++i) {
    const FamilyChip& chip = kChips[i];
    auto row = rows.find(static_cast<int>(i));
    ASSERT_NE(row, rows.end()) << adapter << " " << chip.profile << "\n" << run.out;
    EXPECT_EQ(row->second[1], hex(chip.rom)) << adapter << " " << chip.profile;
    EXPECT_EQ(row->second[2], chip.verdict) << adapter << " " << chip.profile << "\n" << run.out;
    EXPECT_EQ(row->second[3], chip.family) << adapter << " " << chip.profile << "\n" << run.out;
  }
}

// The function commands each device received after its selection, one
// list per reset; the bytes after Write Scratchpad are its data.
std::vector<std::vector<std::string>> commands_of(const std::string& trace, const Rom& rom) {
  std::string name = "device";
  for (uint8_t byte : rom) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02X", byte);
    name += hex;
  }
  std::vector<std::vector<std::string>> exchanges;
  std::vector<std::string> bytes;
  std::istringstream lines(trace);
  std::string line;
  auto flush = [&] {
    if (!bytes.empty()) exchanges.push_back(bytes);
    bytes.clear();
  };
  while (std::getline(lines, line)) {
    if (line.find(" reset low ") != std::string::npos) {
      flush();
      continue;
    }
    const size_t at = line.find(name + " received 0x");
    if (at != std::string::npos) bytes.push_back(line.substr(at + name.size() + std::string(" received 0x").size(), 2));
  }
  flush();
  return exchanges;
}

// The adapter, and the UART it hangs on: the slots of a timed poll go out
// through the 8250's holding register or a FIFO.
struct Adapter {
  const char* name;
  const char* lines;
};
void PrintTo(const Adapter& adapter, std::ostream* os) { *os << adapter.name; }

// The readings after the check show TH, TL and the configuration as the
// chips had them.
void expect_settings_as_found(const quillmar::test::Run& run) {
  std::map<std::string, std::vector<std::string>> shown;
  std::istringstream lines(run.out);
  std::string line;
  for (const char* label : {"  TH            : ", "  TL            : ", "  Config        : "}) shown[label];
  while (std::getline(lines, line))
    for (auto& [label, values] : shown)
      if (line.rfind(label, 0) == 0) values.push_back(line.substr(label.size()));
  for (const auto& [label, values] : shown) ASSERT_EQ(values.size(), kChips.size()) << label << "\n" << run.out;
  for (size_t i = 0; i < kChips.size(); ++i) {
    EXPECT_EQ(shown["  TH            : "][i], kChips[i].th) << kChips[i].profile;
    EXPECT_EQ(shown["  TL            : "][i], kChips[i].tl) << kChips[i].profile;
    EXPECT_EQ(shown["  Config        : "][i], kChips[i].config) << kChips[i].profile;
  }
}

class CheckThroughAdapter : public ::testing::TestWithParam<Adapter> {};

TEST_P(CheckThroughAdapter, EveryFamilyGetsItsVerdictAndFamily) {
  const quillmar::test::Run run = check_run(chips_bus(GetParam().lines), {"-c", "-a", "-v"}, chip_roms());
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.err, "") << "no timing or UART warnings";
  expect_verdicts(run, GetParam().name);
  EXPECT_EQ(run.err.find("NOT put back"), std::string::npos) << run.err;
  expect_settings_as_found(run);
}

// Only Match ROM, then Convert T, Read Scratchpad, Write Scratchpad of
// three bytes and Read Power Supply: never Copy Scratchpad, never another
// code.
TEST_P(CheckThroughAdapter, OnlyTheDataSheetsHarmlessCommandsReachTheSensors) {
  const quillmar::test::Run run = check_run(chips_bus(GetParam().lines), {"-c"}, chip_roms());
  ASSERT_EQ(run.status, 0) << run.describe();
  const std::string trace = run.file("trace.txt").value_or("");
  for (const FamilyChip& chip : kChips) {
    int writes = 0;
    for (const std::vector<std::string>& bytes : commands_of(trace, chip.rom)) {
      // Selections of other sensors end within the code; a selection
      // alone the next reset ends.
      EXPECT_EQ(bytes[0], "55") << chip.profile;
      if (bytes.size() <= 9) continue;
      const std::string& command = bytes[9];
      EXPECT_TRUE(command == "44" || command == "BE" || command == "4E" || command == "B4")
          << chip.profile << " received " << command;
      if (command == "4E") {
        EXPECT_EQ(bytes.size(), 13u) << chip.profile << ": three bytes written";
        ++writes;
      } else if (command != "BE") {
        EXPECT_EQ(bytes.size(), 10u) << chip.profile << " " << command;
      }
    }
    EXPECT_GE(writes, 3) << chip.profile << ": 12 bits, 9 bits, and as found";
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, CheckThroughAdapter,
                         ::testing::Values(Adapter{"Passive", "adapter passive\n"},
                                           Adapter{"Ds2480b", "adapter ds2480b\n"},
                                           Adapter{"PassiveOnA16550", "uart 16550a\nadapter passive\n"},
                                           Adapter{"Ds2480bOnA16550", "uart 16550a\nadapter ds2480b\n"}),
                         [](const ::testing::TestParamInfo<Adapter>& info) { return std::string(info.param.name); });

// A parasite-powered D2 holds the line low once it converts: the check says
// so and goes on, and the sensors after it cannot be reached.
TEST(Check, ParasiteD2ThatHoldsTheLineIsReportedNotWaitedOn) {
  const Rom d2 = kChips[5].rom;
  const Rom genuine = kChips[0].rom;
  const std::string bus = kStart + device_line(d2) + "profile D2\npower parasite\n" + device_line(genuine) +
                          "profile A1\n";
  const quillmar::test::Run run = check_run(bus, {"-c"}, {d2, genuine});
  ASSERT_EQ(run.status, 0) << run.describe();
  const auto rows = table_rows(run.out);
  ASSERT_EQ(rows.count(0), 1u) << run.out;
  EXPECT_EQ(rows.at(0)[2], "clone") << run.out;
  EXPECT_EQ(rows.at(0)[3], "D2") << run.out;
  std::string failed;
  for (size_t i = 4; i < rows.at(0).size(); ++i) failed += rows.at(0)[i] + " ";
  EXPECT_NE(failed.find("power_supply"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("NOT put back"), std::string::npos) << "put back before it converted\n" << run.err;
  ASSERT_EQ(rows.count(1), 1u) << run.out;
}

// -t N checks that sensor alone; the ROM pattern alone is said after -i.
TEST(Check, OneSensorAndTheHintAfterASearch) {
  const quillmar::test::Run run = check_run(chips_bus(""), {"-c", "-t2"}, chip_roms());
  ASSERT_EQ(run.status, 0) << run.describe();
  const auto rows = table_rows(run.out);
  ASSERT_EQ(rows.size(), 1u) << run.out;
  EXPECT_EQ(rows.begin()->first, 2);
  EXPECT_NE(run.out.find("Sensor 2 C: 21.50"), std::string::npos) << "then its reading\n" << run.out;

  const quillmar::test::Run search = check_run(chips_bus(""), {"-i"}, {});
  ASSERT_EQ(search.status, 0) << search.describe();
  EXPECT_NE(search.err.find("-c checks them against the data sheet"), std::string::npos) << search.err;
}

// What the check learns, the readings of the run use: a family E chip
// shows its power-on +85 C with byte 6 0x10, where the genuine part's
// 0x0C tells it from a real 85 C. One that restarts between its
// Convert T and the read is then converted once more instead of read as
// 85 degrees.
TEST(Check, ThePowerOnByte6ItSawGuardsTheReadings) {
  const Rom e = kChips[6].rom;
  const std::string bus = kStart + device_line(e) + "profile E\npower parasite\ntemperature 21.5\n";
  // The resets of the check alone; the reading after it selects the
  // sensor, converts and waits, and resets: the sensor is gone at that
  // reset and back at the next, from power-on.
  const quillmar::test::Run check = check_run(bus, {"-c", "-n0"}, {e});
  ASSERT_EQ(check.status, 0) << check.describe();
  const std::string trace = check.file("trace.txt").value_or("");
  int resets = 0;
  for (size_t at = trace.find(" reset low "); at != std::string::npos; at = trace.find(" reset low ", at + 1)) ++resets;
  const std::string gone = "absent resets " + std::to_string(resets + 2) + ".." + std::to_string(resets + 2) + "\n";
  const quillmar::test::Run with_check = check_run(bus + gone, {"-c", "-t0"}, {e});
  EXPECT_NE(with_check.out.find("Sensor 0 C: 21.50 F: 70.70\n"), std::string::npos) << with_check.out;
}

// A sensor that is gone when its settings are read back after being put
// back: said loudly, on standard error and in the table.
TEST(Check, SettingsThatCannotBeReadBackAfterwardsAreSaidLoudly) {
  const Rom genuine = kChips[0].rom;
  const std::string bus = kStart + device_line(genuine) + "profile A1\nresolution 10\n";
  const quillmar::test::Run check = check_run(bus, {"-c"}, {genuine});
  ASSERT_EQ(check.status, 0) << check.describe();
  EXPECT_EQ(check.err, "");
  const std::string trace = check.file("trace.txt").value_or("");
  int resets = 0;
  for (size_t at = trace.find(" reset low "); at != std::string::npos; at = trace.find(" reset low ", at + 1)) ++resets;
  // Gone from the reset of the last read on.
  const quillmar::test::Run gone = check_run(bus + "absent resets " + std::to_string(resets - 1) + "..\n", {"-c"}, {genuine});
  EXPECT_NE(gone.err.find("quillmar: sensor 0 (" + hex(genuine) +
                          "): TH, TL and the configuration were NOT put back as found (0x4B 0x46 0x3F): they could "
                          "not be read back"),
            std::string::npos)
      << gone.err;
  EXPECT_NE(gone.out.find("  sensor 0: TH, TL and the configuration were NOT put back as found"), std::string::npos)
      << gone.out;
}

// Through a host serial device (quillmar-bus on a pseudo-terminal, which
// hands the answers back 16 ms late as a USB bridge does): the DS2480B's
// read bytes keep streaming ahead of their answers, so its times hold; a
// passive adapter's frames wait for their echoes in bursts, so its check
// says that it cannot time the conversions rather than time them short.
TEST(RealtimeCheckOnAPty, ADs2480bTimesThroughAUsbBridgeAPassiveAdapterSaysItCannot) {
  if (!QUILLMAR_HAVE_JSON) GTEST_SKIP() << "built without the JSON library";
  const Rom genuine = kChips[0].rom;
  for (const char* adapter : {"ds2480b", "passive"}) {
    const std::string bus = kStart + "adapter " + adapter + "\n" + device_line(genuine) + "profile A1\n";
    quillmar::test::Folder folder({{"test.bus", bus},
                                   {"quillmar.cfg", "TTY 1\nFAMILIES 40\nOUTPUT json\n" + sensor_lines({genuine})}});
    quillmar::test::ServerProcess server(quillmar::test::binary_path("quillmar-bus"), folder.path() + "/test.bus",
                                         folder.path() + "/server.err", "", "16");
    ASSERT_FALSE(server.terminal().empty()) << adapter;
    quillmar::test::Invocation call;
    call.args = {"-c"};
    const std::string prefix = std::string(adapter) == "ds2480b" ? "ds2480b:" : "";
    call.env = {{"QUILLMAR_COM1", prefix + server.terminal()}};
    const quillmar::test::Outcome run = folder.run(call);
    ASSERT_EQ(run.status, 0) << adapter << "\n" << run.describe();
    EXPECT_NE(run.out.find("\"verdict\":\"genuine\""), std::string::npos) << adapter << "\n" << run.out;
    if (std::string(adapter) == "ds2480b") {
      EXPECT_NE(run.out.find("\"measured\":\"601 ms (to 1 ms)\""), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find("not run: the adapter's slots could not be kept back to back"), std::string::npos)
          << run.out;
    }
  }
}

// Behind the kernel's w1 master the check runs what its files allow, says
// which tests the kernel could not run, and the verdicts agree with those
// through a serial adapter. Real time: the tree's reads block.
TEST(RealtimeW1Tree, CheckSaysWhatTheKernelCannotRunAndAgrees) {
  QUILLMAR_START_W1_TREE(tree, chips_bus(""));
  quillmar::test::Invocation call;
  call.args = {"-c", "-a", "-v"};
  call.env = {{"QUILLMAR_COM1", "w1:" + tree.master()}, {"TZ", "UTC0"}};
  const quillmar::test::Run run =
      quillmar::test::run(call, {{"quillmar.cfg", "TTY 1\nFAMILIES 40\n" + sensor_lines(chip_roms())}});
  ASSERT_EQ(run.status, 0) << run.describe();
  expect_verdicts(run, "kernel");
  for (size_t i = 0; i < kChips.size(); ++i) {
    const std::string line = "  sensor " + std::to_string(i) + ": not run: power_up_byte6, three_byte_write";
    EXPECT_NE(run.out.find(line), std::string::npos) << kChips[i].profile << "\n" << run.out;
  }
  EXPECT_EQ(run.err.find("NOT put back"), std::string::npos) << run.err;
  expect_settings_as_found(run);
}

}  // namespace
