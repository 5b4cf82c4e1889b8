// The sensors that quillmar.cfg sets up by ROM code: found by their codes,
// named, their offsets applied.
#include "sensor_setup.h"

#include <cstdio>
#include <cstring>

#include "per_sensor.h"

namespace quillmar {

// The reference points into a vector: use it before another sensor's setup is added, which may
// move the entries.
SensorSetup& setup_for(const uint8_t* rom) {
  return record_for(settings.sensors, rom, SensorSetup{{}, "", "", 0.0f, 0});
}

const SensorSetup* setup_of(const uint8_t* rom) {
  return record_of(static_cast<const std::vector<SensorSetup>&>(settings.sensors), rom);
}

std::string rom_digits(const uint8_t* rom) {
  char text[2 * kRomSize + 1];
  // Each call writes two digits and a terminator that the next call overwrites, so byte 0x05 gives
  // "05" and the last terminator fills the extra char.
  for (int i = 0; i < kRomSize; ++i) snprintf(text + 2 * i, 3, "%02X", rom[i]);
  return text;
}

std::string sensor_label(const uint8_t* rom) {
  const SensorSetup* setup = setup_of(rom);
  return setup != nullptr && !setup->name.empty() ? setup->name : rom_digits(rom);
}

std::string code_and_name(const uint8_t* rom) {
  const std::string label = sensor_label(rom);
  const std::string code = rom_digits(rom);
  // Equal texts mean that sensor_label fell back to the code, which is then not shown twice.
  return label == code ? code : code + ", " + label;
}

std::string sensor_known_as(int16_t sensor, const uint8_t* rom) {
  return "sensor " + std::to_string(sensor) + " (" + code_and_name(rom) + ")";
}

std::map<std::string, std::string> sensor_names() {
  std::map<std::string, std::string> names;
  for (const SensorSetup& setup : settings.sensors)
    if (!setup.name.empty()) names[rom_digits(setup.rom)] = setup.name;
  return names;
}

float with_offset(const uint8_t* rom, float celsius) {
  const SensorSetup* setup = setup_of(rom);
  // The offset's text, not its value, tells whether one was set. An offset of -0.5 turns 21.5 into
  // 21.0.
  return setup != nullptr && !setup->offset_text.empty() ? celsius + setup->offset : celsius;
}

}  // namespace quillmar
