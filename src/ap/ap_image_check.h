#ifndef SRC_AP_AP_IMAGE_CHECK_H_
#define SRC_AP_AP_IMAGE_CHECK_H_

#include <string>

#include "ap_def.h"
#include "image_load.h"

// ap_image_id_t, what identifies an image, is in ap_def.h beside the options.

// CRC-16 of the image as flashed: of the file for a raw image left in it,
// of the flat image otherwise; 0xFFFFFFFF when the file cannot be read.
uint32_t apImageCrc(const char *p_path, const image_t *p_image);

// SHA-256 of the image as flashed, as apImageCrc reads it (64 hex digits);
// "" when it cannot be read or an interrupt came.
std::string apImageSha256(const char *p_path, const image_t *p_image);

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
