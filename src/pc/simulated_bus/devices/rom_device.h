// A 1-Wire device as the bus sees it: it reacts to reset pulses and to the
// falling edges of slots, never to byte values. This base class carries the
// ROM layer that every family shares (Read ROM 0x33, Match ROM 0x55, Skip
// ROM 0xCC, Search ROM 0xF0, Alarm Search 0xEC, and Conditional Read ROM
// 0x0F for the families that answer it); a family adds its function
// commands on top.
#ifndef QUILLMAR_PC_ROM_DEVICE_H
#define QUILLMAR_PC_ROM_DEVICE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/simulated_bus/bus_trace.h"
#include "pc/simulated_bus/fault_schedule.h"
#include "pc/simulated_bus/virtual_time.h"

namespace quillmar::pc {

using RomCode = std::array<uint8_t, 8>;

// Family code first, 48-bit serial number least significant byte first, and
// the CRC-8 of the seven computed here.
RomCode rom_with_crc(const std::array<uint8_t, 7>& first_seven);
// The eight bytes in bus order as two hex digits each, blank separated
// ("10 5A 3C 21 07 00 00 3A"), as bus files write them.
std::string rom_text(const RomCode& rom);

// What a device does in a slot, decided at the slot's falling edge.
enum class SlotAction : uint8_t {
  kIgnore,  // it waits for a reset and leaves the line alone
  kListen,  // it samples the line (the master writes)
  kSend0,   // it holds the line low past the sampling point
  kSend1,   // it sends a 1: it leaves the line alone
};

class RomDevice;

// What the pull-up of a passive adapter gives parasite-powered devices: a
// conversion at a time. Two devices that draw a conversion's current at
// once pull the line down, and both conversions fail.
//
// A line driver's strong pull-up feeds any number of them: draws made
// while it is on do not compete until it ends; those that still run then
// share the weak pull-up again, and fail if they are more than one.
class ParasiteSupply {
 public:
  // `device` draws from `from` to `until`.
  void draw(RomDevice* device, Nanos from, Nanos until);
  void begin_strong_pullup() { strong_ = true; }
  void end_strong_pullup(Nanos t);
  bool strong_pullup() const { return strong_; }

 private:
  struct Draw {
    RomDevice* device;
    Nanos until;
  };
  void forget_ended(RomDevice* device, Nanos t);
  std::vector<Draw> draws_;
  bool strong_ = false;
};

class RomDevice {
 public:
  explicit RomDevice(const RomCode& rom);
  virtual ~RomDevice() = default;
  RomDevice(const RomDevice&) = delete;
  RomDevice& operator=(const RomDevice&) = delete;

  const RomCode& rom() const { return rom_; }
  std::string name() const { return rom_text(rom_); }

  // Faults that the bus applies to this device.
  FaultSchedule& absent() { return absent_; }                    // not on the bus
  FaultSchedule& holds_slots_low() { return holds_slots_low_; }  // pulls every slot low
  const FaultSchedule& absent() const { return absent_; }
  const FaultSchedule& holds_slots_low() const { return holds_slots_low_; }

  // Parasite-powered devices lose their state when the line stays low.
  virtual bool parasite_powered() const { return true; }
  // A device that itself holds the whole line low at `t` (a clone that
  // cannot live on parasite power), and whether it ever may.
  virtual bool holds_line_low(Nanos t) const { (void)t; return false; }
  virtual bool may_hold_line_low() const { return false; }
  // Something else held the line low and took a parasite-powered device's
  // power.
  virtual void power_lost() {}

  // The bus's side. `resets_sent` points at the bus's count of reset pulses,
  // which the device's own fault schedules are read against.
  void attach(BusTrace* trace, int index, const int64_t* resets_sent);
  void share_supply(ParasiteSupply* supply) { supply_ = supply; }
  // The supply could not feed the device's conversion at `t`.
  virtual void supply_failed(Nanos t) { (void)t; }
  // The device gets power (it joined the bus, or the line came back up).
  void power_on();
  // A reset pulse ended at `t`. Every device that is there answers it.
  void reset(Nanos t);
  bool waiting_for_reset() const { return rom_state_ == RomState::kWaitReset; }
  // A slot's falling edge at `t`. A device that answers outside the ROM
  // layer (a scripted device of a test or a fuzzer) may override these two;
  // the bus asks every device that is not waiting for a reset.
  virtual SlotAction begin_slot(Nanos t);
  // The slot's sampling point: `line_high` is the line as the device saw it
  // (what it sent itself included).
  virtual void end_slot(Nanos t, bool line_high);

 protected:
  int64_t resets_sent() const { return resets_sent_ ? *resets_sent_ : 0; }
  ParasiteSupply* supply() const { return supply_; }

  // The function layer, entered once a ROM command has selected the device.
  // A family without function commands leaves these alone: it then waits
  // for the next reset.
  virtual void on_power_on() {}
  virtual void on_reset(Nanos t) { (void)t; }
  virtual void on_selected() { wait_for_reset(); }
  virtual SlotAction function_slot(Nanos t) { (void)t; return SlotAction::kIgnore; }
  virtual void function_slot_done(Nanos t, bool line_high) { (void)t; (void)line_high; }
  // Whether the device takes part in an Alarm Search.
  virtual bool alarm_set(Nanos t) { (void)t; return false; }
  // Whether it answers Conditional Read ROM (a DS28EA00 in chain mode whose
  // turn it is) as Read ROM; others ignore the command.
  virtual bool answers_conditional_read(Nanos t) const { (void)t; return false; }

  void wait_for_reset() { rom_state_ = RomState::kWaitReset; }

 private:
  enum class RomState : uint8_t {
    kWaitReset,
    kRomCommand,
    kMatchRom,
    kReadRom,
    kSearchSendBit,
    kSearchSendComplement,
    kSearchReadDirection,
    kFunction,
  };
  struct BitAccumulator {
    uint8_t value = 0;
    int count = 0;
  };

  bool rom_bit(int index) const { return (rom_[index / 8] >> (index % 8)) & 1; }
  SlotAction rom_slot();
  void rom_slot_done(Nanos t, bool line_high);
  // Bits are gathered into bytes only while the bus keeps a trace.
  void note_bit(TraceKind kind, bool bit, Nanos t) {
    if (trace_ && trace_->enabled()) record_bit(kind, bit, t);
  }
  void record_bit(TraceKind kind, bool bit, Nanos t);
  void flush_bits(Nanos t);

  RomCode rom_;
  FaultSchedule absent_;
  FaultSchedule holds_slots_low_;
  BusTrace* trace_ = nullptr;
  int index_ = -1;
  const int64_t* resets_sent_ = nullptr;
  ParasiteSupply* supply_ = nullptr;

  RomState rom_state_ = RomState::kWaitReset;
  int bit_index_ = 0;
  uint8_t command_ = 0;
  SlotAction pending_ = SlotAction::kIgnore;
  BitAccumulator received_;
  BitAccumulator sent_;
};

}  // namespace quillmar::pc

#endif
