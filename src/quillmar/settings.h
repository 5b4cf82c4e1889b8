// The defaults of the first six settings, and numbers as the command line
// and quillmar.cfg give them; the settings themselves are declared in
// quillmar.h, the defaults of the others in its `Settings`.
#ifndef QUILLMAR_QUILLMAR_SETTINGS_H
#define QUILLMAR_QUILLMAR_SETTINGS_H

#include <cstdint>
#include <string>

namespace quillmar {

// The settings' values before quillmar.cfg and the command line, at the
// start of the program and of every run.
constexpr uint8_t kDefaultSerialPort = 0;
constexpr int16_t kDefaultFailTime = 5;
constexpr int16_t kDefaultReadTime = 500;
constexpr int16_t kDefaultLogFormat = 1;

// Every family the program can read, where no FAMILIES line named some:
// the default of the ports that a DOS PC never had (a kernel w1 master, a
// DS2480B), on which nearly every thermometer is a DS18B20. A passive
// adapter keeps the DS1820 alone, as its files always had.
void keep_every_family_unless_named();

// A number as the command line and the configuration file give it: leading
// white space, an optional sign, decimal digits up to the first other
// character; no digits read as 0. The value wraps at 32 bits instead of
// saturating or overflowing, so that every setting below gets the same low
// bits whatever the text.
int32_t to_number(const char* text);

// The low bits that a setting keeps of a number.
int16_t low16(int32_t value);
uint8_t low8(int32_t value);

// The low 16 or 8 bits of the number that `text` gives, as low16 and low8
// of to_number. When that is not the number the text says (a number that
// wraps, or text that is no number or more than one), standard error says
// what it was taken as; `what` names where the text stands, for example
// "-n" or "quillmar.cfg line 2: TTY".
// Text of a file or of the command line in a message, its control
// characters made visible: a line end in it would break the message's
// line, and a tab would look like a blank.
std::string shown_text(const std::string& bytes);

int16_t taken16(const char* text, const std::string& what);
uint8_t taken8(const char* text, const std::string& what);

}  // namespace quillmar

#endif
