// The keywords of quillmar.cfg: one table (keywords.cpp) gives each its
// name, how a token is matched to it, its reader, its writer (what -i
// writes back), its reset and a line that says what it does. rcfile.cpp
// walks the file's lines and hands each to its keyword's row.
#ifndef QUILLMAR_QUILLMAR_KEYWORDS_H
#define QUILLMAR_QUILLMAR_KEYWORDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config_lines.h"
#include "config_words.h"
#include "quillmar.h"

namespace quillmar {

enum class Match : uint8_t {
  // The file's first six keywords: a token that begins with the keyword, in
  // any case, is that keyword, the first in the table's order deciding; the
  // line is read in pieces of 79 characters, each further piece a line of
  // its own.
  kLeadingLetters,
  // Every keyword added since: the whole token, in any case; the line is
  // read whole.
  kWholeWord,
};

// What a keyword's reader is given of its line.
struct KeywordLine {
  const char* name;  // the keyword as the table spells it
  // The line's words behind the keyword, up to a zero byte (the first six:
  // of the piece read).
  Words words;
  // The line (the first six: the piece) as the file holds it, for the
  // messages and for the readers that take it whole.
  std::string_view text;
  FilePlace place;
  _roms* rom_list;
  // The first six only: the file and the piece, so that LOG can read on
  // through the pieces behind it, and the keyword's place in the piece.
  FILE* file;
  bool* at_ctrl_z;
  int length;
  size_t keyword_at;
  // Set by a reader that has read its line to its end.
  bool read_to_line_end;
};

enum class LineRead : uint8_t {
  kRead,
  kRefused,  // "Error reading .quillmarrc", the reason (or, without one,
             // the line) on standard error, and the lines after it not read
  kEnds,     // the reading ends at once, without a message
};

struct Keyword {
  const char* name;
  Match match;
  LineRead (*read)(KeywordLine* line, std::string* why);
  // Writes the keyword's lines for what is set, none otherwise; false when
  // a write failed. Null for the rows that write a line per set-up sensor.
  bool (*write)(FILE* file, const char* name, const _roms* rom_list);
  // The rows that set a sensor up write its line here, sensor by sensor,
  // all of them together where the first of them stands in the table.
  bool (*write_for_sensor)(FILE* file, const char* name, const SensorSetup& setup);
  void (*reset)();
  // One line of documentation: what follows the name on the keyword's line
  // ("HOST PORT PREFIX"), and what it does.
  const char* values;
  const char* what;
};

// The row that `token` is, by the rule `match`; null for any other token.
const Keyword* keyword_of(std::string_view token, Match match);

// Every row's lines, in the table's order.
bool write_keywords(FILE* file, const _roms* rom_list);
// The lines of the rows of `match` that `wanted` takes, in the table's order
// (the rows of a line per sensor together, sensor by sensor).
bool write_keywords(FILE* file, const _roms* rom_list, Match match, bool (*wanted)(const Keyword&, const void*),
                    const void* context);
// What the row writes now, all its lines.
std::string keyword_lines(const Keyword& keyword, const _roms* rom_list);
// The rows of `match`, in the table's order.
std::vector<const Keyword*> keywords_of(Match match);

// The lines of the sensor list, for the code that changes the file line by
// line (config_edit.h): what the reader takes a line whose first word is
// `first_word` for, and the lines as -i writes them, without their ends.
enum class ListLine : uint8_t { kNone, kCount, kRom };
ListLine list_line_of(std::string_view first_word);
std::string list_count_line(int16_t count);                     // SENSORS
std::string rom_line(const _roms* rom_list, int16_t sensor);  // ROM

// The FAMILIES line that keeps these families, as -i writes it.
std::string families_line(const uint8_t* codes, int count);

}  // namespace quillmar

#endif
