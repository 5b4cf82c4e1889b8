// Replacing a file whole, so that a failure half-way leaves the old one and
// a reader never sees half a file: quillmar.cfg and the metrics file.
#ifndef QUILLMAR_FILES_REPLACE_FILE_H
#define QUILLMAR_FILES_REPLACE_FILE_H

#include <cstdio>
#include <string>

namespace quillmar::files {

// Where the new contents go and how. A regular file (or none yet) is
// replaced whole: the contents go to a temporary file beside it, renamed over
// it once every byte is on the disk, so a full disk or a crash half-way
// leaves the old file as it was, and the new file keeps the old one's mode
// and, where allowed, owner. A symbolic link is followed: the file it names
// is replaced and the link stays. Anything else that the name leads to (a
// device, a pipe) is written in place, as opening it for writing would; a
// rename would put a regular file where the device was. A file that its
// user may not write is not replaced either. A link of another user in a
// sticky folder that anyone may write (/tmp) is not followed, unless it is
// the folder owner's: the kernel's fs.protected_symlinks rule, kept whatever
// the kernel is set to, so that nobody's link chooses what a run as root
// replaces.
//
// The temporary file is locked while it is written, so that a later writer
// removes those of writers that were killed and never one still at work;
// the folder is locked shared while a temporary file is made and locked, so
// that no clean-up takes it in between.
struct Replacement {
  // Set before the start: write in place without waiting, so that a pipe
  // nobody reads fails at once instead of holding the writer.
  bool in_place_without_waiting = false;
  std::string target;     // the file that ends up with the contents
  std::string temp_name;  // empty when written in place, and once renamed or removed
  int folder = -1;        // the target's folder
  int lock = -1;          // holds the temporary file's lock until it is renamed or removed
  FILE* file = nullptr;
  std::string refused_link;  // the link not followed, when that is why
  std::string why;        // what went wrong, for the message
  int error = 0;          // and its errno
};

// Opens what the new contents are written to; false with `why` set.
bool start_replacement(const char* fname, Replacement* write);

// Puts the written contents in place; false with `why` set. Everything of
// the write is released either way, and a temporary file never stays.
bool finish_replacement(Replacement* write, bool written);

// Lets go of everything a write that is given up holds; a temporary file
// never stays.
void abandon_replacement(Replacement* write);

// The whole of `text` to `path` as above, written in place without
// waiting; false with `error` set to the errno of the step that failed, and
// `refused_link` (when given) to the link not followed, if that was why.
bool replace_file(const std::string& path, const std::string& text, int* error,
                  std::string* refused_link = nullptr);

}  // namespace quillmar::files

#endif
