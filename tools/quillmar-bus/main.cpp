// quillmar-bus: serves a simulated 1-Wire bus on a pseudo-terminal in real
// time, so that the program can be tried through its host serial backend
// without hardware:
//
//   quillmar-bus examples/demo.bus          # prints e.g. /dev/pts/3
//   QUILLMAR_COM1=/dev/pts/3 quillmar -s1 -i
//
// The bus, its devices and its faults come from a bus file, the same as
// for QUILLMAR_COMn=sim:FILE. Every byte the program sends is one frame at
// the terminal's current rate; the echo is what the waveform model gives.
// Timing violations on the bus are reported on standard error as they
// happen. With a DS2480B between the terminal and the bus (the bus file's
// `adapter ds2480b`, or -a ds2480b), the bytes are the chip's commands and
// what comes back its answers. A pseudo-terminal carries no break and no
// rate: the chip model learns the rate of each byte from the terminal's
// settings when the byte is read, so a NUL at 4800 baud resets it as a
// break would; a break sent with tcsendbreak() never reaches it. Runs
// until interrupted, and then says on standard error how many frames and
// round trips it served.
//
// With --w1 MOUNTPOINT it serves the same bus behind a simulated Linux
// kernel w1 master instead, as a tree like /sys/bus/w1/devices mounted
// through FUSE (w1_tree.h), and prints the master folder's path.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/simulated_bus/bit_time.h"
#include "pc/simulated_bus/bus_file.h"
#include "pc/simulated_bus/ds2480b_chip.h"
#include "pc/simulated_bus/one_wire_bus.h"
#include "pty_server.h"
#ifdef QUILLMAR_BUS_HAVE_FUSE
#include "w1_tree.h"
#endif

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void print_usage() {
  std::fputs(
      "usage: quillmar-bus [-l LINK] [-u MS] [-a passive|ds2480b] BUSFILE\n"
      "  Serves the 1-Wire bus of BUSFILE on a pseudo-terminal and prints its path.\n"
      "  -l LINK  also make LINK a symbolic link to the terminal (removed at the end);\n"
      "           an existing LINK is replaced only when it is a symbolic link\n"
      "  -u MS    hand each burst of echoes back MS milliseconds (0 to 1000, decimals\n"
      "           allowed) after its last frame, as a USB serial bridge with that\n"
      "           latency does: 1 for a bridge at its best, 16 for an FTDI at its default\n"
      "  -a KIND  the adapter between terminal and bus, whatever the bus file says:\n"
      "           passive, or ds2480b (a DS2480B line driver)\n"
      "   or: quillmar-bus --w1 MOUNTPOINT [--time-scale FACTOR] BUSFILE\n"
      "  Serves the bus behind a simulated Linux w1 bus master, mounted on MOUNTPOINT as\n"
      "  /sys/bus/w1/devices is, and prints the master folder's path.\n"
      "  --time-scale FACTOR  waits (conversions) take FACTOR of their time (0.001 to 1;\n"
      "           default 1)\n",
      stderr);
}

// Bus frames in, echoes out, with the bus's warnings passed on as they come.
class BusResponder : public quillmar::bus_server::FrameResponder {
 public:
  explicit BusResponder(quillmar::pc::Bus& bus) : bus_(bus) {}

  bool answer(uint8_t byte, uint32_t baud, quillmar::bus_server::BusNanos start,
              uint8_t* echo) override {
    quillmar::pc::Echo result =
        bus_.transmit_frame(byte, quillmar::pc::BitTime::from_baud(baud), start);
    report_new_warnings();
    if (!result.arrived) return false;
    *echo = result.byte;
    return true;
  }

  void report_new_warnings() {
    const quillmar::pc::Warnings& warnings = bus_.warnings();
    if (warnings.total() == reported_) return;
    reported_ = warnings.total();
    const auto& kept = warnings.kept();
    for (; kept_reported_ < kept.size(); ++kept_reported_) {
      const quillmar::pc::Warning& warning = kept[kept_reported_];
      std::fprintf(stderr, "quillmar-bus: warning %s: %s\n", warning.name.c_str(),
                   warning.detail.c_str());
    }
  }


 private:
  quillmar::pc::Bus& bus_;
  size_t reported_ = 0;
  size_t kept_reported_ = 0;
};

// The same for a DS2480B line driver in front of the bus: its answers, each
// when the chip sends it.
class Ds2480bResponder : public quillmar::bus_server::FrameResponder {
 public:
  Ds2480bResponder(quillmar::pc::Bus& bus, bool break_on_open)
      : chip_(bus), warnings_(bus), break_on_open_(break_on_open) {}

  void terminal_opened(quillmar::bus_server::BusNanos t) override {
    if (break_on_open_) chip_.receive_break(t);
  }

  bool answer(uint8_t, uint32_t, quillmar::bus_server::BusNanos, uint8_t*) override { return false; }
  void replies(uint8_t byte, uint32_t baud, quillmar::bus_server::BusNanos start, quillmar::bus_server::BusNanos,
               std::vector<Reply>& out) override {
    chip_replies_.clear();
    chip_.receive_frame(byte, quillmar::pc::BitTime::from_baud(baud), start, chip_replies_);
    for (const quillmar::pc::Ds2480bChip::Reply& reply : chip_replies_) out.push_back({reply.ready, reply.byte});
    warnings_.report_new_warnings();
  }

 private:
  quillmar::pc::Ds2480bChip chip_;
  std::vector<quillmar::pc::Ds2480bChip::Reply> chip_replies_;
  BusResponder warnings_;
  bool break_on_open_;
};

// Makes `link` a symbolic link to `target`. What is at `link` already is
// replaced only when it is a symbolic link too, a leftover of an earlier
// server: a file or a device that happens to bear the name is never
// removed. False with `error` set when the link cannot be made.
bool make_link(const std::string& target, const std::string& link, std::string* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (symlink(target.c_str(), link.c_str()) == 0) return true;
    if (errno != EEXIST) break;
    struct stat existing;
    if (lstat(link.c_str(), &existing) != 0) continue;  // gone meanwhile: try again
    if (!S_ISLNK(existing.st_mode)) {
      *error = "cannot link " + link + ": it exists and is not a symbolic link; not replacing it";
      return false;
    }
    if (unlink(link.c_str()) != 0 && errno != ENOENT) break;
  }
  *error = "cannot link " + link + ": " + std::strerror(errno);
  return false;
}

// Removes `link` only while it still leads to this server's terminal: a
// server started after this one may have taken the name over.
void remove_link(const std::string& target, const std::string& link) {
  char points_to[4096];
  const ssize_t length = readlink(link.c_str(), points_to, sizeof points_to);
  if (length < 0 || static_cast<size_t>(length) >= sizeof points_to) return;
  if (target.compare(0, std::string::npos, points_to, static_cast<size_t>(length)) == 0) unlink(link.c_str());
}

// Milliseconds from 0 to 1000 as nanoseconds; false when `text` is none.
bool parse_latency(const char* text, quillmar::bus_server::BusNanos* latency) {
  char* end = nullptr;
  errno = 0;
  const double ms = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(ms >= 0 && ms <= 1000)) return false;
  *latency = static_cast<quillmar::bus_server::BusNanos>(ms * 1e6 + 0.5);
  return true;
}

// A factor from 0.001 to 1; false when `text` is none.
bool parse_time_scale(const char* text, double* scale) {
  char* end = nullptr;
  errno = 0;
  const double factor = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(factor >= 0.001 && factor <= 1)) return false;
  *scale = factor;
  return true;
}

int serve_kernel_tree(const std::string& mountpoint, double time_scale, const std::string& bus_file) {
  quillmar::pc::BusFile loaded;
  std::string error;
  if (!quillmar::pc::load_bus_file(bus_file, loaded, error)) {
    std::fprintf(stderr, "quillmar-bus: %s\n", error.c_str());
    return 1;
  }
#ifdef QUILLMAR_BUS_HAVE_FUSE
  return quillmar::bus_server::serve_w1_tree(mountpoint, loaded, time_scale);
#else
  (void)mountpoint;
  (void)time_scale;
  std::fprintf(stderr, "quillmar-bus: built without FUSE (libfuse3-dev): --w1 cannot serve a tree\n");
  return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  std::string adapter;
  quillmar::bus_server::BusNanos latency = 0;
  std::string w1_mountpoint;
  double time_scale = 1;
  int first = 1;
  while (first + 1 < argc) {
    if (std::strcmp(argv[first], "--w1") == 0) {
      w1_mountpoint = argv[first + 1];
    } else if (std::strcmp(argv[first], "--time-scale") == 0) {
      if (!parse_time_scale(argv[first + 1], &time_scale)) {
        std::fprintf(stderr, "quillmar-bus: --time-scale takes a factor from 0.001 to 1, not '%s'\n", argv[first + 1]);
        print_usage();
        return 2;
      }
    } else if (std::strcmp(argv[first], "-l") == 0) {
      link = argv[first + 1];
    } else if (std::strcmp(argv[first], "-a") == 0) {
      adapter = argv[first + 1];
      if (adapter != "passive" && adapter != "ds2480b") {
        std::fprintf(stderr, "quillmar-bus: -a takes passive or ds2480b, not '%s'\n", argv[first + 1]);
        print_usage();
        return 2;
      }
    } else if (std::strcmp(argv[first], "-u") == 0) {
      if (!parse_latency(argv[first + 1], &latency)) {
        std::fprintf(stderr, "quillmar-bus: -u takes milliseconds from 0 to 1000, not '%s'\n", argv[first + 1]);
        print_usage();
        return 2;
      }
    } else {
      break;
    }
    first += 2;
  }
  if (argc - first != 1 || argv[first][0] == '-') {
    print_usage();
    return 2;
  }
  const std::string bus_file = argv[first];
  if (!w1_mountpoint.empty()) return serve_kernel_tree(w1_mountpoint, time_scale, bus_file);

  quillmar::pc::BusFile loaded;
  std::string error;
  if (!quillmar::pc::load_bus_file(bus_file, loaded, error)) {
    std::fprintf(stderr, "quillmar-bus: %s\n", error.c_str());
    return 1;
  }

  quillmar::bus_server::PtyServer server;
  if (!server.open(&error)) {
    std::fprintf(stderr, "quillmar-bus: %s\n", error.c_str());
    return 1;
  }
  if (!link.empty() && !make_link(server.terminal_path(), link, &error)) {
    std::fprintf(stderr, "quillmar-bus: %s\n", error.c_str());
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  std::printf("%s\n", server.terminal_path().c_str());
  std::fflush(stdout);

  const bool ds2480b = adapter.empty() ? loaded.adapter == quillmar::pc::AdapterKind::kDs2480b : adapter == "ds2480b";
  BusResponder passive(*loaded.bus);
  Ds2480bResponder line_driver(*loaded.bus, loaded.break_on_open);
  server.set_latency(latency);
  if (ds2480b) {
    server.serve(line_driver, stop_requested);
  } else {
    server.serve(passive, stop_requested);
  }
  if (!link.empty()) remove_link(server.terminal_path(), link);
  std::fprintf(stderr, "quillmar-bus: %llu frames in %llu round trips\n",
               static_cast<unsigned long long>(server.frames()), static_cast<unsigned long long>(server.round_trips()));
  return 0;
}
