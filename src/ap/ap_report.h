#ifndef SRC_AP_AP_REPORT_H_
#define SRC_AP_AP_REPORT_H_

#include <chrono>
#include <string>

#include "def.h"

// Run report (--report FILE): what a run did, as one JSON object written
// when the run ends (apExit), whatever the ending. The file appears whole
// or not at all: it is written to a temporary file in the same folder and
// renamed into place. The jobs fill the record as they learn things; every
// setter is a no-op while no report was asked for. Main thread only.

typedef enum
{
  REPORT_OK,
  REPORT_FAIL,
  REPORT_SKIPPED,
  REPORT_INTERRUPTED,
} report_outcome_t;

typedef enum
{
  REPORT_JOB_DOWNLOAD,
  REPORT_JOB_AUDIO,
  REPORT_JOB_INFO,     // --info
  REPORT_JOB_READ,     // --read
  REPORT_JOB_COMPARE,  // --compare
  REPORT_JOB_JUMP,     // --jump, with a download's steps
  REPORT_JOB_ERASE,    // --erase, with a download's steps
} report_job_t;

// Steps of a download, in the report's order. read_tag, read (the board's
// bytes, compared with the image) and jump are steps of a run with
// --skip-same only, read_back of one with --read-back; reset, range_check
// (--dry-run), after_reset and boot_check (--confirm-boot, in place of
// reboot_wait) only of a run given their options. --jump and --erase have
// steps of these too.
typedef enum
{
  REPORT_DOWN_RESET,
  REPORT_DOWN_READ_INFO,
  REPORT_DOWN_READ_TAG,
  REPORT_DOWN_READ_SAME,
  REPORT_DOWN_BEGIN,
  REPORT_DOWN_READ_VERSION,
  REPORT_DOWN_RANGE_CHECK,
  REPORT_DOWN_ERASE,
  REPORT_DOWN_WRITE,
  REPORT_DOWN_TAG_WRITE,
  REPORT_DOWN_READ_BACK,
  REPORT_DOWN_VERIFY,
  REPORT_DOWN_END,
  REPORT_DOWN_UPDATE,
  REPORT_DOWN_JUMP,
  REPORT_DOWN_AFTER_RESET,
  REPORT_DOWN_BOOT_CHECK,
  REPORT_DOWN_REBOOT_WAIT,
  REPORT_DOWN_STEPS,
} report_down_step_t;

// Steps of a stream.
typedef enum
{
  REPORT_AUDIO_BEGIN,
  REPORT_AUDIO_STREAM,
  REPORT_AUDIO_END,
  REPORT_AUDIO_STEPS,
} report_audio_step_t;

// Steps of the jobs that look at a board; each has some of them (info: read
// info, read version, firmware version; read: read info, read tag, read,
// save, or for a raw range read info, read, check, save; compare: read
// info, read tag, read, with --jump jump and boot check). reset comes first
// with --reset.
typedef enum
{
  REPORT_LOOK_RESET,
  REPORT_LOOK_READ_INFO,
  REPORT_LOOK_READ_VERSION,
  REPORT_LOOK_FIRM_VERSION,
  REPORT_LOOK_READ_TAG,
  REPORT_LOOK_READ,
  REPORT_LOOK_CHECK,
  REPORT_LOOK_SAVE,
  REPORT_LOOK_JUMP,
  REPORT_LOOK_BOOT_CHECK,
  REPORT_LOOK_STEPS,
} report_look_step_t;

#define REPORT_STEP_BIT(step) (1u << (step))

// Asks for a report at p_path. The folder must take a new file and the
// path must not be a folder: checked now, before any link opens, by
// creating and removing the temporary file. False, with one line on
// standard error, when it cannot be created.
bool reportOpen(const char *p_path);
bool reportIsOn(void);

// Keeps the record without a file: for the result event of --json
// (apEventRecord is handed it when the run ends) and for the ledger's line,
// which is made from it. reportOpen after it still gives it a file.
void reportKeep(void);

// The record's JSON text as reportWrite would write it now with status;
// "" when none is kept.
std::string reportText(int status);

// The job, with every step of step_mask (REPORT_STEP_BIT of each) "skipped"
// until it is recorded; a step outside the mask is no row of the report.
void reportSetJob(report_job_t job, uint32_t step_mask);

// The link: udp or serial, the -p text, the baud rate (serial only).
void reportSetLink(bool is_udp, const char *p_port, uint32_t baud);

// "ADDR:PORT" of the UDP device that answered.
void reportSetPeer(const char *p_peer);

// The image or WAV file: its path as given and its size (negative: not
// measured). Texts are stored as the transcript shows them.
void reportSetFile(const char *p_path, int32_t size);
void reportSetImageInfo(uint16_t crc, const char *p_version, const char *p_name, uint32_t addr);
// The SHA-256 of the image as flashed (64 hex digits).
void reportSetImageSha256(const std::string &hex);
// The serial port opened (a USB selector's find, or -p's path) and what the
// port list shows of it: VID:PID, serial number, location (nullptr: not a
// USB port, or not in the list).
void reportSetSerialPort(const char *p_path, const char *p_vid_pid, const char *p_serial, const char *p_location);
// The kind the file was taken for ("raw", "ihex", ...), and why it was
// refused (nullptr: taken).
void reportSetImageKind(const char *p_kind, const char *p_refused);
// A converted image: its lowest and highest address.
void reportSetImageRange(uint32_t first, uint32_t last);
// A raw image without its version record, flashed because it was asked for.
void reportSetImageForced(void);

// What the download left in the board's firmware area.
typedef enum
{
  REPORT_AREA_UNTOUCHED,   // nothing erased
  REPORT_AREA_INCOMPLETE,  // erased, the new image not verified: the board needs a new download
  REPORT_AREA_COMPLETE,    // the board verified the new image
} report_area_t;
void reportSetArea(report_area_t area);
void reportSetWavFormat(int32_t channels, int32_t rate, int32_t bits);
void reportSetDeviceMode(const char *p_mode);
void reportSetDeviceVersion(const char *p_boot_name, const char *p_boot_version,
                            const char *p_firm_name, const char *p_firm_version);

// A step's name as the report gives it ("read_info", "tag_write").
const char *reportStepName(report_job_t job, uint32_t step);

// A step begins: its begin event for --json, once per run of the step (a
// second call while it runs is none). A step whose end comes without one
// gets its begin then.
void reportStepBegin(uint32_t step);

// A step's outcome, the device's or the link's code (0: none) and its time;
// its end event for --json.
void reportStep(uint32_t step, report_outcome_t outcome, uint16_t err_code, uint32_t ms);

// Payload bytes the device took in the write loop or the stream, how long
// that took as the transcript shows it, and to the microsecond.
void reportSetWrite(uint64_t bytes, uint32_t ms, uint64_t us);
// The image bytes a download sends in one write request.
void reportSetBlockSize(uint32_t bytes);

// The tag record a board holds (valid: its magic is there).
void reportSetTag(bool valid, uint32_t addr, uint32_t size, uint32_t crc);

// Bytes read from the board, their time as the transcript shows it, and to
// the microsecond: bytes_read, read_ms and bytes_per_s of a job that looks
// at a board, "read_back" of a download.
void reportSetRead(uint64_t bytes, uint32_t ms, uint64_t us);

// What a read saved: the range read (start and size), the CRC-16 of its
// bytes, whether it was a raw range, and whether FILE now holds it.
void reportSetSave(const char *p_path, uint32_t start, uint32_t size, uint16_t crc, bool is_raw, bool is_saved);

// A compare (or a download's read-back): whether the bytes are the same,
// the first address that differs (negative: none), how many differ, and
// whether the board's tag names the image (a read-back leaves it out).
void reportSetCompare(bool identical, int64_t first_diff, uint64_t diff_count, bool tag_match);

// --skip-same: whether the board held the image (nothing was written).
void reportSetSameImage(bool is_same);

// The control options of the run (ap_def.h's ap_control_t, in its fields).
struct ap_control_s;
void reportSetControl(const struct ap_control_s *p_control);

// --confirm-boot's check: whether the board ran the firmware asked for, the
// mode and version it answered last (nullptr: none), over UDP the
// "ADDR:PORT" those answers came from (nullptr: serial, or none), and when.
void reportSetBootCheck(bool is_ok, const char *p_mode, const char *p_version, const char *p_peer, uint32_t ms);

// --dry-run: what would have been erased (length 0: nothing) and written
// (the image's bytes at write_addr, 0: nothing), and whether the firmware
// would have been started.
void reportSetDryRun(uint32_t erase_addr, uint32_t erase_len, uint32_t write_addr, uint32_t write_len, bool is_start);

// The firmware area as an erase left it, for --erase: the range erased.
void reportSetErased(uint32_t addr, uint32_t length);

// Writes the report with the run's exit status, and hands the record to
// the result event; false (with a line on standard error) when the file
// could not be written. Called once, by apExit.
bool reportWrite(int status);

// A wall-clock time as the report and the ledger write it: UTC, to the
// millisecond ("2027-01-04T22:40:47.444Z"); "" when it cannot be told.
std::string reportUtcText(std::chrono::system_clock::time_point at);

#endif
