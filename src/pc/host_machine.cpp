/*
 * Forwards the COM values to make_host_serial_machine with its default FIFO setting.
 */
#include "pc/host_machine.h"

#include "pc/host/host_serial_machine.h"

namespace quillmar::pc {

std::unique_ptr<Machine> make_host_machine(const std::string (&values)[4]) {
  return make_host_serial_machine(values);
}

}  // namespace quillmar::pc
