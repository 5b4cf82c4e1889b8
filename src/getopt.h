// The option scanner: walks the command-line words one option letter at a
// time, from left to right, and reports wrong options on handle 2 itself.
//
// The names are those of the classic scanner but live in namespace quillmar,
// so they never meet the C library's getopt, optind, optarg, optopt, opterr.
#ifndef QUILLMAR_GETOPT_H
#define QUILLMAR_GETOPT_H

#include <cstdint>

namespace quillmar {

extern int16_t optind;  // word being scanned; after -1, the first non-option word
extern int16_t opterr;  // 0 silences the scanner's messages
extern char* optarg;    // argument of the last option that took one, else null
extern int16_t optopt;  // last option character examined, known or not

// Returns the next option letter of `opts`, '?' for an unknown letter or a
// missing argument, or -1 when the options end. A letter followed by ':' in
// `opts` takes an argument; ':' itself is never an option.
int16_t getopt(int16_t argc, char** argv, const char* opts);

// Puts the scanner back to the state a fresh process starts in: optind 1,
// opterr 1, optarg null, optopt 0, and the position inside the word at the
// start. The program scans its one command line once and never calls this;
// it exists for tests and fuzzers that run several scans in one process.
void getopt_reset();

}  // namespace quillmar

#endif
