// The option scanner: walks the command-line words one option letter at a
// time.
#ifndef QUILLMAR_GETOPT_H
#define QUILLMAR_GETOPT_H

#include <cstdint>

namespace quillmar {

extern int16_t optind;
extern int16_t opterr;
extern char* optarg;
extern int16_t optopt;

int16_t getopt(int16_t argc, char** argv, const char* opts);

}  // namespace quillmar

#endif
