// The lines of quillmar.cfg that set sensors up by their ROM codes, so that
// a sensor keeps its name, offset and resolution whatever its place in the
// list, and the two that choose how the list and the readings come out:
//
//   NAME ROM TEXT         a name for the sensor, to the end of the line (UTF-8)
//   OFFSET ROM DEGREES    added to its Celsius value before every output
//   RESOLUTION ROM BITS   9 to 12, set on a 12-bit sensor once a run
//   KEEP_NUMBERS 1        -i keeps each listed sensor at its number
//   OUTPUT csv|json|influx  the readings in that form instead of -o's
//
// ROM is the code as -i lists it: 16 hex digits, the family code first.
// Without these lines nothing the program writes changes.
#ifndef QUILLMAR_QUILLMAR_SENSOR_SETUP_H
#define QUILLMAR_QUILLMAR_SENSOR_SETUP_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sensor_list.h"

namespace quillmar {

enum class Output : uint8_t { kFormatOfO, kCsv, kJson, kInflux };

// What the lines say of one sensor.
struct SensorSetup {
  uint8_t rom[kRomSize];
  std::string name;         // empty: none
  std::string offset_text;  // as the line gave it; empty: no offset
  float offset;             // degrees Celsius
  int16_t resolution;       // bits; 0: none asked for
};

struct SetupSettings {
  std::vector<SensorSetup> sensors;  // in the order the file first names them
  bool keep_numbers;
  Output output;
};
extern SetupSettings setup_settings;

// Every line's effect undone, as a run starts.
void reset_sensor_setup();

// Whether `keyword`, a line's first word, is one of these lines' (the whole
// word, in any case).
bool is_setup_keyword(const char* keyword);

// The line that begins with such a keyword, whole, without its line end.
// False, with why it cannot be read and the settings as they were, for a
// line that does not say what its keyword needs.
bool read_setup_line(const char* keyword, const std::string& line, std::string* why);

// The lines of what is set, in the order they were read. False when a
// write failed.
bool write_setup_lines(FILE* file);

// The setup of the sensor with this ROM code, or null.
const SensorSetup* setup_of(const uint8_t* rom);

// 16 upper-case hex digits, bus order, as -i lists a code.
std::string rom_digits(const uint8_t* rom);

// The sensor's name, or its ROM code where it has none.
std::string sensor_label(const uint8_t* rom);

// Every name, by ROM code as rom_digits gives it: what publishing shows.
std::map<std::string, std::string> sensor_names();

// The Celsius value that the outputs show: the reading plus its offset.
float with_offset(const uint8_t* rom, float celsius);

}  // namespace quillmar

#endif
