// The state that a part keeps per sensor, in a list of records each holding
// the sensor's ROM code as `rom`: found by that code, or added for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace quillmar {

template <typename Record>
Record* record_of(std::vector<Record>& records, const uint8_t* rom) {
  for (Record& record : records)
    if (memcmp(record.rom, rom, sizeof record.rom) == 0) return &record;
  return nullptr;
}

template <typename Record>
const Record* record_of(const std::vector<Record>& records, const uint8_t* rom) {
  for (const Record& record : records)
    if (memcmp(record.rom, rom, sizeof record.rom) == 0) return &record;
  return nullptr;
}

// The sensor's record; one made of `fresh` and the code, the first time.
template <typename Record>
Record& record_for(std::vector<Record>& records, const uint8_t* rom, Record fresh = Record()) {
  if (Record* record = record_of(records, rom)) return *record;
  memcpy(fresh.rom, rom, sizeof fresh.rom);
  records.push_back(fresh);
  return records.back();
}

}  // namespace quillmar
