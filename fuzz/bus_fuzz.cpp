// The bus itself: a device on an emulated PC's COM1 whose answer to every
// slot, from the first reset on, is the next bit of the input (over and
// over, so that a short input keeps answering): a 1 leaves the line alone,
// a 0 holds it low. What the device layer makes of such a bus is checked:
//
//   - the ROM search always ends, within its bound of passes, with a list
//     of sound DS1820 codes, each once, and a count that is the list's;
//   - a reading of a sensor ends with 0 or -1, whatever comes back;
//   - the link keeps every timing rule of the bus, whatever the device does.
//
// Input: byte 0 chooses what runs (bit 0 the search, bit 1 a reading of the
// sensor whose code is bytes 1 to 8, bit 2 a sound DS1820 beside the
// scripted device, bit 3 verbose output, bits 4 and 5 the output format);
// bytes 1 to 8 are that code; the rest is the device's script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ds1820.h"
#include "pc/simulated_bus/devices/ds1820_device.h"
#include "pc/emulated/emulated_pc.h"
#include "quillmar.h"

namespace {

using quillmar::pc::Nanos;
using quillmar::pc::RomCode;
using quillmar::pc::SlotAction;

class ScriptedDevice final : public quillmar::pc::RomDevice {
 public:
  ScriptedDevice(const RomCode& rom, const uint8_t* script, size_t size)
      : RomDevice(rom), script_(script, script + size) {}

  SlotAction begin_slot(Nanos) override {
    if (script_.empty()) return SlotAction::kSend1;
    const bool bit = (script_[next_ / 8] >> (next_ % 8)) & 1;
    next_ = (next_ + 1) % (8 * script_.size());
    return bit ? SlotAction::kSend1 : SlotAction::kSend0;
  }
  void end_slot(Nanos, bool) override {}

 private:
  std::vector<uint8_t> script_;
  size_t next_ = 0;
};

constexpr int kMaxSearchPasses = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar::pc;
  if (size < 9) return -1;
  const uint8_t mode = data[0];
  RomCode code;
  memcpy(code.data(), data + 1, 8);

  EmulatedPc& pc = install_emulated_pc();
  auto bus = std::make_unique<Bus>();
  bus->add(std::make_unique<ScriptedDevice>(code, data + 9, size - 9));
  if (mode & 0x04) {
    Ds1820& sound = bus->add(std::make_unique<Ds1820>(rom_with_crc({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00})));
    sound.set_temperature(21 * 16 + 3);
  }
  Bus& attached = pc.attach_bus(1, std::move(bus));
  attached.trace().enable(false);

  quillmar::read_time = 10;
  quillmar::fail_time = 5;
  quillmar::log_file[0] = '\0';
  quillmar::log_format = static_cast<int16_t>((mode >> 4) & 0x03);
  const int16_t fd = quillmar::Setup(1);
  if (fd != 1) abort();

  if (mode & 0x01) {
    quillmar::_roms list = {nullptr, 0};
    const int64_t resets_before = attached.resets_sent();
    const int16_t found = quillmar::SearchROM(fd, quillmar::fail_time, &list);
    // One reset per pass and the closing one.
    if (attached.resets_sent() - resets_before > kMaxSearchPasses + 1) abort();
    if (found < -1 || (found >= 0 && found != list.max) || list.max < 0 || list.max > kMaxSearchPasses) abort();
    if ((list.max == 0) != (list.roms == nullptr)) abort();
    for (int i = 0; i < list.max; ++i) {
      const uint8_t* rom = list.roms + 8 * i;
      if (rom[0] != 0x10 || quillmar::crc8(rom, 8) != 0) abort();
      for (int j = 0; j < i; ++j)
        if (memcmp(rom, list.roms + 8 * j, 8) == 0) abort();
    }
    free(list.roms);
  }

  if (mode & 0x02) {
    quillmar::_roms list = {static_cast<uint8_t*>(malloc(8)), 1};
    memcpy(list.roms, code.data(), 8);
    const int16_t opts = (mode & 0x08) ? quillmar::OPT_VERBOSE : 0;
    const int16_t result = quillmar::read_temp(fd, &list, 0, opts);
    if (result != 0 && result != -1) abort();
    free(list.roms);
  }

  fflush(stdout);
  if (!attached.warnings().empty()) {
    fputs(attached.warnings().summary("COM1").c_str(), stderr);
    abort();
  }
  return 0;
}
