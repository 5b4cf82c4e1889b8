#include "getopt.h"

#include <unistd.h>

#include <cstring>

namespace quillmar {

int16_t optind = 1;
int16_t opterr = 1;
char* optarg = nullptr;
int16_t optopt = 0;

namespace {

// Position of the next option character inside argv[optind]; 1 means the
// scanner stands at the start of a fresh word. It lives outside getopt() only
// so that getopt_reset() can reach it. It counts as far as a word can be long
// (Linux passes words of up to 128 KiB): 16 bits would wrap inside a long
// run of option letters and index in front of the word.
int sp = 1;

const char kIllegalOption[] = ": illegal option -- ";
const char kArgumentRequired[] = ": option requires an argument -- ";

// Unbuffered, straight to handle 2, so that the message is out before the
// caller prints anything and is never held in a stdio buffer.
void complain(const char* program, const char* text, int16_t c) {
  char errbuf[2];
  errbuf[0] = static_cast<char>(c);
  errbuf[1] = '\n';
  ssize_t ignored = write(2, program, strlen(program));
  ignored = write(2, text, strlen(text));
  ignored = write(2, errbuf, 2);
  (void)ignored;
}

// The option letter `c` in `opts`, or null. ':' marks arguments and is
// never found as a letter.
const char* find_letter(const char* opts, int16_t c) {
  if (c == ':') return nullptr;
  for (const char* cp = opts; *cp != '\0'; ++cp) {
    if (static_cast<int16_t>(static_cast<signed char>(*cp)) == c) return cp;
  }
  return nullptr;
}

}  // namespace

int16_t getopt(int16_t argc, char** argv, const char* opts) {
  if (sp == 1) {
    if (optind >= argc) return -1;
    const char* word = argv[optind];
    if (word[0] != '-' || word[1] == '\0') return -1;
    if (strcmp(word, "--") == 0) {
      ++optind;
      return -1;
    }
  }

  const int16_t c = static_cast<signed char>(argv[optind][sp]);
  optopt = c;

  const char* cp = find_letter(opts, c);
  if (cp == nullptr) {
    if (opterr) complain(argv[0], kIllegalOption, c);
    if (argv[optind][++sp] == '\0') {
      ++optind;
      sp = 1;
    }
    return '?';
  }

  if (cp[1] == ':') {
    if (argv[optind][sp + 1] != '\0') {
      optarg = &argv[optind++][sp + 1];
    } else if (++optind >= argc) {
      if (opterr) complain(argv[0], kArgumentRequired, c);
      sp = 1;
      return '?';
    } else {
      optarg = argv[optind++];
    }
    sp = 1;
    return c;
  }

  if (argv[optind][++sp] == '\0') {
    sp = 1;
    ++optind;
  }
  optarg = nullptr;
  return c;
}

void getopt_reset() {
  optind = 1;
  opterr = 1;
  optarg = nullptr;
  optopt = 0;
  sp = 1;
}

}  // namespace quillmar
