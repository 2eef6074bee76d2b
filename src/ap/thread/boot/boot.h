#ifndef SRC_AP_THREAD_BOOT_BOOT_H_
#define SRC_AP_THREAD_BOOT_BOOT_H_

#include "ap_addr.h"
#include "hw.h"

#define BOOT_CMD_INFO         0x0000
#define BOOT_CMD_VERSION      0x0001
#define BOOT_CMD_FLASH_ERASE  0x0003
#define BOOT_CMD_FLASH_WRITE  0x0004
#define BOOT_CMD_FLASH_READ   0x0005
#define BOOT_CMD_FW_VER       0x0006
#define BOOT_CMD_FW_ERASE     0x0007
#define BOOT_CMD_FW_WRITE     0x0008
#define BOOT_CMD_FW_READ      0x0009
#define BOOT_CMD_FW_VERIFY    0x000A
#define BOOT_CMD_FW_UPDATE    0x000B
#define BOOT_CMD_FW_JUMP      0x000C
#define BOOT_CMD_FW_BEGIN     0x000D
#define BOOT_CMD_FW_END       0x000E

#pragma pack(push, 1)
typedef struct
{
  uint32_t mode;
} boot_info_t;

typedef struct
{
  firm_ver_t boot;
  firm_ver_t firm;
  firm_ver_t update;
} boot_version_t;

typedef struct
{
  char     fw_name[64];
  uint32_t fw_size;
} boot_begin_t;
#pragma pack(pop)

static_assert(sizeof(boot_info_t) == 4, "boot_info_t is 4 bytes on the wire");
static_assert(sizeof(boot_version_t) == 216, "boot_version_t is 216 bytes on the wire");
static_assert(sizeof(boot_begin_t) == 68, "boot_begin_t is 68 bytes on the wire");

bool          bootInit(uint8_t ch, char *port_name, uint32_t baud);
bool          bootInitUdp(char *ip_addr, uint32_t port);
// bootInitUdp for an address already decided (a BOARD or a BROADCAST).
bool          bootInitUdpAddr(const ap_addr_t *p_addr);
bool          bootDeInit(void);
// Binds a copy of a driver record filled elsewhere (an in-memory transport
// in the tests) and opens the link like the two calls above.
bool          bootInitDriver(const cmd_driver_t *p_driver);
cmd_driver_t *bootGetDriver(void);

uint16_t bootCmdReadInfo(boot_info_t *p_info, uint32_t timeout);
uint16_t bootCmdReadVersion(boot_version_t *version, uint32_t timeout);
uint16_t bootCmdFirmVersion(firm_ver_t *version, uint32_t timeout);
uint16_t bootCmdFirmBegin(boot_begin_t *begin, uint32_t timeout);
uint16_t bootCmdFirmErase(uint32_t addr, uint32_t length, uint32_t timeout);
uint16_t bootCmdFirmWrite(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout);
uint16_t bootCmdFirmRead(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout);
uint16_t bootCmdFirmVerify(uint32_t timeout);
uint16_t bootCmdFirmUpdate(uint32_t timeout);
uint16_t bootCmdFirmJump(uint32_t timeout);
uint16_t bootCmdFirmEnd(uint32_t timeout);

#endif
