// The host as the machine: the host's clock, and each COM port a host
// serial device.
#ifndef QUILLMAR_PC_HOST_MACHINE_H
#define QUILLMAR_PC_HOST_MACHINE_H

#include <memory>
#include <string>

#include "pc/machine.h"

namespace quillmar::pc {

class HostMachine final : public PortMachine {
 public:
  explicit HostMachine(std::unique_ptr<Clock> clock) : clock_(std::move(clock)) {}
  Clock& clock() override { return *clock_; }

 private:
  std::unique_ptr<Clock> clock_;
};

// The host machine for the values of QUILLMAR_COM1..4 (empty when unset).
std::unique_ptr<Machine> make_host_machine(const std::string (&values)[4]);

}  // namespace quillmar::pc

#endif
