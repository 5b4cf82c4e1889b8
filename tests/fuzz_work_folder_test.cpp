// The fuzz targets' work folders: none stays behind in /dev/shm, neither
// from a process that ends nor, for long, from one that is killed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../fuzz/work_folder.h"
#include "test_folder.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(FuzzWorkFolder, GoesWithTheProcessThatMadeIt) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string& path = quillmar::fuzz::enter_work_folder("unit-test");
    FILE* file = fopen("quillmar.cfg", "w");
    if (file == nullptr || mkdir("folder", 0700) != 0) _exit(2);
    fclose(file);
    if (write(channel[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(3);
    exit(0);  // as libFuzzer ends a run: the exit handlers run
  }
  close(channel[1]);
  char buffer[256];
  const ssize_t got = read(channel[0], buffer, sizeof buffer);
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(got, 0);
  const std::string path(buffer, static_cast<size_t>(got));
  EXPECT_NE(path.find(std::to_string(child)), std::string::npos) << path << " does not name its process";
  EXPECT_FALSE(exists(path)) << path << " stayed behind";
}

// A process killed with its folder: the next target to start removes it,
// and leaves those of live processes and of other names alone.
TEST(FuzzWorkFolder, FoldersOfEndedProcessesAreRemovedAtTheNextStart) {
  quillmar::test::TestFolder parent;
  const std::string stem = "quillmar-unit-test-fuzz-";
  const std::string ended = stem + std::to_string(ended_process()) + "-a1b2c3";
  const std::string live = stem + std::to_string(getpid()) + "-d4e5f6";
  const std::string other = "quillmar-other-fuzz-" + std::to_string(ended_process()) + "-g7h8i9";
  for (const std::string& name : {ended, live, other}) ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((ended + "/inner").c_str(), 0700), 0);
  FILE* file = fopen((ended + "/inner/quillmar.cfg").c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);

  quillmar::fuzz::remove_left_behind(parent.path(), stem);
  EXPECT_FALSE(exists(ended));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(other));
  rmdir(live.c_str());
  rmdir(other.c_str());
}

}  // namespace
