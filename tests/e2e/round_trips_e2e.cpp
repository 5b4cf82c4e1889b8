// The round trips of a CONVERT_ALL sample through quillmar-bus on a real
// pseudo-terminal, as the server counts them (bytes that come after every
// earlier answer has been handed back): on a passive adapter at most 2N+5
// for N sensors, on a DS2480B the reads of up to 20 sensors after the
// conversion in at most 3. A sample is what `-a -n2` costs beyond `-a`.
// With a USB bridge's latency (the server handing each burst of echoes
// back 4 or 16 ms late) the passive count stays the same: a sensor's
// Match ROM and Read Scratchpad, 152 frames, go out as one burst, where
// more frames than the 16C950's FIFO holds would wait for echoes first.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/rom_codes.h"
#include "support/server_process.h"

namespace {

using quillmar::test::Files;
using quillmar::test::Folder;
using quillmar::test::Invocation;
using quillmar::test::Rom;

struct Counted {
  quillmar::test::Outcome run;
  long round_trips = -1;
};

// One run of the program with `args` against a server of `bus`.
Counted count_run(const std::string& bus, bool ds2480b, const std::string& latency_ms, const std::string& config,
                  const std::vector<std::string>& args) {
  Folder folder(Files{{"test.bus", bus + (ds2480b ? "adapter ds2480b\n" : "")}, {"quillmar.cfg", config}});
  Counted counted;
  {
    quillmar::test::ServerProcess server(quillmar::test::binary_path("quillmar-bus"), folder.path() + "/test.bus",
                                         folder.path() + "/server.err", "", latency_ms);
    if (server.terminal().empty()) return counted;
    Invocation call;
    call.args = args;
    call.env = {{"QUILLMAR_COM1", (ds2480b ? "ds2480b:" : "") + server.terminal()}, {"TZ", "UTC0"}};
    call.timeout = std::chrono::seconds(60);
    counted.run = folder.run(call);
    server.stop();
  }
  // "quillmar-bus: F frames in R round trips"
  const std::string said = folder.read("server.err").value_or("");
  const size_t in = said.rfind(" frames in ");
  if (in != std::string::npos) counted.round_trips = std::stol(said.substr(in + 11));
  return counted;
}

struct Row {
  const char* name;
  bool ds2480b;
  int sensors;
  long most;  // round trips of a sample
  const char* latency_ms = "0";
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SampleOnAPty : public testing::TestWithParam<Row> {};

TEST_P(SampleOnAPty, RoundTripsOfAConvertAllSample) {
  const Row& row = GetParam();
  std::vector<Rom> roms;
  std::string bus;
  for (int i = 0; i < row.sensors; ++i) {
    roms.push_back(quillmar::test::sensor_rom(0x10, static_cast<uint8_t>(0x20 + i)));
    bus += quillmar::test::device_line(roms.back()) + "temperature 21.5\n";
  }
  const std::string config = "TTY 1\nCONVERT_ALL 1\n" + quillmar::test::sensor_lines(roms);
  const Counted one = count_run(bus, row.ds2480b, row.latency_ms, config, {"-a"});
  const Counted two = count_run(bus, row.ds2480b, row.latency_ms, config, {"-a", "-n2", "-d0"});
  ASSERT_GE(one.round_trips, 0) << one.run.describe();
  ASSERT_GE(two.round_trips, 0) << two.run.describe();
  std::string readings;
  for (int i = 0; i < row.sensors; ++i) readings += "Sensor " + std::to_string(i) + " C: 21.50 F: 70.70\n";
  EXPECT_EQ(two.run.out, "Quillmar v1.1\n\n" + readings + readings) << two.run.describe();
  EXPECT_LE(two.round_trips - one.round_trips, row.most);
}

// On a DS2480B: Read Power Supply, Convert T, the strong pull-up's end,
// then the reads, at most 3.
INSTANTIATE_TEST_SUITE_P(Kinds, SampleOnAPty,
                         testing::Values(Row{"PassiveFive", false, 5, 2 * 5 + 5},
                                         Row{"PassiveTwenty", false, 20, 2 * 20 + 5},
                                         Row{"PassiveFiveAt4Ms", false, 5, 2 * 5 + 5, "4"},
                                         Row{"PassiveTwentyAt4Ms", false, 20, 2 * 20 + 5, "4"},
                                         Row{"PassiveFiveAt16Ms", false, 5, 2 * 5 + 5, "16"},
                                         Row{"PassiveTwentyAt16Ms", false, 20, 2 * 20 + 5, "16"},
                                         Row{"Ds2480bTwenty", true, 20, 3 + 3}),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
