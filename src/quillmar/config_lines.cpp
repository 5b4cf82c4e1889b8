// The lines and pieces of quillmar.cfg as a text-mode reader sees them.
#include "config_lines.h"

#include "settings.h"

namespace quillmar {

int read_text_line(FILE* file, char* buf, int size, bool* at_ctrl_z) {
  if (*at_ctrl_z) return 0;
  int n = 0;
  while (n < size - 1) {
    int ch = getc(file);
    if (ch == EOF) break;
    if (ch == 0x1A) {
      *at_ctrl_z = true;
      break;
    }
    if (ch == '\r') continue;
    buf[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

int line_char(LineRest* rest) {
  for (;;) {
    if (rest->next < rest->length) {
      const char ch = rest->piece[rest->next++];
      if (ch == '\n') {
        rest->ended = true;
        return -1;
      }
      return static_cast<unsigned char>(ch);
    }
    // Only a full piece without its line end can go on in the next one.
    if (rest->ended || rest->length < kLineSize - 1) {
      rest->ended = true;
      return -1;
    }
    rest->length = read_text_line(rest->file, rest->piece, kLineSize, rest->at_ctrl_z);
    rest->next = 0;
    if (rest->length == 0) rest->ended = true;
  }
}

bool read_whole_line(FILE* file, bool* at_ctrl_z, const char* piece, int length, std::string* whole) {
  whole->assign(piece, static_cast<size_t>(length));
  char more[kLineSize];
  // Only a full piece without its line end goes on in the next one.
  for (int got = length; got == kLineSize - 1 && whole->back() != '\n';) {
    if (whole->size() > static_cast<size_t>(kLongestLine)) return false;
    got = read_text_line(file, more, kLineSize, at_ctrl_z);
    whole->append(more, static_cast<size_t>(got));
  }
  if (!whole->empty() && whole->back() == '\n') whole->pop_back();
  return whole->size() <= static_cast<size_t>(kLongestLine);
}

std::string line_of(const FilePlace& place) {
  std::string text = std::string(place.fname) + " line " + std::to_string(place.line);
  // A line longer than one read goes on in pieces of its own.
  if (place.column > 1) text += " from character " + std::to_string(place.column);
  return text;
}

std::string not_understood(const std::string& piece) {
  constexpr size_t kShown = 200;
  const std::string line = piece.substr(0, piece.find('\n'));
  if (line.size() <= kShown) return "is not understood: \"" + shown_text(line) + "\"";
  return "is not understood: \"" + shown_text(line.substr(0, kShown)) + "...\" (" + std::to_string(line.size()) +
         " characters)";
}

}  // namespace quillmar
