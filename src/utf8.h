// One character of UTF-8 text at a time, for the parts that take text from
// the user and hand it on: a character is well formed, or the byte that
// shows it is not.
#ifndef QUILLMAR_UTF8_H
#define QUILLMAR_UTF8_H

#include <cstdint>

namespace quillmar::utf8 {

struct Character {
  uint32_t code = 0;
  int length = 0;           // bytes; 0: no UTF-8 here
  unsigned char bad = 0;    // where length is 0: the byte that shows it
  bool cut_short = false;   // ... because the text ends inside the character
};

// The character that begins at `p`, before `end`: no overlong form, no
// surrogate, nothing past U+10FFFF.
inline Character character_at(const unsigned char* p, const unsigned char* end) {
  Character found;
  const unsigned char lead = *p;
  int more = 0;
  uint32_t code = lead;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    code = lead & 0x07;
  } else if (lead >= 0x80) {
    found.bad = lead;
    return found;
  }
  if (end - p <= more) {
    found.bad = lead;
    found.cut_short = true;
    return found;
  }
  for (int i = 1; i <= more; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      found.bad = p[i];
      return found;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    found.bad = lead;
    return found;
  }
  found.code = code;
  found.length = more + 1;
  return found;
}

// C0, DEL and C1.
inline bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

}  // namespace quillmar::utf8

#endif
