// The run sequence of the program: start-up, the options and the usage
// text, the search of -i, and the sampling loop.
#include "quillmar.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bus_conversion.h"
#include "config_edit.h"
#include "bus_masters/ds2480b/ds2480b_link.h"
#include "ds1820.h"
#include "ds1820_reading.h"
#include "getopt.h"
#include "keyword_names.h"
#include "keywords.h"
#include "log_output.h"
#include "keep_numbers.h"
#include "output_formats.h"
#include "owserver_service.h"
#include "plausibility.h"
#include "resolution.h"
#include "sensor_check.h"
#include "sensor_setup.h"
#include "pc/bios_timer.h"
#include "pc/pc.h"
#include "publish/publish.h"
#include "report.h"
#include "rescan.h"
#include "sensor_presence.h"
#include "service.h"
#include "settings.h"
#include "twelve_bit.h"

namespace quillmar {

void usage() {
  // \xF8 is the degree sign of code page 437. The text is the program's own,
  // byte for byte.
  static const char* const kLines[] = {
      // There is no -p: kept on purpose (docs/ARCHITECTURE.md).
      "\nUsage: quillmar -s<comport> [-i -d -l -r -v -t -p -a]\n",
      // "Initalize" and ".quillmarrc": kept on purpose (docs/ARCHITECTURE.md).
      "                -i                            Initalize .quillmarrc file\n",
      "                -s1                           Set serial port [1-4]\n",
      "                -la:\\temp.log                 Send output to logfile\n",
      "                -f5                           Fail delay in S\n",
      "                -r500                         Read delay in mS\n",
      "                -v                            Verbose output\n",
      "                -t0                           Read Sensor #\n",
      "                -a                            Read all Sensors\n",
      "                -d5                           Delay between samples (in sec.)\n",
      "                -n50                          Number of times to repeat\n",
      "                -o2                           Output format for logfile\n",
      "\nLogfile formats:  1 = One line per sensor, time, \xF8" "C, \xF8" "F (default)\n",
      "                  2 = One line per sample, elapsed time, temperature in \xF8" "C\n",
      "                  3 = Same as #2, except temperature is in \xF8" "F\n",
      // "seperated": kept on purpose (docs/ARCHITECTURE.md).
      "        #2 and #3 have the data seperated by tabs, suitable for import\n",
      "        into a spreadsheet or other graphing software.\n",
  };
  for (const char* line : kLines) fputs(line, stdout);
}

namespace {

// Every run starts from what a fresh process holds. Each part of the module
// puts back its own state; this is the one place that asks them to.
void start_afresh() {
  reset_settings();       // the settings of quillmar.cfg, publishing's among them
  forget_sensor_facts();  // what the 12-bit readings learned of each sensor
  forget_bus_facts();     // the note that a parasite-powered device was seen
  forget_ds1820_facts();  // the note that the read time is short for a DS1820
  forget_output_facts();  // the header row of OUTPUT csv written, the notes said
  forget_resolution_facts();  // the sensors whose RESOLUTION was seen to
  forget_presence();          // which sensors a service found gone
  forget_config_read();       // what quillmar.cfg held when it was read
  forget_plausibility_facts();  // the last reading of each sensor that counted
  forget_rescan_facts();      // when the next search is due
  forget_log_facts();         // the cause said of a log file that could not be opened
  forget_owserver_facts();    // the note that OWSERVER is ignored
}

// What the command line asks of a run, beside the settings.
struct RunRequest {
  uint16_t opts = 0;
  int16_t sensor = 0;
  int16_t sample_delay = 0;
  int16_t num_samples = 1;
  bool samples_given = false;  // -n
  bool as_service = false;     // SERVICE 1 with -a or -t
  bool check = false;          // -c: the sensors held to their data sheet before the samples
  // --help or --version: the usage text or the banner alone, and status 0.
  bool help = false;
  bool version = false;
  const char* port_text = nullptr;  // of the last -s
  bool adapter_asked = false;       // whether a DS2480B was looked for
};

// A DS2480B adapter (DS9097U, LinkUSB) named as a plain serial device gets
// the passive adapter's frames, which it takes for commands: every reset
// fails, and nothing says why. Where everything failed on a host's passive
// port, the chip is asked for once, after the failure, so that a working
// bus never sees the question; one that answers is named on standard error.
void hint_if_ds2480b(int16_t fd, RunRequest& request) {
  if (request.adapter_asked) return;
  request.adapter_asked = true;
  if (pc::bus_master(serial_port) != pc::BusMaster::kPassiveAdapter) return;
  const std::string device = pc::port_device(serial_port);
  if (device.empty() || device.rfind("sim:", 0) == 0) return;
  if (ds2480b::SetupChip(static_cast<uint8_t>(fd)) < 0) return;
  fprintf(stderr,
          "quillmar: a DS2480B adapter answers on COM%d (%s), which was driven as a passive adapter: name it "
          "QUILLMAR_COM%d=ds2480b:%s\n",
          serial_port, device.c_str(), serial_port, device.c_str());
}

// The families a search keeps by default follow the kind of port that the
// options chose.
void apply_port_defaults() {
  if (pc::bus_master(serial_port) != pc::BusMaster::kPassiveAdapter) keep_every_family_unless_named();
}

// The option scan over the settings and `request`; false when the run ends
// with the usage text instead.
bool scan_options(int argc, char** argv, RunRequest& request) {
  // More words than the scanner counts cannot be scanned; the excess is never
  // looked at.
  const int16_t scan_argc = argc > INT16_MAX ? INT16_MAX : static_cast<int16_t>(argc);
  int16_t c;
  for (;;) {
    // The two long words every program on Linux is asked first, where a word
    // of options would begin; the scanner itself knows single letters only.
    if (optind < scan_argc && strcmp(argv[optind], "--help") == 0) {
      request.help = true;
      return false;
    }
    if (optind < scan_argc && strcmp(argv[optind], "--version") == 0) {
      request.version = true;
      return false;
    }
    if ((c = getopt(scan_argc, argv, "?hiacvr:f:s:l:t:d:n:o:")) == -1) break;
    switch (c) {
      case 'i':
        request.opts |= OPT_INIT;
        break;
      case 'a':
        request.opts |= OPT_ALL;
        break;
      case 'c':
        request.check = true;
        break;
      case 'v':
        request.opts |= OPT_VERBOSE;
        break;
      case 'r':
        read_time = taken16(optarg, "-r");
        break;
      case 'f':
        fail_time = taken16(optarg, "-f");
        break;
      case 's':
        serial_port = taken8(optarg, "-s");
        request.port_text = optarg;
        break;
      case 'l':
        // A path that log_file cannot hold is refused rather than cut: a cut
        // path would name some other file, and the readings would go there.
        if (strlen(optarg) >= sizeof log_file) {
          // The usage text alone would not say what was wrong.
          fprintf(stderr, "quillmar: the log path of -l has %zu characters, more than the %zu it may have\n",
                  strlen(optarg), sizeof log_file - 1);
          return false;
        }
        strcpy(log_file, optarg);
        break;
      case 't':
        request.sensor = taken16(optarg, "-t");
        request.opts |= OPT_SENSOR;
        break;
      case 'd':
        request.sample_delay = taken16(optarg, "-d");
        break;
      case 'n':
        request.num_samples = taken16(optarg, "-n");
        request.samples_given = true;
        break;
      case 'o':
        log_format = taken16(optarg, "-o");
        // Any other number prints as format 1; the user who typed it learns so.
        if (log_format < 1 || log_format > 3) {
          fprintf(stderr, "quillmar: -o %d is no output format (1, 2 or 3): format 1 is used\n", log_format);
        }
        break;
      default:  // '?', 'h' and the scanner's failures
        return false;
    }
  }
  apply_port_defaults();
  // Without an action there is nothing to run.
  return request.opts != 0 || request.check;
}

void print_rom_list(const _roms* rom_list) {
  for (int16_t i = 0; i < rom_list->max; ++i) {
    printf("ROM #%d : ", i);
    for (int byte = 0; byte < kRomSize; ++byte) printf("%02X", rom_of(rom_list, i)[byte]);
    printf("\n");
  }
}

// A user whose sensors are all DS18B20s would otherwise see an empty list
// and no word why: one line on standard error names what the search left
// out and the FAMILIES line that keeps it.
void hint_passed_over(const int16_t passed_over[kMaxFamilies]) {
  std::string what;
  std::vector<uint8_t> codes(settings.families, settings.families + settings.family_count);
  int named = 0;
  int left = 0;
  int devices = 0;
  for (int i = 0; i < kMaxFamilies; ++i) {
    left += passed_over[i] > 0;
    devices += passed_over[i];
  }
  for (int i = 0; i < kMaxFamilies; ++i) {
    if (passed_over[i] == 0) continue;
    ++named;
    if (named > 1) what += named == left ? " and " : ", ";
    what += std::to_string(passed_over[i]) + (passed_over[i] == 1 ? " device" : " devices");
    char family[64];
    snprintf(family, sizeof family, " of family 0x%02X (%s)", kFamilies[i].code, kFamilies[i].name);
    what += family;
    codes.push_back(kFamilies[i].code);
  }
  if (named == 0) return;
  fprintf(stderr, "Note: the search passed over %s; to list %s, put this line in quillmar.cfg: %s\n",
          what.c_str(), devices == 1 ? "it" : "them",
          families_line(codes.data(), static_cast<int>(codes.size())).c_str());
}

// -i: searches the bus, lists what it found and stores it. A failed search
// leaves the samples nothing to read for certain.
void discover_sensors(int16_t fd, _roms* rom_list, RunRequest& request) {
  int16_t passed_over[kMaxFamilies];
  const std::vector<uint8_t> listed = codes_of(rom_list);
  const bool search_failed = SearchFamilies(fd, fail_time, rom_list, settings.families, settings.family_count, passed_over) < 0;
  if (search_failed) {
    printf("Error Searching for ROMs\n");
    request.opts = 0;
    request.check = false;
    hint_if_ds2480b(fd, request);
  }
  // A sensor the search did not reach keeps its number as well.
  const bool numbers_kept = settings.keep_numbers && keep_numbers(listed, rom_list, search_failed);
  // Whatever was found before a failure is still listed and kept. The old
  // list is then gone, though the bus may hold more: the user is told, so
  // that the next -i is not left to chance.
  if (rom_list->max > 0) {
    print_rom_list(rom_list);
    const bool stored = write_rcfile("quillmar.cfg", rom_list) == 0;
    if (stored && search_failed && !numbers_kept) {
      fprintf(stderr, "quillmar: the search failed; quillmar.cfg now holds only the %d sensor%s found before it failed\n",
              rom_list->max, rom_list->max == 1 ? "" : "s");
    }
  }
  hint_passed_over(passed_over);
  if (!request.check) hint_clone_roms(rom_list);
}

// "Error initalizing COM0" alone leaves a new user guessing: -s takes a
// device's name in other tools, and a -i that stored nothing leaves no
// port for the next run. Said for a port number no machine has.
void hint_port_number(const RunRequest& request) {
  if (serial_port >= 1 && serial_port <= 4) return;
  const bool named_a_device = request.port_text != nullptr && strchr(request.port_text, '/') != nullptr;
  const std::string device = named_a_device ? shown_text(request.port_text) : "/dev/ttyUSB0";
  fprintf(stderr,
          "quillmar: -s and %s take a port number from 1 to 4; a device is named by QUILLMAR_COMn, for example "
          "QUILLMAR_COM1=%s with -s1\n",
          keyword::kTty, device.c_str());
  if (request.port_text == nullptr && access("quillmar.cfg", F_OK) != 0) {
    fprintf(stderr, "quillmar: there is no quillmar.cfg in this folder to give the port (-i -sN stores it with the "
                    "sensors found)\n");
  }
}

// Readings asked of an empty list print nothing, or only that the sensor
// is not listed: the user is told where the sensors come from.
// A broken line that stopped the reading before the list is named: "run
// -i first" would send the user to a search when one line is at fault.
void hint_if_nothing_to_read(const _roms* rom_list, const RunRequest& request) {
  const bool readings_asked = (request.opts & (OPT_ALL | OPT_SENSOR)) != 0;
  if (!readings_asked || (rom_list->max > 0 && rom_list->roms != nullptr)) return;
  const ConfigFault& fault = config_fault();
  if (fault.broken()) {
    fprintf(stderr,
            "quillmar: no sensors read: %s %s, and the reading stopped there, before the sensor list; mend that "
            "line (-i keeps it as it is, after the list it stores)\n",
            fault.where.c_str(), fault.why.c_str());
    return;
  }
  fprintf(stderr, "quillmar: no sensors in quillmar.cfg: run -i first\n");
}

// -i reads the whole of quillmar.cfg, past a line that stopped the first
// reading: KEEP_NUMBERS and the list behind a broken line count, and the
// file it writes keeps every line. The command line then wins again.
void read_whole_for_search(int argc, char** argv, _roms* rom_list) {
  release_list(rom_list);
  reset_settings();
  read_rcfile_whole("quillmar.cfg", rom_list);
  publish::use_settings(settings.publishing);
  publish::name_sensors(sensor_names());
  getopt_reset();
  RunRequest again;
  scan_options(argc, argv, again);
}

// What a service runs with, to keep when a reload meets a broken file.
struct RunningSettings {
  uint8_t serial_port;
  std::string log_file;
  int16_t fail_time;
  int16_t read_time;
  Settings settings;
  std::vector<uint8_t> roms;
};

RunningSettings running_settings(const _roms* rom_list) {
  return {serial_port, log_file, fail_time, read_time, settings, codes_of(rom_list)};
}

void restore(const RunningSettings& running, _roms* rom_list) {
  serial_port = running.serial_port;
  snprintf(log_file, sizeof log_file, "%s", running.log_file.c_str());
  fail_time = running.fail_time;
  read_time = running.read_time;
  settings = running.settings;
  release_list(rom_list);
  const int16_t count = static_cast<int16_t>(running.roms.size() / kRomSize);
  if (count == 0) return;
  rom_list->roms = static_cast<uint8_t*>(malloc(running.roms.size()));
  if (rom_list->roms == nullptr) return;
  memcpy(rom_list->roms, running.roms.data(), running.roms.size());
  rom_list->max = count;
}

void warn_if_late(int64_t sample_start, int16_t sample_delay) {
  if (pc::time_seconds() > sample_start + sample_delay && sample_delay > 0) {
    fprintf(stderr, "Warning: delay (-d) is less than the time needed to ");
    fprintf(stderr, "read all of the attached sensors. It took %d seconds",
            static_cast<int32_t>(pc::time_seconds() - sample_start));
    fprintf(stderr, " to read the sensors\n");
  }
}

// The readings that a sample of `request` asks for.
int readings_asked(const _roms* rom_list, const RunRequest& request) {
  int asked = 0;
  if (request.opts & OPT_SENSOR) ++asked;
  if ((request.opts & OPT_ALL) && rom_list->roms != nullptr && rom_list->max > 0) asked += rom_list->max;
  return asked;
}

// One sample: in formats 2 and 3 a line that starts with the elapsed
// seconds, then the readings asked for.
void take_sample(int16_t fd, _roms* rom_list, RunRequest& request, int64_t sample_start) {
  // Before the sample's first text, so that a message of the bus stays off
  // its row.
  set_up_resolutions(fd, rom_list, (request.opts & OPT_ALL) != 0, (request.opts & OPT_SENSOR) ? request.sensor : -1);
  publish::begin_sample(sample_start);
  reading_tally = ReadingTally();
  const uint32_t start_ticks = request.as_service ? pc::bios_dword(pc::kBiosTickCount) : 0;
  const bool record = structured_output();
  if (record) {
    begin_record(sample_start, rom_list, (request.opts & OPT_ALL) != 0,
                 (request.opts & OPT_SENSOR) ? request.sensor : -1);
  } else if (formats_per_sample()) {
    begin_row();
    char temp[kLogFileSize];
    snprintf(temp, sizeof temp, "%d", elapsed_time);
    send_text(temp);
  }
  const int16_t opts = static_cast<int16_t>(request.opts);
  if (request.opts & OPT_SENSOR) read_temp(fd, rom_list, request.sensor, opts);
  if (request.opts & OPT_ALL) read_all(fd, rom_list, opts);
  warn_if_late(sample_start, request.sample_delay);
  if (record) {
    end_record();
  } else if (formats_per_sample()) {
    end_row();
  }
  // On the machine's own clock, which on the emulated PC is its virtual one.
  if (request.as_service) {
    const uint32_t end_ticks = pc::bios_dword(pc::kBiosTickCount);
    const uint32_t ticks =
        end_ticks >= start_ticks ? end_ticks - start_ticks : end_ticks + pc::kTicksPerDay - start_ticks;
    publish::sample_duration(static_cast<double>(ticks) * pc::kTimerDivisor / pc::kTimerHz);
  }
  publish::end_sample(rom_list->roms, rom_list->max, (request.opts & OPT_ALL) != 0,
                      (request.opts & OPT_SENSOR) ? request.sensor : -1);
  const int asked = readings_asked(rom_list, request);
  if (asked > 0 && reading_tally.unanswered >= asked) hint_if_ds2480b(fd, request);
}

// The sampling loop. Clock readings stay 64 bits wide, so that they do not
// wrap in 2038; only the elapsed seconds are cut to 32 bits, as they are
// printed.
void run_samples(int16_t fd, _roms* rom_list, RunRequest& request) {
  note_output_unavailable();
  const int64_t start_time = pc::time_seconds();
  for (int16_t sample = 0; sample < request.num_samples; ++sample) {
    const int64_t sample_start = pc::time_seconds();
    elapsed_time = static_cast<int32_t>(sample_start - start_time);
    take_sample(fd, rom_list, request, sample_start);
    // Also after the last sample: a run lasts num_samples times the delay.
    if (request.sample_delay > 0) {
      const int64_t next_start = sample_start + request.sample_delay;
      while (pc::time_seconds() < next_start) pc::wait_until_second(next_start);
    }
  }
}

// A sensor whose line the user took out of quillmar.cfg is retired: its
// retained topics leave the broker and its series the metrics, so that
// Home Assistant and Prometheus do not keep a probe that was thrown away.
void retire_unlisted(const std::vector<uint8_t>& listed_before, const _roms* rom_list) {
  const std::vector<uint8_t> listed_now = codes_of(rom_list);
  for (size_t at = 0; at + kRomSize <= listed_before.size(); at += kRomSize) {
    const uint8_t* rom = listed_before.data() + at;
    bool still = false;
    for (size_t now = 0; now + kRomSize <= listed_now.size() && !still; now += kRomSize)
      still = memcmp(listed_now.data() + now, rom, kRomSize) == 0;
    if (still) continue;
    fprintf(stderr, "quillmar: sensor %zu (%s) is no longer in quillmar.cfg: it is retired, its topics cleared from "
            "the broker and its series taken out of the metrics\n", at / kRomSize, rom_digits(rom).c_str());
    publish::retire_sensor(rom);
    forget_sensor_presence(rom);
  }
}

// The sensors a sample of `request` asks for, by number.
std::vector<int16_t> sensors_asked(const _roms* rom_list, const RunRequest& request) {
  std::vector<int16_t> asked;
  if (request.opts & OPT_ALL) {
    for (int16_t sensor = 0; rom_list->roms != nullptr && sensor < rom_list->max; ++sensor) asked.push_back(sensor);
  }
  if ((request.opts & OPT_SENSOR) && !(request.opts & OPT_ALL)) asked.push_back(request.sensor);
  return asked;
}

// SIGHUP: the settings and the list as a new start would have them, from
// the defaults, quillmar.cfg and the command line; the run's own flags
// (-i, -a, -t, -d) stay. Publishing starts anew only where its lines or
// the port changed, so that a reload costs the broker no offline and online.
// False when a port that the file changed cannot be set up.
bool reload_service(int argc, char** argv, int16_t* fd, _roms* rom_list, RunRequest& request, ServiceWatch* watch) {
  service_reloading();
  const publish::Settings publishing_before = settings.publishing;
  const std::map<std::string, std::string> names_before = sensor_names();
  const uint8_t port_before = serial_port;
  const int32_t rescan_before = settings.rescan_seconds;
  const std::vector<uint8_t> listed_before = codes_of(rom_list);
  const RunningSettings running = running_settings(rom_list);
  release_list(rom_list);
  reset_settings();
  read_rcfile("quillmar.cfg", rom_list);
  // A typo must not leave a service that samples nothing for as long as it
  // runs: it goes on as it was, and says why; no sensor is retired for it.
  if (config_fault().broken()) {
    restore(running, rom_list);
    service_reload_refused(watch, config_fault().where, config_fault().why);
    return true;
  }
  watch->reload_refused.clear();
  retire_unlisted(listed_before, rom_list);
  if (settings.rescan_seconds != rescan_before) start_rescans(pc::time_seconds());
  getopt_reset();
  RunRequest rescanned;
  scan_options(argc, argv, rescanned);
  // A RESOLUTION line changed or added is seen to before the next reading,
  // without a second copy to an EEPROM in this run.
  check_resolutions_again();
  publish::use_settings(settings.publishing);
  publish::name_sensors(sensor_names());
  // New names go into the discovery configs that publishing sends anew.
  if (settings.publishing != publishing_before || serial_port != port_before || sensor_names() != names_before) {
    publish::read_again();
  }
  if (serial_port != port_before) {
    const int16_t new_fd = Setup(serial_port);
    if (new_fd < 0) {
      printf("Error initalizing COM%d\n", serial_port);
      fprintf(stderr, "quillmar: quillmar.cfg now names COM%d, which cannot be set up: the service ends\n",
              serial_port);
      return false;
    }
    *fd = new_fd;
    watch->com = serial_port;
  }
  publish::use_port(serial_port);
  owserver_reloaded();
  service_reloaded(*watch, rom_list->max);
  hint_if_nothing_to_read(rom_list, request);
  return true;
}

// SERVICE 1: a sample every sample_delay seconds until SIGTERM or SIGINT,
// which end the run after the sample they come in; SIGHUP reads
// quillmar.cfg again before the next sample. 0 after a stop; -1 when the
// port has become unusable.
int16_t run_service(int argc, char** argv, int16_t fd, _roms* rom_list, RunRequest& request) {
  publish::start_service(request.sample_delay);
  ServiceWatch watch;
  watch.com = serial_port;
  watch.interval = request.sample_delay;
  service_ready(&watch);
  ServiceSignals signals;
  const int64_t start_time = pc::time_seconds();
  watch_presence(absence_bound());
  start_rescans(start_time);
  for (;;) {
    const int64_t sample_start = pc::time_seconds();
    elapsed_time = static_cast<int32_t>(sample_start - start_time);
    take_sample(fd, rom_list, request, sample_start);
    if (!service_sample_done(&watch, sample_start, readings_asked(rom_list, request))) return -1;
    presence_after_sample(rom_list, sensors_asked(rom_list, request), reading_tally.read_sensors, sample_start,
                          pc::time_seconds());
    // Between two samples, never in one: a stop that came during the
    // sample ends the service first.
    take_signals(&signals);
    if (signals.stop == 0) rescan_if_due(fd, rom_list, "quillmar.cfg", pc::time_seconds());
    owserver_sample_done(fd, rom_list);
    // What clients of OWSERVER wait for is read from the bus in the wait;
    // a service that has no wait (-d 0, or samples as long as -d) reads one
    // such after each sample. Either way a sample is delayed by one reading
    // at most.
    const int64_t next_sample = sample_start + (request.sample_delay > 0 ? request.sample_delay : 0);
    if (signals.stop == 0 && pc::time_seconds() >= next_sample) serve_one_fresh_reading(fd, rom_list);
    while (wait_for_sample(next_sample, &signals, owserver_work_fd())) serve_one_fresh_reading(fd, rom_list);
    if (signals.stop != 0) break;
    if (signals.reload) {
      signals.reload = false;
      if (!reload_service(argc, argv, &fd, rom_list, request, &watch)) return -1;
    }
  }
  service_stopping(watch, signals.stop);
  return 0;
}

}  // namespace

// Runs once per process in the program. Tests and fuzzers that call it again
// first put the scanner back with getopt_reset() and, where they care, set
// log_format and elapsed_time, which only the program's start gives values;
// everything else is set here on every call. Every early end returns -1 with
// the sensor list released; nothing here ends the process.
int16_t quillmar_main(int argc, char** argv) {
  hold_signals_from_the_start();
  printf("Quillmar v1.1\n\n");
  if (argc == 1) {
    release_signals_held_from_the_start();
    usage();
    return -1;
  }

  start_afresh();
  _roms rom_list = {nullptr, 0};
  read_rcfile("quillmar.cfg", &rom_list);
  publish::use_settings(settings.publishing);
  publish::name_sensors(sensor_names());

  RunRequest request;
  if (!scan_options(argc, argv, request)) {
    release_signals_held_from_the_start();
    // --version: the banner above is the version.
    if (!request.version) usage();
    release_list(&rom_list);
    return request.help || request.version ? 0 : -1;
  }
  if ((request.opts & OPT_INIT) && config_fault().ended_early) read_whole_for_search(argc, argv, &rom_list);

  request.as_service = settings.service == 1 && (request.opts & (OPT_ALL | OPT_SENSOR)) != 0;
  if (!request.as_service) note_owserver_ignored();
  if (request.as_service) {
    if (request.samples_given) {
      fprintf(stderr, "quillmar: %s 1 in quillmar.cfg: -n is ignored, the service samples until it is stopped\n",
              keyword::kService);
    }
    if (!hold_service_signals()) {
      release_list(&rom_list);
      return -1;
    }
  } else {
    release_signals_held_from_the_start();
  }

  const int16_t fd = Setup(serial_port);
  if (fd < 0) {
    // "initalizing": kept on purpose (docs/ARCHITECTURE.md).
    printf("Error initalizing COM%d\n", serial_port);
    hint_port_number(request);
    // So that systemd's journal says why the service failed to start.
    if (request.as_service) fprintf(stderr, "quillmar: COM%d cannot be set up: the service ends\n", serial_port);
    release_list(&rom_list);
    return -1;
  }
  publish::use_port(serial_port);
  if (request.opts & OPT_INIT) {
    discover_sensors(fd, &rom_list, request);
  } else {
    hint_if_nothing_to_read(&rom_list, request);
  }
  if (request.check) check_sensors(fd, &rom_list, (request.opts & OPT_SENSOR) ? request.sensor : -1);
  int16_t status = 0;
  if (request.as_service && (request.opts & (OPT_ALL | OPT_SENSOR)) == 0) {
    // The search of -i failed and left nothing to read: a service would
    // sample nothing for ever, where systemd could start it again.
    fprintf(stderr, "quillmar: the search failed, so the service has nothing to read and ends\n");
    status = -1;
  } else if (request.as_service) {
    status = run_service(argc, argv, fd, &rom_list, request);
    stop_owserver();
  } else if (!request.check || (request.opts & (OPT_ALL | OPT_SENSOR)) != 0) {
    // A check alone takes no samples: they would read nothing.
    run_samples(fd, &rom_list, request);
  }
  publish::end_run();

  release_list(&rom_list);
  // 0 whatever failed along the way: kept on purpose (docs/ARCHITECTURE.md);
  // only a service whose port became unusable fails.
  return status;
}

}  // namespace quillmar
