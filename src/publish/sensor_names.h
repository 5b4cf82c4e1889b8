// The names that NAME lines of quillmar.cfg give sensors, as publishing
// shows them: the device's name in Home Assistant's discovery, and a name
// label in the metrics. A sensor without a name publishes as it always did.
#ifndef QUILLMAR_PUBLISH_SENSOR_NAMES_H
#define QUILLMAR_PUBLISH_SENSOR_NAMES_H

#include <string>

namespace quillmar::publish {

// The name of the sensor with this ROM code (16 hex digits); empty: none.
std::string sensor_name(const std::string& rom);

// ,name="..." for the labels of a named sensor's series; empty otherwise.
std::string name_label(const std::string& rom);

}  // namespace quillmar::publish

#endif
