#ifndef SRC_COMMON_ERR_CODE_H_
#define SRC_COMMON_ERR_CODE_H_

// 16-bit result codes shared by the device and the link. 0 is success.
#define OK                0x0000
#define ERR_MEMORY        0x0001
#define ERR_FULL          0x0002
#define ERR_EMPTY         0x0003
#define ERR_NULL          0x0004
#define ERR_INVAILD_INDEX 0x0005

#define ERR_BOOT_WRONG_CMD   0x000A
#define ERR_BOOT_LED         0x000B
#define ERR_BOOT_FLASH_ERASE 0x000C
#define ERR_BOOT_WRONG_RANGE 0x000D
#define ERR_BOOT_FLASH_WRITE 0x000E
#define ERR_BOOT_BUF_OVF     0x000F
#define ERR_BOOT_INVALID_FW  0x0010
#define ERR_BOOT_FW_CRC      0x0011
#define ERR_BOOT_JUMP_TO_FW  0x0012

#define ERR_CMD_MAX_LENGTH 0x0020
#define ERR_CMD_CHECKSUM   0x0021
#define ERR_CMD_RX_TIMEOUT 0x0022
#define ERR_CMD_RX_LENGTH  0x0023
// A job could not prove that the answers it took belonged to their
// requests (the device sent one too many, or one too late).
#define ERR_CMD_OUT_OF_STEP 0x0024
// More than one device answered the first request of a link whose peer is
// whoever answers (a broadcast): nothing more was sent to any of them.
#define ERR_CMD_MANY_BOARDS 0x0025

#endif
