// The lines of quillmar.cfg as a file read in text mode: the 79-character
// pieces that the first six keywords are read in, the whole lines of the
// keywords added since, and where the reader stands for its messages.
#ifndef QUILLMAR_QUILLMAR_CONFIG_LINES_H
#define QUILLMAR_QUILLMAR_CONFIG_LINES_H

#include <cstdio>
#include <string>

namespace quillmar {

constexpr int kLineSize = 80;  // one piece read, with its terminating zero
inline constexpr char kPathEnds[] = "\r\n\x1A";  // what no line of the file can carry
// The most characters that an added line may have, for values as long as a
// path may be (4095 on Linux) and room for two of them with the keyword.
constexpr int kLongestLine = 8300;

// One line of a file read in text mode: carriage returns are dropped and a
// Ctrl-Z ends the file. Like fgets, it stores at most size-1 characters up to
// and including the line end, and a longer line comes in pieces. Returns the
// number of characters stored: 0 at the end of the file, or on a read error
// (then ferror is set).
int read_text_line(FILE* file, char* buf, int size, bool* at_ctrl_z);

// The rest of one line, character by character: first what is left of the
// piece already read, then the pieces that follow it up to the line end.
struct LineRest {
  FILE* file;
  bool* at_ctrl_z;
  char piece[kLineSize];
  int length;  // characters in piece
  int next;    // the next of them to hand out
  bool ended;  // the line end, or the end of the file, has been reached
};

// The next character of the line, or -1 once the line has ended.
int line_char(LineRest* rest);

// The rest of a line whose first piece is `piece`, read up to its end:
// `whole` is the line without its line end. False when it runs on past
// kLongestLine characters; the rest of it is then not read.
bool read_whole_line(FILE* file, bool* at_ctrl_z, const char* piece, int length, std::string* whole);

// Where the reader stands in a configuration file, for its words on
// standard error: the fixed message on standard output names neither the
// file nor the line.
struct FilePlace {
  const char* fname;
  int line;    // from 1
  int column;  // the character of the line that the piece read begins at, from 1
};

// "quillmar.cfg line 3", with the character where a piece begins.
std::string line_of(const FilePlace& place);

// The line as the file holds it, for a message; a long line shows its
// start.
std::string not_understood(const std::string& line);

}  // namespace quillmar

#endif
