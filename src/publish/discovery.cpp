// Home Assistant's discovery config of a sensor, as JSON made by the
// nlohmann library: every text in it (the prefixes and the model come from
// the user's file and the bus) is escaped as JSON wants, and the fields keep
// the order written here.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "publish/messages.h"
#include "publish/sensor_names.h"

namespace quillmar::publish {

std::string discovery_payload(const Discovery& sensor) {
  const std::string id = "quillmar_" + sensor.rom;
  std::string entity = "sensor." + id;
  for (char& ch : entity) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  char family[3];
  snprintf(family, sizeof family, "%02X", static_cast<unsigned>(strtoul(sensor.rom.substr(0, 2).c_str(), nullptr, 16)));

  nlohmann::ordered_json config;
  config["name"] = "Temperature";
  config["unique_id"] = id;
  // In place of object_id, which Home Assistant retires.
  config["default_entity_id"] = entity;
  config["device_class"] = "temperature";
  config["unit_of_measurement"] = "\xC2\xB0" "C";
  config["state_class"] = "measurement";
  // The digits the console prints.
  config["suggested_display_precision"] = 2;
  config["state_topic"] = state_topic(sensor.prefix, sensor.rom);
  config["value_template"] = "{{ value_json.celsius }}";
  // Home Assistant shows the sensor unavailable once no state has come for
  // this long, so that a dead sensor does not keep its last value for ever.
  if (sensor.expire_after > 0) config["expire_after"] = sensor.expire_after;
  if (sensor.own_availability) {
    // A sensor gone from a running bus is unavailable, and so is every
    // sensor of a bus whose service has stopped.
    config["availability"] = {{{"topic", status_topic(sensor.prefix, sensor.bus)}},
                              {{"topic", availability_topic(sensor.prefix, sensor.rom)}}};
    config["availability_mode"] = "all";
  } else {
    config["availability_topic"] = status_topic(sensor.prefix, sensor.bus);
  }
  config["payload_available"] = "online";
  config["payload_not_available"] = "offline";
  nlohmann::ordered_json& device = config["device"];
  device["identifiers"] = {id};
  // The sensor's NAME, where quillmar.cfg gives it one.
  const std::string name = sensor_name(sensor.rom);
  device["name"] = name.empty() ? "Quillmar " + sensor.rom : name;
  device["manufacturer"] = "Maxim Integrated";
  device["model"] = sensor.model;
  device["model_id"] = family;
  device["serial_number"] = sensor.rom;
  nlohmann::ordered_json& origin = config["origin"];
  origin["name"] = std::string(kProgramName);
  origin["sw_version"] = std::string(kProgramVersion);
  // A build that names its project's page gives Home Assistant the link.
  if (kProgramUrl[0] != '\0') origin["support_url"] = std::string(kProgramUrl);
  // Bytes of the file that are no UTF-8 become U+FFFD rather than ending
  // the run.
  return config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmar::publish
