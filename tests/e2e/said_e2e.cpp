// What standard error adds to a run on the emulated PC where the program
// takes a value other than the user gave or a port no machine has: a
// number that keeps its low bits, a read time too short for a DS1820, a
// device's name given to -s, a folder without the port. Standard output,
// quillmar.cfg and the exit status stay what they always were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_runs.h"

namespace {

using quillmar::test::demo_bus;
using quillmar::test::kDemoConfig;
using quillmar::test::kDemoReadings;
using SaidCase = quillmar::test::BusRunCase;

const char kPortNumbers[] =
    "quillmar: -s and TTY take a port number from 1 to 4; a device is named by QUILLMAR_COMn, for example "
    "QUILLMAR_COM1=/dev/ttyUSB0 with -s1\n";

class SaidTest : public testing::TestWithParam<SaidCase> {};

TEST_P(SaidTest, OnStandardErrorBeside) { quillmar::test::expect_bus_run(GetParam()); }

const std::vector<SaidCase> kNumbers = {
    {.name = "SensorNumberThatWrapsIsSaid",
     .args = {"-t65536"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 0 C: 61.25 F: 142.25\n",
     .err = "quillmar: -t 65536 is taken as 0: only its low 16 bits are kept\n"},
    {.name = "SampleCountThatWrapsToNoneIsSaid",
     .args = {"-t1", "-n65536"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "",
     .err = "quillmar: -n 65536 is taken as 0: only its low 16 bits are kept\n"},
    // A read time that wraps, or is negative, is said once a run, however
    // many readings it makes.
    {.name = "ReadTimeThatWrapsIsSaidOnce",
     .args = {"-a", "-r65537", "-n2"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = kDemoReadings + std::string(kDemoReadings),
     .err = "quillmar: -r 65537 is taken as 1: only its low 16 bits are kept\n"
            "quillmar: a read time (-r, READ_TIME) of 1 ms is shorter than the 500 ms a DS1820 needs to convert; a "
            "reading that shows its power-on value is converted once more with 750 ms\n"},
    {.name = "NegativeReadTimeIsSaid",
     .args = {"-t1", "-r-1"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Sensor 1 C: 21.19 F: 70.14\n",
     .err = "quillmar: a read time (-r, READ_TIME) of -1 ms is shorter than the 500 ms a DS1820 needs to convert; a "
            "reading that shows its power-on value is converted once more with 750 ms\n"},
};

INSTANTIATE_TEST_SUITE_P(Numbers, SaidTest, testing::ValuesIn(kNumbers),
                         [](const testing::TestParamInfo<SaidCase>& info) { return std::string(info.param.name); });

const std::vector<SaidCase> kPorts = {
    // A -i that stored nothing leaves a file without a port.
    {.name = "PortZeroFromAFileWithoutTty",
     .args = {"-a"},
     .bus = demo_bus(),
     .config = "SENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n",
     .out = "Error initalizing COM0\n",
     .err = kPortNumbers,
     .status = 255},
    {.name = "PortFiveFromTheFile",
     .args = {"-a"},
     .bus = demo_bus(),
     .config = "TTY 5\nSENSORS 1\nROM 0 16 90 60 33 7 0 0 58 \n",
     .out = "Error initalizing COM5\n",
     .err = kPortNumbers,
     .status = 255},
    // -s with a device's name, as other tools take it: the example names it.
    {.name = "PortGivenAsADevice",
     .args = {"-s", "/dev/ttyUSB0", "-i"},
     .bus = demo_bus(),
     .out = "Error initalizing COM0\n",
     .err = "quillmar: -s \"/dev/ttyUSB0\" is taken as 0\n"
            "quillmar: -s and TTY take a port number from 1 to 4; a device is named by QUILLMAR_COMn, for example "
            "QUILLMAR_COM1=/dev/ttyUSB0 with -s1\n",
     .status = 255},
    {.name = "PortGivenAsAnotherDevice",
     .args = {"-s/dev/serial/by-id/usb-FTDI-if00-port0", "-a"},
     .bus = demo_bus(),
     .config = kDemoConfig,
     .out = "Error initalizing COM0\n",
     .err = "quillmar: -s \"/dev/serial/by-id/usb-FTDI-if00-port0\" is taken as 0\n"
            "quillmar: -s and TTY take a port number from 1 to 4; a device is named by QUILLMAR_COMn, for example "
            "QUILLMAR_COM1=/dev/serial/by-id/usb-FTDI-if00-port0 with -s1\n",
     .status = 255},
};

INSTANTIATE_TEST_SUITE_P(Ports, SaidTest, testing::ValuesIn(kPorts),
                         [](const testing::TestParamInfo<SaidCase>& info) { return std::string(info.param.name); });

}  // namespace
