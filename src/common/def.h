/*
 * Holds shared constants and two packed records, version and tag, whose sizes are checked at
 * compile time.
 */
#ifndef SRC_COMMON_DEF_H_
#define SRC_COMMON_DEF_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "err_code.h"

// Zero-based: each value is one below the number in its name.
#define _DEF_UART1 0
#define _DEF_UART2 1
#define _DEF_UART3 2
#define _DEF_UART4 3

#define VERSION_MAGIC_NUMBER 0x56455220
#define TAG_MAGIC_NUMBER     0x54414720

#define BOOT_SIZE_TAG   1024
#define FIRM_VER_OFFSET 1024

// Records exchanged as raw little-endian bytes: packed, no padding.
#pragma pack(push, 1)
typedef struct
{
  uint32_t magic_number;
  char     version_str[32];
  char     name_str[32];
  uint32_t firm_addr;
} firm_ver_t;

typedef struct
{
  uint32_t magic_number;
  uint32_t fw_addr;
  uint32_t fw_size;
  uint32_t fw_crc;
  uint32_t tag_crc;
} firm_tag_t;
#pragma pack(pop)

// 4 + 32 + 32 + 4. Swapping two fields would still pass, so keep their order as well.
static_assert(sizeof(firm_ver_t) == 72, "firm_ver_t is 72 bytes on the wire");
static_assert(sizeof(firm_tag_t) == 20, "firm_tag_t is 20 bytes on the wire");

#endif
