// quillmar-bus itself: what its -l LINK may do to the name it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/server_process.h"
#include "e2e_support.h"

namespace {

using quillmar::test::Files;

const char kBus[] = "device 10 5A 3C 21 07 00 00\n";

struct OccupiedName {
  const char* name;
  Files files;           // besides the bus file; "tty" or a file below it is in the way
  const char* kept;      // a file that must come through unchanged
};

void PrintTo(const OccupiedName& c, std::ostream* os) { *os << c.name; }

class BusServerLink : public testing::TestWithParam<OccupiedName> {};

TEST_P(BusServerLink, AnythingButASymbolicLinkIsLeftAlone) {
  Files files = GetParam().files;
  files["test.bus"] = kBus;
  const std::string before = files.at(GetParam().kept);
  quillmar::test::Invocation call;
  call.program = quillmar::test::binary_path("quillmar-bus");
  call.argv0 = "quillmar-bus";
  call.args = {"-l", "tty", "test.bus"};
  call.timeout = std::chrono::seconds(5);
  const quillmar::test::Run run = quillmar::test::run(call, files);
  EXPECT_EQ(run.status, 1) << run.describe();
  EXPECT_EQ(run.err, "quillmar-bus: cannot link tty: it exists and is not a symbolic link; not replacing it\n");
  EXPECT_EQ(run.file(GetParam().kept), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BusServerLink,
    testing::Values(OccupiedName{"RegularFile", {{"tty", "readings of a year\n"}}, "tty"},
                    OccupiedName{"Folder", {{"tty/notes", "keep me\n"}}, "tty/notes"}),
    [](const testing::TestParamInfo<OccupiedName>& info) { return info.param.name; });

std::optional<std::string> link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length < 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

// A server ended by a kill leaves its link behind; the next one takes the
// name over, and removes the link when it ends.
TEST(BusServerLinkReplaced, ALinkLeftByAnEarlierServerIsTakenOver) {
  quillmar::test::Folder folder(Files{{"test.bus", kBus}});
  const std::string link = folder.path() + "/tty";
  ASSERT_EQ(symlink("/dev/pts/no-such-terminal", link.c_str()), 0);
  {
    quillmar::test::ServerProcess server(quillmar::test::binary_path("quillmar-bus"), folder.path() + "/test.bus",
                                       folder.path() + "/server.err", link);
    ASSERT_FALSE(server.terminal().empty()) << *folder.read("server.err");
    EXPECT_EQ(link_target(link), server.terminal());
  }
  struct stat gone;
  EXPECT_NE(lstat(link.c_str(), &gone), 0) << "the link outlived its server";
}

}  // namespace
