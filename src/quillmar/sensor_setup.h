// What the lines of quillmar.cfg that set sensors up by their ROM codes
// (NAME, OFFSET, RESOLUTION in keywords.cpp) give: each sensor keeps its
// name, offset and resolution whatever its place in the list. The ROM code
// is as -i lists it: 16 hex digits, the family code first. Without these
// lines nothing the program writes changes.
#ifndef QUILLMAR_QUILLMAR_SENSOR_SETUP_H
#define QUILLMAR_QUILLMAR_SENSOR_SETUP_H

#include <cstdint>
#include <map>
#include <string>

#include "quillmar.h"

namespace quillmar {

// The setup of the sensor with this ROM code, made where it has none yet
// (after those the file named before it).
SensorSetup& setup_for(const uint8_t* rom);

// The setup of the sensor with this ROM code, or null.
const SensorSetup* setup_of(const uint8_t* rom);

// 16 upper-case hex digits, bus order, as -i lists a code.
std::string rom_digits(const uint8_t* rom);

// The sensor's name, or its ROM code where it has none.
std::string sensor_label(const uint8_t* rom);

// The sensor as the user knows it: its code, and ", " and its name where it
// has one.
std::string code_and_name(const uint8_t* rom);

// "sensor N (" code_and_name ")", as the run's messages name a sensor.
std::string sensor_known_as(int16_t sensor, const uint8_t* rom);

// Every name, by ROM code as rom_digits gives it: what publishing shows.
std::map<std::string, std::string> sensor_names();

// The Celsius value that the outputs show: the reading plus its offset.
float with_offset(const uint8_t* rom, float celsius);

}  // namespace quillmar

#endif
