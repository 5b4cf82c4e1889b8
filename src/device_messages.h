// The device layer's fixed messages on standard output, each the one text
// of one failure whichever kind of bus master met it: callers and tests
// know them byte for byte. The CRC checks keep theirs in crc8.cpp, the
// search's bounds theirs in rom_search.cpp.
#ifndef QUILLMAR_DEVICE_MESSAGES_H
#define QUILLMAR_DEVICE_MESSAGES_H

namespace quillmar::messages {

// "initalizing": kept on purpose (docs/ARCHITECTURE.md).
constexpr char kResetFailed[] = "Error initalizing OneWire device\n";
constexpr char kNotInList[] = "ROM #%d is not in the sensor list\n";  // the index
constexpr char kMatchRomFailed[] = "Error issuing Match ROM command\n";
constexpr char kRomByteFailed[] = "Error Writing byte %d of ROM #%d\n";  // the byte, the index
constexpr char kSkipRomFailed[] = "Error issuing Skip ROM command\n";
constexpr char kReadRomFailed[] = "Error issuing Read ROM command\n";
constexpr char kRomShown[] = "ROM #";  // then the eight bytes, "%02X" each, and "\n"
constexpr char kConvertFailed[] = "Error issuing Read Temperature command\n";
constexpr char kConversionStatusFailed[] = "Error reading conversion status\n";
constexpr char kConversionNotFinished[] = "Conversion not finished after %d ms\n";  // ms since the command
constexpr char kReadScratchpadFailed[] = "Error issuing Read Scratchpad command\n";
constexpr char kScratchpadByteFailed[] = "Error reading byte %d of scratchpad\n";  // the byte
// Write Scratchpad, by the byte that failed: the command, TH, TL, the
// configuration.
constexpr const char* kWriteFailures[4] = {"Error writing to scratchpad\n", "Error writing TH limit\n",
                                           "Error writing TL limit\n", "Error writing configuration\n"};
constexpr char kWriteLimitsToEepromFailed[] = "Error Writing TH/TL limits to EEPROM\n";
constexpr char kCopyScratchpadFailed[] = "Error issuing Copy Scratchpad command\n";
constexpr char kRecallFailed[] = "Error reading TL/TH limits from EEPROM\n";
// Two wordings of one failure of Read Power Supply, the command and its
// slot: kept on purpose (docs/ARCHITECTURE.md).
constexpr char kPowerCommandFailed[] = "Error reading power supply status\n";
constexpr char kPowerSlotFailed[] = "Error reading Power Status\n";

}  // namespace quillmar::messages

#endif
