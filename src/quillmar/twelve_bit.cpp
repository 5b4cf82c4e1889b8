#include "twelve_bit.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "ds1820.h"
#include "pc/pc.h"
#include "report.h"
#include "per_sensor.h"

namespace quillmar {

namespace {

// Scratchpad bytes of the 12-bit families beside the temperature and the
// configuration.
constexpr int kReserved6Byte = 6;
constexpr int kColdJunctionLsb = 2;  // of a thermocouple

constexpr VerboseLine kTwelveBitVerboseLines[] = {
    {"  Temp LSB      : 0x%02X\n", 0}, {"  Temp MSB      : 0x%02X\n", 1},
    {"  TH            : 0x%02X\n", 2}, {"  TL            : 0x%02X\n", 3},
    {"  Config        : 0x%02X\n", 4}, {"  CRC           : 0x%02X\n", 8},
};
constexpr VerboseLine kThermocoupleVerboseLines[] = {
    {"  Thermo LSB    : 0x%02X\n", 0}, {"  Thermo MSB    : 0x%02X\n", 1},
    {"  Cold Jct LSB  : 0x%02X\n", 2}, {"  Cold Jct MSB  : 0x%02X\n", 3},
    {"  Config        : 0x%02X\n", 4}, {"  CRC           : 0x%02X\n", 8},
};

int16_t raw_temperature(const uint8_t* scratch) {
  return static_cast<int16_t>(static_cast<uint16_t>(scratch[kTemperatureByte] | (scratch[kSignByte] << 8)));
}

// Convert T with the wait that the sensor allows; false when the
// conversion cannot be waited for (the messages are out).
bool convert_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, SensorFacts& facts, ConversionWait& wait) {
  wait = {-1, facts.parasite, facts.unpollable};
  if (!facts.power_known) {
    MatchROM(fd, fail_time, rom_list, sensor);
    // A failed query counts as parasite power: the full wait is safe for both.
    wait.parasite = ReadPWR(fd, fail_time) <= 0;
  }
  wait.unanswered = MatchROM(fd, fail_time, rom_list, sensor) < 0;
  if (wait.parasite || wait.unpollable) {
    ReadTemperature(fd, fail_time, facts.conversion);
    wait.waited = facts.conversion;
    return true;
  }
  const int16_t busy = ReadTemperaturePolled(fd, fail_time, poll_bound(facts.conversion));
  if (busy < 0) {
    // Perhaps its resolution went up since the last reading.
    facts.conversion = kLongestConversionMs;
    return false;
  }
  if (busy == 0) {
    // No conversion ends that soon: this one cannot be polled. Its end
    // comes when the data sheet says.
    wait.unpollable = true;
    pc::delay(static_cast<unsigned>(facts.conversion - kFirstPoll));
    wait.waited = facts.conversion;
  }
  return true;
}

bool all_zero(const uint8_t* scratch) {
  for (int i = 0; i < kScratchpadSize; ++i)
    if (scratch[i] != 0) return false;
  return true;
}

// The power-on value +85 C, with byte 6 as power-on leaves it: the sensor
// restarted since Convert T, or never saw it. A real 85 C leaves another
// byte 6 on genuine parts; on clones that hold byte 6 the retry costs one
// conversion.
bool power_on_value(const uint8_t* scratch, const SensorFacts& facts) {
  return raw_temperature(scratch) == 0x0550 &&
         (scratch[kReserved6Byte] == 0x0C || scratch[kReserved6Byte] == facts.power_on_byte6);
}

// A thermocouple's fault bits, named; null without a fault.
const char* thermocouple_fault(const uint8_t* scratch) {
  static const char* const kFaults[] = {
      nullptr,
      "Thermocouple open circuit",
      "Thermocouple short to GND",
      "Thermocouple open circuit and short to GND",
      "Thermocouple short to VDD",
      "Thermocouple open circuit and short to VDD",
      "Thermocouple short to GND and to VDD",
      "Thermocouple open circuit and short to GND and to VDD",
  };
  const int kind = scratch[kColdJunctionLsb] & 0x07;
  if (kind != 0) return kFaults[kind];
  return (scratch[kTemperatureByte] & 0x01) ? "Thermocouple fault" : nullptr;
}

// Degrees from bytes 0 and 1, in sixteenths, less the bits of `mask`.
float sixteenths(const uint8_t* scratch, uint16_t mask) {
  const int16_t raw = static_cast<int16_t>(static_cast<uint16_t>(raw_temperature(scratch)) & mask);
  return static_cast<float>(raw) / 16.0f;
}

// Why a scratchpad of a part that converted gives no reading, or null.
struct Fault {
  const char* message;
  publish::Failure cause;
};

// What the scratchpad of each decoding that converts as the 12-bit
// families do means.
struct Decoder {
  float (*degrees)(const uint8_t* scratch);
  Fault (*fault)(const uint8_t* scratch);
  const VerboseLine* verbose_lines;
  size_t verbose_count;
};

// Sixteenths, less the low bits that the resolution leaves undefined;
// 127.94 C is what a conversion that failed leaves.
constexpr Decoder kTwelveBitDecoder = {
    [](const uint8_t* scratch) {
      return sixteenths(scratch, static_cast<uint16_t>(0xFFFF << (12 - resolution_bits(scratch))));
    },
    [](const uint8_t* scratch) {
      if (raw_temperature(scratch) != 0x07FF) return Fault{nullptr, publish::Failure::kConversion};
      return Fault{"Temperature 127.94 C in Scratchpad, a conversion that failed", publish::Failure::kConversion};
    },
    kTwelveBitVerboseLines, std::size(kTwelveBitVerboseLines)};

// Quarter degrees, less the two flag bits; the fault bits say what is
// wrong with the thermocouple.
constexpr Decoder kThermocoupleDecoder = {
    [](const uint8_t* scratch) { return sixteenths(scratch, 0xFFFC); },
    [](const uint8_t* scratch) { return Fault{thermocouple_fault(scratch), publish::Failure::kSensorFault}; },
    kThermocoupleVerboseLines, std::size(kThermocoupleVerboseLines)};

// Every decoding has its case, so that a new one cannot pass for 12-bit.
const Decoder& decoder_of(const Part& part) {
  switch (part.decoding) {
    case Decoding::kThermocouple:
      return kThermocoupleDecoder;
    case Decoding::kTwelveBit:
    case Decoding::kCountRemain:  // read as a DS1820, never here
      break;
  }
  return kTwelveBitDecoder;
}

std::vector<SensorFacts> sensor_facts;

}  // namespace

int16_t poll_bound(int16_t conversion) { return static_cast<int16_t>(conversion + conversion / 4); }

void forget_sensor_facts() {
  sensor_facts.clear();
}

SensorFacts& facts_of(const uint8_t* rom) {
  return record_for(sensor_facts, rom, SensorFacts{{}, false, false, false, kLongestConversionMs, 0x0C});
}

int16_t report_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, SensorFacts& facts,
                          const ConversionWait& wait, int16_t opts) {
  const uint8_t family = rom_of(rom_list, sensor)[0];
  uint8_t scratch[kScratchpadSize] = {0};
  if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
  if (all_zero(scratch)) return reject_scratchpad(sensor, "Scratchpad is all zeros", publish::Failure::kImplausible);
  // A fixed wait shorter than the resolution the sensor shows may have
  // ended before the conversion did.
  const bool too_short = wait.waited >= 0 && wait.waited < conversion_ms(family, scratch);
  // Its power-on value when the bus said done: it was still converting, so
  // it cannot be polled, and later samples wait its full time for it.
  const bool unpollable = wait.unpollable || (wait.bus_polled && power_on_value(scratch, facts));
  if (power_on_value(scratch, facts) || too_short) {
    MatchROM(fd, fail_time, rom_list, sensor);
    ReadTemperature(fd, fail_time, conversion_ms(family, scratch));
    if (!read_scratchpad_of(fd, rom_list, sensor, scratch)) return -1;
    if (all_zero(scratch)) return reject_scratchpad(sensor, "Scratchpad is all zeros", publish::Failure::kImplausible);
  }
  facts.conversion = conversion_ms(family, scratch);
  const Decoder& decoder = decoder_of(part_of(family, scratch));
  const Fault fault = decoder.fault(scratch);
  if (fault.message != nullptr) return reject_scratchpad(sensor, fault.message, fault.cause);
  facts.power_known = true;
  facts.parasite = wait.parasite;
  facts.unpollable = unpollable;
  return report_reading(sensor, rom_of(rom_list, sensor), decoder.degrees(scratch), scratch, decoder.verbose_lines,
                        decoder.verbose_count, opts);
}

int16_t read_twelve_bit(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts) {
  SensorFacts& facts = facts_of(rom_of(rom_list, sensor));
  ConversionWait wait;
  if (!convert_twelve_bit(fd, rom_list, sensor, facts, wait)) {
    printf("Error reading Scratchpad\n");
    count_failed_reading(sensor, wait.unanswered ? publish::Failure::kNoAnswer : publish::Failure::kConversion);
    return -1;
  }
  return report_twelve_bit(fd, rom_list, sensor, facts, wait, opts);
}

}  // namespace quillmar
