// The connection to one MQTT broker. A thread of its own makes every call
// into the client library, so that a broker that is slow, gone, or refusing
// never holds up a reading: the run only hands messages over.
//
// While the broker is away, each topic keeps only its newest message (for
// the readings: each sensor's latest state), all of them retained, so that
// what waits is bounded by the number of sensors and a subscriber that comes
// later still finds the latest state.
#ifndef QUILLMAR_PUBLISH_MQTT_LINK_H
#define QUILLMAR_PUBLISH_MQTT_LINK_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace quillmar::publish {

struct MqttTarget {
  std::string host;  // tried at every address it resolves to, in order
  int port = 0;
  // Retained: online at every connection; offline as the last will, and at
  // the end when `offline_at_end` (a service that stops; a one-shot run's
  // status stays online until the next run, unless it dies).
  std::string status_topic;
  std::string user;  // empty: no login
  std::string password_file;
  std::string ca_file;  // empty: no TLS
  // MQTT_PLAINTEXT 1: a password without TLS on purpose, not warned of.
  bool plaintext_chosen = false;
  bool offline_at_end = false;
  // Where a subscriber (Home Assistant) says it came back: "online" there
  // has every announcement made again. Empty: not listened to.
  std::string birth_topic;
};

class MqttLink {
 public:
  explicit MqttLink(const MqttTarget& target);
  ~MqttLink();  // finish() with its usual bound, if not called before
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Retained at QoS 1. A payload for a topic whose previous one has not been
  // acknowledged yet replaces any that waits behind it.
  void put(const std::string& topic, const std::string& payload);
  // As put(), and published again at the start of every later connection,
  // before what waits: a broker that restarted without keeping its retained
  // messages has forgotten it. One is kept per topic.
  void announce(const std::string& topic, const std::string& payload);
  // The topic's retained message cleared from the broker (an empty
  // payload, retained), and no longer announced at later connections.
  void withdraw(const std::string& topic);
  // Called at each sample: a link that is down connects again.
  void wake();
  // Publishes what waits, then (with offline_at_end) offline, and
  // disconnects; gives up after `bound` (what has not gone out by then is
  // dropped, and messages the broker never acknowledged are said).
  void finish(std::chrono::milliseconds bound = std::chrono::seconds(2));

  // Messages that wait for the broker or for its acknowledgement.
  size_t waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  bool finished_ = false;
};

}  // namespace quillmar::publish

#endif
