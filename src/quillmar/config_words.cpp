// The words of a quillmar.cfg line and the shared readers of its values.
#include "config_words.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "ds1820.h"
#include "sensor_list.h"
#include "settings.h"
#include "utf8.h"

namespace quillmar {

namespace {

// A carriage return is not a separator, so one left in the line would become part of a word.
bool is_separator(char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// The word is a view into the line, so the line's text must outlive it. At the end of the line the
// result is empty and last_at() gives the line's length.
std::string_view Words::next() {
  while (at_ < line_.size() && is_separator(line_[at_])) ++at_;
  last_at_ = at_;
  while (at_ < line_.size() && !is_separator(line_[at_])) ++at_;
  return line_.substr(last_at_, at_ - last_at_);
}

bool Words::at_end() const {
  for (size_t i = at_; i < line_.size(); ++i)
    if (!is_separator(line_[i])) return false;
  return true;
}

// Does not move the position, so next() afterwards still gives the first of these words. Blanks
// inside stay: " my  room \n" gives "my  room".
std::string_view Words::rest() const {
  size_t start = at_;
  while (start < line_.size() && is_separator(line_[start])) ++start;
  size_t end = line_.size();
  while (end > start && is_separator(line_[end - 1])) --end;
  return line_.substr(start, end - start);
}

bool same_word(std::string_view word, const char* keyword) {
  const std::string_view name(keyword);
  // The sizes are compared first because a view has no terminating zero, and strncasecmp must not
  // read past the word.
  return word.size() == name.size() && strncasecmp(word.data(), keyword, name.size()) == 0;
}

bool begins_with_word(std::string_view word, const char* keyword) {
  const std::string_view name(keyword);
  return word.size() >= name.size() && strncasecmp(word.data(), keyword, name.size()) == 0;
}

bool read_flag(Words* words, bool* value) {
  const std::string_view word = words->next();
  // "01" and "1 x" are both refused, and `value` is left as it was. The word is used up either
  // way.
  if ((word != "0" && word != "1") || !words->at_end()) return false;
  *value = word == "1";
  return true;
}

bool read_whole_number(std::string_view word, long low, long high, long* number) {
  if (word.empty()) return false;
  // strtol needs a terminating zero, which a view into the line does not have.
  const std::string text(word);
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would refuse
  // a good number.
  errno = 0;
  const long value = strtol(text.c_str(), &end, 10);
  // For "12x", `end` stops at the x and the word is refused.
  if (end == text.c_str() || *end != '\0' || errno != 0 || value < low || value > high) return false;
  *number = value;
  return true;
}

bool all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (const char ch : word)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Words behind the path are not checked here; they stay in `words` for the caller.
bool read_path(Words* words, std::string* path) {
  const std::string_view word = words->next();
  if (word.empty()) return false;
  *path = std::string(word);
  return true;
}

bool read_rom_code(std::string_view word, uint8_t* rom, std::string* why) {
  if (word.empty()) {
    *why = "names no ROM code";
    return false;
  }
  bool hex = word.size() == 2 * kRomSize;
  // Stops at the first character that is no hex digit; a word of the wrong length skips the loop.
  for (size_t i = 0; hex && i < word.size(); ++i) hex = hex_digit(word[i]) >= 0;
  if (!hex) {
    *why = "has \"" + shown_text(std::string(word)) + "\" where a ROM code of 16 hex digits belongs, as -i lists it";
    return false;
  }
  // Two digits make a byte, the high one first: "28" gives 2 * 16 + 8 = 40, which is 0x28. `rom`
  // is already overwritten when the CRC check below fails.
  for (int i = 0; i < kRomSize; ++i) rom[i] = static_cast<uint8_t>(hex_digit(word[2 * i]) * 16 + hex_digit(word[2 * i + 1]));
  // A CRC-8 run over the code together with its own CRC byte comes to 0 when they match.
  if (crc8(rom, kRomSize) != 0) {
    *why = "has the ROM code " + std::string(word) + ", whose last two digits are not its CRC-8: a digit is mistyped";
    return false;
  }
  return true;
}

bool read_degrees(std::string_view word, float* degrees) {
  size_t i = 0;
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) ++i;
  double value = 0;
  size_t digits = 0;
  // Digits are read by hand, so no locale can change the decimal point. "-12.5" builds 12, adds 5
  // * 0.1 and is negated at the end.
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i, ++digits) value = value * 10 + (word[i] - '0');
  if (i < word.size() && word[i] == '.') {
    double scale = 0.1;
    size_t fraction = 0;
    for (++i; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i, ++fraction, scale /= 10)
      value += (word[i] - '0') * scale;
    // A point needs a digit behind it: "5." is refused, while ".5" passes.
    if (fraction == 0) return false;
    digits += fraction;
  }
  // Refuses a lone sign and anything left over, such as "5C". Leading zeros count towards the nine
  // digits.
  if (digits == 0 || i != word.size() || digits > 9) return false;
  *degrees = static_cast<float>(negative ? -value : value);
  return true;
}

bool printable_utf8(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const utf8::Character character = utf8::character_at(p, end);
    // The zero length has to be caught here: it would leave p in place and the loop would not end.
    // Empty text passes.
    if (character.length == 0 || utf8::is_control(character.code)) return false;
    p += character.length;
  }
  return true;
}

}  // namespace quillmar
