#ifndef SRC_COMMON_CORE_UTIL_H_
#define SRC_COMMON_CORE_UTIL_H_

#include <string>

#include "def.h"

void utilUpdateCrc(uint16_t *p_crc_cur, uint8_t data_in);

// Room for the escaped form of a text of n bytes, its NUL included.
#define UTIL_ESC_SIZE(n) ((n)*4 + 1)

// Text from outside the tool (a device, a file's record) made safe to print:
// up to text_max bytes, stopping at a NUL, with every byte outside 0x20-0x7E
// and every '\' written as \xNN (upper-case hex), so no terminal sequence
// or line break reaches the console. The result is cut at a whole escape
// when out_size is short, and always NUL-terminated (out_size > 0).
// Returns its length.
size_t utilEscapeText(char *p_out, size_t out_size, const char *p_text, size_t text_max);

// The same for a whole string (up to a NUL in it).
std::string utilEscapeString(const std::string &text);

// Whether name a sorts before name b, digit runs compared as numbers
// (ttyS2 before ttyS10, COM2 before COM10).
bool utilNameLess(const std::string &a, const std::string &b);

#endif
