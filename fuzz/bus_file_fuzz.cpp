// Any bytes as a bus file. The parser must accept or refuse them with a
// message that names the file and a line, and never more than that.
//
// A bus it accepts goes on COM1 of an emulated PC, started when the file
// says, and the device layer works on it as a discovery run and a sampling
// pass would: the search must end with a list of sound DS1820 codes, each
// once, and every reading must end. The link must keep every timing rule
// of the bus whatever the devices do, and whatever becomes of its adapter
// (unplugged, unpowered, shorted): a failed reset leaves the port at the
// reset speed, and the slots after it must still go out as slots. With
// `adapter ds2480b` the bus hangs behind the DS2480B model, whose slots
// must keep the same rules; its set-up may fail only where the adapter is
// lost or noise takes its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ds1820.h"
#include "pc/simulated_bus/bus_file.h"
#include "pc/emulated/emulated_pc.h"
#include "quillmar.h"

namespace {

const char kName[] = "fuzz.bus";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmar::pc;
  const std::string text(reinterpret_cast<const char*>(data), size);
  BusFile file;
  std::string error;
  const bool parsed = parse_bus_text(text, kName, file, error);
  if (!parsed) {
    // "fuzz.bus:LINE: what", LINE from 1.
    const std::string head = std::string(kName) + ":";
    if (error.compare(0, head.size(), head) != 0 || error.size() <= head.size() ||
        error[head.size()] < '1' || error[head.size()] > '9')
      abort();
    return 0;
  }
  if (!error.empty() || !file.bus) abort();

  EmulatedPc& pc = install_emulated_pc(file.start_epoch_seconds.value_or(kTestStartEpochSeconds));
  const bool ds2480b = file.adapter == AdapterKind::kDs2480b;
  Bus& bus = ds2480b ? pc.attach_bus_through_ds2480b(1, std::move(file.bus)) : pc.attach_bus(1, std::move(file.bus));
  bus.trace().enable(false);
  const bool adapter_lost = text.find("unplugged") != std::string::npos ||
                            text.find("unpowered") != std::string::npos ||
                            text.find("short") != std::string::npos;

  quillmar::read_time = 10;
  quillmar::fail_time = 5;
  quillmar::log_file[0] = '\0';
  quillmar::log_format = 1;
  const int16_t fd = quillmar::Setup(1);
  if (fd != 1) {
    if (ds2480b && (adapter_lost || text.find("noise") != std::string::npos)) return 0;
    abort();
  }

  quillmar::_roms list = {nullptr, 0};
  const int16_t found = quillmar::SearchROM(fd, quillmar::fail_time, &list);
  if (found < -1 || (found >= 0 && found != list.max) || list.max < 0) abort();
  if ((list.max == 0) != (list.roms == nullptr)) abort();
  for (int i = 0; i < list.max; ++i) {
    const uint8_t* rom = list.roms + 8 * i;
    if (rom[0] != 0x10 || quillmar::crc8(rom, 8) != 0) abort();
    for (int j = 0; j < i; ++j)
      if (memcmp(rom, list.roms + 8 * j, 8) == 0) abort();
  }
  quillmar::read_all(fd, &list, quillmar::OPT_VERBOSE);
  // A sensor number the list does not hold must not be read from it.
  quillmar::read_temp(fd, &list, list.max, 0);
  free(list.roms);

  fflush(stdout);
  if (!bus.warnings().empty()) {
    fputs(bus.warnings().summary("COM1").c_str(), stderr);
    abort();
  }
  return 0;
}
