#include "pc/simulated_bus/one_wire_bus.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quillmar::pc {

namespace {
constexpr int kFrameBits = 10;  // start, eight data bits, stop

// The master's transmit line during a frame: bit 0 is the start bit (low),
// bits 1 to 8 the data, bit 9 the stop bit (high).
constexpr bool tx_high(uint8_t byte, int frame_bit) {
  if (frame_bit == 0) return false;
  if (frame_bit == kFrameBits - 1) return true;
  return (byte >> (frame_bit - 1)) & 1;
}

// The runs of low bits on the transmit line during the frame of each byte.
struct LowRuns {
  // Five runs are the most a frame can hold. Byte 0x55 reaches that: its data alternates from a
  // high first bit, so frame bits 0, 2, 4, 6 and 8 are low.
  int count = 0;
  int first[5] = {};      // frame bit where a run begins
  int end[5] = {};        // frame bit just after it
  unsigned bits[5] = {};  // the frame bits of the run
};

// The start bit is low, so every byte has at least one run, beginning at frame bit 0. For 0xF0 the
// four low data bits join the start bit: one run with first 0, end 5 and bits 0x1F. For 0xFF the
// start bit is alone.
constexpr std::array<LowRuns, 256> find_low_runs() {
  std::array<LowRuns, 256> runs{};
  for (int value = 0; value < 256; ++value) {
    LowRuns& r = runs[value];
    int bit = 0;
    while (bit < kFrameBits) {
      if (tx_high(static_cast<uint8_t>(value), bit)) {
        ++bit;
        continue;
      }
      r.first[r.count] = bit;
      while (bit < kFrameBits && !tx_high(static_cast<uint8_t>(value), bit)) {
        r.bits[r.count] |= 1u << bit;
        ++bit;
      }
      r.end[r.count++] = bit;
    }
  }
  return runs;
}

constexpr std::array<LowRuns, 256> kLowRuns = find_low_runs();

// Advances the state in place, so the same seed gives the same sequence of draws.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

Bus::Bus(const OneWireTiming& timing) : timing_(timing) {}
Bus::~Bus() = default;

// Takes ownership; the device must not be null. Devices are held through unique_ptr, so the
// returned reference and the pointers in awake_ stay good when devices_ grows. The device is
// handed addresses of members of this Bus.
RomDevice& Bus::add_device(std::unique_ptr<RomDevice> device) {
  // The index is the size before the push, so the first device gets 0.
  device->attach(&trace_, static_cast<int>(devices_.size()), &resets_sent_);
  device->share_supply(&supply_);
  device->power_on();
  devices_.push_back(Attached{std::move(device)});
  // Its schedules may have been made before the bus last looked.
  schedules_seen_ = ~uint64_t{0};
  wake_all();
  return *devices_.back().device;
}

std::vector<std::string> Bus::device_names() const {
  std::vector<std::string> names;
  for (const Attached& attached : devices_) names.push_back(attached.device->name());
  return names;
}

void Bus::set_adapter_powered(bool powered, Nanos t) {
  // Set before the update, which reads it to decide whether the line is held low.
  adapter_powered_ = powered;
  update_conditions(t);
}

void Bus::warn(TimingRule rule, Nanos t, const char* what, Nanos measured) {
  char detail[128];
  std::snprintf(detail, sizeof detail, "%s %.1f us", what, static_cast<double>(measured) / kMicrosecond);
  warnings_.add(timing_rule_name(rule), t, detail);
}

void Bus::measure_frame(BitTime bit_time) {
  geometry_.picoseconds = bit_time.picoseconds();
  for (int i = 0; i <= kFrameBits; ++i) geometry_.edge[i] = bit_time.bits(i);
  // Bit i has its middle at 2i + 1 half bits: 1 for the start bit, 7 for bit 3. The loop below
  // checks that rounding left each middle between its own edges. If so, a master's low run covers
  // exactly the middles of its own bits, and transmit_frame can use the ready-made mask instead of
  // comparing times.
  for (int i = 0; i < kFrameBits; ++i) geometry_.middle[i] = bit_time.half_bits(2 * i + 1);
  geometry_.middles_inside_bits = true;
  for (int i = 0; i < kFrameBits; ++i)
    if (geometry_.middle[i] < geometry_.edge[i] || geometry_.middle[i] >= geometry_.edge[i + 1])
      geometry_.middles_inside_bits = false;
}

bool Bus::find_schedules() {
  schedules_seen_ = FaultSchedule::additions();
  any_schedule_ = !faults_.unplugged.empty() || !faults_.unpowered.empty() || !faults_.shorted.empty();
  for (const Attached& attached : devices_)
    any_schedule_ = any_schedule_ || !attached.device->absent().empty() ||
                    !attached.device->holds_slots_low().empty() || attached.device->may_hold_line_low();
  return any_schedule_;
}

void Bus::wake_all() {
  // Rebuilt from nothing, in the order of devices_. A device that put_slot dropped because it
  // waits for a reset comes back only through here.
  awake_.clear();
  for (Attached& attached : devices_)
    if (attached.present && attached.powered) awake_.emplace_back(attached.device.get(), attached.holding_low);
}

void Bus::apply_conditions(Nanos t) {
  struct WakeOnReturn {
    Bus& bus;
    ~WakeOnReturn() { bus.wake_all(); }
  } wake{*this};
  unplugged_ = faults_.unplugged.active(resets_sent_, t);
  const bool powered = adapter_powered_ && !faults_.unpowered.active(resets_sent_, t);
  const bool low_from_outside = unplugged_ || !powered || faults_.shorted.active(resets_sent_, t);
  bool held_low = low_from_outside;

  for (Attached& attached : devices_) {
    RomDevice& device = *attached.device;
    const bool present = !device.absent().active(resets_sent_, t);
    if (present && !attached.present) {
      // A device that joins the bus starts from power-on.
      attached.powered = !held_low || !device.parasite_powered();
      if (attached.powered) device.power_on();
    }
    attached.present = present;
    attached.holding_low = present && device.holds_slots_low().active(resets_sent_, t);
    // A line that something else holds low takes the power that keeps a
    // clone holding it.
    if (low_from_outside && device.parasite_powered()) device.power_lost();
    if (present && device.holds_line_low(t)) held_low = true;
  }

  if (held_low) low_seen_ = {resets_sent_, t, adapter_powered_};
  if (held_low == held_low_) return;
  held_low_ = held_low;
  if (held_low) {
    // No pull-up: parasite-powered devices lose their power and their state,
    // but for one that holds the line low itself.
    for (Attached& attached : devices_)
      if (attached.device->parasite_powered() && !attached.device->holds_line_low(t)) attached.powered = false;
    return;
  }
  // The line comes back up after a long low: a reset for every device, and
  // a fresh start for those that had lost their power.
  for (Attached& attached : devices_) {
    if (!attached.present) continue;
    if (!attached.powered) {
      attached.device->power_on();
      attached.powered = true;
    }
    attached.device->reset(t);
  }
  line_high_since_ = line_rose_at(t);
  break_reported_ = false;
  last_reset_rise_ = -1;
  last_slot_fall_ = -1;
}

// The bus looks at its conditions frame by frame, and may find the line up
// again well after a window of time ended: the line rose at the window's
// end, not at the frame that found it so.
Nanos Bus::line_rose_at(Nanos t) const {
  // With the adapter off no fault window tells when power returned, so the time of the look itself
  // is taken.
  if (!low_seen_.adapter_powered) return t;
  // Overlapping faults hold the line until the last one ends, hence the latest time. With windows
  // ending at 150 and 180 and the next look at 500, the line rose at 180.
  Nanos rise = low_seen_.t;
  for (const FaultSchedule* fault : {&faults_.unplugged, &faults_.unpowered, &faults_.shorted})
    rise = std::max(rise, fault->ended_at(low_seen_.resets, low_seen_.t, t));
  return rise;
}

inline void Bus::check_slot(Nanos fall, Nanos low) {
  // The checks only warn; put_slot plays the slot out whatever they find. A value exactly at a
  // limit passes.
  const OneWireTiming& limit = timing_;
  if (last_reset_rise_ >= 0 && fall - last_reset_rise_ < limit.presence_window)
    warn(TimingRule::kPresenceWindow, fall, "slot began after the reset's end by", fall - last_reset_rise_);
  if (last_slot_fall_ >= 0 && fall - last_slot_fall_ < limit.slot_min)
    warn(TimingRule::kSlotLength, fall, "slot lasted", fall - last_slot_fall_);
  if (fall - line_high_since_ < limit.recovery_min)
    warn(TimingRule::kRecovery, fall, "line high before the slot for", fall - line_high_since_);

  if (low < limit.write1_low_min) {
    warn(TimingRule::kWrite1Low, fall, "low", low);
  } else if (low > limit.write1_low_max && low < limit.write0_low_min) {
    // Neither a 1 nor a 0: the rule broken is that of the bit the devices read.
    warn(low < limit.device_sample_delay ? TimingRule::kWrite1Low : TimingRule::kWrite0Low, fall, "low",
         low);
  } else if (low > limit.write0_low_max) {
    warn(low < limit.reset_or_write0_split ? TimingRule::kWrite0Low : TimingRule::kResetLow, fall, "low",
         low);
  }
}

void Bus::put_reset(Nanos fall, Nanos rise, Lows& lows) {
  bool presence = false;
  for (Attached& attached : devices_) {
    if (!attached.present || !attached.powered) continue;
    attached.device->reset(rise);
    presence = true;
  }
  if (presence) lows.add(rise + timing_.presence_delay, rise + timing_.presence_delay + timing_.presence_low);
  // Starts the presence window check for the next slot. Clearing the slot fall keeps that slot
  // from being measured against one before the reset.
  last_reset_rise_ = rise;
  last_slot_fall_ = -1;
  wake_all();
  if (trace_.enabled()) {
    TraceEvent event{TraceKind::kReset, fall};
    event.low = rise - fall;
    event.presence = presence;
    trace_.add(event);
  }
}

inline void Bus::put_slot(Nanos fall, Nanos rise, Lows& lows) {
  // Must come before the two assignments below, which overwrite the times it measures from.
  check_slot(fall, rise - fall);
  last_reset_rise_ = -1;
  last_slot_fall_ = fall;

  const Nanos sample = fall + timing_.device_sample_delay;
  // The line is low at the devices' sampling point if the master has not let go yet or an earlier
  // low still runs. A rise exactly at the sample counts as high.
  bool pulled = rise > sample || carried_low_until_ > sample;
  bool anyone_acts = false;
  size_t kept = 0;
  // The list is compacted in place while it is read: kept never passes the entry being read, and
  // the entry is a copy, so its action must be stored back.
  for (Awake awake : awake_) {
    awake.action = SlotAction::kIgnore;
    if (awake.holding_low) {
      pulled = true;
      awake_[kept++] = awake;
      continue;
    }
    if (awake.device->waiting_for_reset()) continue;
    awake.action = awake.device->begin_slot(fall);
    awake_[kept++] = awake;
    if (awake.action == SlotAction::kIgnore) continue;
    anyone_acts = true;
    if (awake.action == SlotAction::kSend0) pulled = true;
  }
  awake_.erase(awake_.begin() + static_cast<std::ptrdiff_t>(kept), awake_.end());
  // Adds a low only where it outlasts the master's own pulse; a write 0 already longer than the
  // hold adds nothing.
  if (pulled && rise < fall + timing_.device_zero_hold) lows.add(fall, fall + timing_.device_zero_hold);

  const bool line_high = !pulled;
  if (trace_.enabled()) {
    TraceEvent event{TraceKind::kSlot, fall};
    event.low = rise - fall;
    event.bit = line_high;
    event.echo_bit = line_high;
    // Only a kept event can take the echo bit later.
    const size_t index = trace_.events().size();
    if (trace_.add(event) && !frame_has_slot_event_) {
      frame_has_slot_event_ = true;
      frame_first_slot_event_ = index;
    }
  }
  // A second pass, because the line's level is known only after every device has begun its slot.
  // If one sends 1 and another 0, both are told the line was low.
  if (anyone_acts)
    for (const Awake& awake : awake_)
      if (awake.action != SlotAction::kIgnore) awake.device->end_slot(sample, line_high);
}

bool Bus::noise_flip() {
  if (!noise_seeded_) {
    noise_state_ = faults_.noise_seed;
    noise_seeded_ = true;
  }
  // The top 53 bits scaled by 2^-53 give a draw from 0 up to but not including 1, so a rate of 1
  // flips every time and a rate of 0 never.
  const double draw = static_cast<double>(splitmix64(noise_state_) >> 11) * 0x1.0p-53;
  return draw < faults_.noise_rate;
}

inline Echo Bus::receive(Nanos start, const FrameGeometry& frame, const Lows& lows) {
  Echo echo;
  // Tested first because an unplugged adapter also sets held_low_, and would otherwise be reported
  // as a break.
  if (unplugged_) {
    if (trace_.enabled()) trace_.add(TraceEvent{TraceKind::kNoEcho, start});
    return echo;
  }
  if (held_low_) {
    // A line low for a whole frame is a break; the receiver then waits for
    // the line to rise before it looks for another start bit.
    if (break_reported_) return echo;
    break_reported_ = true;
    if (trace_.enabled()) trace_.add(TraceEvent{TraceKind::kBreak, start});
    echo.arrived = true;
    echo.byte = 0x00;
    echo.framing_error = true;
    echo.break_detected = true;
    return echo;
  }
  echo.arrived = true;
  // The frame bits whose middle something pulls low.
  unsigned low_bits = lows.master_bits & ~1u;
  // Marks the bits whose middle lies from `from` up to but not including `until`. At 115200 baud
  // the middles of bits 1, 2 and 3 fall near 13.0, 21.7 and 30.4 us, so a 30 us low from the start
  // marks bits 1 and 2 and 0xFF comes back as 0xFC.
  auto mark = [&](Nanos from, Nanos until) {
    for (int bit = 1; bit < kFrameBits && start + frame.middle[bit] < until; ++bit)
      if (start + frame.middle[bit] >= from) low_bits |= 1u << bit;
  };
  for (int i = 0; i < lows.count; ++i) mark(lows.from[i], lows.until[i]);
  if (carried_low_until_ > start) mark(start, carried_low_until_);
  uint8_t byte = static_cast<uint8_t>(~(low_bits >> 1) & 0xFF);
  const bool stop_high = !(low_bits & (1u << (kFrameBits - 1)));
  // Noise touches the data bits only, after the stop bit was judged, but a flipped bit does keep
  // the frame from counting as a break.
  if (faults_.noise_rate > 0 && faults_.noisy.active(resets_sent_, start))
    for (int bit = 0; bit < 8; ++bit)
      if (noise_flip()) byte ^= static_cast<uint8_t>(1u << bit);
  echo.byte = byte;
  echo.framing_error = !stop_high;
  echo.break_detected = !stop_high && byte == 0;
  return echo;
}

Echo Bus::transmit_frame(uint8_t byte, BitTime bit_time, Nanos start) {
  const FrameGeometry& frame = geometry(bit_time);
  update_conditions(start);
  Lows lows;
  frame_has_slot_event_ = false;

  const LowRuns& runs = kLowRuns[byte];
  for (int run = 0; run < runs.count; ++run) {
    const Nanos fall = start + frame.edge[runs.first[run]];
    const Nanos rise = start + frame.edge[runs.end[run]];
    const bool reset = rise - fall >= timing_.reset_low_min;
    if (reset) {
      // Counted before the conditions are looked at again, so a fault scheduled by reset number
      // already applies to this reset. It counts even if the line is held low.
      ++resets_sent_;
      update_conditions(fall);
    }
    if (held_low_) continue;
    if (frame.middles_inside_bits) {
      lows.master_bits |= runs.bits[run];
      lows.note_end(rise);
    } else {
      lows.add(fall, rise);
    }
    if (reset)
      put_reset(fall, rise, lows);
    else
      put_slot(fall, rise, lows);
    // Taken after the devices have added their lows, so recovery is measured from when the last of
    // them lets go.
    line_high_since_ = lows.latest;
  }

  const Echo echo = receive(start, frame, lows);
  if (frame_has_slot_event_ && echo.arrived) {
    // The master reads the first slot's bit from bit 0 of the echo.
    trace_.set_echo_bit(frame_first_slot_event_, echo.byte & 1);
  }
  // Updated only after receive, which still needs the value left by the previous frame. A low that
  // runs past this frame's end is kept for the next one; 0 means none.
  const Nanos frame_end = start + frame.edge[kFrameBits];
  const Nanos latest = lows.latest;
  carried_low_until_ = latest > frame_end ? latest : 0;
  return echo;
}

Bus::ResetAnswer Bus::drive_reset(Nanos fall, Nanos low) {
  ++resets_sent_;
  update_conditions(fall);
  ResetAnswer answer;
  if (held_low_) {
    answer.held_low = true;
    return answer;
  }
  Lows lows;
  lows.add(fall, fall + low);
  put_reset(fall, fall + low, lows);
  // The master's own pulse is the first entry, so a second one can only be the presence pulse.
  answer.presence = lows.count > 1;
  line_high_since_ = lows.latest;
  carried_low_until_ = lows.latest;
  return answer;
}

// Returns the line's level at `sample`, false if a fault holds it low. The pulse is played as a
// slot whatever its length; resets go through drive_reset.
bool Bus::drive_slot(Nanos fall, Nanos low, Nanos sample) {
  update_conditions(fall);
  if (held_low_) return false;
  Lows lows;
  lows.add(fall, fall + low);
  put_slot(fall, fall + low, lows);
  bool line_high = true;
  for (int i = 0; i < lows.count; ++i)
    if (lows.from[i] <= sample && sample < lows.until[i]) line_high = false;
  // Checks the low left by the previous call, so it must run before that value is replaced below.
  if (carried_low_until_ > sample) line_high = false;
  line_high_since_ = lows.latest;
  carried_low_until_ = lows.latest;
  return line_high;
}

bool Bus::serial_noise_strikes(Nanos t) {
  if (faults_.noise_rate <= 0 || !faults_.noisy.active(resets_sent_, t)) return false;
  bool struck = false;
  // noise_flip stands first so that || cannot skip it: each noisy call uses ten draws, struck or
  // not, and the sequence stays in step.
  for (int bit = 0; bit < kFrameBits; ++bit) struck = noise_flip() || struck;
  return struck;
}

void Bus::begin_strong_pullup(Nanos t) {
  update_conditions(t);
  // No device is called here: each was given the address of supply_ in add_device.
  supply_.begin_strong_pullup();
  if (trace_.enabled()) trace_.add(TraceEvent{TraceKind::kStrongPullup, t});
}

void Bus::end_strong_pullup(Nanos t) {
  update_conditions(t);
  supply_.end_strong_pullup(t);
  if (trace_.enabled()) trace_.add(TraceEvent{TraceKind::kStrongPullupEnd, t});
}

}  // namespace quillmar::pc
