// The names of quillmar.cfg's keywords, each spelled here and nowhere else
// in the program: the table of keywords (src/quillmar/keywords.cpp) gives
// its rows these names, and every message that names a keyword takes it
// from here, publishing's and the kernel master's too, which cannot see the
// table. tests/source/keyword_names.py fails where a string of the program
// spells one of them elsewhere.
#ifndef QUILLMAR_KEYWORD_NAMES_H
#define QUILLMAR_KEYWORD_NAMES_H

namespace quillmar::keyword {

// The file's first six.
constexpr char kTty[] = "TTY";
constexpr char kLog[] = "LOG";
constexpr char kFailTime[] = "FAIL_TIME";
constexpr char kReadTime[] = "READ_TIME";
constexpr char kSensors[] = "SENSORS";
constexpr char kRom[] = "ROM";

// Every keyword added since.
constexpr char kFamilies[] = "FAMILIES";
constexpr char kConvertAll[] = "CONVERT_ALL";
constexpr char kKeepNumbers[] = "KEEP_NUMBERS";
constexpr char kOutput[] = "OUTPUT";
constexpr char kName[] = "NAME";
constexpr char kOffset[] = "OFFSET";
constexpr char kResolution[] = "RESOLUTION";
constexpr char kService[] = "SERVICE";
constexpr char kOwserver[] = "OWSERVER";
constexpr char kRescan[] = "RESCAN";
constexpr char kMaxStep[] = "MAX_STEP";
constexpr char kMqtt[] = "MQTT";
constexpr char kMqttAuth[] = "MQTT_AUTH";
constexpr char kMqttTls[] = "MQTT_TLS";
constexpr char kMqttExpire[] = "MQTT_EXPIRE";
constexpr char kMqttPlaintext[] = "MQTT_PLAINTEXT";
constexpr char kMqttDiscovery[] = "MQTT_DISCOVERY";
constexpr char kMetrics[] = "METRICS";
constexpr char kMetricsListen[] = "METRICS_LISTEN";

}  // namespace quillmar::keyword

#endif
