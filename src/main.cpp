#include <cstdio>

#include "quillmar.h"

int main(int argc, char** argv) {
  // Users log from cron or a service with both streams in one file; whole
  // lines of standard output then land before any later message on standard
  // error, in the order the program wrote them.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  return quillmar::quillmar_main(argc, argv);
}
