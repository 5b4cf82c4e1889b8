// The texts that leave the program for a broker or the node exporter: the
// topics and JSON payloads of MQTT and Home Assistant's discovery, and the
// Prometheus text format. Pure functions of one reading, so that what a
// subscriber sees can be checked without a broker.
#ifndef QUILLMAR_PUBLISH_MESSAGES_H
#define QUILLMAR_PUBLISH_MESSAGES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmar::publish {

// The program's name and version, as its banner says, for the origin of the
// discovery configs.
extern const char kProgramName[];
extern const char kProgramVersion[];
extern const char kProgramUrl[];
// Home Assistant's own discovery prefix, where MQTT_DISCOVERY names none.
extern const char kDefaultDiscoveryPrefix[];

// One successful reading, in the digits the console shows.
struct Reading {
  int16_t sensor = 0;
  std::string rom;         // 16 upper-case hex digits, bus order, as -i lists it
  std::string celsius;     // "%3.2f"
  std::string fahrenheit;  // "%3.2f"
  int64_t time = 0;        // seconds since 1970-01-01 UTC
};

std::string rom_hex(const uint8_t* rom);
// "%3.2f", as the readings are printed.
std::string value_text(long double value);
// 2024-03-05T14:07:00Z
std::string utc_time(int64_t seconds);
// The product of a sensor, for the device's model: its family's name from
// the family table, or, of a family that two parts share, the part its
// scratchpad shows (null: not told apart).
std::string family_model(uint8_t family, const uint8_t* scratchpad = nullptr);

// The name of a bus in topics and labels: the last part of the name of its
// port's device (/dev/serial/by-id/usb-FTDI_..._A10K-if00-port0 gives
// usb-FTDI_..._A10K-if00-port0, sim:examples/demo.bus gives demo.bus, a
// kernel bus master's folder /sys/bus/w1/devices/w1_bus_master1 gives
// w1_bus_master1), with
// every character other than letters, digits, '.', '_' and '-' made '_'.
// The by-id and by-path names stay with their adapter across reboots, and
// two buses of one machine never share one.
std::string bus_identity(const std::string& device);

// PREFIX/bus/BUS/status: online or offline for the sensors of one bus, so
// that two runs on two buses with one prefix never speak for each other.
std::string status_topic(const std::string& prefix, const std::string& bus);
std::string state_topic(const std::string& prefix, const std::string& rom);
std::string discovery_topic(const std::string& discovery_prefix, const std::string& rom);
// PREFIX/ROM/availability: online or offline for one sensor of a service,
// which tells a sensor that has left the bus from one that reads.
std::string availability_topic(const std::string& prefix, const std::string& rom);

std::string state_payload(const Reading& reading);

// What a sensor's discovery config says.
struct Discovery {
  std::string prefix;  // of the state and status topics
  std::string bus;     // bus_identity() of its bus
  std::string rom;
  std::string model;       // the product, e.g. DS18B20, MAX31850
  int expire_after = 0;    // seconds after which a state is stale; 0: never
  // A service's: available while both the bus's status and the sensor's own
  // availability say online.
  bool own_availability = false;
};
std::string discovery_payload(const Discovery& sensor);

// One sensor's series in the metrics file, named by its ROM code, which no
// -i renumbers.
struct Series {
  std::string rom;
  std::string celsius;  // empty: no reading has succeeded in this run
  bool success = false;
  int64_t last_success = 0;  // when its last reading succeeded; 0: never in this run
  // By cause, since a service started; empty in a run that is no service.
  std::map<std::string, uint64_t> failures;
  // Whether a service finds the sensor on its bus: -1 where nothing watches
  // it (a one-shot run), else 1 or 0; and when it was last seen (a reading
  // or a search found it; 0: not in this run).
  int present = -1;
  int64_t last_seen = 0;
};
// The whole file of one bus: a gauge per sensor for its temperature, for
// whether its last reading succeeded and for when one last did, and the
// time of the last sample; in a service also the failures by cause, how
// long the last sample took (`sample_seconds` below 0: not a service), and
// for each sensor it watches whether it is on the bus and when it was last
// seen there.
std::string metrics_text(const std::string& bus, const std::vector<Series>& series, int64_t sample_time,
                         double sample_seconds = -1);

}  // namespace quillmar::publish

#endif
