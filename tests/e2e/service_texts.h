// What a service (SERVICE 1) says on standard error as it starts and as it
// stops, for the tests of the service and of what it finds meanwhile.
#ifndef QUILLMAR_TESTS_E2E_SERVICE_TEXTS_H
#define QUILLMAR_TESTS_E2E_SERVICE_TEXTS_H

#include <string>

namespace quillmar::test {

inline std::string started(int interval) {
  return "quillmar: service on COM1: a sample every " + std::to_string(interval) +
         " s until SIGTERM or SIGINT, SIGHUP reads quillmar.cfg again\n";
}

inline std::string stopped(const char* signal, int samples) {
  return std::string("quillmar: ") + signal + ": the service stops after " + std::to_string(samples) + " sample" +
         (samples == 1 ? "" : "s") + "\n";
}

}  // namespace quillmar::test

#endif
