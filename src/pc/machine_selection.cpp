/*
 * Chooses the machine from the QUILLMAR_COMn variables: one sim: value makes the whole machine
 * emulated, otherwise all four values go to the host machine. emulated_machine works in two
 * passes, loading the bus files first because the clock needs its start time before any port is
 * attached. An exit handler then prints the warnings and writes the trace if one was asked for.
 */
#include "pc/machine_selection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "pc/simulated_bus/bus_file.h"
#include "pc/emulated/emulated_pc.h"
#include "pc/host/host_serial_machine.h"

namespace quillmar::pc {

namespace {

constexpr const char* kSimPrefix = "sim:";
constexpr const char* kTraceVariable = "QUILLMAR_SIM_TRACE";

std::string com_variable(int com) {
  const char* value = std::getenv(("QUILLMAR_COM" + std::to_string(com)).c_str());
  // An unset variable and an empty one are treated alike from here on.
  return value ? value : "";
}

// `ds2480b:sim:FILE` tells the program that a DS2480B drives the bus of
// FILE, whatever its `adapter` line says.
std::string without_ds2480b(const std::string& value) {
  const std::string prefix = kDs2480bPrefix;
  return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : value;
}

// Both "sim:a" and "ds2480b:sim:a" count as emulated.
bool is_sim(const std::string& value) { return without_ds2480b(value).rfind(kSimPrefix, 0) == 0; }

int64_t host_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<Machine> emulated_machine(const std::string (&values)[4]) {
  BusFile files[4];
  bool loaded[4] = {};
  std::optional<int64_t> start;
  for (int com = 1; com <= 4; ++com) {
    const std::string& value = values[com - 1];
    if (value.empty()) continue;
    if (!is_sim(value)) {
      std::fprintf(stderr, "quillmar: COM%d: host device %s cannot be used beside an emulated port (sim:); COM%d is absent\n",
                   com, value.c_str(), com);
      continue;
    }
    std::string error;
    if (!load_bus_file(without_ds2480b(value).substr(std::char_traits<char>::length(kSimPrefix)), files[com - 1],
                       error)) {
      std::fprintf(stderr, "quillmar: COM%d: %s; COM%d is absent\n", com, error.c_str(), com);
      continue;
    }
    loaded[com - 1] = true;
    // One clock serves all ports, so once a file has supplied a start time, those of later files
    // are ignored.
    if (!start) start = files[com - 1].start_epoch_seconds;
  }

  auto pc = std::make_unique<EmulatedPc>(start ? *start : host_now_seconds());
  // A variable that is set but empty leaves tracing off, and report_emulated_machine applies the
  // same test before writing.
  const bool tracing = std::getenv(kTraceVariable) && *std::getenv(kTraceVariable);
  for (int com = 1; com <= 4; ++com) {
    if (!loaded[com - 1]) continue;
    for (const ScheduledSignal& signal : files[com - 1].signals) {
      pc->virtual_clock().schedule_signal(signal.at, signal.number);
    }
    // The file's adapter decides how the bus is wired up. The bus is moved out of the file here,
    // so only the returned reference may be used afterwards.
    Bus& bus = files[com - 1].adapter == AdapterKind::kDs2480b
                   ? pc->attach_bus_through_ds2480b(com, std::move(files[com - 1].bus), files[com - 1].uart)
                   : pc->attach_bus(com, std::move(files[com - 1].bus), files[com - 1].uart);
    // The two strings differ only when the ds2480b: prefix was there to strip. This changes what
    // the program is told, not the wiring chosen above.
    if (without_ds2480b(values[com - 1]) != values[com - 1]) pc->tell_bus_master(com, BusMaster::kDs2480b);
    pc->name_port_device(com, without_ds2480b(values[com - 1]));
    // Long runs keep no record unless one was asked for.
    bus.trace().enable(tracing);
  }
  // A static local is initialised once, so choosing an emulated machine again after reset_machine
  // does not register the report twice.
  static const bool report_registered = std::atexit(report_emulated_machine) == 0;
  (void)report_registered;
  return pc;
}

}  // namespace

void report_emulated_machine() {
  EmulatedPc* pc = emulated_pc();
  // The handler stays registered when the machine is reset or replaced, so there may be no
  // emulated PC left to report on.
  if (!pc) return;
  const std::string warnings = pc->warning_report();
  if (!warnings.empty()) std::fputs(warnings.c_str(), stderr);
  const char* trace_path = std::getenv(kTraceVariable);
  if (!trace_path || !*trace_path) return;
  // Mode "w" replaces the contents of an existing trace file.
  if (std::FILE* file = std::fopen(trace_path, "w")) {
    const std::string report = pc->trace_report();
    std::fwrite(report.data(), 1, report.size(), file);
    std::fclose(file);
  } else {
    std::fprintf(stderr, "quillmar: %s cannot be written\n", trace_path);
  }
}

std::unique_ptr<Machine> select_machine_from_environment() {
  std::string values[4];
  bool any_sim = false;
  for (int com = 1; com <= 4; ++com) {
    values[com - 1] = com_variable(com);
    any_sim = any_sim || is_sim(values[com - 1]);
  }
  // Decided only after all four values are read, since a later port can change the outcome: with
  // COM1 a device path and COM2 a sim: file, the PC is emulated and COM1 is reported absent.
  if (any_sim) return emulated_machine(values);
  return make_host_serial_machine(values);
}

Machine& choose_machine() { return install_machine(select_machine_from_environment()); }

}  // namespace quillmar::pc
