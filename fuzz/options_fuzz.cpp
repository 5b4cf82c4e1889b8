// Any argument vector. The input's bytes, split at every zero byte, are the
// words after argv[0].
//
// The option scanner alone, with the program's option string and with the
// first word as an option string, must stay inside the words, hand out only
// letters of its string, keep optind within argc and end after at most one
// call per character.
//
// Then the whole program runs on the words, in a folder of its own, on an
// emulated PC made afresh for every input: COM1 has a thermometer and a
// serial number chip, and its adapter comes loose for good after 16 resets
// (so that a long sampling run fails fast instead of reading for minutes),
// COM2 is absent, COM3 has an adapter with no device, and COM4 a noisy bus.
// The program must return 0 or -1, free what it took, and leave a
// quillmar.cfg, if it wrote one, that reads back to the settings it ran with
// and lists only thermometers of its buses, each once.
// Every '/' of a word becomes '_', so that no log path leaves the folder,
// and a vector that asks for more than 50 samples is only scanned.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "getopt.h"
#include "pc/emulated/emulated_pc.h"
#include "publish/publish.h"
#include "quillmar.h"
#include "support/main_call.h"
#include "work_folder.h"

namespace {

const char kProgramOptions[] = "?hiavr:f:s:l:t:d:n:o:";
constexpr int16_t kMostSamples = 50;

class Argv {
 public:
  Argv(const std::vector<std::string>& words) : storage_(words) {
    for (std::string& word : storage_) pointers_.push_back(&word[0]);
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }
  const std::string& word(int i) const { return storage_[i]; }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Whether `p` points at a character of word `i` or at its terminating zero.
bool inside_word(Argv& args, int i, const char* p) {
  const char* word = args.argv()[i];
  return p >= word && p <= word + args.word(i).size();
}

// The number of an option argument as the program reads it: a sign and
// digits, wrapping at 32 bits, cut to 16.
int16_t sample_count(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// Scans the words as `options` says, checking every step; returns the
// count of the last -n (1 when there is none).
int16_t scan_with(Argv& args, const char* options) {
  int16_t samples = 1;
  quillmar::getopt_reset();
  quillmar::opterr = 0;
  const int16_t argc = args.argc() > INT16_MAX ? INT16_MAX : static_cast<int16_t>(args.argc());
  size_t bound = static_cast<size_t>(argc) + 1;
  for (int i = 0; i < argc; ++i) bound += args.word(i).size();

  for (size_t calls = 0;; ++calls) {
    if (calls > bound) abort();  // the scan does not end
    const int16_t result = quillmar::getopt(argc, args.argv(), options);
    if (quillmar::optind < 1 || quillmar::optind > argc) abort();
    if (result == -1) break;
    if (result == '?') continue;
    const char* letter = result == ':' ? nullptr : strchr(options, static_cast<char>(result));
    if (letter == nullptr || result == 0) abort();  // a letter the string does not hold
    if (letter[1] == ':') {
      // The rest of the word just left, or the whole next word.
      if (quillmar::optarg == nullptr || !inside_word(args, quillmar::optind - 1, quillmar::optarg)) abort();
      if (result == 'n') samples = sample_count(quillmar::optarg);
    } else if (quillmar::optarg != nullptr) {
      abort();
    }
  }
  quillmar::getopt_reset();
  return samples;
}

void install_machine() {
  using namespace quillmar::pc;
  EmulatedPc& pc = install_emulated_pc();
  pc.attach_bus(1, bus_from_text("device 10 5A 3C 21 07 00 00\n"
                                 "temperature 21.1875\n"
                                 "device 01 F3 84 0D 11 00 00\n"
                                 "unplugged resets 16..\n"));
  pc.attach_bus(3, bus_from_text(""));
  pc.attach_bus(4, bus_from_text("device 10 C8 2F 96 02 08 00\n"
                                 "temperature -4.75\n"
                                 "noise 0.02 seed 7\n"
                                 "unplugged resets 24..\n"));
  for (int com : {1, 3, 4}) pc.bus(com)->trace().enable(false);
}

// The codes of the thermometers on the buses of install_machine().
const uint8_t kThermometers[2][8] = {{0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00, 0x3A},
                                      {0x10, 0xC8, 0x2F, 0x96, 0x02, 0x08, 0x00, 0x83}};

bool a_thermometer(const uint8_t* rom) {
  for (const uint8_t* known : kThermometers)
    if (memcmp(rom, known, 8) == 0) return true;
  return false;
}

// The settings a quillmar.cfg written by this run must give back, and the
// sensors it found: thermometers of the buses, each once.
void check_written_file() {
  // A log file of that name gets the readings appended to it.
  if (access("quillmar.cfg", F_OK) != 0 || strcmp(quillmar::log_file, "quillmar.cfg") == 0) return;
  const uint8_t port = quillmar::serial_port;
  const int16_t fail = quillmar::fail_time;
  const int16_t read = quillmar::read_time;
  // The file holds the path up to its first carriage return, line end or
  // Ctrl-Z, and gives back the first blank-separated token of that.
  std::string path(quillmar::log_file, strcspn(quillmar::log_file, "\r\n\x1A"));
  path.erase(0, path.find_first_not_of(" \t") == std::string::npos ? path.size() : path.find_first_not_of(" \t"));
  path.resize(strcspn(path.c_str(), " \t"));

  // The command line sets none of the others: they stay at their defaults.
  quillmar::reset_settings();
  quillmar::_roms list = {nullptr, 0};
  const int16_t result = quillmar::read_rcfile("quillmar.cfg", &list);
  bool same = result == 0 && quillmar::serial_port == port && quillmar::fail_time == fail &&
              quillmar::read_time == read && path == quillmar::log_file && list.max > 0 &&
              quillmar::settings.family_count == 1 && quillmar::settings.families[0] == 0x10 && quillmar::settings.convert_all == 0 &&
              quillmar::settings.service == 0 &&
              quillmar::settings.publishing.mqtt_host.empty() && quillmar::settings.publishing.mqtt_user.empty() &&
              quillmar::settings.publishing.mqtt_ca_file.empty() && quillmar::settings.publishing.metrics_path.empty();
  for (int i = 0; same && i < list.max; ++i) {
    const uint8_t* rom = list.roms + 8 * i;
    same = a_thermometer(rom);
    for (int j = 0; same && j < i; ++j) same = memcmp(rom, list.roms + 8 * j, 8) != 0;
  }
  free(list.roms);
  if (!same) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"quillmar"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0) words.push_back(word);

  int16_t samples;
  {
    Argv args(words);
    samples = scan_with(args, kProgramOptions);
    if (args.argc() > 1) {
      const std::string options = args.word(1);
      scan_with(args, options.c_str());
    }
  }
  // Thousands of samples take seconds and reach nothing that a few do not.
  if (samples > kMostSamples) return 0;

  for (std::string& w : words)
    for (char& c : w)
      if (c == '/') c = '_';
  quillmar::fuzz::enter_work_folder("options");
  quillmar::fuzz::empty_work_folder();
  install_machine();
  quillmar::test::as_a_fresh_process();
  Argv args(words);
  const int16_t status = quillmar::quillmar_main(args.argc(), args.argv());
  if (status != 0 && status != -1) abort();
  fflush(stdout);
  check_written_file();
  return 0;
}
