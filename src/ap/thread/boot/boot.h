#ifndef SRC_AP_THREAD_BOOT_BOOT_H_
#define SRC_AP_THREAD_BOOT_BOOT_H_

#include "hw.h"

// The bootloader client: one link (module-wide, so one at a time) and one
// call per bootloader command. Main thread only.
//
// Results: every command returns the device's error code (0 is OK) or the
// link's own (ERR_CMD_RX_TIMEOUT when no answer came within timeout ms or an
// interrupt was requested; ERR_CMD_RX_LENGTH when an answer has the wrong
// size; ERR_CMD_CHECKSUM, ERR_CMD_MAX_LENGTH for damaged answers). One of
// the inits below must come first; a command on a link whose open failed
// waits out its time-out and ends in ERR_CMD_RX_TIMEOUT.
//
// What a caller cannot see: begin is tried up to 3 times and a block write
// or read up to 3 times (10 ms apart) before its error is returned, so the longest
// wait is three time-outs; an interrupt request ends the retries. The
// attempts, the answer matching and the guard are the link's (cmdExchange).

#define BOOT_CMD_INFO        0x0000
#define BOOT_CMD_VERSION     0x0001
#define BOOT_CMD_FLASH_ERASE 0x0003
#define BOOT_CMD_FLASH_WRITE 0x0004
#define BOOT_CMD_FLASH_READ  0x0005
#define BOOT_CMD_FW_VER      0x0006
#define BOOT_CMD_FW_ERASE    0x0007
#define BOOT_CMD_FW_WRITE    0x0008
#define BOOT_CMD_FW_READ     0x0009
#define BOOT_CMD_FW_VERIFY   0x000A
#define BOOT_CMD_FW_UPDATE   0x000B
#define BOOT_CMD_FW_JUMP     0x000C
#define BOOT_CMD_FW_BEGIN    0x000D
#define BOOT_CMD_FW_END      0x000E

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

// Binds a copy of a driver record filled elsewhere (apLinkBind, or an
// in-memory transport in the tests) and opens the link; false when the open
// failed (the transport has said why). Even then the link counts as set
// up, so bootDeInit releases what the transport acquired.
bool          bootInitDriver(const cmd_driver_t *p_driver);
// Closes the link: true when never set up, else the transport's close result
// (false for a serial port that was not open).
bool          bootDeInit(void);
// The client's own copy of the bound driver record (for its ioctl).
cmd_driver_t *bootGetDriver(void);

// Keeping in step (cmd.h): every command goes through the link's one
// exchange, which looks first at the packets the flush before its request
// would discard; a whole one there is one too many, for every device, but
// for a late answer of read info (the link's probe: asking it changes
// nothing) and of end (its answer is optional).
//
// The device has echoed a request on this link: answers are matched.
bool     bootIsEcho(void);
// No stray has come on this link (true before it was set up).
bool     bootIsInStep(void);
// A command of this link's run was tried again.
bool     bootIsRetried(void);
// Proves the link in step before a command that must not take another's
// answer (cmdProveInStep): on a device that does not echo, read info (up to
// 3 attempts, again only after a time-out) must be answered by the next
// packet, whole, with its 4 bytes; no stray may have come since the link
// opened. OK when in step; ERR_CMD_OUT_OF_STEP when a stray came or another
// packet answered; ERR_CMD_RX_TIMEOUT when read info went unanswered.
uint16_t bootCmdSync(uint32_t timeout);
// After the run's last answer: OK when the answers are shown in step
// (cmdSettle: a run that tried a command again watches the link a while
// first), else ERR_CMD_OUT_OF_STEP.
uint16_t bootSettle(void);
// Waits ms (a device rebooting), ending early on an interrupt. After a
// retry, or on a link that has not echoed, it takes what arrives meanwhile,
// each whole packet a stray; otherwise it reads nothing.
void     bootWaitQuiet(uint32_t ms);

// The record commands fill *p_info / *version with the answer, which must be
// exactly the record's size; after any failure the record is all zeros.

uint16_t bootCmdReadInfo(boot_info_t *p_info, uint32_t timeout);
// Read info as a job asks it first: up to 3 attempts, any failure tried again.
uint16_t bootCmdProbe(boot_info_t *p_info, uint32_t timeout);
uint16_t bootCmdReadVersion(boot_version_t *version, uint32_t timeout);
uint16_t bootCmdFirmVersion(firm_ver_t *version, uint32_t timeout);
uint16_t bootCmdFirmBegin(boot_begin_t *begin, uint32_t timeout);
uint16_t bootCmdFirmErase(uint32_t addr, uint32_t length, uint32_t timeout);
// At most CMD_MAX_DATA_LENGTH - 8 bytes (ERR_CMD_MAX_LENGTH at once, nothing sent).
uint16_t bootCmdFirmWrite(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout);
// Reads length bytes (at most CMD_MAX_DATA_LENGTH) from addr. The answer
// must hold exactly length bytes (ERR_CMD_RX_LENGTH otherwise; p_data is
// then untouched). Tried up to 3 times, 10 ms apart, as a write is. An
// answer carries no address: a stale one (to an attempt that timed out)
// has the right length. The answer it shifts shows as one too many before a
// later request or in the settle (bootSettle) after the last; a caller
// still judges the bytes (a CRC, a compare).
uint16_t bootCmdFirmRead(uint32_t addr, uint8_t *p_data, uint32_t length, uint32_t timeout);
uint16_t bootCmdFirmVerify(uint32_t timeout);
uint16_t bootCmdFirmUpdate(uint32_t timeout);
uint16_t bootCmdFirmJump(uint32_t timeout);
uint16_t bootCmdFirmEnd(uint32_t timeout);

#endif
