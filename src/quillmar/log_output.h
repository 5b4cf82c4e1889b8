// Where the texts of readings go: the console, or the log file, whole lines
// at a time. log_line itself is declared in quillmar.h.
#ifndef QUILLMAR_QUILLMAR_LOG_OUTPUT_H
#define QUILLMAR_QUILLMAR_LOG_OUTPUT_H

namespace quillmar {

// Formats 2 and 3 put one row per sample, its readings in columns.
bool formats_per_sample();

// The row of a sample in formats 2 and 3: begun before its first text and
// ended with its line end, which writes it to the log file in one piece.
void begin_row();
void end_row();

// A text of a reading, or of the framing of a sample, goes to the log file
// when one is set and to the console otherwise.
void send_text(const char* text);

// Appends `text` to the log file in one write, whole or not at all; false,
// with the message out, when it cannot.
bool append_whole(const char* text);

// A run starts without having said why the log file could not be opened.
void forget_log_facts();

}  // namespace quillmar

#endif
