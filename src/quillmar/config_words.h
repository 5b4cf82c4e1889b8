// The words of a quillmar.cfg line, and the readers of the values that
// several keywords share: numbers, 0 or 1, ROM codes, paths, degrees and
// names. Each reader checks a value and nothing else; what a line does with
// it is its keyword's row in keywords.cpp.
#ifndef QUILLMAR_QUILLMAR_CONFIG_WORDS_H
#define QUILLMAR_QUILLMAR_CONFIG_WORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar {

// The words of one line: runs of characters between blanks, tabs and line
// ends, as the file has always been cut up.
class Words {
 public:
  explicit Words(std::string_view line) : line_(line) {}
  // The next word; empty once the line has no more.
  std::string_view next();
  // Where the word that next() gave last begins in the line.
  size_t last_at() const { return last_at_; }
  // Nothing but blanks and tabs is left.
  bool at_end() const;
  // What is left, without the blanks and tabs around it.
  std::string_view rest() const;

 private:
  std::string_view line_;
  size_t at_ = 0;
  size_t last_at_ = 0;
};

// The whole word, in any case, or its first letters.
bool same_word(std::string_view word, const char* keyword);
bool begins_with_word(std::string_view word, const char* keyword);

// 0 or 1 as the next word, and nothing after it.
bool read_flag(Words* words, bool* value);

// A whole decimal number from `low` to `high` and nothing else (a sign
// allowed): a cut-off or out-of-range value would send the readings
// somewhere else, or expire them at another time than the one written.
bool read_whole_number(std::string_view word, long low, long high, long* number);

// Nothing but the digits 0 to 9, at least one.
bool all_digits(std::string_view word);

// The next word as a path: any word; false when the line has none.
bool read_path(Words* words, std::string* path);

// A ROM code as -i lists it: 16 hex digits, the family code first. A code
// whose CRC-8 fails names no sensor that can be on a bus: a digit is
// mistyped, and the line would never apply. False with `why` (the words
// after the keyword's name in a message).
bool read_rom_code(std::string_view word, uint8_t* rom, std::string* why);

// Degrees as a decimal number: a sign, digits, a point and digits, nine
// digits at most.
bool read_degrees(std::string_view word, float* degrees);

// The whole text is UTF-8, without control characters: a line end, a tab
// or an escape would break the lines of the outputs that carry it.
bool printable_utf8(std::string_view text);

}  // namespace quillmar

#endif
