// The program's fixed start-up texts as a user sees them, byte for byte: the
// banner and the usage text (\xF8 is the degree sign of code page 437). The
// unit tests and the end-to-end tests compare against these, so that each
// text is written down once.
#ifndef QUILLMAR_TESTS_EXPECTED_TEXTS_H
#define QUILLMAR_TESTS_EXPECTED_TEXTS_H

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

}  // namespace quillmar::test

#endif
