// The platform interface, handed on to the machine chosen at start-up.
#include "pc/pc.h"

#include "pc/machine_selection.h"

namespace quillmar::pc {

// Every call here goes through current_machine(), so whichever comes first chooses and installs
// the machine for those that follow.
uint8_t inportb(uint16_t port) { return current_machine().inportb(port); }
void outportb(uint16_t port, uint8_t value) { current_machine().outportb(port, value); }
uint16_t bios_word(uint16_t offset) { return current_machine().bios_word(offset); }
uint32_t bios_dword(uint16_t offset) { return current_machine().bios_dword(offset); }
// Waiting and telling the time use the same clock object, so a program on the emulated PC sees its
// delays pass in virtual time.
void delay(unsigned ms) { current_machine().clock().delay(ms); }
int64_t time_seconds() { return current_machine().clock().time_seconds(); }
std::tm local_time(int64_t seconds) { return current_machine().clock().local_time(seconds); }
void wait_until_second(int64_t second) { current_machine().clock().wait_until_second(second); }
void wait_until_second_or_readable(int64_t second, int fd) {
  current_machine().clock().wait_until_second_or_readable(second, fd);
}
BusMaster bus_master(int com) { return current_machine().bus_master(com); }
// The pointer is handed on uncopied; for a host port it points into the machine's own path string
// and must not outlive the machine.
const char* port_device(int com) { return current_machine().port_device(com); }
std::string kernel_w1_folder(int com) { return current_machine().kernel_w1_folder(com); }
int frames_in_flight(int com) { return current_machine().frames_in_flight(com); }

}  // namespace quillmar::pc
