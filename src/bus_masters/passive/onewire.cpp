// The serial 1-Wire link: the UART's transmit and receive lines drive and
// sense the bus through a passive adapter, so each byte sent comes back as
// its echo. A reset is 0xF0 at 115200/11 baud, a write-1 or read slot 0xFF
// at 115200, a write-0 slot 0x00 at 115200; a slot's bit is bit 0 of its
// echo.
#include "bus_masters/passive/onewire.h"

#include "bus_masters/serial_port.h"
#include "pc/bios_timer.h"
#include "pc/pc.h"
#include "pc/uart_registers.h"

namespace quillmar {

namespace {

using pc::kDll;
using pc::kDlm;
using pc::kLcr;
using pc::kLsr;
using pc::kLsrDr;
using pc::kRbr;
using pc::kThr;

constexpr uint8_t kLcr8N1DivisorLatch = pc::kLcrDlab | pc::kLcrWordLength8;
constexpr uint8_t kLcr8N1 = pc::kLcrWordLength8;
constexpr uint8_t kDivisorHigh = 0x00;
constexpr uint8_t kDivisorFast = 0x01;  // 115200 baud: bit slots
constexpr uint8_t kDivisorSlow = 0x0B;  // 10472.7 baud: the reset pulse

constexpr uint8_t kLsrThreTemt = pc::kLsrThre | pc::kLsrTemt;

constexpr uint8_t kEchoBit = 0x01;     // the line during the first data bit
constexpr uint8_t kReceivedBit = 0x80;  // where each slot's bit enters the result
constexpr uint8_t kFirstSlot = 0x01;    // the bit of outch for the first slot

constexpr uint8_t kResetPulse = 0xF0;
constexpr uint8_t kWrite1 = 0xFF;
constexpr uint8_t kWrite0 = 0x00;

constexpr uint32_t kDrainBound = 1000;  // ticks
constexpr uint32_t kFlushBound = 1000;

// Only a test ever changes it (SetEchoBound).
uint32_t echo_bound = kEchoBound;

uint32_t sysclk() { return pc::bios_dword(pc::kBiosTickCount); }

// A wait's clock: it has run out once more than `bound` ticks have passed
// since it started. The ticks are counted as elapsed, so a wait that spans
// midnight still ends after its bound.
class TickBound {
 public:
  explicit TickBound(uint32_t bound) : start_(sysclk()), bound_(bound) {}
  bool passed() const {
    const uint32_t now = sysclk();
    const uint32_t elapsed = now >= start_ ? now - start_ : now + pc::kTicksPerDay - start_;
    return elapsed > bound_;
  }

 private:
  uint32_t start_;
  uint32_t bound_;
};

// After a reset whose echo never came the port is left at the reset's
// speed, and a reading goes on with its next command all the same. At that
// speed a 0 slot is a reset pulse and a 1 slot a 0, and once the adapter is
// back the devices' presence pulses run into the frames after them: so the
// first slot after a failed reset selects the slot speed again. Until the
// next good reset the link goes slot by slot, so that only the first frame
// goes out before its echo is missed, as on an 8250.
bool reset_failed[4] = {false, false, false, false};

int16_t depth_of(int comport) {
  if (comport < 1 || comport > 4 || reset_failed[comport - 1]) return 1;
  return serial_port::fifo_depth(comport);
}

// For a stream, whose frames are all known before the first echo.
int16_t burst_depth_of(int comport) {
  if (depth_of(comport) <= 1) return 1;
  return serial_port::burst_depth(comport);
}

uint16_t port_address(int comport) { return serial_port::address_of(comport); }

void select_slot_speed(uint16_t spa) {
  pc::outportb(spa + kLcr, kLcr8N1DivisorLatch);
  pc::outportb(spa + kDll, kDivisorFast);
  pc::outportb(spa + kLcr, kLcr8N1);
}

// Until the transmitter has sent everything, or the bound has passed.
void drain_wait(uint16_t spa) {
  const TickBound bound(kDrainBound);
  while ((pc::inportb(spa + kLsr) & kLsrThreTemt) != kLsrThreTemt)
    if (bound.passed()) return;
}

// Drops every byte that waits in the receiver, so that none is taken for
// the echo of what comes next.
void flush_wait(uint16_t spa) {
  const TickBound bound(kFlushBound);
  while (pc::inportb(spa + kLsr) & kLsrDr) {
    pc::inportb(spa + kRbr);
    if (bound.passed()) return;
  }
}

// Before a reset pulse: the port programmed, everything sent, nothing left
// waiting in the receiver, and the pulse's speed selected.
void ready_for_reset(uint16_t spa) {
  serial_port::program(spa);
  drain_wait(spa);
  flush_wait(spa);
  pc::outportb(spa + kLcr, kLcr8N1DivisorLatch);
  pc::outportb(spa + kDlm, kDivisorHigh);
  pc::outportb(spa + kDll, kDivisorSlow);
  pc::outportb(spa + kLcr, kLcr8N1);
}

// Polls LSR until the echo of the frame just written has come, and returns
// that byte from RBR; -1 once the echo bound has passed. A slot's wait looks
// at the clock before its first LSR read, a reset's reads LSR first: each
// as the link has always done, since a look at the clock takes time too and
// moves every register access after it.
enum class FirstLook { kClock, kLineStatus };

int16_t await_echo(uint16_t spa, FirstLook first) {
  const TickBound bound(echo_bound);
  if (first == FirstLook::kClock && bound.passed()) return -1;
  for (;;) {
    if (pc::inportb(spa + kLsr) & kLsrDr) return pc::inportb(spa + kRbr);
    if (bound.passed()) return -1;
  }
}

// The frames of a run of slot groups and their echoes, each side with its
// own place in the groups: a frame per slot written, and each echo's bit
// into its group's result, the first slot's bit lowest.
class SlotStream {
 public:
  SlotStream(uint16_t spa, const SlotGroup* groups, int16_t count, int16_t* results)
      : spa_(spa), groups_(groups), count_(count), results_(results) {
    for (int16_t i = 0; i < count; ++i) results[i] = 0;
    skip_empty(group_, slot_);
    skip_empty(echo_group_, echo_slot_);
  }

  bool more_to_write() const { return group_ < count_; }

  void write_next() {
    pc::outportb(spa_ + kThr, (groups_[group_].outch >> slot_) & kFirstSlot ? kWrite1 : kWrite0);
    ++slot_;
    skip_empty(group_, slot_);
  }

  // The next frame's echo, with the bit echo wait of a slot; false, with
  // this group's result and every one after it -1, where it never came.
  bool take_echo() {
    inch_ = static_cast<uint8_t>(inch_ >> 1);
    const int16_t echo = await_echo(spa_, FirstLook::kClock);
    if (echo < 0) {
      for (int16_t i = echo_group_; i < count_; ++i) results_[i] = -1;
      return false;
    }
    if (echo & kEchoBit) inch_ |= kReceivedBit;
    if (++echo_slot_ == groups_[echo_group_].nbits) {
      results_[echo_group_] = inch_;
      inch_ = 0;
      ++echo_group_;
      echo_slot_ = 0;
      skip_empty(echo_group_, echo_slot_);
    }
    return true;
  }

 private:
  void skip_empty(int16_t& group, int& slot) const {
    while (group < count_ && slot >= groups_[group].nbits) {
      ++group;
      slot = 0;
    }
  }

  uint16_t spa_;
  const SlotGroup* groups_;
  int16_t count_;
  int16_t* results_;
  int16_t group_ = 0;  // where the next frame to write comes from
  int slot_ = 0;
  int16_t echo_group_ = 0;  // where the next echo goes
  int echo_slot_ = 0;
  uint8_t inch_ = 0;
};

// The slots of the groups in order, through a FIFO `depth` frames deep:
// a batch of frames is written while the transmitter sends them back to
// back, then its echoes are read, each with the bit echo wait of a slot.
// Every batch starts with both FIFOs empty, so neither can overflow.
int16_t exchange_through_fifo(uint16_t spa, int16_t depth, const SlotGroup* groups, int16_t count,
                              int16_t* results) {
  drain_wait(spa);
  flush_wait(spa);
  SlotStream stream(spa, groups, count, results);
  while (stream.more_to_write()) {
    int written = 0;
    for (; written < depth && stream.more_to_write(); ++written) stream.write_next();
    for (; written > 0; --written)
      if (!stream.take_echo()) return -1;
  }
  return 0;
}

// As exchange_through_fifo, but each echo read lets the next frame go out.
int16_t stream_through_fifo(uint16_t spa, int16_t depth, const SlotGroup* groups, int16_t count, int16_t* results) {
  drain_wait(spa);
  flush_wait(spa);
  SlotStream stream(spa, groups, count, results);
  int in_flight = 0;
  for (; in_flight < depth && stream.more_to_write(); ++in_flight) stream.write_next();
  for (; in_flight > 0; --in_flight) {
    if (!stream.take_echo()) return -1;
    if (stream.more_to_write()) {
      stream.write_next();
      ++in_flight;
    }
  }
  return 0;
}

}  // namespace

int16_t OpenLink(uint8_t comport) {
  if (serial_port::open(comport) < 0) return -1;
  reset_failed[comport - 1] = false;
  return comport;
}

int16_t SlotBatch(int16_t comport) { return depth_of(comport); }
int16_t StreamBatch(int16_t comport) { return burst_depth_of(comport); }

uint32_t SetEchoBound(uint32_t ticks) {
  const uint32_t before = echo_bound;
  echo_bound = ticks;
  return before;
}

int16_t TouchReset(uint8_t comport, int16_t timeout) {
  (void)timeout;  // the waits have fixed bounds
  const uint16_t spa = port_address(comport);
  if (spa == 0) return -4;
  ready_for_reset(spa);

  pc::outportb(spa + kThr, kResetPulse);
  // Whether a device answered is not decided here: only that a byte came back.
  if (await_echo(spa, FirstLook::kLineStatus) < 0) {
    reset_failed[comport - 1] = true;
    return -3;
  }

  select_slot_speed(spa);
  reset_failed[comport - 1] = false;
  return 1;
}

int16_t TouchResets(uint8_t comport, int16_t count) {
  const uint16_t spa = port_address(comport);
  if (spa == 0) return -4;
  ready_for_reset(spa);

  for (int16_t i = 0; i < count; ++i) pc::outportb(spa + kThr, kResetPulse);
  for (int16_t i = 0; i < count; ++i) {
    if (await_echo(spa, FirstLook::kLineStatus) < 0) {
      reset_failed[comport - 1] = true;
      return i;
    }
  }
  select_slot_speed(spa);
  reset_failed[comport - 1] = false;
  return count;
}

int16_t TouchBits(int16_t comport, int16_t timeout, int16_t nbits, uint8_t outch) {
  (void)timeout;  // the waits have fixed bounds
  uint8_t inch = 0;
  int16_t inch16 = 0;
  uint8_t mask = kFirstSlot;
  const uint16_t spa = port_address(comport);
  // A handle without a port has no UART to drive.
  if (spa == 0) return -1;
  if (const int16_t depth = depth_of(comport); depth > 1) {
    const SlotGroup group = {nbits, outch};
    exchange_through_fifo(spa, depth, &group, 1, &inch16);
    return inch16;
  }
  drain_wait(spa);
  flush_wait(spa);
  if (comport >= 1 && comport <= 4 && reset_failed[comport - 1]) select_slot_speed(spa);

  uint8_t sendbit = (outch & mask) ? kWrite1 : kWrite0;
  for (int16_t slot = 0; slot < nbits; ++slot) {
    // Straight after the previous echo, without waiting for THRE: the
    // holding register takes the byte while the stop bit still goes out.
    pc::outportb(spa + kThr, sendbit);
    mask = static_cast<uint8_t>(mask << 1);
    sendbit = (outch & mask) ? kWrite1 : kWrite0;
    inch = static_cast<uint8_t>(inch >> 1);

    const int16_t echo = await_echo(spa, FirstLook::kClock);
    if (echo < 0) return -1;
    if (echo & kEchoBit) inch |= kReceivedBit;
  }
  return inch;
}

int16_t TouchByte(int16_t comport, int16_t timeout, uint8_t outch) {
  return TouchBits(comport, timeout, 8, outch);
}

int16_t RunReadSlots(int16_t comport, uint8_t command, int32_t max_slots, int32_t leading_limit, SlotRunCount& count) {
  count = {};
  const uint16_t spa = port_address(comport);
  if (spa == 0) return -1;
  drain_wait(spa);
  flush_wait(spa);
  if (reset_failed[comport - 1]) select_slot_speed(spa);
  // A frame goes into the holding register (or the FIFO) whenever it has
  // room, while the one before still goes out: the frames on their way are
  // at most the FIFO's depth and the one being sent.
  const int16_t depth = serial_port::fifo_depth(comport);
  constexpr int32_t kCommandSlots = 8;
  const int32_t total = kCommandSlots + max_slots;
  int32_t written = 0;
  int32_t echoed = 0;
  bool over = false;
  TickBound bound(echo_bound);
  while (echoed < written || (!over && written < total)) {
    const uint8_t lsr = pc::inportb(spa + kLsr);
    if (lsr & kLsrDr) {
      const uint8_t echo = pc::inportb(spa + kRbr);
      bound = TickBound(echo_bound);
      ++echoed;
      if (!over && echoed == written && written < total) count.gaps = true;
      // The command's own slots, and the frames still on their way at the end.
      if (echoed <= kCommandSlots || over) continue;
      if (!(echo & kEchoBit)) {
        ++count.zeros;
      } else if (count.zeros > 0) {
        count.ended = over = true;
      } else {
        over = ++count.leading_ones >= leading_limit;
      }
      continue;
    }
    if ((lsr & pc::kLsrThre) && !over && written < total && written - echoed <= depth) {
      for (int16_t n = 0; n < depth && written < total && written - echoed <= depth; ++n, ++written) {
        const bool one = written >= kCommandSlots || ((command >> written) & kFirstSlot);
        pc::outportb(spa + kThr, one ? kWrite1 : kWrite0);
      }
      continue;
    }
    if (bound.passed()) return -1;
  }
  return 0;
}

int16_t TouchSequence(int16_t comport, int16_t timeout, const SlotGroup* groups, int16_t count, int16_t* results) {
  const int16_t depth = depth_of(comport);
  if (depth > 1) {
    const uint16_t spa = port_address(comport);
    if (spa != 0) return exchange_through_fifo(spa, depth, groups, count, results);
  }
  for (int16_t i = 0; i < count; ++i) {
    results[i] = TouchBits(comport, timeout, groups[i].nbits, groups[i].outch);
    if (results[i] < 0) {
      for (int16_t j = i + 1; j < count; ++j) results[j] = -1;
      return -1;
    }
  }
  return 0;
}

int16_t TouchStream(int16_t comport, int16_t timeout, const SlotGroup* groups, int16_t count, int16_t* results) {
  const int16_t depth = burst_depth_of(comport);
  const uint16_t spa = port_address(comport);
  if (depth > 1 && spa != 0) return stream_through_fifo(spa, depth, groups, count, results);
  return TouchSequence(comport, timeout, groups, count, results);
}

}  // namespace quillmar
