// The main module: entry point, usage text, configuration file, readings
// and reports.
#ifndef QUILLMAR_QUILLMAR_H
#define QUILLMAR_QUILLMAR_H

#include <cstdint>

#include "families.h"
#include "sensor_list.h"

namespace quillmar {

// Action flags of the word `opts`.
constexpr uint16_t OPT_INIT = 0x01;
constexpr uint16_t OPT_VERBOSE = 0x04;
constexpr uint16_t OPT_SENSOR = 0x20;
constexpr uint16_t OPT_ALL = 0x40;

constexpr int kLogFileSize = 1024;  // with the terminating zero

// Settings.
extern uint8_t serial_port;
extern char log_file[kLogFileSize];
extern int16_t fail_time;
extern int16_t read_time;
extern int16_t log_format;
extern int32_t elapsed_time;

// The family codes that a search keeps, in the order quillmar.cfg gives
// them; the DS1820's 0x10 alone unless the file says otherwise.
extern uint8_t families[kMaxFamilies];
extern int16_t family_count;

// 1: each sample of -a converts every sensor at once (Skip ROM, Convert T)
// and waits once, when no device on the bus is parasite-powered; 0, the
// default, converts one sensor after the other.
extern int16_t convert_all;

// 1: with -a or -t the run is a service, which samples every -d seconds
// until SIGTERM or SIGINT (service.h); 0, the default, takes -n samples.
extern int16_t service;

// The whole program: start-up, option scan and run sequence. The result is
// the exit status (-1 is seen as 255).
int16_t quillmar_main(int argc, char** argv);

void usage();

// The settings that quillmar.cfg and the command line may change, the
// publishing ones among them, back at their defaults, as every run starts
// from them: reading the file only sets what its lines name.
void reset_settings();

int16_t read_rcfile(const char* fname, _roms* rom_list);
int16_t write_rcfile(const char* fname, const _roms* rom_list);

int16_t read_temp(int16_t fd, _roms* rom_list, int16_t sensor, int16_t opts);
int16_t read_all(int16_t fd, _roms* rom_list, int16_t opts);
float do_temp(const uint8_t* scratch);
long double c2f(float temp);
// c2f in integer arithmetic, every step rounded to the 64-bit significand
// of the PC's extended precision, the result then to the nearest long
// double; c2f uses it where long double is shorter.
long double c2f_extended(float temp);
int16_t log_line(const char* buf);

}  // namespace quillmar

#endif
