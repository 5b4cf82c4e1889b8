// The main module: entry point, usage text, configuration file, readings
// and reports.
#ifndef QUILLMAR_QUILLMAR_H
#define QUILLMAR_QUILLMAR_H

#include <cstdint>
#include <string>
#include <vector>

#include "families.h"
#include "publish/publish.h"
#include "sensor_list.h"

namespace quillmar {

// Action flags of the word `opts`.
constexpr uint16_t OPT_INIT = 0x01;
constexpr uint16_t OPT_VERBOSE = 0x04;
constexpr uint16_t OPT_SENSOR = 0x20;
constexpr uint16_t OPT_ALL = 0x40;

constexpr int kLogFileSize = 1024;  // with the terminating zero

// Settings.
extern uint8_t serial_port;
extern char log_file[kLogFileSize];
extern int16_t fail_time;
extern int16_t read_time;
extern int16_t log_format;
extern int32_t elapsed_time;

// How the readings of a sample come out: the format of -o, or one record
// per sample in one of the forms of OUTPUT (output_formats.h).
enum class Output : uint8_t { kFormatOfO, kCsv, kJson, kInflux };

// What the lines that set a sensor up by its ROM code say of it.
struct SensorSetup {
  uint8_t rom[kRomSize];
  std::string name;         // empty: none
  std::string offset_text;  // as the line gave it; empty: no offset
  float offset;             // degrees Celsius
  int16_t resolution;       // bits; 0: none asked for
};

// The settings that the keywords added to quillmar.cfg since its first six
// give (the six give the globals above). Each keyword's row in
// src/quillmar/keywords.cpp reads, writes and resets its part of them; the
// values here are the defaults.
struct Settings {
  // The family codes that a search keeps, in the order the file gives them.
  uint8_t families[kMaxFamilies] = {kDs1820Family};
  int16_t family_count = 1;
  // A FAMILIES line was read: the families a search keeps are the user's.
  bool families_named = false;
  // 1: each sample of -a converts every sensor at once (Skip ROM, Convert T)
  // and waits once, when no device on the bus is parasite-powered; 0
  // converts one sensor after the other.
  int16_t convert_all = 0;
  // 1: with -a or -t the run is a service, which samples every -d seconds
  // until SIGTERM or SIGINT (service.h); 0 takes -n samples.
  int16_t service = 0;
  // Where a service serves its readings over the owserver protocol,
  // "ADDRESS:PORT" (OWSERVER); empty: nowhere.
  std::string owserver;
  // A service searches its bus again every this many seconds, between two
  // samples; 0: never (rescan.h says why 300).
  int32_t rescan_seconds = 300;
  // A reading further than this from its sensor's last one taken is read
  // once more (plausibility.h); 0: every reading counts. As the file gave it.
  float max_step = 0;
  std::string max_step_text;
  // -i keeps every listed sensor at its number (keep_numbers.h).
  bool keep_numbers = false;
  Output output = Output::kFormatOfO;
  std::vector<SensorSetup> sensors;  // in the order the file first names them
  publish::Settings publishing;      // handed to publishing at every run's start
};
extern Settings settings;

// The keywords of quillmar.cfg, in the order -i writes them, each with the
// line that says what it does (its row in src/quillmar/keywords.cpp): what
// the manual must name.
struct KeywordDoc {
  const char* name;
  const char* values;  // what follows the name on its line, "CODE TEXT"
  const char* what;
};
std::vector<KeywordDoc> keyword_docs();

// The whole program: start-up, option scan and run sequence. The result is
// the exit status (-1 is seen as 255).
int16_t quillmar_main(int argc, char** argv);

void usage();

// The settings that quillmar.cfg and the command line may change, back at
// their defaults, as every run starts from them: reading the file only sets
// what its lines name.
void reset_settings();

int16_t read_rcfile(const char* fname, _roms* rom_list);
int16_t write_rcfile(const char* fname, const _roms* rom_list);
// As read_rcfile, but on to the end of the file past every broken line, as
// -i reads it: a broken line sets nothing, standard error says that it is
// kept as it is, and write_rcfile writes it back after the sensor list.
// Nothing goes to standard output for a broken line.
int16_t read_rcfile_whole(const char* fname, _roms* rom_list);

// The first broken line that the last reading of quillmar.cfg met, where
// and why ("quillmar.cfg line 4", "is not understood: \"...\""); both
// empty when it met none.
struct ConfigFault {
  std::string where;
  std::string why;
  bool ended_early = false;  // the reading ended before the end of the file
  bool broken() const { return !where.empty(); }
};
const ConfigFault& config_fault();

int16_t read_temp(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);
int16_t read_all(int16_t fd, _roms* rom_list, int16_t opts);
float do_temp(const uint8_t* scratch);
long double c2f(float temp);
// c2f in integer arithmetic, every step rounded to the 64-bit significand
// of the PC's extended precision, the result then to the nearest long
// double; c2f uses it where long double is shorter.
long double c2f_extended(float temp);
int16_t log_line(const char* buf);

}  // namespace quillmar

#endif
