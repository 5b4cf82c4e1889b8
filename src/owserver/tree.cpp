/*
 * Maps owserver paths onto the sensors of a snapshot and turns a sensor's bytes into the text
 * clients read. resolve() splits a path and finds the Place it names; listing() gives the entries
 * below a Place, and property_value() the text of one property. properties_of() decides both what
 * is listed and what has_property() accepts, so a name added there needs its branch in
 * property_value() as well. A Place holds an index into the sensors and has to be used with the
 * snapshot it was resolved from.
 */
#include "owserver/tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "families.h"
#include "owserver/protocol.h"

namespace quillmar::owserver {

namespace {

constexpr const char* kUncached = "uncached";
constexpr const char* kSimultaneous = "simultaneous";

std::string hex(const uint8_t* bytes, int count) {
  std::string text;
  char two[3];
  for (int i = 0; i < count; ++i) {
    snprintf(two, sizeof two, "%02X", bytes[i]);
    text += two;
  }
  return text;
}

// Reverses the bytes but not the two digits of each: 28 0A FF becomes FF0A28.
std::string reversed_hex(const uint8_t* bytes, int count) {
  std::string text;
  for (int i = count - 1; i >= 0; --i) text += hex(bytes + i, 1);
  return text;
}

// Empty parts are dropped, so doubled and trailing slashes do not matter:
// "/uncached//simultaneous/" gives "uncached" and "simultaneous", and "/" gives no parts at all.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A device's folder in any of the name formats: the family, the serial
// number and, where given, the CRC byte, with or without the dots.
bool names_device(const std::string& part, const uint8_t* rom) {
  std::string digits;
  for (char c : part) {
    if (c == '.') continue;
    if (hex_digit(c) < 0) return false;
    digits += c;
  }
  // Seven bytes without the CRC, eight with it. The check also keeps the digit pairs below whole
  // and i / 2 within the ROM.
  if (digits.size() != 14 && digits.size() != 16) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int byte = hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1]);
    if (byte != rom[i / 2]) return false;
  }
  return true;
}

// The part that shares its family code with a thermometer (the MAX31850 a
// DS1825's) is known by its scratchpad, once it has read.
bool is_thermocouple(const Sensor& sensor) {
  // has_reading is tested first because the scratchpad tells the part only after a reading;
  // without one, type_of() calls this family a DS1825.
  return sensor.has_reading && twelve_bit_family(sensor.rom[0]) &&
         part_of(sensor.rom[0], sensor.scratch).decoding == Decoding::kThermocouple;
}

// The 12-bit families' temperatureN, which the MAX31850 (quarter degrees
// of a thermocouple) has not.
bool has_resolutions(const Sensor& sensor) { return twelve_bit_family(sensor.rom[0]) && !is_thermocouple(sensor); }

// The alarm limits: a MAX31850 keeps its cold junction in those bytes.
bool has_limits(const Sensor& sensor) { return !is_thermocouple(sensor); }

const char* type_of(const Sensor& sensor) {
  switch (sensor.rom[0]) {
    case kDs1822Family:
      return "DS1822";
    case kDs18b20Family:
      return "DS18B20";
    case kDs1825Family:
      return is_thermocouple(sensor) ? "MAX31850" : "DS1825";
    case kDs28ea00Family:
      return "DS28EA00";
  }
  return "DS18S20";
}

std::vector<std::string> properties_of(const Sensor& sensor) {
  // The names are in byte order, here and in the additions below, which is why temperature9 comes
  // after temperature12.
  std::vector<std::string> names = {"address", "crc8", "family", "id", "locator", "power", "r_address", "r_id",
                                    "r_locator", "temperature"};
  if (has_resolutions(sensor)) {
    for (const char* name : {"temperature10", "temperature11", "temperature12", "temperature9"}) names.push_back(name);
  }
  if (has_limits(sensor)) {
    names.push_back("temphigh");
    names.push_back("templow");
  }
  names.push_back("type");
  return names;
}

bool has_property(const Sensor& sensor, const std::string& property) {
  // Can be read on each device, though properties_of() does not list it.
  if (property == "present") return true;
  for (const std::string& name : properties_of(sensor))
    if (name == property) return true;
  return false;
}

// 25 degrees Celsius becomes 77, 298.15 or 536.67 in the three cases; with both scale bits clear
// it passes unchanged.
double in_scale(double celsius, uint32_t flags) {
  switch (flags & kScaleMask) {
    case kFahrenheit:
      return celsius * 1.8 + 32;
    case kKelvin:
      return celsius + 273.15;
    case kRankine:
      return (celsius + 273.15) * 1.8;
  }
  return celsius;
}

// owserver's floating-point text: six significant digits, right-aligned
// in twelve characters.
std::string float_text(double value) {
  char text[64];
  snprintf(text, sizeof text, "%12.6G", value);
  return text;
}

// A 12-bit family's reading at `bits` of resolution: the same reading,
// its lower bits cut off; never finer than the resolution it was made at.
float masked_celsius(const Sensor& sensor, int bits) {
  const int made_at = resolution_bits(sensor.scratch);
  if (bits > made_at) bits = made_at;
  const uint16_t raw = static_cast<uint16_t>(sensor.scratch[0] | sensor.scratch[1] << 8);
  // At 9 bits the mask is 0xFFF8: a raw 0x0191 (25.0625 degrees) becomes 0x0190, which is 25.
  // Negative readings go down, not towards zero: 0xFFFF (-0.0625) becomes 0xFFF8, which is -0.5.
  const int16_t masked = static_cast<int16_t>(raw & static_cast<uint16_t>(0xFFFF << (12 - bits)));
  // The offset is added after the masking, so its own fraction is not cut off.
  return static_cast<float>(masked) / 16.0f + sensor.offset;
}

}  // namespace

// For family 28, serial 0A0B0C0D0E0F and CRC 5A, format 2 gives "28.0A0B0C0D0E0F.5A", and 0 or a
// number above 5 gives "28.0A0B0C0D0E0F". names_device() accepts each of these forms, whichever
// the client asked for.
std::string device_name(const uint8_t* rom, uint32_t flags) {
  const std::string family = hex(rom, 1);
  const std::string serial = hex(rom + 1, 6);
  const std::string crc = hex(rom + 7, 1);
  switch ((flags & kNameFormatMask) >> kNameFormatShift) {
    case 1:
      return family + serial;
    case 2:
      return family + "." + serial + "." + crc;
    case 3:
      return family + "." + serial + crc;
    case 4:
      return family + serial + "." + crc;
    case 5:
      return family + serial + crc;
  }
  return family + "." + serial;
}

// Consumes the path from the left, with `at` as the next part to explain. A path that fits nothing
// leaves `kind` as Place starts out, and an empty path, "/" and "/uncached" are all the root.
Place resolve(const std::string& path, const Snapshot& snapshot) {
  std::vector<std::string> parts = split_path(path);
  Place place;
  size_t at = 0;
  if (at < parts.size() && parts[at] == kUncached) {
    place.uncached = true;
    ++at;
  }
  if (at == parts.size()) {
    place.kind = Place::kRoot;
    return place;
  }
  if (parts[at] == kSimultaneous) {
    if (at + 1 == parts.size()) place.kind = Place::kSimultaneous;
    if (at + 2 == parts.size() && parts[at + 1] == "temperature") place.kind = Place::kSimultaneousTemperature;
    return place;
  }
  for (size_t i = 0; i < snapshot.sensors.size(); ++i) {
    const Sensor& sensor = snapshot.sensors[i];
    // An absent sensor is skipped, so its folder and properties do not exist for clients until it
    // is back.
    if (sensor.absent || !names_device(parts[at], sensor.rom)) continue;
    if (at + 1 == parts.size()) {
      place.kind = Place::kDevice;
      place.sensor = static_cast<int>(i);
    } else if (at + 2 == parts.size() && has_property(sensor, parts[at + 1])) {
      place.kind = Place::kProperty;
      place.sensor = static_cast<int>(i);
      place.property = parts[at + 1];
    }
    // The device is found, so the search ends even when the rest of the path fits none of its
    // properties.
    return place;
  }
  return place;
}

std::vector<std::string> listing(const Place& place, const Snapshot& snapshot, uint32_t flags, bool slashes) {
  const std::string folder_end = slashes ? "/" : "";
  // Entries are full paths, and those below /uncached keep that prefix, so a client that follows
  // them goes on asking for fresh readings.
  const std::string base = place.uncached ? std::string("/") + kUncached : "";
  std::vector<std::string> entries;
  switch (place.kind) {
    case Place::kRoot:
      for (const Sensor& sensor : snapshot.sensors)
        if (!sensor.absent) entries.push_back(base + "/" + device_name(sensor.rom, flags) + folder_end);
      // The folders beside the devices only for a client that asks for them,
      // as owserver does: Home Assistant takes every entry for a device.
      if (flags & kBusRetFlag) {
        // Not offered inside itself: resolve() takes the prefix only once.
        if (!place.uncached) entries.push_back(std::string("/") + kUncached + folder_end);
        entries.push_back(base + "/" + kSimultaneous + folder_end);
      }
      break;
    case Place::kDevice: {
      const Sensor& sensor = snapshot.sensors[static_cast<size_t>(place.sensor)];
      const std::string folder = base + "/" + device_name(sensor.rom, flags) + "/";
      for (const std::string& name : properties_of(sensor)) entries.push_back(folder + name);
      break;
    }
    case Place::kSimultaneous:
      entries.push_back(base + "/" + kSimultaneous + "/temperature");
      break;
    default:
      break;
  }
  return entries;
}

// A test of the prefix alone: true for temperature and temperature9 to temperature12, false for
// temphigh and templow.
bool reads_temperature(const std::string& property) { return property.rfind("temperature", 0) == 0; }

// Returns 0 with `value` set, or a negative ret with `value` untouched. The order of the branches
// matters: those before the has_reading test do without the scratchpad's numbers, those after it
// need a good reading.
int32_t property_value(const Sensor& sensor, const std::string& property, uint32_t flags, std::string* value) {
  if (!has_property(sensor, property)) return kNoSuchPath;
  const uint8_t* rom = sensor.rom;
  if (property == "address") {
    *value = hex(rom, kRomSize);
  } else if (property == "crc8") {
    *value = hex(rom + 7, 1);
  } else if (property == "family") {
    *value = hex(rom, 1);
  } else if (property == "id") {
    *value = hex(rom + 1, 6);
  } else if (property == "locator" || property == "r_locator") {
    *value = "FFFFFFFFFFFFFFFF";
  } else if (property == "r_address") {
    *value = reversed_hex(rom, kRomSize);
  } else if (property == "r_id") {
    *value = reversed_hex(rom + 1, 6);
  } else if (property == "present") {
    *value = "1";
  } else if (property == "type") {
    *value = type_of(sensor);
  } else if (property == "power") {
    // Negative means that the kind of power is not known, which is an error here and not a "0".
    if (sensor.power < 0) return -EIO;
    *value = sensor.power ? "1" : "0";
  } else if (!sensor.has_reading) {
    // The latest reading failed: no value is better than an old one shown
    // as current.
    return -EIO;
  } else if (property == "temperature") {
    *value = float_text(in_scale(sensor.celsius, flags));
  } else if (property == "temphigh" || property == "templow") {
    // The limits are signed whole degrees in bytes 2 and 3: 0xC9 is -55, which would read as 201
    // without the cast.
    const int8_t limit = static_cast<int8_t>(sensor.scratch[property == "temphigh" ? 2 : 3]);
    *value = float_text(in_scale(limit, flags));
  } else {
    // has_property() has let only temperature9 to temperature12 come this far, so the number is
    // from 9 to 12 and the shift in masked_celsius() from 0 to 3, given a reading made at 9 to 12
    // bits.
    const int bits = atoi(property.c_str() + strlen("temperature"));
    *value = float_text(in_scale(masked_celsius(sensor, bits), flags));
  }
  return 0;
}

}  // namespace quillmar::owserver
