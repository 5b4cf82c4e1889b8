// The device layer's operations: 1-Wire ROM commands, the function
// commands of the DS1820 and the 12-bit families, and the ROM search, for
// whatever kind of bus master stands behind the port (bus_master.cpp tells
// them apart). The CRC-8 and its checks come with them (crc8.h).
#ifndef QUILLMAR_DS1820_H
#define QUILLMAR_DS1820_H

#include <cstdint>

#include "crc8.h"
#include "families.h"
#include "sensor_list.h"

namespace quillmar {

// `timeout` of every operation changes no wait, the bounds are fixed: kept
// on purpose (docs/ARCHITECTURE.md).
//
// Sets COM CmPt up for the kind of bus master behind it: the port, or -1
// (with the kind's explanation on standard error where it has one).
int16_t Setup(uint8_t CmPt);

// Every operation that takes a place in the list says "ROM #%d is not in
// the sensor list" and sends nothing for a place the list does not hold.
int16_t MatchROM(int16_t fd, int16_t timeout, _roms* rom_list, int16_t rom);
int16_t ReadTemperature(int16_t fd, int16_t fail_time, int16_t read_time);
// Convert T for a device that signals its conversion: read slots
// kPollInterval ms apart, the first kFirstPoll ms after the command, until
// one reads 1, then a reset. The result is the number of slots that read 0
// (0: it answered 1 at once); -1 when the link fails, and when no slot read
// 1 within `bound` ms ("Conversion not finished after %d ms\n").
constexpr int16_t kFirstPoll = 2;
constexpr int16_t kPollInterval = 5;
int16_t ReadTemperaturePolled(int16_t fd, int16_t fail_time, int16_t bound);
int16_t ReadScratchpad(int16_t fd, int16_t timeout, uint8_t* scpad);
// Convert T for the sensor selected, timed on the bus: read slots one
// after the other, each as long as the master knows, counted until one
// reads 1 after some read 0 (busy), within `bound` ms, then a reset.
// `timing` says when the end came, how finely the kind can tell, and
// whether the sensor signalled it at all (read slots that answer 1 from
// the start, for longer than any first busy slot would take, do not).
// 0 when it was timed; kConversionNotTimed where the kind cannot time a
// conversion (why in `timing->why`); -1 when the link fails.
struct ConversionTiming {
  bool signalled = false;
  double end_ms = 0;         // from Convert T to the first slot that read 1 after busy
  double early_done_ms = 0;  // read slots answered 1 this long before the first busy one
  double step_ms = 0;        // how finely the end is known
  const char* why = "";
};
constexpr int16_t kConversionNotTimed = -2;
int16_t ConvertTimed(int16_t fd, int16_t timeout, int16_t bound, ConversionTiming* timing);

// Every device on the bus at once, through Skip ROM. These two print
// nothing: when one fails, the caller reads the sensors one at a time,
// whose own commands then say what fails.
//
// Read Power Supply: 1 when no device answers that it is parasite-powered,
// 0 when one does, -1 when the link fails. A kind that reads the command's
// own slots back tells what a 0 is worth: kPowerAnswerLineLow when every
// slot read 0 (a device holds the line low), kPowerAnswerDisturbed when the
// command came back other than sent (noise); either answer means nothing.
constexpr int16_t kPowerAnswerDisturbed = -2;
constexpr int16_t kPowerAnswerLineLow = -3;
int16_t ReadPowerAll(int16_t fd, int16_t timeout);
// Convert T, then the wait: with `poll_bound` above 0, read slots as
// ReadTemperaturePolled makes them until one reads 1 (every device that
// signals is done), within `poll_bound` ms; then until `least` ms have
// passed since the command; then a reset. The result is the number of
// slots that read 0; -1 when the link fails or the conversion did not end
// within the bound.
int16_t ConvertAll(int16_t fd, int16_t timeout, int16_t least, int16_t poll_bound);
// After ConvertAll: the scratchpads of every listed sensor read in as few
// exchanges as the bus master allows, each kept for the MatchROM and
// ReadScratchpad of its sensor that follow, which then send nothing (any
// other operation of the whole bus drops what is kept). One that failed
// its CRC is read again at once, on its own. Prints nothing (but once a run,
// on standard error, that the reads did not come back whole, when the
// sensors are then read one at a time); -1 when the conversion's closing
// reset failed, so that the conversion does not count, else 0.
int16_t FetchScratchpads(int16_t fd, const _roms* rom_list);
// 1 when the bus master feeds parasite-powered devices through a strong
// pull-up during every conversion that is waited out rather than polled,
// all of them at once after Skip ROM; 0 when it cannot (a passive
// adapter's pull-up feeds one conversion at a time). Sends nothing.
int16_t StrongPullup(int16_t fd);
// Nothing calls the five below; the DS1820's command set with its
// messages is kept on purpose (docs/ARCHITECTURE.md).
int16_t SkipROM(int16_t fd, int16_t timeout);
int16_t ReadROM(int16_t fd, int16_t timeout);
int16_t WriteLimits(int16_t fd, int16_t timeout, int16_t tl, int16_t th);
int16_t WriteEE(int16_t fd, int16_t fail_time, int16_t read_time);
// The 12-bit families: Write Scratchpad of TH, TL and the configuration
// byte, then a reset.
int16_t WriteConfig(int16_t fd, int16_t timeout, uint8_t th, uint8_t tl, uint8_t config);
// Copy Scratchpad: TH, TL and the configuration to the EEPROM, the line
// left high for the copy's kCopyMs (a parasite-powered device writes its
// EEPROM from it; a master with a strong pull-up switches that on for
// `parasite`), then a reset.
constexpr int16_t kCopyMs = 10;
int16_t CopyScratchpad(int16_t fd, int16_t timeout, bool parasite);
int16_t ReadEE(int16_t fd, int16_t timeout);
int16_t ReadPWR(int16_t fd, int16_t timeout);
// Read Power Supply of the selected device without a message of its own:
// 1 on its own supply, 0 parasite-powered, -1 when the bus failed (a
// selection that the bus master sends with it is as quiet).
// The kernel's master, which waits for every conversion itself, answers 0.
int16_t ReadSupply(int16_t fd, int16_t timeout);
int16_t SearchROM(int16_t fd, int16_t timeout, _roms* rom_list);

// SearchROM keeping the devices of the `keep_count` families of `keep`
// instead of the DS1820's alone. passed_over[i] counts the devices of
// kFamilies[i] that it left out.
int16_t SearchFamilies(int16_t fd, int16_t timeout, _roms* rom_list, const uint8_t* keep, int16_t keep_count,
                       int16_t passed_over[kMaxFamilies]);

}  // namespace quillmar

#endif
