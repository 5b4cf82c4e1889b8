// Table rows of whole runs on an emulated bus: the bus file on COM n, the
// quillmar.cfg before the run, and what the run must print, leave and end
// with. The discovery and sampling tests and the fault scenarios share them.
// Every bus starts at 2024-03-05 14:07:00 in the time zone UTC0, so that time
// stamps and elapsed seconds are fixed.
#ifndef QUILLMAR_TESTS_E2E_BUS_RUNS_H
#define QUILLMAR_TESTS_E2E_BUS_RUNS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/expected_texts.h"
#include "support/rom_codes.h"
#include "e2e_support.h"

namespace quillmar::test {

inline const std::string kBusStart = "start 2024-03-05 14:07:00\n";

// A row names the fields it sets; the rest keep these defaults.
struct BusRunCase {
  const char* name;
  std::vector<std::string> args;
  std::string bus;                                    // COM n's bus file
  std::optional<std::string> config = std::nullopt;  // quillmar.cfg before the run
  std::string out;                                    // after the banner
  std::string err = "";
  int status = 0;
  std::optional<std::string> config_after = std::nullopt;  // unset: as before the run
  std::map<std::string, std::string> logs = {};            // files the run must leave
  int com = 1;                                             // the port the bus hangs on
};

inline void PrintTo(const BusRunCase& c, std::ostream* os) { *os << c.name; }

inline std::string repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The demo bus of examples/, and what -i writes for it: its three DS1820s
// in the order found.
inline std::string demo_bus() { return source_file("examples/demo.bus"); }

inline const char kDemoConfig[] =
    "TTY 1\n"
    "FAIL_TIME 5\n"
    "READ_TIME 500\n"
    "SENSORS 3\n"
    "ROM 0 16 7 161 178 3 8 0 132 \n"
    "ROM 1 16 90 60 33 7 0 0 58 \n"
    "ROM 2 16 200 47 150 2 8 0 131 \n";

// One reading of each of them with -a.
inline const char kDemoReadings[] =
    "Sensor 0 C: 61.25 F: 142.25\n"
    "Sensor 1 C: 21.19 F: 70.14\n"
    "Sensor 2 C: -4.75 F: 23.45\n";

// The overrun warning on standard error, for a sample that took `seconds`.
inline std::string overrun(int seconds) {
  return "Warning: delay (-d) is less than the time needed to read all of the attached sensors. It took " +
         std::to_string(seconds) + " seconds to read the sensors\n";
}

// How often the trace of a run (QUILLMAR_SIM_TRACE) shows the device with `rom`
// receive the byte `byte` ("0x44").
inline int times_received(const std::string& trace, const Rom& rom, const char* byte) {
  std::string line = device_line(rom);
  line.pop_back();
  line += std::string(" received ") + byte + " (8 bits)\n";
  int count = 0;
  for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++count;
  return count;
}

// The UARTs every row runs on, with the same expectations: the 8250 of the
// bus file as it is, and a 16550A, whose 16-byte FIFO makes the link split
// its sequences into batches.
inline const std::vector<std::string> kRowUarts = {"", "uart 16550a\n"};

// Runs the row on each UART and compares standard output, standard error,
// the exit status, quillmar.cfg, the log files and the folder's names byte
// for byte.
inline void expect_bus_run_on(const BusRunCase& c, const std::string& uart_line);
inline void expect_bus_run(const BusRunCase& c) {
  for (const std::string& uart_line : kRowUarts) {
    SCOPED_TRACE(uart_line.empty() ? "uart 8250" : uart_line);
    expect_bus_run_on(c, uart_line);
  }
}

// The uart line goes last, so that the lines a bus file's fault names
// keep their numbers.
inline void expect_bus_run_on(const BusRunCase& c, const std::string& uart_line) {
  std::string bus = c.bus;
  if (!uart_line.empty() && !bus.empty() && bus.back() != '\n') bus += '\n';
  Files files = {{"test.bus", bus + uart_line}};
  if (c.config) files["quillmar.cfg"] = *c.config;
  Invocation call;
  call.args = c.args;
  call.env = {{"QUILLMAR_COM" + std::to_string(c.com), "sim:test.bus"}, {"TZ", "UTC0"}};
  const Run run = quillmar::test::run(call, files);
  SCOPED_TRACE(run.describe());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, quillmar::test::kBanner + c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.file("quillmar.cfg"), c.config_after ? c.config_after : c.config);
  std::vector<std::string> names = {"test.bus"};
  if (run.file("quillmar.cfg")) names.push_back("quillmar.cfg");
  for (const auto& [name, bytes] : c.logs) {
    EXPECT_EQ(run.file(name), bytes) << name;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(run.folder->names(), names) << "the run left other files";
}

}  // namespace quillmar::test

#endif
