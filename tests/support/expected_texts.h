// The program's fixed texts as a user sees them, byte for byte: the banner
// and the usage text (\xF8 is the degree sign of code page 437), and the
// console's lines of a sample's readings. The unit tests and the end-to-end
// tests compare against these, so that each text is written down once.
#ifndef QUILLMAR_TESTS_EXPECTED_TEXTS_H
#define QUILLMAR_TESTS_EXPECTED_TEXTS_H

#include <cstdio>
#include <string>

namespace quillmar::test {

inline constexpr char kBanner[] = "Quillmar v1.1\n\n";

inline constexpr char kUsage[] =
    "\nUsage: quillmar -s<comport> [-i -d -l -r -v -t -p -a]\n"
    "                -i                            Initalize .quillmarrc file\n"
    "                -s1                           Set serial port [1-4]\n"
    "                -la:\\temp.log                 Send output to logfile\n"
    "                -f5                           Fail delay in S\n"
    "                -r500                         Read delay in mS\n"
    "                -v                            Verbose output\n"
    "                -t0                           Read Sensor #\n"
    "                -a                            Read all Sensors\n"
    "                -d5                           Delay between samples (in sec.)\n"
    "                -n50                          Number of times to repeat\n"
    "                -o2                           Output format for logfile\n"
    "\nLogfile formats:  1 = One line per sensor, time, \xF8" "C, \xF8" "F (default)\n"
    "                  2 = One line per sample, elapsed time, temperature in \xF8" "C\n"
    "                  3 = Same as #2, except temperature is in \xF8" "F\n"
    "        #2 and #3 have the data seperated by tabs, suitable for import\n"
    "        into a spreadsheet or other graphing software.\n";

// The console's lines of one sample of sensors 0 to count - 1, which read
// first_celsius, first_celsius + 1, ... degrees.
inline std::string console_readings(double first_celsius, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[64];
    const double c = first_celsius + i;
    snprintf(line, sizeof line, "Sensor %d C: %3.2f F: %3.2f\n", i, c, c * 9 / 5 + 32);
    text += line;
  }
  return text;
}

}  // namespace quillmar::test

#endif
