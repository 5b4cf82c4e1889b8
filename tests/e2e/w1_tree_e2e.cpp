// The simulated kernel tree through FUSE, read as another program would:
// who may open it, and the readers it lets go on at the same time where
// the kernel releases its bus mutex. Without FUSE these tests skip, and
// fail where QUILLMAR_REQUIRE_SERVERS says the machine has it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "w1_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole file, or "error N" when it cannot be opened or read.
std::string read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "error " + std::to_string(errno);
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
  const int error = got < 0 ? errno : 0;
  close(fd);
  return error ? "error " + std::to_string(error) : bytes;
}

int write_file(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int error = whole ? 0 : errno;
  close(fd);
  return error;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char kDs1820[] = "10-000007213c5a";
const char kSensor[] = "28-02000084d9a2";
const std::string kTwoSensors =
    "device 10 5A 3C 21 07 00 00\ntemperature 21.1875\ndevice 28 A2 D9 84 00 00 02\ntemperature -10.5\n";

// sysfs is open to every user; its modes keep writing to root.
TEST(W1TreeAccess, AnotherUserReadsTheTreeButWritesNoFileOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can become another user";
  QUILLMAR_START_W1_TREE(tree, kTwoSensors, "0.01");
  // The test's own folder around the mount point lets others through.
  const std::string around = tree.mountpoint().substr(0, tree.mountpoint().rfind('/'));
  ASSERT_EQ(chmod(around.c_str(), 0711), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    if (read_file(tree.master() + "/" + kSensor + "/temperature") != "-10500\n") _exit(3);
    if (read_file(tree.master() + "/w1_master_slave_count") != "2\n") _exit(4);
    if (write_file(tree.master() + "/therm_bulk_read", "trigger\n") != EACCES) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no other user, 3: no reading, 4: no master file, 5: a write let through";
}

// Before 5.8, w1_therm released the bus while an externally powered sensor
// converted: a sensor that fails its CRC ten times does not hold up the
// others, which are read meanwhile.
TEST(RealtimeW1TreeReaders, OnAnOlderKernelAFailingSensorLetsTheOthersBeRead) {
  QUILLMAR_START_W1_TREE(tree, "w1 kernel older\n" + kTwoSensors + "bad-crc\n", "0.1");
  // The DS18B20, whose lines bad-crc ends, fails; the DS1820 reads.
  const Clock::time_point start = Clock::now();
  auto failing = std::async(std::launch::async, [&] {
    const std::string text = read_file(tree.master() + "/" + kSensor + "/w1_slave");
    return std::make_pair(text, seconds_since(start));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string good = read_file(tree.master() + "/" + kDs1820 + "/w1_slave");
  const double good_done = seconds_since(start);
  const auto [bad, bad_done] = failing.get();
  EXPECT_EQ(good, "2a 00 4b 46 ff ff 09 10 ea : crc=ea YES\n2a 00 4b 46 ff ff 09 10 ea t=21187\n");
  EXPECT_NE(bad.find(" NO\n"), std::string::npos) << bad;
  // Ten tries of 75 ms at this scale, and the good read in one of them.
  EXPECT_GE(bad_done, 0.75);
  EXPECT_LT(good_done, bad_done - 0.3);
}

// While a bulk conversion runs, therm_bulk_read says -1 and readings come
// back empty at once; after it, the readings read what it converted.
TEST(RealtimeW1TreeReaders, ABulkConversionInProgressIsSaidAtOnce) {
  // In real time: 750 ms of conversion, read 100 ms in.
  QUILLMAR_START_W1_TREE(tree, kTwoSensors, "1");
  auto trigger = std::async(std::launch::async, [&] { return write_file(tree.master() + "/therm_bulk_read", "trigger\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(read_file(tree.master() + "/therm_bulk_read"), "-1\n");
  EXPECT_EQ(read_file(tree.master() + "/" + kSensor + "/temperature"), "");
  EXPECT_LT(seconds_since(asked), 0.3) << "the reads waited for the conversion";
  EXPECT_EQ(trigger.get(), 0);
  EXPECT_EQ(read_file(tree.master() + "/therm_bulk_read"), "1\n");
  EXPECT_EQ(read_file(tree.master() + "/" + kSensor + "/temperature"), "-10500\n");
  EXPECT_EQ(read_file(tree.master() + "/" + kDs1820 + "/temperature"), "21187\n");
  EXPECT_EQ(read_file(tree.master() + "/therm_bulk_read"), "0\n");
}

}  // namespace
