#include "getopt.h"

namespace quillmar {

int16_t optind = 1;
int16_t opterr = 1;
char* optarg = nullptr;
int16_t optopt = 0;

int16_t getopt(int16_t argc, char** argv, const char* opts) {
  (void)argc;
  (void)argv;
  (void)opts;
  return -1;
}

}  // namespace quillmar
