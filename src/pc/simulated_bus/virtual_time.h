// Time on the emulated machine: nanoseconds since the machine was switched
// on. Everything that happens on an emulated bus is placed on this one axis.
#ifndef QUILLMAR_PC_VIRTUAL_TIME_H
#define QUILLMAR_PC_VIRTUAL_TIME_H

#include <cstdint>
#include <limits>

namespace quillmar::pc {

using Nanos = int64_t;

constexpr Nanos kNanosecond = 1;
constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

}  // namespace quillmar::pc

#endif
