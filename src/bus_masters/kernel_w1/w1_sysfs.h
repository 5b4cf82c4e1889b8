// The files of a Linux kernel w1 bus master's sysfs folder, as plain
// functions: the slave list, a slave's ROM code, its scratchpad from
// w1_slave, its power supply, and the bulk conversion. Every blocking file
// operation is bounded, since a read of w1_slave waits in the kernel for a
// conversion (and longer when the bus is busy or the master hangs). They
// print nothing: the bus master's operations (w1_master.cpp) say what
// failed, in the program's words.
#ifndef QUILLMAR_BUS_MASTERS_KERNEL_W1_W1_SYSFS_H
#define QUILLMAR_BUS_MASTERS_KERNEL_W1_W1_SYSFS_H

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::w1 {

// The kernel's name of a slave folder: family, '-', the 48-bit serial
// number most significant byte first, in lower-case hex ("28-02000084d9a2").
std::string slave_name(const uint8_t* rom);

// The master folder can be read as one: it has w1_master_slaves. False with
// `why` set to what is wrong.
bool is_master_folder(const std::string& folder, std::string& why);

// The folder names that w1_master_slaves lists, each of the kernel's shape
// "ff-dddddddddddd" ("not found." and any other line name no slave); -1
// when it cannot be read (`error` is then the errno).
int16_t read_slave_names(const std::string& folder, std::vector<std::string>& names, int& error);

// The eight ROM bytes of a slave from its id file, in bus order; -1 when
// they cannot be read.
int16_t read_rom(const std::string& folder, const std::string& name, uint8_t* rom);

// Sorts ROM codes (8 bytes each, one after the other) into the order of
// the program's ROM search: of two codes, the one with a 1 at the lowest
// bit position where they differ comes first.
void sort_in_search_order(std::vector<uint8_t>& roms);

// How a read of w1_slave ended.
enum class ScratchpadRead {
  kRead,          // nine bytes, and the kernel's CRC verdict YES
  kCrcFailed,     // nine bytes, with the kernel's "crc=XX NO"
  kEmpty,         // nothing: the kernel's answer once its retries failed
  kGone,          // the slave's folder is not there
  kTimedOut,      // no answer within the bound
  kNotUnderstood, // something else, or the file cannot be read (`error`)
};
struct ScratchpadAnswer {
  ScratchpadRead outcome = ScratchpadRead::kNotUnderstood;
  uint8_t bytes[9] = {};
  std::string text;  // what the file held (kNotUnderstood)
  int error = 0;     // errno of a failed open or read
};
// Reads the slave's w1_slave, waiting at most `bound_ms` for it.
ScratchpadAnswer read_scratchpad(const std::string& folder, const std::string& name, int bound_ms);

// The conversion time the kernel waits for the slave, in ms, from its
// conv_time; 750 (the longest of the families at 12 bits) where the kernel
// has no such file.
int conversion_ms(const std::string& folder, const std::string& name);

// A read of w1_slave may block for the conversion, a retry or two of the
// scratchpad, and the bus held by the kernel's own search meanwhile.
constexpr int kReadMarginMs = 1000;

// The longest a read of w1_slave takes in the kernel itself, so that the
// program's bound never leaves a read running behind the next: w1_therm
// tries up to kCurrentKernelTries times (since its 2020 rework, Linux 5.8)
// or kOlderKernelTries times (before it: each a conversion of a fixed
// 750 ms), each try its conversion and the bus transactions and waits for
// the bus around it (kTryMarginMs), and the read's own margin.
constexpr int kCurrentKernelTries = 5;
constexpr int kOlderKernelTries = 10;
constexpr int kTryMarginMs = 500;
int scratchpad_bound_ms(int conversion_ms, bool older_kernel);

// The bound of the other files of a slave (conv_time, ext_power, the
// writes): each is a bus transaction or two of the kernel's, tried as
// often as a read.
constexpr int kSlaveFileBoundMs = kCurrentKernelTries * kTryMarginMs + kReadMarginMs;

// ext_power: 1 when the slave has its own supply, 0 when it is parasite-
// powered, -1 when the file cannot be read or says neither.
int16_t read_ext_power(const std::string& folder, const std::string& name);

// How a write of "trigger\n" to therm_bulk_read ended.
enum class BulkTrigger {
  kConverted,  // the write returned: every thermometer has converted
  kMissing,    // the master has no therm_bulk_read
  kRefused,    // opening or writing it is not permitted (`error`)
  kFailed,     // another error (`error`), or no answer within the bound
};
BulkTrigger trigger_bulk_conversion(const std::string& folder, int bound_ms, int& error);

// Writes `text` to the slave's file `file` at once; false with `error`.
bool write_slave_file(const std::string& folder, const std::string& name, const char* file, const std::string& text,
                      int& error);

// Whether the slave's folder has `file`, and whether the folder is there.
bool slave_has_file(const std::string& folder, const std::string& name, const char* file);
bool slave_exists(const std::string& folder, const std::string& name);

// The opens and look-ups of the tree's files made so far, each a request
// to the kernel (and on a real master often a bus transaction): for the
// benchmark and the tests that hold the count.
uint64_t file_operations();

}  // namespace quillmar::w1

#endif
