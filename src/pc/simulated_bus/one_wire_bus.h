// A 1-Wire bus behind a passive serial adapter, at the level of the
// waveform. Each UART frame the master sends puts its line levels on the
// bus: a wired AND of the transmit line and every device's pull-down. The
// devices react to the timing of the low pulses, never to byte values, and
// the echo is the line sampled in the middle of each data bit. The bus
// needs no UART: `transmit_frame` is all that a serial backend (emulated or
// a pseudo-terminal served in real time) has to call.
#ifndef QUILLMAR_PC_ONE_WIRE_BUS_H
#define QUILLMAR_PC_ONE_WIRE_BUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/simulated_bus/bit_time.h"
#include "pc/simulated_bus/bus_trace.h"
#include "pc/simulated_bus/fault_schedule.h"
#include "pc/simulated_bus/one_wire_timing.h"
#include "pc/simulated_bus/devices/rom_device.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

// What came back to the receiver for one frame. The receiver syncs on the
// frame's start bit, so the byte is ready in the middle of the stop bit.
struct Echo {
  bool arrived = false;  // a byte reached the receiver
  uint8_t byte = 0xFF;
  bool framing_error = false;   // the stop bit was sampled low
  bool break_detected = false;  // the line was low for the whole frame
};

// Faults of the bus as a whole.
struct BusFaults {
  FaultSchedule unplugged;  // no adapter: no echo, and no pull-up on the line
  FaultSchedule unpowered;  // the adapter gets no power, whatever DTR and RTS say
  FaultSchedule shorted;    // the line is held low
  FaultSchedule noisy;      // echo bits flip at `noise_rate` each
  double noise_rate = 0.0;
  uint64_t noise_seed = 1;
};

class Bus {
 public:
  explicit Bus(const OneWireTiming& timing = kStandardSpeed);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The device is on the bus from virtual time 0 (unless its `absent`
  // schedule says otherwise) and has just been powered up.
  RomDevice& add_device(std::unique_ptr<RomDevice> device);
  template <typename Device>
  Device& add(std::unique_ptr<Device> device) {
    Device& added = *device;
    add_device(std::move(device));
    return added;
  }
  size_t device_count() const { return devices_.size(); }
  RomDevice& device(size_t index) { return *devices_[index].device; }
  std::vector<std::string> device_names() const;

  BusFaults& faults() { return faults_; }
  const OneWireTiming& timing() const { return timing_; }

  // The adapter is powered from DTR and RTS: with either low there is no
  // pull-up and the line stays low. A bus starts powered (a stand-alone bus
  // has no modem lines); an emulated 8250 switches it with its MCR.
  void set_adapter_powered(bool powered, Nanos t);

  // One frame of 8N1: the start bit, `byte` least significant bit first,
  // the stop bit, each `bit_time` long, beginning at `start`. Frames must
  // come in order and must not overlap.
  Echo transmit_frame(uint8_t byte, BitTime bit_time, Nanos start);

  // A master that shapes its pulses itself (a line driver) instead of
  // sending UART frames. Each pulls the line low from `fall` for `low`;
  // pulses come in order and do not overlap. A reset says whether the line
  // was held low (shorted, or no power) and whether a device answered;
  // a slot gives the line as the master samples it at `sample`.
  struct ResetAnswer {
    bool held_low = false;
    bool presence = false;
  };
  ResetAnswer drive_reset(Nanos fall, Nanos low);
  bool drive_slot(Nanos fall, Nanos low, Nanos sample);
  // The line driver's strong pull-up, on from `t` (armed before the slot
  // that ends a command) until ended at `t`.
  void begin_strong_pullup(Nanos t);
  void end_strong_pullup(Nanos t);
  // Whether the `noise` fault hits a frame on the serial line between the
  // host and a line driver at `t` (a bit of its ten flipped).
  bool serial_noise_strikes(Nanos t);

  // Reset pulses the master has sent so far, counted on its transmit line.
  int64_t resets_sent() const { return resets_sent_; }

  BusTrace& trace() { return trace_; }
  Warnings& warnings() { return warnings_; }

 private:
  struct Attached {
    std::unique_ptr<RomDevice> device;
    bool present = true;
    bool holding_low = false;
    bool powered = true;
  };
  // A device that may act in the next slot, with what the slot needs of it
  // at hand.
  struct Awake {
    Awake(RomDevice* d, bool holding) : device(d), holding_low(holding) {}
    RomDevice* device;
    bool holding_low;
    SlotAction action = SlotAction::kIgnore;
  };
  // What pulls the line low during the current frame: the master's low runs
  // as the frame bits whose middle they cover, every other pull (and the
  // master's, when its bits cannot be told so) as an interval.
  struct Lows {
    static constexpr int kCapacity = 24;
    unsigned master_bits = 0;
    Nanos from[kCapacity];
    Nanos until[kCapacity];
    int count = 0;
    Nanos latest = 0;  // where the last of all the pulls ends
    void add(Nanos a, Nanos b) {
      if (count < kCapacity) {
        from[count] = a;
        until[count] = b;
        ++count;
        note_end(b);
      }
    }
    void note_end(Nanos b) { latest = b > latest ? b : latest; }
  };

  // Edges and bit middles of a frame at one bit time, worked out once.
  struct FrameGeometry {
    int64_t picoseconds = -1;
    Nanos edge[11];    // start of frame bit i; edge[10] is the frame's end
    Nanos middle[10];  // middle of frame bit i
    // Each bit's middle lies inside the bit (at any real bit time): a low
    // run of the master then covers the middles of its own bits and no other.
    bool middles_inside_bits = false;
  };
  const FrameGeometry& geometry(BitTime bit_time) {
    if (geometry_.picoseconds != bit_time.picoseconds()) measure_frame(bit_time);
    return geometry_;
  }
  void measure_frame(BitTime bit_time);

  // Faults and the adapter's power can change the bus's conditions; without
  // either there is nothing to look at.
  void update_conditions(Nanos t) {
    if (any_schedule() || held_low_ == adapter_powered_) apply_conditions(t);
  }
  void apply_conditions(Nanos t);
  bool any_schedule() { return schedules_seen_ == FaultSchedule::additions() ? any_schedule_ : find_schedules(); }
  bool find_schedules();
  void put_reset(Nanos fall, Nanos rise, Lows& lows);
  void put_slot(Nanos fall, Nanos rise, Lows& lows);
  void check_slot(Nanos fall, Nanos low);
  Echo receive(Nanos start, const FrameGeometry& frame, const Lows& lows);
  bool noise_flip();
  [[gnu::cold]] void warn(TimingRule rule, Nanos t, const char* what, Nanos measured);

  OneWireTiming timing_;
  std::vector<Attached> devices_;
  BusFaults faults_;
  ParasiteSupply supply_;
  BusTrace trace_;
  Warnings warnings_;

  int64_t resets_sent_ = 0;
  bool adapter_powered_ = true;
  bool unplugged_ = false;
  bool held_low_ = false;       // unplugged, unpowered or shorted
  bool break_reported_ = false;  // the receiver waits for the line to rise
  Nanos line_high_since_ = 0;
  // The last time the bus found the line held low, to tell when it rose.
  struct LowSeen {
    int64_t resets = 0;
    Nanos t = 0;
    bool adapter_powered = true;
  } low_seen_;
  Nanos line_rose_at(Nanos t) const;
  Nanos carried_low_until_ = 0;  // a device's pull that outlasted the last frame
  Nanos last_reset_rise_ = -1;   // until the first slot after it
  Nanos last_slot_fall_ = -1;
  size_t frame_first_slot_event_ = 0;
  bool frame_has_slot_event_ = false;
  // The devices that may act in the next slot: every device there after a
  // reset or a change of the bus's conditions, fewer as they drop out to
  // wait for the next reset (most do within a few bits of a Match ROM).
  std::vector<Awake> awake_;
  void wake_all();
  FrameGeometry geometry_;
  uint64_t schedules_seen_ = ~uint64_t{0};
  bool any_schedule_ = true;
  uint64_t noise_state_ = 0;
  bool noise_seeded_ = false;
};

}  // namespace quillmar::pc

#endif
