#ifndef SRC_AP_AP_IMAGE_CHECK_H_
#define SRC_AP_AP_IMAGE_CHECK_H_

#include <string>

#include "def.h"
#include "image_load.h"

// What identifies the image a download sends: measured once by a --boards
// run and handed to every board's process (--image-check), which measures
// its own image and sends nothing unless the two are the same. A build that
// drops a new image in the middle of a line's run then cannot give its
// boards different firmware.

typedef struct
{
  int32_t  size;  // bytes of the image as flashed (a converted file's flat image)
  uint16_t crc;   // CRC-16 of those bytes
  int32_t  kind;  // the kind of file it came from (image_kind_t); -1: any
} ap_image_id_t;

// CRC-16 of the image as flashed: of the file for a raw image left in it,
// of the flat image otherwise; 0xFFFFFFFF when the file cannot be read.
uint32_t apImageCrc(const char *p_path, const image_t *p_image);

// Measures an image imageLoadFile took from p_path; false, with the reason
// on standard error, when it cannot be read (or an interrupt came).
bool apImageMeasure(const char *p_path, const image_t *p_image, ap_image_id_t *p_id);

// "SIZE:0xCRC:KIND" (65536:0x175F:raw), the text --image-check takes.
std::string apImageText(const ap_image_id_t &id);

// Reads that text: a decimal size below 2 GiB, ':', 0x and one to four
// hex digits, then ':' and the kind of a flashed file (raw, elf, ihex,
// srec), which may be left out. False when it is not one.
bool apImageParse(const char *p_text, ap_image_id_t *p_id);

bool apImageSame(const ap_image_id_t &a, const ap_image_id_t &b);

#endif
