// The publishing lines of quillmar.cfg: what each line sets, which lines are
// broken, and that -i writes them back as they were read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "quillmar.h"
#include "test_folder.h"

namespace {

// Feeds small configuration files to read_rcfile() and checks its return value, what it prints and
// the settings it leaves, then has write_rcfile() put them out again. The values land in one
// global object, which this reference names, so a test starts from a Reset and compares the
// outcome through settings_text(). Two tables drive the single-line cases: kLines for what a line
// sets or fails to set, kRefusedPrefixes for the reason given on standard error. The sensor list
// travels apart from the settings, in a _roms that the caller passes in and frees after reading.
quillmar::publish::Settings& settings = quillmar::settings.publishing;
using quillmar::test::TestFolder;

// Works on construction only. There is no destructor, so what a test sets stays in the global
// settings until the next reset; a new test here needs its own Reset before it reads or writes
// anything.
struct Reset {
  Reset() { quillmar::reset_settings(); }
};

// What one reading gave: result is 0 for a file read to its end and -1 for a broken line, and
// printed is its standard output alone.
struct Read {
  int16_t result;
  std::string printed;
};

// The folder lives only for this call, so the file is gone once the result is returned; the
// settings and the list outlast it. Ownership of list->roms stays with the caller.
Read read_holding(const std::string& bytes, quillmar::_roms* list) {
  TestFolder folder;
  folder.write("quillmar.cfg", bytes);
  testing::internal::CaptureStdout();
  // Kept in a variable because the reading must be over before GetCapturedStdout() ends the
  // capture and hands over the text.
  const int16_t result = quillmar::read_rcfile("quillmar.cfg", list);
  return {result, testing::internal::GetCapturedStdout()};
}

// The settings as one line: host port prefix | user file | ca | metrics |
// expiry discovery-prefix.
std::string settings_text() {
  // Unset strings leave their separators standing, so a value that lands in the wrong field
  // changes the text. The plaintext mark is added only when the flag is on, which lets the other
  // expectations leave it out.
  return settings.mqtt_host + " " + std::to_string(settings.mqtt_port) + " " + settings.mqtt_prefix + " | " +
         settings.mqtt_user + " " + settings.mqtt_password_file + " | " + settings.mqtt_ca_file + " | " +
         settings.metrics_path + " | " + std::to_string(settings.mqtt_expire_seconds) + " " +
         settings.discovery_prefix + (settings.mqtt_plaintext ? " | plaintext" : "");
}

// The strings are literals, so cases can be copied freely. The line carries its own newline, and
// accepted decides both the expected return value and the expected output.
struct LineCase {
  const char* name;
  const char* line;
  bool accepted;
  const char* settings;  // settings_text() afterwards
};

// settings_text() straight after a reset: empty host, port 0 and empty prefix give " 0 ", the
// empty user and password file leave one blank between their bars, and the expiry of 0 is followed
// by an empty discovery prefix.
const char kNothingSet[] = " 0  |   |  |  | 0 ";

// Limits are tried one step outside: port 65536 is 2^16 and expiry 2147483648 is 2^31. Port 0 is
// refused for a host name but required when the host is a socket path. Broken lines expect
// kNothingSet, so a good host before a bad port must not be kept either. The UTF-8 literals are
// split after the last escape because a hex escape takes every hex digit that follows: without the
// split, the c of "che" would become part of \xBC.
const std::vector<LineCase> kLines = {
    {"BrokerHostPortAndPrefix", "MQTT broker.lan 1883 home/quillmar\n", true,
     "broker.lan 1883 home/quillmar |   |  |  | 0 "},
    {"KeywordInAnyCase", "mqtt broker.lan 8883 q\n", true, "broker.lan 8883 q |   |  |  | 0 "},
    {"LoginUserAndPasswordFile", "MQTT_AUTH quillmar /etc/quillmar/mqtt.pw\n", true,
     " 0  | quillmar /etc/quillmar/mqtt.pw |  |  | 0 "},
    {"TlsCaFile", "MQTT_TLS /etc/ssl/broker-ca.pem\n", true, " 0  |   | /etc/ssl/broker-ca.pem |  | 0 "},
    {"MetricsPath", "METRICS /var/lib/prometheus/node-exporter/quillmar.prom\n", true,
     " 0  |   |  | /var/lib/prometheus/node-exporter/quillmar.prom | 0 "},
    {"BrokerWithoutPrefixIsBroken", "MQTT broker.lan 1883\n", false, kNothingSet},
    {"BrokerWithoutPortIsBroken", "MQTT broker.lan\n", false, kNothingSet},
    {"PortZeroIsBroken", "MQTT broker.lan 0 q\n", false, kNothingSet},
    {"PortAboveSixteenBitsIsBroken", "MQTT broker.lan 65536 q\n", false, kNothingSet},
    {"PortWithLettersIsBroken", "MQTT broker.lan 1883x q\n", false, kNothingSet},
    {"WildcardInPrefixIsBroken", "MQTT broker.lan 1883 home/+\n", false, kNothingSet},
    {"MultiLevelWildcardInPrefixIsBroken", "MQTT broker.lan 1883 #\n", false, kNothingSet},
    {"PrefixEndingInSlashIsBroken", "MQTT broker.lan 1883 home/\n", false, kNothingSet},
    {"LoginWithoutPasswordFileIsBroken", "MQTT_AUTH quillmar\n", false, kNothingSet},
    {"TlsWithoutCaIsBroken", "MQTT_TLS\n", false, kNothingSet},
    {"MetricsWithoutPathIsBroken", "METRICS\n", false, kNothingSet},
    {"ExpiryInSeconds", "MQTT_EXPIRE 180\n", true, " 0  |   |  |  | 180 "},
    {"ExpiryOfZeroIsBroken", "MQTT_EXPIRE 0\n", false, kNothingSet},
    {"ExpiryWithLettersIsBroken", "MQTT_EXPIRE 3m\n", false, kNothingSet},
    {"ExpiryBeyondThirtyOneBitsIsBroken", "MQTT_EXPIRE 2147483648\n", false, kNothingSet},
    {"DiscoveryPrefix", "MQTT_DISCOVERY ha-test\n", true, " 0  |   |  |  | 0 ha-test"},
    {"DiscoveryPrefixWithWildcardIsBroken", "MQTT_DISCOVERY ha/#\n", false, kNothingSet},
    {"PrefixOfTheBrokersOwnTopicsIsBroken", "MQTT broker.lan 1883 $SYS/quillmar\n", false, kNothingSet},
    {"PrefixWithAnEmptyLevelIsBroken", "MQTT broker.lan 1883 home//quillmar\n", false, kNothingSet},
    {"PrefixBeginningWithSlashIsBroken", "MQTT broker.lan 1883 /quillmar\n", false, kNothingSet},
    {"PrefixInUtf8", "MQTT broker.lan 1883 k\xC3\xBC" "che/\xF0\x9F\x8C\xA1\n", true,
     "broker.lan 1883 k\xC3\xBC" "che/\xF0\x9F\x8C\xA1 |   |  |  | 0 "},
    {"UnixSocketHasPortZero", "MQTT /run/mosquitto/mqtt.sock 0 q\n", true, "/run/mosquitto/mqtt.sock 0 q |   |  |  | 0 "},
    {"UnixSocketWithAPortIsBroken", "MQTT /run/mosquitto/mqtt.sock 1883 q\n", false, kNothingSet},
    {"PlaintextChosen", "MQTT_PLAINTEXT 1\n", true, " 0  |   |  |  | 0  | plaintext"},
    {"PlaintextNotChosen", "MQTT_PLAINTEXT 0\n", true, kNothingSet},
    {"PlaintextOfTwoIsBroken", "MQTT_PLAINTEXT 2\n", false, kNothingSet},
    {"PlaintextWithoutValueIsBroken", "MQTT_PLAINTEXT\n", false, kNothingSet},
};

// GoogleTest finds this through the namespace of LineCase and shows the case by name; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PublishSettingLine : public testing::TestWithParam<LineCase> {};

TEST_P(PublishSettingLine, Effect) {
  const LineCase& c = GetParam();
  Reset reset;
  // Starts as null so that free() below is harmless even when the reader stops before any sensor
  // line.
  quillmar::_roms list = {nullptr, 0};
  const Read got = read_holding(c.line, &list);
  // EXPECT rather than ASSERT throughout, so a failed check still reaches the free() at the end.
  EXPECT_EQ(got.result, c.accepted ? 0 : -1);
  // A broken line is treated as every broken line of the file.
  EXPECT_EQ(got.printed, c.accepted ? "" : "Error reading .quillmarrc\n");
  // Needed beside the result: "MQTT_PLAINTEXT 0" is accepted and yet leaves the same text as a
  // refused line.
  EXPECT_EQ(settings_text(), c.settings);
  free(list.roms);
}

// The case name becomes the end of the test name, as in Lines/PublishSettingLine.Effect/TlsCaFile,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, PublishSettingLine, testing::ValuesIn(kLines),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Words after the prefix were always dropped, and still are, so that a file
// that works keeps working; standard error says they are ignored, and -i
// writes the line back without them.
TEST(PublishSettingsFile, WordsAfterThePrefixAreIgnoredWithAWarning) {
  // The two blanks in "extra  words" must come back unchanged in the warning, and "#comment" shows
  // that # starts no comment at this place.
  for (const char* more : {"extra", "extra  words", "#comment"}) {
    // Inside the loop on purpose: otherwise the broker left by the first pass would satisfy the
    // settings check of the later ones.
    Reset reset;
    TestFolder folder;
    folder.write("quillmar.cfg", std::string("TTY 1\nMQTT broker.lan 1883 q ") + more + "\n");
    quillmar::_roms list = {nullptr, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("quillmar: quillmar.cfg line 2: MQTT takes a host, a port and a topic prefix; \"") + more +
                  "\" after them is ignored\n");
    EXPECT_EQ(settings_text(), "broker.lan 1883 q |   |  |  | 0 ");
    free(list.roms);
  }
}

// A hand-made file with every publishing line, as -i finds it and must
// leave it: the lines come after the sensor list, which -i writes first.
const char kWithPublishing[] =
    "TTY 1\n"
    "FAIL_TIME 5\n"
    "READ_TIME 500\n"
    "SENSORS 1\n"
    "ROM 0 16 90 60 33 7 0 0 58 \n"
    "MQTT broker.lan 8883 home/quillmar\n"
    "MQTT_AUTH quillmar /etc/quillmar/mqtt.pw\n"
    "MQTT_TLS /etc/ssl/broker-ca.pem\n"
    "MQTT_EXPIRE 180\n"
    "MQTT_PLAINTEXT 1\n"
    "MQTT_DISCOVERY ha-test\n"
    "METRICS /var/lib/prometheus/node-exporter/quillmar.prom\n";

TEST(PublishSettingsFile, WrittenBackByteForByteAndReadAgain) {
  Reset reset;
  TestFolder folder;
  folder.write("quillmar.cfg", kWithPublishing);
  quillmar::_roms list = {nullptr, 0};
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), 0);
  const std::string read_first = settings_text();
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"), kWithPublishing);

  // Without this the comparison below would pass on values left over from the first reading, even
  // if the second one set nothing.
  quillmar::reset_settings();
  quillmar::_roms again = {nullptr, 0};
  ASSERT_EQ(quillmar::read_rcfile("quillmar.cfg", &again), 0);
  EXPECT_EQ(settings_text(), read_first);
  free(list.roms);
  free(again.roms);
}

// The first keywords are written with their defaults though nothing set them, while the publishing
// lines appear only for values that are set: here METRICS alone, assigned directly without reading
// a file.
TEST(PublishSettingsFile, OnlyTheLinesSetAreWritten) {
  Reset reset;
  TestFolder folder;
  settings.metrics_path = "quillmar.prom";
  uint8_t rom[8] = {16, 90, 60, 33, 7, 0, 0, 58};
  // Points at the array on the stack, so unlike the lists filled by the reader it must not be
  // freed.
  const quillmar::_roms list = {rom, 1};
  ASSERT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), 0);
  EXPECT_EQ(folder.read("quillmar.cfg"),
            "TTY 0\nFAIL_TIME 5\nREAD_TIME 500\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \nMETRICS quillmar.prom\n");
}

// Here line is the whole line, keyword included, without the newline, which the test adds. The
// text in why is the middle of the message; the test puts the file name and line number before it
// and the closing words after it.
struct RefusedPrefixCase {
  const char* name;
  const char* line;  // after the keyword
  const char* why;
};

// A prefix the broker will not take is said as such, naming what is wrong
// with it, and sets nothing: the run publishes nothing.
const std::vector<RefusedPrefixCase> kRefusedPrefixes = {
    {"BrokersOwnTopics", "MQTT broker.lan 1883 $SYS/quillmar",
     "has a topic prefix for MQTT that the broker will not take: \"$SYS/quillmar\" begins with $, which marks the "
     "broker's own topics; nothing is published"},
    {"SingleLevelWildcard", "MQTT broker.lan 1883 home/+",
     "has a topic prefix for MQTT that the broker will not take: \"home/+\" holds a wildcard (+ or #); nothing is "
     "published"},
    {"MultiLevelWildcard", "MQTT broker.lan 1883 #",
     "has a topic prefix for MQTT that the broker will not take: \"#\" holds a wildcard (+ or #); nothing is "
     "published"},
    {"EmptyLevelAtTheEnd", "MQTT broker.lan 1883 home/",
     "has a topic prefix for MQTT that the broker will not take: \"home/\" has an empty level; nothing is published"},
    {"DiscoveryPrefixWithAnEmptyLevel", "MQTT_DISCOVERY home//ha",
     "has a topic prefix for MQTT_DISCOVERY that the broker will not take: \"home//ha\" has an empty level; nothing "
     "is published"},
    // Bytes that are no topic text: the client library would refuse every
    // topic, and Home Assistant would get configs for topics without states.
    {"ByteThatIsNoUtf8", "MQTT broker.lan 1883 a\xFF" "b",
     "has a topic prefix for MQTT that the broker will not take: \"a\xFF" "b\" is not UTF-8 (the byte 0xFF); "
     "nothing is published"},
    {"Delete", "MQTT broker.lan 1883 a\x7F" "b",
     "has a topic prefix for MQTT that the broker will not take: \"a\\x7Fb\" holds a control character (U+007F); "
     "nothing is published"},
    {"ControlCharacter", "MQTT broker.lan 1883 a\x01" "b",
     "has a topic prefix for MQTT that the broker will not take: \"a\\x01b\" holds a control character (U+0001); "
     "nothing is published"},
    {"ControlCharacterOfTheLatinBlock", "MQTT_DISCOVERY ha\xC2\x85",
     "has a topic prefix for MQTT_DISCOVERY that the broker will not take: \"ha\xC2\x85\" holds a control "
     "character (U+0085); nothing is published"},
    {"OverlongSlash", "MQTT broker.lan 1883 a\xC0\xAF" "b",
     "has a topic prefix for MQTT that the broker will not take: \"a\xC0\xAF" "b\" is not UTF-8 (the byte 0xC0); "
     "nothing is published"},
    {"Surrogate", "MQTT broker.lan 1883 a\xED\xA0\x80",
     "has a topic prefix for MQTT that the broker will not take: \"a\xED\xA0\x80\" is not UTF-8 (the byte 0xED); "
     "nothing is published"},
    {"CutOffSequence", "MQTT broker.lan 1883 a\xE2\x82",
     "has a topic prefix for MQTT that the broker will not take: \"a\xE2\x82\" is not UTF-8 (the byte 0xE2 ends "
     "it too soon); nothing is published"},
    {"Noncharacter", "MQTT broker.lan 1883 a\xEF\xBF\xBF",
     "has a topic prefix for MQTT that the broker will not take: \"a\xEF\xBF\xBF\" holds a noncharacter (U+FFFF); "
     "nothing is published"},
};

void PrintTo(const RefusedPrefixCase& c, std::ostream* os) { *os << c.name; }

class RefusedPrefix : public testing::TestWithParam<RefusedPrefixCase> {};

// The expected texts tie each reason to the bytes: C2 85 decodes to 2 * 64 + 5 = 133, hence
// U+0085, while E2 announces three bytes and "a\xE2\x82" ends after two. ASCII control characters
// are quoted as visible escapes such as \x7F; the other bytes appear as they are.
TEST_P(RefusedPrefix, IsSaidAndSetsNothing) {
  Reset reset;
  TestFolder folder;
  folder.write("quillmar.cfg", std::string(GetParam().line) + "\n");
  quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), -1);
  // The text is dropped, but the call is needed: it ends the capture, and GoogleTest aborts if a
  // second one is started while the first is open.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("quillmar: quillmar.cfg line 1 ") + GetParam().why + "; the lines after it are not read\n");
  EXPECT_EQ(settings_text(), kNothingSet);
  free(list.roms);
}

// The file's reader gives the reason with the line's number.
TEST(RefusedPrefixInTheFile, IsSaidWithItsLine) {
  // The refused line stands second, after a good one, so the number in the message has to be
  // counted. Standard output gets the same general message as for other broken lines; the reason
  // goes to standard error only.
  Reset reset;
  TestFolder folder;
  folder.write("quillmar.cfg", "TTY 1\nMQTT broker.lan 1883 $SYS/q\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n");
  quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(quillmar::read_rcfile("quillmar.cfg", &list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error reading .quillmarrc\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: quillmar.cfg line 2 has a topic prefix for MQTT that the broker will not take: \"$SYS/q\" "
            "begins with $, which marks the broker's own topics; nothing is published; the lines after it are not "
            "read\n");
  EXPECT_EQ(settings.mqtt_host, "");
  free(list.roms);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, RefusedPrefix, testing::ValuesIn(kRefusedPrefixes),
                         [](const testing::TestParamInfo<RefusedPrefixCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
