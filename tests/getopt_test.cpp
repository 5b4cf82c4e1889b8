/*
 * Drives a getopt-style option scanner through a table of command lines and checks, call by call,
 * its return value, the globals optarg, optind and optopt, and the text it writes to stderr. Argv
 * turns a case's words into an argc/argv pair, and ScanTest replays the expected steps against it.
 * The scanner remembers its place between calls, even inside a word of grouped letters, so the
 * tests call getopt_reset before they scan and again when done. Separate tests cover silenced
 * messages, the reset itself and very long words.
 */
#include "getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quillmar::getopt;
using quillmar::getopt_reset;
using quillmar::optarg;
using quillmar::opterr;
using quillmar::optind;
using quillmar::optopt;

// A colon marks the letter before it as taking an argument. The question mark is listed too, so
// "-?" returns the same value as an error and differs only by printing nothing.
const char kOptions[] = "?hiavr:f:s:l:t:d:n:o:";

// Where optarg must point after a call: into word `word` at `offset`, or
// null (kNull), or left alone (kKept: whatever the call before left there).
struct Arg {
  int word;
  int offset;
};
// Negative words cannot be argv indexes, so the two markers never collide with a real position;
// their offsets are not read.
constexpr Arg kNull = {-1, 0};
constexpr Arg kKept = {-2, 0};

// What one call must return and leave in the globals. A call that returns -1 leaves optopt at the
// last letter scanned.
struct Step {
  int16_t result;
  int16_t optind;
  Arg arg;
  int16_t optopt;
};

struct ScanCase {
  const char* name;
  std::vector<std::string> words;  // after argv[0]
  std::vector<Step> steps;
  std::string messages;            // all that reaches handle 2
};

// The program's path as given, in full, heads every message.
const char kProgram[] = "/opt/bin/quillmar";

// Owns the words and the pointers to them. It must outlive the scan, since optarg points into its
// strings.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& words) {
    storage_.push_back(kProgram);
    storage_.insert(storage_.end(), words.begin(), words.end());
    // Pointers are taken only once every string is in place: a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& word : storage_) pointers_.push_back(&word[0]);
    // Ends the array as a real argv does; argc does not count this entry.
    pointers_.push_back(nullptr);
  }
  int16_t argc() const { return static_cast<int16_t>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Word 1 is the first listed word, as word 0 is the program. For "-as2", 'a' leaves optind at 1
// because letters remain; 's' then takes the rest of the word, {1, 3}, and optind becomes 2. For
// "-s", "2" the argument is a word of its own, {2, 0}, so optind goes from 1 straight to 3. The
// byte E9 is expected as 233 - 256 = -23, its value as a signed char.
const std::vector<ScanCase> kScanCases = {
    {"NoWords", {}, {{-1, 1, kNull, 0}, {-1, 1, kNull, 0}}, ""},
    {"LoneDashEndsWithoutConsuming", {"-", "-v"}, {{-1, 1, kNull, 0}, {-1, 1, kNull, 0}}, ""},
    {"WordWithoutDashEnds", {"foo", "-v"}, {{-1, 1, kNull, 0}}, ""},
    {"DoubleDashIsConsumed", {"--", "-v"}, {{-1, 2, kNull, 0}}, ""},
    {"ScanResumesBehindDoubleDash", {"-a", "--", "-v", "x"},
     {{'a', 2, kNull, 'a'}, {-1, 3, kNull, 'a'}, {'v', 4, kNull, 'v'}, {-1, 4, kNull, 'v'}}, ""},
    {"GroupedLettersAdvanceAfterTheLast", {"-iav"},
     {{'i', 1, kNull, 'i'}, {'a', 1, kNull, 'a'}, {'v', 2, kNull, 'v'}, {-1, 2, kNull, 'v'}}, ""},
    {"ArgumentInSameWord", {"-s2"}, {{'s', 2, {1, 2}, 's'}, {-1, 2, kKept, 's'}}, ""},
    {"ArgumentInNextWord", {"-s", "2"}, {{'s', 3, {2, 0}, 's'}, {-1, 3, kKept, 's'}}, ""},
    {"LetterAfterArgumentOptionIsArgument", {"-sa"}, {{'s', 2, {1, 2}, 's'}}, ""},
    {"ArgumentOptionInsideGroup", {"-as2"}, {{'a', 1, kNull, 'a'}, {'s', 2, {1, 3}, 's'}}, ""},
    {"NextWordTakenWhateverItIs", {"-l", "-v"}, {{'l', 3, {2, 0}, 'l'}, {-1, 3, kKept, 'l'}}, ""},
    {"EmptyNextWordIsAnArgument", {"-l", ""}, {{'l', 3, {2, 0}, 'l'}}, ""},
    {"MissingArgumentAtEnd", {"-s"}, {{'?', 2, kNull, 's'}, {-1, 2, kNull, 's'}},
     std::string(kProgram) + ": option requires an argument -- s\n"},
    {"MissingArgumentKeepsEarlierOptarg", {"-l", "x", "-s"},
     {{'l', 3, {2, 0}, 'l'}, {'?', 4, {2, 0}, 's'}},
     std::string(kProgram) + ": option requires an argument -- s\n"},
    {"UnknownLetterThenGoesOnInWord", {"-xa"},
     {{'?', 1, kNull, 'x'}, {'a', 2, kNull, 'a'}, {-1, 2, kNull, 'a'}},
     std::string(kProgram) + ": illegal option -- x\n"},
    {"UnknownLetterAtEndOfWord", {"-ax", "-v"},
     {{'a', 1, kNull, 'a'}, {'?', 2, kNull, 'x'}, {'v', 3, kNull, 'v'}},
     std::string(kProgram) + ": illegal option -- x\n"},
    {"UnknownLetterKeepsEarlierOptarg", {"-s2", "-p"}, {{'s', 2, {1, 2}, 's'}, {'?', 3, {1, 2}, 'p'}},
     std::string(kProgram) + ": illegal option -- p\n"},
    {"ColonIsNeverAnOption", {"-:"}, {{'?', 2, kNull, ':'}},
     std::string(kProgram) + ": illegal option -- :\n"},
    {"LettersAreCaseSensitive", {"-I"}, {{'?', 2, kNull, 'I'}},
     std::string(kProgram) + ": illegal option -- I\n"},
    {"QuestionMarkIsAnOptionWithoutMessage", {"-?"}, {{'?', 2, kNull, '?'}}, ""},
    {"HighCharacterIsUnknownAndNegative", {"-\xE9"}, {{'?', 2, kNull, -23}},
     std::string(kProgram) + ": illegal option -- \xE9\n"},
    {"NonOptionEndsScan", {"-a", "foo", "-v"}, {{'a', 2, kNull, 'a'}, {-1, 2, kNull, 'a'}, {-1, 2, kNull, 'a'}},
     ""},
    {"OptargNullAfterOptionWithoutArgument", {"-s2", "-v"}, {{'s', 2, {1, 2}, 's'}, {'v', 3, kNull, 'v'}}, ""},
    {"ArgumentOptionAsLastLetterOfGroup", {"-as", "5"}, {{'a', 1, kNull, 'a'}, {'s', 3, {2, 0}, 's'}}, ""},
    {"SeveralMessagesInOrder", {"-x", "-y", "-s"},
     {{'?', 2, kNull, 'x'}, {'?', 3, kNull, 'y'}, {'?', 4, kNull, 's'}},
     std::string(kProgram) + ": illegal option -- x\n" + kProgram + ": illegal option -- y\n" + kProgram +
         ": option requires an argument -- s\n"},
};

// Makes googletest print a failing parameter by its name; it is found because it shares the
// namespace of ScanCase.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTest : public testing::TestWithParam<ScanCase> {
 protected:
  void SetUp() override { getopt_reset(); }
  void TearDown() override { getopt_reset(); }
};

TEST_P(ScanTest, StepsAndMessages) {
  const ScanCase& c = GetParam();
  Argv args(c.words);
  char** argv = args.argv();

  testing::internal::CaptureStderr();
  // Base for kKept: the value before the first call, then refreshed after every step.
  const char* previous_arg = optarg;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& want = c.steps[i];
    const int16_t got = getopt(args.argc(), argv, kOptions);
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(got, want.result);
    EXPECT_EQ(optind, want.optind);
    EXPECT_EQ(optopt, want.optopt);
    if (want.arg.word == kNull.word) {
      EXPECT_EQ(optarg, nullptr);
    } else if (want.arg.word == kKept.word) {
      EXPECT_EQ(optarg, previous_arg);
    } else {
      // Compares addresses, not text: optarg must point into the caller's own word, not at a copy.
      EXPECT_EQ(optarg, argv[want.arg.word] + want.arg.offset);
    }
    previous_arg = optarg;
  }
  // Compared once after all calls, so the order of messages counts and a stray one fails the case.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Getopt, ScanTest, testing::ValuesIn(kScanCases),
                         [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST(Getopt, OpterrZeroSilencesBothMessages) {
  getopt_reset();
  opterr = 0;
  Argv args({"-x", "-s"});
  testing::internal::CaptureStderr();
  // An unknown letter first, then a missing argument: both still return '?' and consume their
  // word, which brings optind to 3.
  EXPECT_EQ(getopt(args.argc(), args.argv(), kOptions), '?');
  EXPECT_EQ(getopt(args.argc(), args.argv(), kOptions), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(optind, 3);
  getopt_reset();
}

TEST(Getopt, ResetStartsAFreshScanInsideAWord) {
  getopt_reset();
  Argv first({"-iav"});
  ASSERT_EQ(getopt(first.argc(), first.argv(), kOptions), 'i');  // stands inside the word now
  // These values differ from the defaults checked below, so the checks can tell whether the reset
  // restored them.
  optarg = first.argv()[0];
  opterr = 0;
  optopt = 'q';

  getopt_reset();
  EXPECT_EQ(optind, 1);
  EXPECT_EQ(opterr, 1);
  EXPECT_EQ(optarg, nullptr);
  EXPECT_EQ(optopt, 0);
  // optind was still 1 inside "-iav", so only a new scan shows that the place within the word was
  // cleared too. An index left at the 'a' would land on the 2 of "-s2".
  Argv second({"-s2"});
  EXPECT_EQ(getopt(second.argc(), second.argv(), kOptions), 's');
  EXPECT_STREQ(optarg, "2");
  getopt_reset();
}

// Linux passes words of up to 128 KiB; the position inside a word must count
// that far and never wrap to a negative index in front of the word.
TEST(Getopt, WordsLongerThanSixteenBitsOfLettersAreScannedToTheirEnd) {
  struct Case {
    size_t letters;
    const char* tail;
  };
  // The dash is at index 0, so the last 'i' is at index `letters` and the first three cases end
  // around 32767, the 16-bit signed limit. 70000 also passes 65535, and 131070 letters with the
  // dash and the 'l' make 131072 characters.
  const Case cases[] = {{32766, ""}, {32767, ""}, {32768, ""}, {70000, "s5"}, {131070, "l"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letters);
    getopt_reset();
    opterr = 0;
    // "day.log" is the argument only for the tail "l"; in the other cases it is the plain word
    // that ends the scan.
    Argv args({"-" + std::string(c.letters, 'i') + c.tail, "day.log"});
    size_t seen = 0;
    int16_t result;
    while ((result = getopt(args.argc(), args.argv(), kOptions)) == 'i') ++seen;
    EXPECT_EQ(seen, c.letters);
    if (std::string(c.tail) == "s5") {
      EXPECT_EQ(result, 's');
      EXPECT_STREQ(optarg, "5");
      EXPECT_EQ(optind, 2);
    } else if (std::string(c.tail) == "l") {
      EXPECT_EQ(result, 'l');
      EXPECT_STREQ(optarg, "day.log");
      EXPECT_EQ(optind, 3);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(optind, 2);
    }
    // Whether "day.log" was taken or still stands at optind, no option is left.
    EXPECT_EQ(getopt(args.argc(), args.argv(), kOptions), -1);
  }
  getopt_reset();
}

}  // namespace
