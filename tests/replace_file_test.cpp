// Which links a replacement follows. Anyone may put a link into a sticky
// folder that all may write (/tmp): one of another user there is not
// followed, whatever fs.protected_symlinks is set to, so that a run as root
// never replaces the file such a link names. Every other link is followed,
// and the file it names is replaced. Making links of another user takes
// root.
#include "files/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "publish/metrics.h"
#include "quillmar.h"
#include "test_folder.h"

namespace {

using quillmar::files::replace_file;
using quillmar::test::TestFolder;

constexpr uid_t kOther = 65534;  // nobody
const uid_t kMe = geteuid();

struct LinkCase {
  const char* name;
  mode_t folder_mode;  // of shared/, where the link is
  uid_t folder_owner;
  uid_t link_owner;
  const char* link_name;  // in the folder shared/
  const char* link_to;    // what the link names
  const char* written;    // the name the write is given
  bool followed;
};

const LinkCase kLinks[] = {
    {"OtherUsersLinkInASharedStickyFolderIsNotFollowed", 01777, 0, kOther, "quillmar.prom", "../kept/real",
     "shared/quillmar.prom", false},
    {"OtherUsersLinkToNoFileYetCreatesNothing", 01777, 0, kOther, "quillmar.prom", "../kept/new",
     "shared/quillmar.prom", false},
    {"OtherUsersLinkToAFolderOnTheWayIsNotFollowed", 01777, 0, kOther, "dir", "../kept", "shared/dir/real", false},
    {"FollowersOwnLinkIsFollowed", 01777, kOther, kMe, "quillmar.prom", "../kept/real", "shared/quillmar.prom", true},
    {"FolderOwnersLinkIsFollowed", 01777, kOther, kOther, "quillmar.prom", "../kept/real", "shared/quillmar.prom",
     true},
    {"LinkInAFolderThatIsNotStickyIsFollowed", 0777, 0, kOther, "quillmar.prom", "../kept/real", "shared/quillmar.prom",
     true},
    {"LinkInAStickyFolderOthersCannotWriteIsFollowed", 01755, 0, kOther, "quillmar.prom", "../kept/real",
     "shared/quillmar.prom", true},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ReplaceThroughLink : public testing::TestWithParam<LinkCase> {};

TEST_P(ReplaceThroughLink, FollowsOnlyLinksThatAreSafeToFollow) {
  const LinkCase& c = GetParam();
  if (kMe != 0) GTEST_SKIP() << "only root gives a link to another user";
  TestFolder folder;
  ASSERT_EQ(mkdir("kept", 0755), 0);
  TestFolder::write("kept/real", "old\n");
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(chmod("shared", c.folder_mode), 0);
  ASSERT_EQ(chown("shared", c.folder_owner, c.folder_owner), 0);
  const std::string link = std::string("shared/") + c.link_name;
  ASSERT_EQ(symlink(c.link_to, link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);

  int error = 0;
  std::string refused;
  const bool written = replace_file(c.written, "new\n", &error, &refused);
  EXPECT_EQ(written, c.followed);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string target_name = std::string("kept/") + (std::string(c.link_to) == "../kept/new" ? "new" : "real");
  if (c.followed) {
    EXPECT_EQ(TestFolder::read(target_name), "new\n");
  } else {
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(refused, folder.path() + "/" + link);
    EXPECT_EQ(access("kept/new", F_OK), -1);
    EXPECT_EQ(TestFolder::read("kept/real"), "old\n");
  }
  unlink(link.c_str());
  unlink("kept/real");
  unlink("kept/new");
  rmdir("kept");
  rmdir("shared");
}

INSTANTIATE_TEST_SUITE_P(Links, ReplaceThroughLink, testing::ValuesIn(kLinks),
                         [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// quillmar.cfg written through such a link: the old file stays, and
// standard error says which link was not followed.
TEST(ReplaceThroughLinkMessage, TheSensorListIsNotStoredAndTheLinkIsNamed) {
  if (kMe != 0) GTEST_SKIP() << "only root gives a link to another user";
  TestFolder folder;
  TestFolder::write("real.cfg", "TTY 2\n");
  ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
  ASSERT_EQ(symlink("real.cfg", "quillmar.cfg"), 0);
  ASSERT_EQ(lchown("quillmar.cfg", kOther, kOther), 0);
  quillmar::reset_settings();
  const quillmar::_roms list = {nullptr, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillmar::write_rcfile("quillmar.cfg", &list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: the sensor list was not stored in quillmar.cfg: it leads through " + folder.path() +
                "/quillmar.cfg, a link of another user in a folder that anyone may write, which is not followed "
                "(Permission denied)\n");
  EXPECT_EQ(TestFolder::read("real.cfg"), "TTY 2\n");
  unlink("quillmar.cfg");
}

TEST(ReplaceThroughLinkMessage, TheMetricsFileIsNotWrittenAndTheLinkIsNamed) {
  if (kMe != 0) GTEST_SKIP() << "only root gives a link to another user";
  TestFolder folder;
  TestFolder::write("real.prom", "old\n");
  ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
  ASSERT_EQ(symlink("real.prom", "quillmar.prom"), 0);
  ASSERT_EQ(lchown("quillmar.prom", kOther, kOther), 0);
  testing::internal::CaptureStderr();
  quillmar::publish::MetricsFile file("quillmar.prom", "ttyS0");
  file.write(60);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quillmar: METRICS quillmar.prom: not written: it leads through " + folder.path() +
                "/quillmar.prom, a link of another user in a folder that anyone may write, which is not followed; "
                "the readings go on without it\n");
  EXPECT_EQ(TestFolder::read("real.prom"), "old\n");
  unlink("quillmar.prom");
}

}  // namespace
