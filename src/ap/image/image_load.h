#ifndef SRC_AP_IMAGE_IMAGE_LOAD_H_
#define SRC_AP_IMAGE_IMAGE_LOAD_H_

#include <string>

#include "image.h"

// Loading what -f names: the one place that decides whether a file is a
// firmware image of this device, before anything is sent. A raw image with
// its version record at 1024 is taken as it stands; a build's ELF, Intel
// HEX or S-record file becomes its flat image, which must hold that record
// with firm_addr equal to its lowest address; anything else is refused with
// the reason. A job that compares or flashes calls it the same way.

typedef enum
{
  IMAGE_RAW_IN_FILE,  // a raw image stays in its file (the download streams it)
  IMAGE_RAW_READ,     // a raw image is read into memory too
} image_raw_t;

typedef struct
{
  image_kind_t         kind;
  bool                 has_version;  // false only for a raw image taken with force
  const uint8_t       *p_data;       // the flat image; nullptr for a raw image left in its file
  uint32_t             length;       // its bytes (a raw image: the file's)
  uint32_t             addr;         // its lowest address (a converted image); 0 for a raw one
  image_flat_t         flat;         // holds a converted image
  std::vector<uint8_t> raw;          // holds a raw image read into memory
  std::string          why;          // the refusal, one line without the file's name
} image_t;

// p_image starts value-initialized (image_t image = {}) or freed by
// imageFree. force: a raw file without its version record is taken (never a file of
// another kind). False, why set, when the file is refused or cannot be
// read; an interrupt ends a long conversion (why says so).
bool imageLoadFile(const char *p_path, bool force, image_raw_t raw, image_t *p_image);

// The same for a whole file held in memory (its bytes must outlive the image
// when it is raw: p_data then points into them).
bool imageLoadBytes(const uint8_t *p_file, size_t length, bool force, image_t *p_image);

void imageFree(image_t *p_image);

#endif
