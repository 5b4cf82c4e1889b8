// The NAME, OFFSET, RESOLUTION, KEEP_NUMBERS and OUTPUT lines of
// quillmar.cfg: read, kept and written back.
#include "sensor_setup.h"

#include <cstdio>
#include <cstring>

#include <strings.h>

#include "ds1820.h"
#include "quillmar.h"

namespace quillmar {

// Turns setup lines into one shared object, setup_settings, answers lookups from it by ROM code,
// and prints it back as lines. read_setup_line finds the keyword's reader in a table, steps past
// the keyword and hands over the position; the reader checks the whole line before it stores
// anything, so a refused line changes nothing. Lines that name the same ROM code meet in one
// entry, where a later value replaces an earlier one. Reading only adds or overwrites, so
// reset_sensor_setup has to come first for a removed line to lose its effect.
SetupSettings setup_settings = {{}, false, Output::kFormatOfO};

namespace {

constexpr int kLowestResolution = 9;
constexpr int kHighestResolution = 12;

struct OutputName {
  Output output;
  const char* word;
};
// kFormatOfO has no entry, so no OUTPUT line can ask for it and none is written for it; it holds
// only until a line picks another form.
constexpr OutputName kOutputs[] = {{Output::kCsv, "csv"}, {Output::kJson, "json"}, {Output::kInflux, "influx"}};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// The next word of `line` from `at` on, and `at` behind it.
std::string next_word(const std::string& line, size_t* at) {
  while (*at < line.size() && is_blank(line[*at])) ++*at;
  const size_t start = *at;
  while (*at < line.size() && !is_blank(line[*at])) ++*at;
  // At the end of the line this is an empty word, which is how the readers notice a missing
  // argument.
  return line.substr(start, *at - start);
}

// Nothing but blanks from `at` on.
bool only_blanks_after(const std::string& line, size_t at) {
  for (; at < line.size(); ++at)
    if (!is_blank(line[at])) return false;
  return true;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A word of the file in a message, its control characters made visible, so
// that one cannot rewrite the user's terminal.
std::string visible(const std::string& word) {
  std::string text;
  for (const char ch : word) {
    // Through unsigned char, because where char is signed a UTF-8 byte would be negative and pass
    // for a control character. An escape byte comes out as the four characters \x1B.
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += ch;
    }
  }
  return text;
}

// A ROM code as -i lists it. A code whose CRC-8 fails names no sensor that
// can be on a bus: a digit is mistyped, and the line would never apply.
bool read_rom(const std::string& word, uint8_t* rom, std::string* why) {
  if (word.empty()) {
    *why = "names no ROM code";
    return false;
  }
  // The length is settled before any digit, so the pairs taken below always exist.
  bool hex = word.size() == 2 * kRomSize;
  for (size_t i = 0; hex && i < word.size(); ++i) hex = hex_digit(word[i]) >= 0;
  if (!hex) {
    *why = "has \"" + visible(word) + "\" where a ROM code of 16 hex digits belongs, as -i lists it";
    return false;
  }
  // Two digits make a byte, the high one first: "28" gives 2 * 16 + 8 = 40, which is 0x28.
  for (int i = 0; i < kRomSize; ++i) rom[i] = static_cast<uint8_t>(hex_digit(word[2 * i]) * 16 + hex_digit(word[2 * i + 1]));
  // The CRC-8 run over a code together with its own CRC byte leaves 0, so all the bytes go in and
  // nothing is compared separately.
  if (crc8(rom, kRomSize) != 0) {
    *why = "has the ROM code " + word + ", whose last two digits are not its CRC-8: a digit is mistyped";
    return false;
  }
  return true;
}

// The whole text is UTF-8, without control characters: a line end, a tab
// or an escape would break the lines of the outputs that carry it.
bool printable_utf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    int more;
    uint32_t code;
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) return false;
      ++p;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The lead byte and its `more` followers must all lie before `end`, or the loop below would
    // read past the text. A lone C2 at the end has 1 byte left, and 1 <= 1 refuses it.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each follower adds six bits: C2 B0 starts as 2 and becomes 2 * 64 + 0x30 = 0xB0, the
      // degree sign. C2 85 becomes 0x85, a control character that the range check below refuses.
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code < 0xA0)) {
      return false;
    }
    p += more + 1;
  }
  return true;
}

// Degrees as a decimal number: a sign, digits, a point and digits.
bool read_degrees(const std::string& word, float* degrees) {
  // For "-0.25" the whole part gives 0 with one digit, the fraction adds 2 * 0.1 and 5 * 0.01 with
  // two more, and the sign is applied last. ".5" is accepted, "5." is not.
  size_t i = 0;
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) ++i;
  double value = 0;
  size_t digits = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i, ++digits) value = value * 10 + (word[i] - '0');
  if (i < word.size() && word[i] == '.') {
    double scale = 0.1;
    size_t fraction = 0;
    for (++i; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i, ++fraction, scale /= 10)
      value += (word[i] - '0') * scale;
    if (fraction == 0) return false;
    digits += fraction;
  }
  // Anything left over, such as an exponent or a unit, refuses the word, as do more than nine
  // digits counted on both sides of the point.
  if (digits == 0 || i != word.size() || digits > 9) return false;
  *degrees = static_cast<float>(negative ? -value : value);
  return true;
}

// Finds the entry of this ROM code or appends an empty one. Call it only once the line has passed
// its checks, or a refused line would leave an entry behind. Use the reference at once: a later
// append may move the vector's elements.
SensorSetup& setup_for(const uint8_t* rom) {
  for (SensorSetup& setup : setup_settings.sensors)
    if (memcmp(setup.rom, rom, kRomSize) == 0) return setup;
  SensorSetup setup = {{}, "", "", 0.0f, 0};
  memcpy(setup.rom, rom, kRomSize);
  setup_settings.sensors.push_back(setup);
  return setup_settings.sensors.back();
}

bool read_name(const std::string& line, size_t at, std::string* why) {
  uint8_t rom[kRomSize];
  if (!read_rom(next_word(line, &at), rom, why)) return false;
  while (at < line.size() && is_blank(line[at])) ++at;
  size_t end = line.size();
  while (end > at && is_blank(line[end - 1])) --end;
  // The name is the rest of the line without its outer blanks, so spaces inside it stay. A tab
  // inside it does not pass the next check.
  const std::string name = line.substr(at, end - at);
  if (name.empty()) {
    *why = "gives the sensor no name";
    return false;
  }
  if (!printable_utf8(name)) {
    *why = "has a name that is not UTF-8 text, or holds a control character";
    return false;
  }
  setup_for(rom).name = name;
  return true;
}

bool read_offset(const std::string& line, size_t at, std::string* why) {
  uint8_t rom[kRomSize];
  if (!read_rom(next_word(line, &at), rom, why)) return false;
  const std::string word = next_word(line, &at);
  float degrees = 0;
  if (!read_degrees(word, &degrees) || !only_blanks_after(line, at)) {
    *why = "needs the offset in degrees Celsius after the ROM code, such as -0.25, and nothing after it";
    return false;
  }
  SensorSetup& setup = setup_for(rom);
  // The text is kept beside the number so that the line is written back exactly as given, and so
  // that an offset of 0 still counts as set.
  setup.offset_text = word;
  setup.offset = degrees;
  return true;
}

bool read_resolution(const std::string& line, size_t at, std::string* why) {
  uint8_t rom[kRomSize];
  if (!read_rom(next_word(line, &at), rom, why)) return false;
  if (!twelve_bit_family(rom[0])) {
    *why = "names a sensor of family " + std::to_string(rom[0]) + ", whose resolution cannot be set";
    return false;
  }
  const std::string word = next_word(line, &at);
  // Compared as text, so "09" or "+9" becomes 0 and fails the range check.
  const int bits = word == "9" ? 9 : word == "10" ? 10 : word == "11" ? 11 : word == "12" ? 12 : 0;
  if (bits < kLowestResolution || bits > kHighestResolution || !only_blanks_after(line, at)) {
    *why = "needs a resolution of 9 to 12 bits after the ROM code, and nothing after it";
    return false;
  }
  setup_for(rom).resolution = static_cast<int16_t>(bits);
  return true;
}

bool read_keep_numbers(const std::string& line, size_t at, std::string* why) {
  const std::string word = next_word(line, &at);
  if ((word != "0" && word != "1") || !only_blanks_after(line, at)) {
    *why = "needs 1 (or 0) and nothing after it";
    return false;
  }
  setup_settings.keep_numbers = word == "1";
  return true;
}

bool read_output(const std::string& line, size_t at, std::string* why) {
  const std::string word = next_word(line, &at);
  if (only_blanks_after(line, at)) {
    for (const OutputName& output : kOutputs) {
      if (strcasecmp(word.c_str(), output.word) == 0) {
        setup_settings.output = output.output;
        return true;
      }
    }
  }
  *why = "needs one of csv, json and influx, and nothing after it";
  return false;
}

// The contract of a reader: `at` stands just behind the keyword, and on false `why` is filled and
// setup_settings is untouched.
struct SetupLine {
  const char* keyword;
  bool (*read)(const std::string& line, size_t at, std::string* why);
};
constexpr SetupLine kSetupLines[] = {
    {"NAME", read_name},
    {"OFFSET", read_offset},
    {"RESOLUTION", read_resolution},
    {"KEEP_NUMBERS", read_keep_numbers},
    {"OUTPUT", read_output},
};

const SetupLine* setup_line(const char* keyword) {
  for (const SetupLine& line : kSetupLines)
    if (strcasecmp(keyword, line.keyword) == 0) return &line;
  return nullptr;
}

}  // namespace

void reset_sensor_setup() { setup_settings = {{}, false, Output::kFormatOfO}; }

bool is_setup_keyword(const char* keyword) { return setup_line(keyword) != nullptr; }

// An unknown keyword returns false without filling `why`, so ask is_setup_keyword first when the
// message matters.
bool read_setup_line(const char* keyword, const std::string& line, std::string* why) {
  const SetupLine* setup = setup_line(keyword);
  if (setup == nullptr) return false;
  size_t at = 0;
  next_word(line, &at);  // the keyword
  // A reader's message starts with its verb and gets the keyword in the table's spelling in front,
  // as in "NAME names no ROM code".
  if (!setup->read(line, at, why)) {
    *why = std::string(setup->keyword) + " " + *why;
    return false;
  }
  return true;
}

// Only what differs from the defaults is written, and a sensor's lines come out together. After
// the first failed write, `ok` short-circuits the rest.
bool write_setup_lines(FILE* file) {
  bool ok = true;
  if (setup_settings.keep_numbers) ok = ok && fputs("KEEP_NUMBERS 1\n", file) != EOF;
  for (const OutputName& output : kOutputs)
    if (setup_settings.output == output.output) ok = ok && fprintf(file, "OUTPUT %s\n", output.word) >= 0;
  for (const SensorSetup& setup : setup_settings.sensors) {
    const std::string rom = rom_digits(setup.rom);
    if (!setup.name.empty()) ok = ok && fprintf(file, "NAME %s %s\n", rom.c_str(), setup.name.c_str()) >= 0;
    if (!setup.offset_text.empty())
      ok = ok && fprintf(file, "OFFSET %s %s\n", rom.c_str(), setup.offset_text.c_str()) >= 0;
    if (setup.resolution != 0) ok = ok && fprintf(file, "RESOLUTION %s %d\n", rom.c_str(), setup.resolution) >= 0;
  }
  return ok;
}

// The pointer goes into the vector, so it is good only until an entry is added or the settings are
// reset.
const SensorSetup* setup_of(const uint8_t* rom) {
  for (const SensorSetup& setup : setup_settings.sensors)
    if (memcmp(setup.rom, rom, kRomSize) == 0) return &setup;
  return nullptr;
}

std::string rom_digits(const uint8_t* rom) {
  char text[2 * kRomSize + 1];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator fills the final byte of `text`.
  for (int i = 0; i < kRomSize; ++i) snprintf(text + 2 * i, 3, "%02X", rom[i]);
  return text;
}

std::string sensor_label(const uint8_t* rom) {
  const SensorSetup* setup = setup_of(rom);
  return setup != nullptr && !setup->name.empty() ? setup->name : rom_digits(rom);
}

// Returns a copy, so a reload can hold the old names while the settings are replaced and then
// compare. Being sorted by ROM code, the map does not change when lines merely change places.
std::map<std::string, std::string> sensor_names() {
  std::map<std::string, std::string> names;
  for (const SensorSetup& setup : setup_settings.sensors)
    if (!setup.name.empty()) names[rom_digits(setup.rom)] = setup.name;
  return names;
}

// A sensor with no entry, or with only a name or resolution, gets its reading back unchanged.
float with_offset(const uint8_t* rom, float celsius) {
  const SensorSetup* setup = setup_of(rom);
  return setup != nullptr && !setup->offset_text.empty() ? celsius + setup->offset : celsius;
}

}  // namespace quillmar
