// The tree that owserver's clients walk, made of what the sampling loop
// last saw: one folder per listed sensor, the same under /uncached/, and
// /simultaneous/temperature. Values are formatted as owserver formats
// them, so that clients and their parsers read them alike.
#ifndef QUILLMAR_OWSERVER_TREE_H
#define QUILLMAR_OWSERVER_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sensor_list.h"

namespace quillmar::owserver {

// One listed sensor as the sampling loop last saw it.
struct Sensor {
  uint8_t rom[kRomSize] = {};
  bool absent = false;       // left out of the tree while so
  bool has_reading = false;  // its latest reading succeeded
  float celsius = 0;         // that reading, with the sensor's offset
  float offset = 0;          // the offset, added to the masked readings too
  uint8_t scratch[kScratchpadSize] = {};  // the scratchpad of that reading
  int power = -1;            // 1 external, 0 parasite, -1 not known yet
};

// Everything the server answers from; the sampling loop hands over a new
// one after each sample and each fresh reading.
struct Snapshot {
  std::vector<Sensor> sensors;  // in the order of the sensor list
};

// Where a path leads.
struct Place {
  enum Kind { kMissing, kRoot, kDevice, kProperty, kSimultaneous, kSimultaneousTemperature };
  Kind kind = kMissing;
  bool uncached = false;
  int sensor = -1;       // kDevice, kProperty: its place in the snapshot
  std::string property;  // kProperty
};
Place resolve(const std::string& path, const Snapshot& snapshot);

// The name of a device's folder in the format the flag word asks for.
std::string device_name(const uint8_t* rom, uint32_t flags);

// The full paths of a folder's entries; folders end with `/` when
// `slashes` is asked for.
std::vector<std::string> listing(const Place& place, const Snapshot& snapshot, uint32_t flags, bool slashes);

// A property whose value comes from the bus: read again under /uncached/.
bool reads_temperature(const std::string& property);

// The value of a sensor's property in the scale of the flag word: 0, or a
// negative ret (the property does not exist, or has no value now).
int32_t property_value(const Sensor& sensor, const std::string& property, uint32_t flags, std::string* value);

}  // namespace quillmar::owserver

#endif
