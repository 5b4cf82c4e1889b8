// The simulated DS2480B line driver, driven byte by byte as a host's UART
// would: its modes, answers, one-byte buffer, master reset and the bus
// activity it makes, judged by the bus's devices and timing checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/emulated/emulated_pc.h"
#include "pc/simulated_bus/devices/thermometer_device.h"
#include "pc/simulated_bus/ds2480b_chip.h"

namespace quillmar::pc {
namespace {

constexpr const char* kOneDevice = "device 10 5A 3C 21 07 00 00\n";

class Ds2480bChipTest : public ::testing::Test {
 protected:
  void use_bus(const std::string& text) {
    bus = bus_from_text(text);
    chip = std::make_unique<Ds2480bChip>(*bus);
  }

  // Sends the bytes back to back at `baud`, after the chip is done with
  // whatever came before, and gives every answer they bring.
  std::vector<uint8_t> send(const std::vector<uint8_t>& bytes, double baud = 9600) {
    const BitTime bit = BitTime::from_baud(baud);
    std::vector<Ds2480bChip::Reply> replies;
    for (uint8_t byte : bytes) {
      chip->receive_frame(byte, bit, now, replies);
      now += bit.bits(10);
    }
    std::vector<uint8_t> answers;
    for (const Ds2480bChip::Reply& reply : replies) {
      answers.push_back(reply.byte);
      now = std::max(now, reply.ready);
    }
    now += 50 * kMillisecond;
    return answers;
  }
  void calibrate() { send({0xC1}); }

  std::unique_ptr<Bus> bus;
  std::unique_ptr<Ds2480bChip> chip;
  Nanos now = 0;
};

TEST_F(Ds2480bChipTest, TakesTheTimingByteSilentlyAndThenAnswersResetsByTheBus) {
  struct Case {
    const char* bus;
    uint8_t answer;
  };
  const Case cases[] = {
      {kOneDevice, 0xCD},
      {"", 0xCF},
      {"device 10 5A 3C 21 07 00 00\nshort time 0..\n", 0xCC},
  };
  for (const Case& c : cases) {
    use_bus(c.bus);
    EXPECT_EQ(send({0xC5}), std::vector<uint8_t>{}) << "the timing byte";
    EXPECT_EQ(bus->resets_sent(), 0);
    EXPECT_EQ(send({0xC5}), std::vector<uint8_t>{c.answer}) << c.bus;
    EXPECT_EQ(bus->resets_sent(), 1);
    EXPECT_TRUE(bus->warnings().empty()) << bus->warnings().summary("bus");
  }
}

TEST_F(Ds2480bChipTest, DataModeSendsBytesAsSlotsAndADoubledE3AsOneLiteral) {
  use_bus(kOneDevice);
  bus->trace().enable(true);
  calibrate();
  // Reset, data mode, Skip ROM, Write Scratchpad with TH 0xE3 (doubled) and
  // TL 0x0A, back to command mode, reset.
  const std::vector<uint8_t> answers = send({0xC5, 0xE1, 0xCC, 0x4E, 0xE3, 0xE3, 0x0A, 0xE3, 0xC5});
  EXPECT_EQ(answers, (std::vector<uint8_t>{0xCD, 0xCC, 0x4E, 0xE3, 0x0A, 0xCD}));
  std::vector<uint8_t> received;
  for (const TraceEvent& e : bus->trace().events())
    if (e.kind == TraceKind::kDeviceReceived && e.device == 0) received.push_back(e.value);
  EXPECT_EQ(received, (std::vector<uint8_t>{0xCC, 0x4E, 0xE3, 0x0A}));
  EXPECT_FALSE(chip->in_data_mode());
  EXPECT_TRUE(bus->warnings().empty()) << bus->warnings().summary("bus");
}

TEST_F(Ds2480bChipTest, AnswersSingleBitsAndConfigurationInItsOwnLayout) {
  use_bus("");
  calibrate();
  struct Case {
    uint8_t command;
    uint8_t answer;
  };
  const Case cases[] = {
      {0x95, 0x97},  // read slot on an empty bus: 1
      {0x85, 0x84},  // write 0
      {0x45, 0x44},  // write-1 low time 10 us (parameter 4, value 2)
      {0x09, 0x04},  // read parameter 4 back
      {0x5B, 0x5A},  // sample offset 8 us (parameter 5, value 5)
      {0x0B, 0x0A},  // read it back
      {0x0F, 0x00},  // the rate: 9600
  };
  for (const Case& c : cases) EXPECT_EQ(send({c.command}), std::vector<uint8_t>{c.answer}) << int(c.command);
}

TEST_F(Ds2480bChipTest, ABaudChangeIsAnsweredAtTheNewRateAndASlowerFrameIsABreak) {
  use_bus(kOneDevice);
  calibrate();
  EXPECT_EQ(send({0x77}), std::vector<uint8_t>{0x76});  // 115200 baud
  EXPECT_EQ(chip->baud(), 115200u);
  EXPECT_EQ(send({0xC5}, 115200), std::vector<uint8_t>{0xCD});
  // A start bit at 9600 baud outlasts a whole frame at 115200.
  EXPECT_EQ(send({0xC5}), std::vector<uint8_t>{});
  EXPECT_FALSE(chip->calibrated());
  EXPECT_EQ(chip->baud(), 9600u);
}

TEST_F(Ds2480bChipTest, ANulAtHalfItsRateIsAMasterResetThatWantsTheTimingByteAgain) {
  use_bus(kOneDevice);
  calibrate();
  send({0xE1});
  send({0x00}, 4800);
  EXPECT_FALSE(chip->calibrated());
  EXPECT_FALSE(chip->in_data_mode());
  EXPECT_EQ(send({0xC5}), std::vector<uint8_t>{});
  EXPECT_EQ(send({0xC5}), std::vector<uint8_t>{0xCD});
}

TEST_F(Ds2480bChipTest, ItsOneByteBufferLosesWhatArrivesFasterThanItsSlots) {
  use_bus(kOneDevice);
  calibrate();
  send({0x77});  // 115200 baud
  const std::vector<uint8_t> block = {0xC5, 0xE1, 0xCC, 0xBE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_LT(send(block, 115200).size(), 10u);
  EXPECT_GT(chip->lost_bytes(), 0u);
  // At 9600 baud a byte takes longer to arrive than its slots take.
  use_bus(kOneDevice);
  calibrate();
  EXPECT_EQ(send(block).size(), 10u);
  EXPECT_EQ(chip->lost_bytes(), 0u);
}

TEST_F(Ds2480bChipTest, TheSearchAcceleratorWalksAPassAndNamesTheDiscrepancies) {
  // Two devices whose codes first differ at bit 4 (0x10 and 0x28 families
  // differ at bits 3, 4 and 5: the first of them is bit 3).
  use_bus("device 10 5A 3C 21 07 00 00\ndevice 28 5A 3C 21 07 00 00\n");
  calibrate();
  std::vector<uint8_t> pass = {0xC5, 0xE1, 0xF0, 0xE3, 0xB5, 0xE1};
  for (int i = 0; i < 16; ++i) pass.push_back(0xAA);  // the 1 branch everywhere
  pass.push_back(0xE3);
  pass.push_back(0xA5);
  const std::vector<uint8_t> answers = send(pass);
  ASSERT_EQ(answers.size(), 18u);
  EXPECT_EQ(answers[0], 0xCD);
  uint8_t rom[8] = {};
  int first_discrepancy = -1;
  for (int n = 0; n < 64; ++n) {
    const int pair = (answers[2 + n / 4] >> (2 * (n % 4))) & 0x03;
    if (pair & 0x02) rom[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    if ((pair & 0x01) && first_discrepancy < 0) first_discrepancy = n;
  }
  EXPECT_EQ(rom[0], 0x28) << "the 1 branch at bit 3";
  EXPECT_EQ(first_discrepancy, 3);
  EXPECT_TRUE(bus->warnings().empty()) << bus->warnings().summary("bus");
}

TEST_F(Ds2480bChipTest, TheStrongPullupFeedsParasiteConversionsTogetherUntilEnded) {
  const std::string two_parasites =
      "device 28 A2 D9 84 00 00 02\npower parasite\ntemperature 19.25\n"
      "device 28 B2 D9 84 00 00 02\npower parasite\ntemperature 23.5\n";
  // Skip ROM, then Convert T's bits with the pull-up armed on the last one,
  // or as a plain data byte.
  const std::vector<uint8_t> with_pullup = {0xC5, 0xE1, 0xCC, 0xE3, 0x85, 0x85, 0x95,
                                            0x85, 0x85, 0x85, 0x95, 0x87};
  const std::vector<uint8_t> without = {0xC5, 0xE1, 0xCC, 0x44, 0xE3};
  for (bool pullup : {true, false}) {
    use_bus(two_parasites);
    calibrate();
    EXPECT_EQ(send({0x3F}), std::vector<uint8_t>{0x3E}) << "the pull-up until ended";
    send(pullup ? with_pullup : without);
    now += 800 * kMillisecond;
    if (pullup) {
      EXPECT_EQ(send({0xF1}), std::vector<uint8_t>{0xEC});
    }
    auto& first = static_cast<Thermometer&>(bus->device(0));
    auto& second = static_cast<Thermometer&>(bus->device(1));
    const Scratchpad a = first.scratchpad(now);
    const Scratchpad b = second.scratchpad(now);
    if (pullup) {
      EXPECT_EQ(a[0] | a[1] << 8, 0x0134) << "19.25 C";
      EXPECT_EQ(b[0] | b[1] << 8, 0x0178) << "23.5 C";
    } else {
      EXPECT_EQ(a[0] | a[1] << 8, 0x07FF) << "a conversion short of power";
      EXPECT_EQ(b[0] | b[1] << 8, 0x07FF);
    }
  }
}

}  // namespace
}  // namespace quillmar::pc
