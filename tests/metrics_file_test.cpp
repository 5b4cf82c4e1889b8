// What the metrics file does to whatever its name leads to: only a regular
// file is replaced by a rename, keeping its mode; a link is followed, a
// device or a pipe is never replaced; the temporary files of killed runs go
// (earlier versions' too), a live writer's stays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "publish/messages.h"
#include "publish/metrics.h"
#include "test_folder.h"

namespace {

using quillmar::publish::metrics_text;
using quillmar::publish::MetricsFile;
using quillmar::publish::Reading;
using quillmar::test::TestFolder;

const char kPath[] = "quillmar.prom";
const char kKilledRunsFile[] = "quillmar.prom.writing-Ab12Cd";
const char kLiveWritersFile[] = "quillmar.prom.writing-Zz98Yy";
// How earlier versions named their temporary file, unlocked.
const char kEarlierVersionsFile[] = "quillmar.prom.Qx7Lm2";

// A file of earlier versions' naming, last written `age` seconds ago.
bool earlier_versions_file(const char* text, time_t age) {
  TestFolder::write(kEarlierVersionsFile, text);
  const timespec when[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
  return utimensat(AT_FDCWD, kEarlierVersionsFile, when, 0) == 0;
}

// The reading below, taken at second 61, in the file of the sample at 60.
std::string expected_text() {
  quillmar::publish::Series series;
  series.rom = "105A3C210700003A";
  series.celsius = "21.19";
  series.success = true;
  series.last_success = 61;
  return metrics_text("ttyS0", {series}, 60);
}

mode_t kind_of(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

bool listed(const TestFolder& folder, const std::string& name) {
  const std::vector<std::string> names = folder.names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct SafetyCase {
  const char* name;
  // Makes what kPath leads to; false when this machine does not let it.
  bool (*set_up)();
  void (*check)(const TestFolder& folder, const std::string& err);
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

class MetricsFileSafetyTest : public testing::TestWithParam<SafetyCase> {};

TEST_P(MetricsFileSafetyTest, WhatTheNameLeadsToAfterAWrite) {
  const SafetyCase& c = GetParam();
  TestFolder folder;
  if (!c.set_up()) GTEST_SKIP() << "not allowed here";
  const mode_t mask = umask(022);
  testing::internal::CaptureStderr();
  MetricsFile file(kPath, "ttyS0");
  Reading reading;
  reading.rom = "105A3C210700003A";
  reading.celsius = "21.19";
  reading.time = 61;
  file.reading(reading);
  file.write(60);
  const std::string err = testing::internal::GetCapturedStderr();
  umask(mask);
  c.check(folder, err);
}

const std::vector<SafetyCase> kCases = {
    {"SymbolicLinkStaysAndTheFileItNamesIsReplaced",
     [] {
       TestFolder::write("real.prom", "old\n");
       return symlink("real.prom", kPath) == 0;
     },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       EXPECT_EQ(kind_of(kPath), S_IFLNK);
       EXPECT_EQ(folder.read("real.prom"), expected_text());
     }},
    // As METRICS /dev/null would: the device is written, never renamed over.
    {"DeviceNodeIsWrittenInPlace",
     [] { return mknod(kPath, S_IFCHR | 0666, makedev(1, 3)) == 0; },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       EXPECT_EQ(kind_of(kPath), S_IFCHR);
       struct stat st;
       ASSERT_EQ(stat(kPath, &st), 0);
       EXPECT_EQ(st.st_rdev, makedev(1, 3));
       EXPECT_EQ(folder.names(), std::vector<std::string>{kPath});
     }},
    // Nobody reads it: the run is told at once instead of waiting for a
    // reader, and the pipe stays a pipe.
    {"PipeWithoutReaderIsRefusedAndStays", [] { return mkfifo(kPath, 0644) == 0; },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err,
                 "quillmar: METRICS quillmar.prom: cannot be written: No such device or address; the readings go on "
                 "without it\n");
       EXPECT_EQ(kind_of(kPath), S_IFIFO);
       EXPECT_EQ(folder.names(), std::vector<std::string>{kPath});
     }},
    {"ModeOfTheReplacedFileIsKept",
     [] {
       TestFolder::write(kPath, "old\n");
       return chmod(kPath, 0640) == 0;
     },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       struct stat st;
       ASSERT_EQ(stat(kPath, &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0640u);
       EXPECT_EQ(folder.read(kPath), expected_text());
     }},
    // A run killed while it wrote left its temporary file, which nobody
    // holds.
    {"TemporaryFileOfAKilledRunIsRemoved",
     [] {
       TestFolder::write(kKilledRunsFile, "half a fi");
       return true;
     },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       EXPECT_EQ(folder.names(), std::vector<std::string>{kPath});
     }},
    // Another run writing at the same moment holds its temporary file
    // locked.
    {"TemporaryFileOfALiveWriterStays",
     [] {
       TestFolder::write(kLiveWritersFile, "half a fi");
       static int held = -1;
       if (held >= 0) close(held);
       held = open(kLiveWritersFile, O_RDONLY | O_CLOEXEC);
       return held >= 0 && flock(held, LOCK_EX) == 0;
     },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       EXPECT_TRUE(listed(folder, kLiveWritersFile));
       EXPECT_EQ(folder.read(kPath), expected_text());
     }},
    // Killed while they wrote, earlier versions left metrics text under
    // NAME.XXXXXX that no run removed.
    {"EarlierVersionsLeftoverIsRemoved",
     [] { return earlier_versions_file("# HELP quillmar_temperature_celsius Temp", 3600); },
     [](const TestFolder& folder, const std::string& err) {
       EXPECT_EQ(err, "");
       EXPECT_EQ(folder.names(), std::vector<std::string>{kPath});
     }},
    // Such a file written a moment ago may be an earlier version's live
    // write; a file of that shape with other text is somebody else's.
    {"EarlierVersionsFileJustWrittenStays",
     [] { return earlier_versions_file("# HELP quillmar_temperature_celsius Temp", 0); },
     [](const TestFolder& folder, const std::string&) { EXPECT_TRUE(listed(folder, kEarlierVersionsFile)); }},
    {"FileOfThatNameWithOtherTextStays", [] { return earlier_versions_file("my notes\n", 3600); },
     [](const TestFolder& folder, const std::string&) { EXPECT_TRUE(listed(folder, kEarlierVersionsFile)); }},
};

INSTANTIATE_TEST_SUITE_P(Metrics, MetricsFileSafetyTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SafetyCase>& info) { return std::string(info.param.name); });

}  // namespace
