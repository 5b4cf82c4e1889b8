// Console and log-file output: the rows of formats 2 and 3, and log_line.
#include "log_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <locale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/pc.h"
#include "quillmar.h"

namespace quillmar {

bool formats_per_sample() { return log_format == 2 || log_format == 3; }

namespace {

constexpr int kTextSize = 1024;

enum class Appended { kWhole, kNotOpened, kNotWritten };

// The cause of the last failed open that standard error gave; 0 once the
// file opened again.
int open_failure_said = 0;

// The console's message, for every text that is lost, and once the cause,
// which that message never gave. `error` is the open's errno.
void log_not_opened(int error) {
  printf("Error opening logfile: %s\n", log_file);
  if (error == open_failure_said) return;
  fprintf(stderr, "quillmar: the log file %s cannot be opened: %s; its texts are lost until it can\n", log_file,
          strerror(error));
  open_failure_said = error;
}

// The log file opened for appending, created if need be, or -1 with the
// message that says so.
int open_log() {
  const int fd = open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_not_opened(errno);
  } else {
    open_failure_said = 0;
  }
  return fd;
}

// Appends `text` to the log file with one write. The file is opened for
// appending, so the kernel puts the whole text at the end of the file even
// when another run logs to it at the same time; a disk that takes only part
// of it has that part cut off again.
Appended append_to_log(const char* text) {
  const int fd = open_log();
  if (fd < 0) return Appended::kNotOpened;
  const size_t length = strlen(text);
  ssize_t written;
  do {
    written = write(fd, text, length);
  } while (written < 0 && errno == EINTR);
  if (written > 0 && static_cast<size_t>(written) < length) {
    // Only when nothing came after the part: another run's text stays.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end >= written && fstat(fd, &st) == 0 && st.st_size == end && ftruncate(fd, end - written) != 0) {
      // The part stays; the message below still tells.
    }
  }
  const bool whole = written >= 0 && static_cast<size_t>(written) == length;
  if (close(fd) != 0 || !whole) {
    printf("Error writing logfile: %s\n", log_file);
    return Appended::kNotWritten;
  }
  return Appended::kWhole;
}

// Whether the log file can be opened for appending; says so when not, as
// the text that was to go there is lost. Creates the file, as appending
// would.
bool log_file_opens() {
  const int fd = open_log();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The row of the current sample in formats 2 and 3, on its way to the log
// file. A row written text by text would reach the file in pieces: a full
// disk would keep half a row, and two runs logging to one file would mix
// their rows. So its texts are gathered, each still tried on the file as it
// comes so that one that is lost is reported at once, and the row goes to
// the file in one write at its line end, whole or not at all.
struct LogRow {
  bool open = false;  // between the sample's start and its line end
  std::string text;
  bool lost = false;  // a text of it could not be had
};
LogRow log_row;

// The time stamp of the log file is English whatever the environment says.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

void begin_row() {
  log_row = LogRow();
  log_row.open = true;
}

void send_text(const char* text) {
  if (log_file[0] == '\0') {
    printf("%s", text);
  } else if (!formats_per_sample() || !log_row.open) {
    log_line(text);
  } else if (log_file_opens()) {
    log_row.text += text;
  } else {
    log_row.lost = true;
  }
}

// The line end of a sample in formats 2 and 3.
void end_row() {
  if (log_file[0] == '\0') {
    printf("\n");
    return;
  }
  LogRow row = std::move(log_row);
  log_row = LogRow();
  row.text += "\n";
  bool dropped = true;
  if (row.lost) {
    log_file_opens();  // the line end is tried on the file like every text
  } else {
    dropped = append_to_log(row.text.c_str()) == Appended::kNotOpened;
  }
  // The texts that were had are left out with the rest: say so, as their
  // own messages would not.
  if (dropped && row.text.size() > 1) {
    fprintf(stderr, "quillmar: the sample at %d s is left out of %s: part of its row could not be written\n",
            elapsed_time, log_file);
  }
}

void forget_log_facts() { open_failure_said = 0; }

bool append_whole(const char* text) { return append_to_log(text) == Appended::kWhole; }

int16_t log_line(const char* buf) {
  if (formats_per_sample()) return append_to_log(buf) == Appended::kWhole ? 0 : -1;
  FILE* file = fopen(log_file, "a");
  if (file == nullptr) {
    log_not_opened(errno);
    return -1;
  }
  open_failure_said = 0;
  // Where this text begins: a text the disk cannot take is cut off again,
  // so that the file holds whole texts only.
  const long before = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
  const std::tm now = pc::local_time(pc::time_seconds());
  char temp[kTextSize];
  const locale_t locale = c_locale();
  const size_t length = locale != static_cast<locale_t>(0)
                            ? strftime_l(temp, sizeof temp, "%b %d %H:%M:%S ", &now, locale)
                            : strftime(temp, sizeof temp, "%b %d %H:%M:%S ", &now);
  if (length == 0) temp[0] = '\0';
  bool written = fprintf(file, "%s%s", temp, buf) >= 0;
  written = fflush(file) == 0 && written;
  if (!written && before >= 0 && ftruncate(fileno(file), before) != 0) {
    // The file cannot be cut either; the message below still tells.
  }
  written = fclose(file) == 0 && written;
  // A full disk loses the text as surely as a file that cannot be opened,
  // and says so instead of counting it as written.
  if (!written) {
    printf("Error writing logfile: %s\n", log_file);
    return -1;
  }
  return 0;
}

}  // namespace quillmar
