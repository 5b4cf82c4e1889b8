// The kernel w1 backend on the simulated tree of quillmar-bus --w1, in
// real time (QUILLMAR_W1_BENCH_SCALE gives the tree's time scale, 1 by
// default): one sample of N DS18B20s at 12 bits, with CONVERT_ALL 1 (one
// write of the bulk trigger, one conversion time, then N scratchpad
// reads) against without (N conversions); and a long -a run of the whole
// program, whose processor time, and the tree server's, are reported
// against the wall time. Needs FUSE, as the tests through the tree do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "ds1820.h"
#include "pc/host/host_serial_machine.h"
#include "pc/machine.h"
#include "quillmar.h"
#include "support/w1_tree_process.h"

namespace {

using quillmar::bench::MutedOutput;
using quillmar::bench::seconds_of;

std::string quillmar_bus() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = length > 0 ? std::string(path, static_cast<size_t>(length)) : "./x";
  return exe.substr(0, exe.rfind('/')) + "/../quillmar-bus";
}

std::string time_scale() {
  const char* scale = std::getenv("QUILLMAR_W1_BENCH_SCALE");
  return scale && *scale ? scale : "1";
}

// `count` DS18B20s at 12 bits on their own supply.
std::string sensors(int count) {
  std::string bus;
  for (int i = 0; i < count; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "device 28 %02X 10 20 30 40 50\ntemperature %d.5\n", i + 1, 10 + i);
    bus += line;
  }
  return bus;
}

double children_cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Arguments: the number of sensors, and CONVERT_ALL (0 or 1).
void BM_W1Sample(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  quillmar::test::W1TreeProcess tree(quillmar_bus(), sensors(count), time_scale());
  if (tree.master().empty()) {
    state.SkipWithError(("the w1 tree cannot be mounted: " + tree.error()).c_str());
    return;
  }
  const std::string values[4] = {"w1:" + tree.master(), "", "", ""};
  quillmar::pc::install_machine(quillmar::pc::make_host_serial_machine(values));
  quillmar::reset_settings();
  quillmar::settings.families[0] = quillmar::kDs18b20Family;
  quillmar::settings.family_count = 1;
  quillmar::settings.convert_all = static_cast<int16_t>(state.range(1));
  quillmar::_roms list = {nullptr, 0};
  int16_t passed_over[quillmar::kMaxFamilies];
  if (quillmar::Setup(1) != 1 ||
      quillmar::SearchFamilies(1, 5, &list, quillmar::settings.families, quillmar::settings.family_count, passed_over) != count) {
    state.SkipWithError("the sensors are not listed");
    return;
  }
  {
    // The first sample learns each sensor's supply.
    MutedOutput muted;
    quillmar::read_all(1, &list, 0);
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const double wall_start = seconds_of(CLOCK_MONOTONIC);
    const double cpu_start = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    {
      MutedOutput muted;
      quillmar::read_all(1, &list, 0);
    }
    const double used = seconds_of(CLOCK_MONOTONIC) - wall_start;
    cpu += seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    wall += used;
    state.SetIterationTime(used);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_ms"] = 1e3 * wall / n;
  // In conversion times of 750 ms at the tree's scale.
  state.counters["conversions"] = wall / n / (0.75 * std::atof(time_scale().c_str()));
  state.counters["cpu_percent_of_wall"] = 100.0 * cpu / wall;
  std::free(list.roms);
  quillmar::pc::reset_machine();
}
BENCHMARK(BM_W1Sample)
    ->ArgNames({"sensors", "convert_all"})
    ->ArgsProduct({{1, 5, 20}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The program itself, `quillmar -a -n SAMPLES -d 1` on five sensors with
// CONVERT_ALL 1, in a folder of its own; processor time of the program and
// of the tree's server against the run's wall time.
void BM_W1LongRun(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  for (auto _ : state) {
    quillmar::test::W1TreeProcess tree(quillmar_bus(), sensors(5), time_scale());
    if (tree.master().empty()) {
      state.SkipWithError(("the w1 tree cannot be mounted: " + tree.error()).c_str());
      return;
    }
    char name[] = "/tmp/quillmar-w1-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    const std::string folder = name;
    std::ofstream(folder + "/quillmar.cfg") << "TTY 1\nFAMILIES 40\nCONVERT_ALL 1\n";
    const std::string port = "QUILLMAR_COM1=w1:" + tree.master();
    const std::string program = quillmar_bus().substr(0, quillmar_bus().rfind('/')) + "/quillmar";
    const std::string run = "cd " + folder + " && " + port + " " + program + " -i >/dev/null && " + port + " " +
                            program + " -a -n " + std::to_string(samples) + " -d 1 >/dev/null";
    const double cpu_before = children_cpu_seconds();
    const double wall_start = seconds_of(CLOCK_MONOTONIC);
    const int status = std::system(run.c_str());
    const double wall = seconds_of(CLOCK_MONOTONIC) - wall_start;
    const double program_cpu = children_cpu_seconds() - cpu_before;
    tree.stop();
    const double server_cpu = children_cpu_seconds() - cpu_before - program_cpu;
    std::filesystem::remove_all(folder);
    if (status != 0) {
      state.SkipWithError("the run failed");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["program_cpu_percent_of_wall"] = 100.0 * program_cpu / wall;
    state.counters["server_cpu_percent_of_wall"] = 100.0 * server_cpu / wall;
  }
}
BENCHMARK(BM_W1LongRun)->ArgNames({"samples"})->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
