#include "publish/sensor_names.h"

#include <map>

#include "publish/publish.h"

namespace quillmar::publish {

namespace {

std::map<std::string, std::string> names_by_rom;

// A label value of the text format: backslash, double quote and line feed
// are escaped.
std::string label_value(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    if (ch == '\n') {
      escaped += "\\n";
      continue;
    }
    if (ch == '\\' || ch == '"') escaped += '\\';
    escaped += ch;
  }
  return escaped;
}

}  // namespace

void name_sensors(const std::map<std::string, std::string>& names) { names_by_rom = names; }

std::string sensor_name(const std::string& rom) {
  const auto found = names_by_rom.find(rom);
  return found == names_by_rom.end() ? std::string() : found->second;
}

std::string name_label(const std::string& rom) {
  const std::string name = sensor_name(rom);
  return name.empty() ? std::string() : ",name=\"" + label_value(name) + "\"";
}

}  // namespace quillmar::publish
