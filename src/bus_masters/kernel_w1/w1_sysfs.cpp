#include "bus_masters/kernel_w1/w1_sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmar::w1 {

namespace {

constexpr int kRomSize = 8;
constexpr int kScratchpadSize = 9;
// More than any attribute holds: sysfs gives at most a page.
constexpr size_t kLongestText = 65536;
constexpr int kDefaultConversionMs = 750;
// A file that blocks on no bus traffic still gets this long.
constexpr int kQuickFileBoundMs = 1000;

std::string path_of(const std::string& folder, const std::string& name, const char* file) {
  return folder + "/" + name + "/" + file;
}

// An operation on a file, returning 0 or an errno, and what it read.
using FileWork = std::function<int(std::string&)>;

// Runs `work` on a thread of its own and waits at most `bound_ms` for it:
// a read of sysfs cannot be polled, and one that hangs in the kernel (or
// behind a hung master) must not hang the run. A thread given up on ends
// when its call returns. False when the bound ran out.
bool run_within(int bound_ms, const FileWork& work, std::string& data, int& error) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    int error = 0;
    std::string data;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work]() {
      std::string read;
      const int result = work(read);
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->finished = true;
      shared->error = result;
      shared->data = std::move(read);
      shared->finished_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the call itself, unbounded.
    error = work(data);
    return true;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->finished_signal.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] { return shared->finished; }))
    return false;
  error = shared->error;
  data = std::move(shared->data);
  return true;
}

// Opens and looks-up of the tree's files, each a request to the kernel.
std::atomic<uint64_t> operations{0};

int read_whole(const std::string& path, std::string& data) {
  ++operations;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0 || data.size() + static_cast<size_t>(got) > kLongestText) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return error;
}

// One write of the whole text, as sysfs takes a store: a text written in
// pieces would be pieces to the kernel.
int write_whole(const std::string& path, const std::string& text) {
  ++operations;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  ssize_t written;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) error = errno;
  else if (static_cast<size_t>(written) != text.size()) error = EIO;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

bool read_bounded(const std::string& path, int bound_ms, std::string& data, int& error) {
  return run_within(bound_ms, [path](std::string& read) { return read_whole(path, read); }, data, error);
}

bool exists(const std::string& path) {
  ++operations;
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_byte_at(const std::string& text, size_t at, uint8_t& byte) {
  if (at + 2 > text.size()) return false;
  const int high = hex_digit(text[at]);
  const int low = hex_digit(text[at + 1]);
  if (high < 0 || low < 0) return false;
  byte = static_cast<uint8_t>(high * 16 + low);
  return true;
}

// The first line of w1_slave: nine bytes "xx " each, then ": crc=xx YES"
// or NO. True with the bytes and the verdict when the line is that.
bool parse_scratchpad_line(const std::string& text, uint8_t* bytes, bool& crc_yes) {
  size_t at = 0;
  for (int i = 0; i < kScratchpadSize; ++i, at += 3) {
    if (!hex_byte_at(text, at, bytes[i]) || at + 2 >= text.size() || text[at + 2] != ' ') return false;
  }
  static const char kVerdict[] = ": crc=";
  if (text.compare(at, sizeof kVerdict - 1, kVerdict) != 0) return false;
  at += sizeof kVerdict - 1;
  uint8_t crc = 0;
  if (!hex_byte_at(text, at, crc) || at + 2 >= text.size() || text[at + 2] != ' ') return false;
  at += 3;
  const size_t end = text.find('\n', at);
  const std::string verdict = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (verdict != "YES" && verdict != "NO") return false;
  crc_yes = verdict == "YES";
  return true;
}

// A number on a line of its own, as sysfs writes one.
bool parse_number(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  const std::string rest(end);
  return end != text.c_str() && errno == 0 && (rest.empty() || rest == "\n");
}

// Whether ROM code `a` comes before `b` in the program's search: the 1
// branch first at the lowest bit position where they differ.
bool searched_before(const uint8_t* a, const uint8_t* b) {
  for (int k = 0; k < kRomSize; ++k) {
    const unsigned differ = static_cast<unsigned>(a[k] ^ b[k]);
    if (differ == 0) continue;
    const unsigned lowest = differ & (~differ + 1);
    return (a[k] & lowest) != 0;
  }
  return false;
}

// "ff-dddddddddddd" in lower-case hex, as the kernel names every slave: a
// line of any other shape names no slave, and never becomes part of a path.
bool slave_name_shape(const std::string& line) {
  if (line.size() != 15 || line[2] != '-') return false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i == 2) continue;
    const char c = line[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string slave_name(const uint8_t* rom) {
  unsigned long long serial = 0;
  for (int i = 6; i >= 1; --i) serial = (serial << 8) | rom[i];
  char name[32];
  std::snprintf(name, sizeof name, "%02x-%012llx", rom[0], serial);
  return name;
}

bool is_master_folder(const std::string& folder, std::string& why) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    why = "not a folder";
    return false;
  }
  const std::string slaves = folder + "/w1_master_slaves";
  if (access(slaves.c_str(), R_OK) != 0) {
    why = errno == ENOENT ? std::string("it has no w1_master_slaves") : "w1_master_slaves: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

int16_t read_slave_names(const std::string& folder, std::vector<std::string>& names, int& error) {
  names.clear();
  std::string text;
  error = 0;
  if (!read_bounded(folder + "/w1_master_slaves", kQuickFileBoundMs, text, error)) error = ETIMEDOUT;
  if (error != 0) return -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // "not found." is the kernel's text for an empty list.
    if (slave_name_shape(line)) names.push_back(line);
    at = end + 1;
  }
  return static_cast<int16_t>(names.size());
}

int16_t read_rom(const std::string& folder, const std::string& name, uint8_t* rom) {
  std::string data;
  int error = 0;
  if (!read_bounded(path_of(folder, name, "id"), kQuickFileBoundMs, data, error) || error != 0 ||
      data.size() != kRomSize)
    return -1;
  std::memcpy(rom, data.data(), kRomSize);
  return 0;
}

void sort_in_search_order(std::vector<uint8_t>& roms) {
  const size_t count = roms.size() / kRomSize;
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return searched_before(&roms[kRomSize * a], &roms[kRomSize * b]);
  });
  std::vector<uint8_t> sorted;
  for (size_t i : order) sorted.insert(sorted.end(), roms.begin() + static_cast<long>(kRomSize * i),
                                       roms.begin() + static_cast<long>(kRomSize * (i + 1)));
  roms.swap(sorted);
}

ScratchpadAnswer read_scratchpad(const std::string& folder, const std::string& name, int bound_ms) {
  ScratchpadAnswer answer;
  if (!read_bounded(path_of(folder, name, "w1_slave"), bound_ms, answer.text, answer.error)) {
    answer.outcome = ScratchpadRead::kTimedOut;
    return answer;
  }
  if (answer.error != 0) {
    // The kernel detached the slave: its folder went with it.
    const bool gone = (answer.error == ENOENT || answer.error == ENODEV) && !exists(folder + "/" + name);
    answer.outcome = gone ? ScratchpadRead::kGone : ScratchpadRead::kNotUnderstood;
    return answer;
  }
  if (answer.text.empty()) {
    answer.outcome = ScratchpadRead::kEmpty;
    return answer;
  }
  bool crc_yes = false;
  if (!parse_scratchpad_line(answer.text, answer.bytes, crc_yes)) {
    answer.outcome = ScratchpadRead::kNotUnderstood;
    return answer;
  }
  answer.outcome = crc_yes ? ScratchpadRead::kRead : ScratchpadRead::kCrcFailed;
  return answer;
}

int scratchpad_bound_ms(int conversion_ms, bool older_kernel) {
  const int tries = older_kernel ? kOlderKernelTries : kCurrentKernelTries;
  const int conversion = older_kernel ? std::max(conversion_ms, kDefaultConversionMs) : conversion_ms;
  return tries * (conversion + kTryMarginMs) + kReadMarginMs;
}

int conversion_ms(const std::string& folder, const std::string& name) {
  std::string text;
  int error = 0;
  long value = 0;
  if (read_bounded(path_of(folder, name, "conv_time"), kSlaveFileBoundMs, text, error) && error == 0 &&
      parse_number(text, value) && value > 0 && value <= 60000)
    return static_cast<int>(value);
  return kDefaultConversionMs;
}

int16_t read_ext_power(const std::string& folder, const std::string& name) {
  std::string text;
  int error = 0;
  long value = -1;
  if (!read_bounded(path_of(folder, name, "ext_power"), kSlaveFileBoundMs, text, error) || error != 0 ||
      !parse_number(text, value) || (value != 0 && value != 1))
    return -1;
  return static_cast<int16_t>(value);
}

BulkTrigger trigger_bulk_conversion(const std::string& folder, int bound_ms, int& error) {
  const std::string path = folder + "/therm_bulk_read";
  std::string unused;
  error = 0;
  // The kernel acts on exactly this text, its line end included.
  if (!run_within(bound_ms, [path](std::string&) { return write_whole(path, "trigger\n"); }, unused, error)) {
    error = ETIMEDOUT;
    return BulkTrigger::kFailed;
  }
  if (error == 0) return BulkTrigger::kConverted;
  if (error == ENOENT) return BulkTrigger::kMissing;
  if (error == EACCES || error == EPERM || error == EROFS) return BulkTrigger::kRefused;
  return BulkTrigger::kFailed;
}

bool write_slave_file(const std::string& folder, const std::string& name, const char* file, const std::string& text,
                      int& error) {
  std::string unused;
  const std::string path = path_of(folder, name, file);
  if (!run_within(kSlaveFileBoundMs, [path, text](std::string&) { return write_whole(path, text); },
                  unused, error))
    error = ETIMEDOUT;
  return error == 0;
}

bool slave_has_file(const std::string& folder, const std::string& name, const char* file) {
  ++operations;
  return access(path_of(folder, name, file).c_str(), F_OK) == 0;
}

bool slave_exists(const std::string& folder, const std::string& name) { return exists(folder + "/" + name); }

uint64_t file_operations() { return operations; }

}  // namespace quillmar::w1
