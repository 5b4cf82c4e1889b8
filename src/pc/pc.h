// The platform interface: everything of the PC that the program modules
// reach. Behind it stands, per COM port, the emulated PC with a simulated
// 1-Wire bus or a host serial device, chosen from QUILLMAR_COM1..4.
#ifndef QUILLMAR_PC_PC_H
#define QUILLMAR_PC_PC_H

#include <cstdint>
#include <ctime>
#include <string>

namespace quillmar::pc {

// Byte-wide port I/O.
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// The BIOS data area at segment 0x40: 16-bit words (the COM base address
// table at offsets 0 to 7) and the 32-bit tick count at offset 0x6C.
constexpr uint16_t kBiosTickCount = 0x6C;
uint16_t bios_word(uint16_t offset);
uint32_t bios_dword(uint16_t offset);

// Blocking wait in milliseconds.
void delay(unsigned ms);

// The seconds clock, 64 bits wide.
int64_t time_seconds();

// Local time of a reading of the seconds clock.
std::tm local_time(int64_t seconds);

// What drives the 1-Wire bus of COM `com` (1 to 4), as the machine was
// told: the kind of bus master behind the port. Asking sends nothing.
enum class BusMaster : uint8_t {
  kPassiveAdapter,  // the UART's frames are the bus's slots (the default)
  kDs2480b,         // a DS2480B line driver: the UART's bytes are its commands
  kKernelW1,        // a Linux kernel w1 bus master, through its sysfs folder
};
BusMaster bus_master(int com);
// The device that stands behind COM `com` as the user named it, for
// messages; empty when there is none.
const char* port_device(int com);
// The sysfs folder of the kernel's bus master behind COM `com`
// (QUILLMAR_COMn=w1:FOLDER); empty for every other kind.
std::string kernel_w1_folder(int com);
// How many frames COM `com` lets the program have on their way at once
// when it writes them all before it reads the first echo: 0 where that is
// what the UART's FIFO holds (the emulated PC's UARTs, as their data sheets
// have them), more where the port stands for a host serial device, whose
// kernel driver queues what is written and what comes back in buffers of
// its own. Asking sends nothing.
int frames_in_flight(int com);

// Wait for the sampling loop: returns at the latest when the seconds clock
// reads `second`, possibly earlier; gives the processor away meanwhile.
void wait_until_second(int64_t second);
// The same wait, which also ends as soon as `fd` has something to read (a
// service's signals arrive that way): between two samples the program
// answers a stop at once instead of at the next sample.
void wait_until_second_or_readable(int64_t second, int fd);

}  // namespace quillmar::pc

#endif
