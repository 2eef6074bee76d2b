#ifndef SRC_AP_AP_IMAGE_CHECK_H_
#define SRC_AP_AP_IMAGE_CHECK_H_

#include <string>

#include "def.h"

// What identifies the image a download sends: measured once by a --boards
// run and handed to every board's process (--image-check), which measures
// its own image and sends nothing unless the two are the same. A build that
// drops a new image in the middle of a line's run then cannot give its
// boards different firmware.

typedef struct
{
  int32_t  size;  // bytes
  uint16_t crc;   // CRC-16 of those bytes
} ap_image_id_t;

// Measures the image at p_path; false, with the reason on standard error,
// when it cannot be read (or an interrupt came).
bool apImageMeasure(const char *p_path, ap_image_id_t *p_id);

// "SIZE:0xCRC" (65536:0x175F), the text --image-check takes.
std::string apImageText(const ap_image_id_t &id);

// Reads that text: a decimal size below 2 GiB, ':', 0x and one to four
// hex digits, nothing else. False when it is not one.
bool apImageParse(const char *p_text, ap_image_id_t *p_id);

bool apImageSame(const ap_image_id_t &a, const ap_image_id_t &b);

#endif
