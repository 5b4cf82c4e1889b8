// OUTPUT csv|json|influx: the readings of a sample as one record that the
// tools of today read, in place of the format of -o, on the console or in
// the -l file. A sample gathers its readings and writes them at its end,
// in one piece; failure messages stay on standard output, where they always
// are.
//
//   csv     RFC 4180: a header row (time, then each sensor's name or ROM
//           code) once per log file, then a row per sample: the ISO 8601
//           UTC time and the Celsius values as printed, an empty field for
//           a failed reading
//   json    JSON Lines: an object per sample with the time (ISO 8601 and
//           Unix seconds) and per sensor its number, ROM code, name,
//           whether it read, Celsius and Fahrenheit
//   influx  the InfluxDB line protocol: a line per reading, measurement
//           quillmar, tags rom and name, fields celsius and fahrenheit,
//           the sample's time in nanoseconds; a failed reading writes none
#ifndef QUILLMAR_QUILLMAR_OUTPUT_FORMATS_H
#define QUILLMAR_QUILLMAR_OUTPUT_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "quillmar.h"
#include "sensor_list.h"

namespace quillmar {

// The form that `word` names in quillmar.cfg, in any case; false for none.
bool output_named(const std::string& word, Output* output);
// Its word; null for the format of -o.
const char* output_word(Output output);
// Every word, as a message lists them: "csv, json and influx".
std::string output_words();

// OUTPUT asks for a form this build writes; the format of -o is then not
// written at all. A build without the JSON library says once, when a run
// starts, that it writes -o's format instead.
bool structured_output();
void note_output_unavailable();

// One sensor of a sample's record.
struct RecordedReading {
  int16_t sensor;
  uint8_t rom[kRomSize];
  bool read;
  std::string celsius;     // "%3.2f", the offset added
  std::string fahrenheit;  // "%3.2f"
};

// The sample that starts at `sample_time` (seconds since 1970 UTC) reads
// every listed sensor (`all`) and/or the one numbered `one_sensor` (-1:
// none); each is a failed reading until it reads.
void begin_record(int64_t sample_time, const _roms* rom_list, bool all, int16_t one_sensor);
void record_reading(int16_t sensor, float celsius, long double fahrenheit);
// Writes the record where the readings go.
void end_record();

// Text of whole lines where the records go: the log file, or the console.
void write_structured(const std::string& text);

// The texts of a record, without the header row, each line with its end.
std::string csv_header(const std::vector<RecordedReading>& readings);
std::string csv_row(int64_t sample_time, const std::vector<RecordedReading>& readings);
std::string json_line(int64_t sample_time, const std::vector<RecordedReading>& readings);
std::string influx_lines(int64_t sample_time, const std::vector<RecordedReading>& readings);

// 2024-03-05T14:07:00Z
std::string iso_utc_time(int64_t seconds);

// What a run learned of its output (the header row written); a run starts
// without it.
void forget_output_facts();

}  // namespace quillmar

#endif
