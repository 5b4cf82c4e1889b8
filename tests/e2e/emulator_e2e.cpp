// The built program on the emulated PC: machine selection from
// QUILLMAR_COMn, the messages for faulty ports, the end-of-run report and
// the trace file.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"

namespace {

using quillmar::test::Invocation;
using quillmar::test::source_path;

// Callers may add further variables to the returned call, as the trace test does.
Invocation on_com1(const std::string& value, std::vector<std::string> args) {
  Invocation call;
  call.args = std::move(args);
  call.env = {{"QUILLMAR_COM1", value}};
  return call;
}

TEST(EmulatorEndToEnd, DemoBusRunsCleanly) {
  // The program runs in the temporary folder, so the bus file is named by its path in the source
  // tree.
  const auto run = quillmar::test::run(on_com1("sim:" + source_path("examples/demo.bus"), {"-s1", "-i"}));
  EXPECT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.err, "") << "no timing violation, no refused setting";
  EXPECT_NE(run.out.find("ROM #0 : "), std::string::npos) << run.describe();
}

TEST(EmulatorEndToEnd, FaultyPortsAreNamedOnceAndAbsent) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"QUILLMAR_COM1", "sim:bad.bus"}}, "quillmar: COM1: bad.bus:2: unknown keyword 'sensor'; COM1 is absent\n"},
      {{{"QUILLMAR_COM1", "sim:none.bus"}},
       "quillmar: COM1: none.bus:0: cannot be read: No such file or directory; COM1 is absent\n"},
      {{{"QUILLMAR_COM1", "sim:/dev/zero"}},
       "quillmar: COM1: /dev/zero:0: cannot be read: not a regular file; COM1 is absent\n"},
      {{{"QUILLMAR_COM1", "sim:huge.bus"}},
       "quillmar: COM1: huge.bus:0: cannot be read: larger than a bus file may be (1 MiB); COM1 is absent\n"},
      {{{"QUILLMAR_COM1", "/dev/ttyS0"}, {"QUILLMAR_COM2", "sim:good.bus"}},
       "quillmar: COM1: host device /dev/ttyS0 cannot be used beside an emulated port (sim:); COM1 is absent\n"},
  };
  for (const Case& c : cases) {
    Invocation call;
    call.args = {"-s1", "-a"};
    call.env = c.env;
    // Every case gets the same three files; none.bus is left out on purpose. huge.bus is a 28-byte
    // device line and 1048576 filler bytes, 1048604 in all, just over the 1 MiB its message names.
    const auto run = quillmar::test::run(
        call, {{"bad.bus", "device 10 5A 3C 21 07 00 00\nsensor 1\n"},
               {"good.bus", "device 10 5A 3C 21 07 00 00\n"},
               {"huge.bus", "device 10 5A 3C 21 07 00 00\n" + std::string(1024 * 1024, '#')}});
    EXPECT_EQ(run.status, 255) << run.describe();
    EXPECT_EQ(run.err, c.err) << run.describe();
    // The same output is expected in the last case, where COM2 has a good bus: it does not stand
    // in for the absent COM1.
    EXPECT_EQ(run.out, "Quillmar v1.1\n\nError initalizing COM1\n") << run.describe();
  }
}

TEST(EmulatorEndToEnd, TraceFileRecordsTheBusTraffic) {
  Invocation call = on_com1("sim:one.bus", {"-s1", "-i"});
  // A relative name, so the trace lands in the run's own folder, where run.file() finds it.
  call.env["QUILLMAR_SIM_TRACE"] = "trace.txt";
  const auto run = quillmar::test::run(call, {{"one.bus", "device 10 5A 3C 21 07 00 00\n"}});
  ASSERT_EQ(run.status, 0) << run.describe();
  const std::string trace = run.file("trace.txt").value_or("");
  // rfind with position 0 tests for a prefix without searching further. The bus file gives seven
  // bytes of the ROM code; the eighth, 3A, is the CRC that ends a 1-Wire code.
  EXPECT_EQ(trace.rfind("COM1 devices:\n  0 10 5A 3C 21 07 00 00 3A\nCOM1 trace:\n", 0), 0u) << trace.substr(0, 400);
  EXPECT_NE(trace.find("reset low 477.431 us, presence\n"), std::string::npos);
  EXPECT_NE(trace.find("device 10 5A 3C 21 07 00 00 3A received 0xF0 (8 bits)\n"), std::string::npos)
      << "the search command";
  EXPECT_NE(trace.find("COM1 warnings: 0\n"), std::string::npos);
}

}  // namespace
