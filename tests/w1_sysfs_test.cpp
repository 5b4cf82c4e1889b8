// The kernel w1 master's files as the program reads them: a folder made to
// look like one, with the kernel's texts in plain files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus_masters/kernel_w1/w1_sysfs.h"

namespace {

namespace w1 = quillmar::w1;
namespace fs = std::filesystem;

// A master folder in a fresh temporary folder, removed with all in it.
class MasterFolder {
 public:
  // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
  // literal. A failure aborts, because ASSERT cannot be used in a constructor.
  MasterFolder() {
    char name[] = "/tmp/quillmar-w1-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    path_ = name;
  }
  ~MasterFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The name may contain a folder, as in 28-02000084d9a2/id; the missing folder is made first,
  // which is how a slave comes to exist here. An existing file is replaced. The stream is a
  // temporary, closed at the end of its statement, so the bytes can be read back at once.
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

// Names come back in the order of the list and the result is their count. An empty bus gives 0,
// which is different from a list that cannot be read.
TEST(W1Sysfs, SlaveNamesComeFromTheMastersList) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"28-02000084d9a2\n10-000007213c5a\n", {"28-02000084d9a2", "10-000007213c5a"}},
      // The kernel's text for a bus without devices.
      {"not found.\n", {}},
      {"", {}},
      // Lines of no slave's shape never become part of a path.
      {"../../../etc\n28-02000084D9A2\n28-02000084d9a2x\n10-000007213c5a\n", {"10-000007213c5a"}},
  };
  for (const Case& c : cases) {
    MasterFolder master;
    master.write("w1_master_slaves", c.text);
    std::vector<std::string> names;
    int error = 0;
    // In the last case only one of four lines counts: the others are a path, a name with capital
    // hex digits and a name with a character too many.
    EXPECT_EQ(w1::read_slave_names(master.path(), names, error), static_cast<int16_t>(c.names.size())) << c.text;
    EXPECT_EQ(names, c.names);
  }
  // A folder without the list file gives -1 and the system's error number.
  MasterFolder no_list;
  std::vector<std::string> names;
  int error = 0;
  EXPECT_EQ(w1::read_slave_names(no_list.path(), names, error), -1);
  EXPECT_EQ(error, ENOENT);
}

// The steps depend on their order: the list is written only after the check that misses it, and
// then serves as a path that is not a folder.
TEST(W1Sysfs, AMasterFolderHasTheSlaveList) {
  MasterFolder master;
  std::string why;
  EXPECT_FALSE(w1::is_master_folder(master.path(), why));
  EXPECT_EQ(why, "it has no w1_master_slaves");
  EXPECT_FALSE(w1::is_master_folder(master.path() + "/none", why));
  EXPECT_EQ(why, "No such file or directory");
  master.write("w1_master_slaves", "not found.\n");
  EXPECT_FALSE(w1::is_master_folder(master.path() + "/w1_master_slaves", why));
  EXPECT_EQ(why, "not a folder");
  // The list says that no device was found, yet the folder counts as a master: the file's presence
  // decides, not its content.
  EXPECT_TRUE(w1::is_master_folder(master.path(), why));
}

TEST(W1Sysfs, TheRomCodeIsTheEightBytesOfId) {
  MasterFolder master;
  // The length is given because the code contains zero bytes; without it the string would end
  // after the fourth byte.
  master.write("28-02000084d9a2/id", std::string("\x28\xA2\xD9\x84\x00\x00\x02\xEA", 8));
  // Three bytes instead of eight, which read_rom must refuse below.
  master.write("10-000007213c5a/id", std::string("\x10\x5A\x3C", 3));
  uint8_t rom[8] = {};
  // ASSERT, because comparing the bytes makes sense only after a successful read.
  ASSERT_EQ(w1::read_rom(master.path(), "28-02000084d9a2", rom), 0);
  const uint8_t expected[8] = {0x28, 0xA2, 0xD9, 0x84, 0x00, 0x00, 0x02, 0xEA};
  EXPECT_EQ(std::vector<uint8_t>(rom, rom + 8), std::vector<uint8_t>(expected, expected + 8));
  EXPECT_EQ(w1::read_rom(master.path(), "10-000007213c5a", rom), -1);
  EXPECT_EQ(w1::read_rom(master.path(), "22-000000000001", rom), -1);
  // The name is the family byte, a dash, then bytes 6 down to 1: 02 00 00 84 d9 a2. The last byte,
  // EA, is not part of it.
  EXPECT_EQ(w1::slave_name(expected), "28-02000084d9a2");
}

// The expected order is neither rising nor falling by value: the first case gives 01, 28, 10. A
// plain comparison of the bytes would therefore fail here.
TEST(W1Sysfs, SortedIntoTheOrderOfTheProgramsSearch) {
  // Rows of codes in the order the kernel lists them, and the order of a
  // search that takes the 1 branch first at the lowest differing bit.
  struct Case {
    std::vector<std::vector<uint8_t>> listed;
    std::vector<int> searched;  // indexes into `listed`
  } cases[] = {
      // 01 has a 1 at bit 0; 28 a 1 at bit 3 where 10 has 0.
      {{{0x10, 1, 0, 0, 0, 0, 0, 0}, {0x28, 1, 0, 0, 0, 0, 0, 0}, {0x01, 1, 0, 0, 0, 0, 0, 0}}, {2, 1, 0}},
      // Equal family, first difference at bit 9 (byte 1, bit 1), then 20
      // (byte 2, bit 4): A and B have 1 at 9, C 0; A 1 at 20, B 0.
      {{{0x10, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x10, 0x02, 0x00, 0, 0, 0, 0, 0}, {0x10, 0x02, 0x10, 0, 0, 0, 0, 0}},
       {2, 1, 0}},
      {{{0x28, 0xFF, 0, 0, 0, 0, 0, 0x80}, {0x28, 0xFF, 0, 0, 0, 0, 0, 0x00}}, {0, 1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // The codes lie end to end, eight bytes each, so the sort has to move them in whole groups of
    // eight.
    std::vector<uint8_t> roms;
    for (const auto& rom : c.listed) roms.insert(roms.end(), rom.begin(), rom.end());
    w1::sort_in_search_order(roms);
    std::vector<uint8_t> expected;
    for (int i : c.searched) expected.insert(expected.end(), c.listed[i].begin(), c.listed[i].end());
    EXPECT_EQ(roms, expected);
  }
}

// The outcome follows the word after the checksum on the first line. Text without nine bytes and a
// YES or NO is not understood, while an empty file has an outcome of its own.
TEST(W1Sysfs, W1SlaveGivesTheBytesAndTheKernelsVerdict) {
  struct Case {
    const char* name;
    const char* text;
    w1::ScratchpadRead outcome;
  } cases[] = {
      {"yes", "2a 00 4b 46 ff ff 09 10 ea : crc=ea YES\n2a 00 4b 46 ff ff 09 10 ea t=21187\n", w1::ScratchpadRead::kRead},
      {"no", "2a 00 4b 46 ff ff 09 10 eb : crc=ea NO\n00 00 00 00 00 00 00 00 00 t=0\n", w1::ScratchpadRead::kCrcFailed},
      {"empty", "", w1::ScratchpadRead::kEmpty},
      {"eight bytes", "2a 00 4b 46 ff ff 09 10 : crc=ea YES\n", w1::ScratchpadRead::kNotUnderstood},
      {"no verdict", "2a 00 4b 46 ff ff 09 10 ea : crc=ea\n", w1::ScratchpadRead::kNotUnderstood},
      {"other verdict", "2a 00 4b 46 ff ff 09 10 ea : crc=ea MAYBE\n", w1::ScratchpadRead::kNotUnderstood},
      {"temperature alone", "21187\n", w1::ScratchpadRead::kNotUnderstood},
  };
  for (const Case& c : cases) {
    MasterFolder master;
    master.write("10-000007213c5a/w1_slave", c.text);
    const w1::ScratchpadAnswer answer = w1::read_scratchpad(master.path(), "10-000007213c5a", 1000);
    EXPECT_EQ(answer.outcome, c.outcome) << c.name;
    // The bytes are compared only for these two outcomes; a failed checksum still hands over what
    // was read.
    if (c.outcome == w1::ScratchpadRead::kRead || c.outcome == w1::ScratchpadRead::kCrcFailed) {
      // The last byte tells the two cases apart. In the NO case the second line holds only zeros,
      // so this also shows that the bytes come from the first line. The cast is needed because
      // braces do not allow narrowing from int.
      const uint8_t expected[9] = {0x2A, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x09, 0x10,
                                   static_cast<uint8_t>(c.outcome == w1::ScratchpadRead::kRead ? 0xEA : 0xEB)};
      EXPECT_EQ(std::vector<uint8_t>(answer.bytes, answer.bytes + 9), std::vector<uint8_t>(expected, expected + 9))
          << c.name;
    }
  }
}

TEST(W1Sysfs, AFolderThatWentIsAGoneSensorAMissingFileIsNot) {
  MasterFolder master;
  // The content does not matter; writing the file makes the slave's folder, so that only w1_slave
  // is absent from it.
  master.write("28-02000084d9a2/id", "");
  EXPECT_EQ(w1::read_scratchpad(master.path(), "10-000007213c5a", 1000).outcome, w1::ScratchpadRead::kGone);
  const w1::ScratchpadAnswer answer = w1::read_scratchpad(master.path(), "28-02000084d9a2", 1000);
  EXPECT_EQ(answer.outcome, w1::ScratchpadRead::kNotUnderstood);
  // The system's error is kept beside the outcome, so a caller can tell a missing file from text
  // of the wrong shape.
  EXPECT_EQ(answer.error, ENOENT);
}

// Each row tests two independent files. For the supply, anything but 1 or 0 gives -1, as -19 does.
// For the conversion time, a missing file, a word or 0 gives 750 ms, so only the row with 190
// proves that the file's number is used.
TEST(W1Sysfs, PowerAndConversionTimeFiles) {
  struct Case {
    const char* ext_power;  // null: no file
    int16_t external;
    const char* conv_time;
    int conversion;
  } cases[] = {
      {"1\n", 1, "190\n", 190}, {"0\n", 0, "750\n", 750}, {"-19\n", -1, nullptr, 750},
      {"", -1, "fast\n", 750},  {nullptr, -1, "0\n", 750},
  };
  for (const Case& c : cases) {
    MasterFolder master;
    // Makes the slave's folder, so that a null entry means a missing file in a slave that is
    // present.
    master.write("28-02000084d9a2/id", "");
    if (c.ext_power) master.write("28-02000084d9a2/ext_power", c.ext_power);
    if (c.conv_time) master.write("28-02000084d9a2/conv_time", c.conv_time);
    EXPECT_EQ(w1::read_ext_power(master.path(), "28-02000084d9a2"), c.external) << (c.ext_power ? c.ext_power : "none");
    EXPECT_EQ(w1::conversion_ms(master.path(), "28-02000084d9a2"), c.conversion) << (c.conv_time ? c.conv_time : "none");
  }
}

TEST(W1Sysfs, TheBulkTriggerWritesTriggerWithItsLineEnd) {
  MasterFolder master;
  int error = 0;
  // Runs before the file exists: a master without it is reported as missing the bulk trigger.
  EXPECT_EQ(w1::trigger_bulk_conversion(master.path(), 1000, error), w1::BulkTrigger::kMissing);
  master.write("therm_bulk_read", "0\n");
  EXPECT_EQ(w1::trigger_bulk_conversion(master.path(), 1000, error), w1::BulkTrigger::kConverted);
  // A plain file keeps what was written to it, so the exact bytes of the request can be read back,
  // line end included.
  std::ifstream written(master.path() + "/therm_bulk_read");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "trigger\n");
}

}  // namespace
