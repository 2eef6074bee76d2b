#include "audio.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap_err.h"
#include "ap_file.h"
#include "ap_file_port.h"
#include "ap_link.h"
#include "ap_progress.h"
#include "ap_report.h"
#include "audio_wav.h"
#include "cmd_udp.h"
#include "trace.h"
#include "util.h"

#define AUDIO_CONSOLE_BAUD 921600
#define AUDIO_READY_TRIES  3

#define AUDIO_BEGIN_TIMEOUT 100
#define AUDIO_END_TIMEOUT   100
#define AUDIO_READY_TIMEOUT 100
#define AUDIO_WRITE_TIMEOUT 50

#define AUDIO_PACKET_OVERHEAD 10  // header and checksum around a packet's data
#define AUDIO_READY_LEN       4   // the room, in the ready answer

// Bounds of the pause before asking for room again: a floor so that a board
// reporting next to nothing is not asked at wire speed, a ceiling for sample
// rates no board plays.
#define AUDIO_PACE_MIN_US 1000
#define AUDIO_PACE_MAX_US 100000

// A board that reports no room a block can use for this long is not playing
// what it holds: the stream ends rather than ask forever.
#define AUDIO_NO_ROOM_MS 5000

// Working state of one run.
typedef struct
{
  const char        *file_name;
  int32_t            file_size;
  uint8_t           *file_buf;
  wavfile_header_t   header;
  audio_wav_format_t format;
  bool               write_resp;
  uint32_t           line_baud;  // serial line rate; 0 over UDP
  uint32_t           write_buf_len;
  int32_t            file_index;
  uint32_t           ready_cnt;
  uint32_t           room_max;      // largest room reported: the device's buffer is at least this
  bool               is_low;        // a room below the pacing target is being waited on
  uint32_t           low_since_us;  // since its first answer
  bool               is_roomless;   // no usable room has been reported
  uint32_t           roomless_ms;   // since its first answer
  bool               is_no_room;    // the stream ended: no usable room for AUDIO_NO_ROOM_MS
  bool               is_shown;      // a progress line was printed
  uint32_t           shown_room;    // the room it shows
  bool               is_begin;
  bool               is_end;
  bool               is_write_fail;
  bool               is_udp;
  char               port_str[AP_ARG_STR_MAX];  // the link as told: -p, or the broadcast it stands for
  uint16_t           stream_err;                // the code that ended or failed the stream
  uint64_t           bytes_sent;                // sample bytes of the blocks the device took
  ap_progress_t      prog;                      // the "Play" line
} audio_run_t;

static bool          is_init = false;
static cmd_t         cmd;
static cmd_driver_t  cmd_driver;
static audio_begin_t audio_begin;

static uint16_t audioCmdBegin(audio_begin_t *p_data, uint32_t timeout)
{
  uint8_t   wire[AUDIO_BEGIN_LEN];
  cmd_req_t req = cmdReqMake(AUDIO_CMD_BEGIN, wire, AUDIO_BEGIN_LEN, timeout);

  audioWavEncodeBegin(p_data, wire);
  return cmdExchange(&cmd, &req);
}

// The device may not answer the end at all.
static uint16_t audioCmdEnd(uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(AUDIO_CMD_END, nullptr, 0, timeout);

  req.is_optional = true;
  return cmdExchange(&cmd, &req);
}

// Asking for room changes nothing: it is the link's probe, tried up to
// three times.
static uint16_t audioCmdReady(uint32_t *p_data, uint32_t timeout)
{
  const uint8_t *p   = cmd.packet.data;
  cmd_req_t      req = cmdReqMake(AUDIO_CMD_READY, nullptr, 0, timeout);
  uint16_t       err_code;

  req.attempts = AUDIO_READY_TRIES;
  req.retry_on = CMD_RETRY_ANY;
  req.is_probe = true;
  req.p_name   = "ready";
  *p_data      = 0;
  err_code     = cmdExchange(&cmd, &req);
  // A reply shorter than the count leaves zero room rather than stale bytes.
  if (err_code == OK && cmd.packet.length >= AUDIO_READY_LEN)
  {
    *p_data = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  }
  return err_code;
}

static uint16_t audioCmdWrite(uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(AUDIO_CMD_WRITE, p_data, length, timeout);

  return cmdExchange(&cmd, &req);
}

static void audioCmdWriteNoResp(uint8_t *p_data, uint32_t length)
{
  cmd_req_t req = cmdReqMake(AUDIO_CMD_WRITE_NO_RESP, p_data, length, 0);

  cmdSendUnanswered(&cmd, &req);
}

// The link of the run, bound as every job's is (apLinkBind): a missing -p
// or a "udp" word stands for the broadcast and is echoed as its address.
// Over UDP blocks go unanswered; a serial line answers each in its time.
static void audioBindTransport(const arg_option_t *args, audio_run_t *p_run)
{
  if (args->addr.is_udp_word)
  {
    apAddrIpText(&args->addr, p_run->port_str, sizeof(p_run->port_str));
    printf("-p %s\n", p_run->port_str);
  }
  else
  {
    snprintf(p_run->port_str, sizeof(p_run->port_str), "%s", args->port_str);
  }

  p_run->is_udp = apLinkIsUdp(args);
  if (p_run->is_udp)
  {
    printf("UDP\n");
    p_run->write_resp    = false;
    p_run->write_buf_len = AUDIO_WRITE_BUF_LEN_UDP;
  }
  else
  {
    printf("USB\n");
    p_run->write_resp    = true;
    p_run->line_baud     = args->port_baud;
    p_run->write_buf_len = AUDIO_WRITE_BUF_LEN_UART;
  }
  apLinkBind(args, p_run->port_str, &cmd_driver);
}

// Reads the whole file into file_buf; on failure nothing stays allocated.
static bool audioLoadFile(const arg_option_t *args, audio_run_t *p_run)
{
  FILE  *fp;
  size_t read_len;

  p_run->file_name = getFileNameFromPath(args->file_str);
  p_run->file_size = getFileSize(args->file_str);
  reportSetFile(args->file_str, p_run->file_size);

  printf("FileName      : %s\n", p_run->file_name);
  printf("FileSize      : %d KB\n", (int)(p_run->file_size / 1024));
  printf("\n");

  if (p_run->file_size >= 0 && p_run->file_size < AUDIO_WAV_HEADER_LEN)
  {
    fprintf(stderr, "%s is %d bytes, shorter than the %d-byte WAV header: not streamed\n",
            args->file_str, (int)p_run->file_size, AUDIO_WAV_HEADER_LEN);
    return false;
  }

  p_run->file_buf = p_run->file_size < 0 ? nullptr : (uint8_t *)malloc((size_t)p_run->file_size);
  if (p_run->file_buf == nullptr)
  {
    printf("malloc fail %d\n", (int)p_run->file_size);
    return false;
  }
  printf("malloc()\n");

  ap_file_res_t file_res;
  fp = apFilePortOpen(args->file_str, &file_res);
  if (fp == nullptr)
  {
    int err = errno;
    free(p_run->file_buf);
    p_run->file_buf = nullptr;
    printf("fopen fail : %s\n", args->file_str);
    apFileTellWhy(args->file_str, err);
    return false;
  }
  read_len = fread(p_run->file_buf, 1, (size_t)p_run->file_size, fp);
  fclose(fp);

  // A file that shrank since it was measured would leave unread heap bytes
  // to be streamed as samples.
  if (read_len != (size_t)p_run->file_size)
  {
    fprintf(stderr, "%s: read %zu of %d bytes: not streamed\n",
            args->file_str, read_len, (int)p_run->file_size);
    free(p_run->file_buf);
    p_run->file_buf = nullptr;
    return false;
  }
  return true;
}

static void audioShowHeader(const wavfile_header_t *p_header)
{
  char format[UTIL_ESC_SIZE(sizeof(p_header->Format))];

  // Shown as device text is, never obeyed: the file may hold a terminal
  // sequence there.
  utilEscapeText(format, sizeof(format), p_header->Format, sizeof(p_header->Format));
  printf("ChunkSize     : %d\n", (int)p_header->ChunkSize);
  printf("Format        : %s\n", format);
  printf("Subchunk1Size : %d\n", (int)p_header->Subchunk1Size);
  printf("AudioFormat   : %d\n", (int)p_header->AudioFormat);
  printf("NumChannels   : %d\n", (int)p_header->NumChannels);
  printf("SampleRate    : %d\n", (int)p_header->SampleRate);
  printf("ByteRate      : %d\n", (int)p_header->ByteRate);
  printf("BlockAlign    : %d\n", (int)p_header->BlockAlign);
  printf("BitsPerSample : %d\n", (int)p_header->BitsPerSample);
  printf("Subchunk2Size : %d\n", (int)p_header->Subchunk2Size);
  printf("\n");
}

// The wait for an answer: the device's own deadline (50 ms for a block,
// 100 ms for the others), plus the time the serial line needs to carry the
// request and the answer with data_len data bytes between them (10 bits a
// byte): at 115200 baud a full block of 1004 bytes is 89 ms, at 9600 baud
// the announcement alone is 160 ms.
static uint32_t audioLineWaitMs(const audio_run_t *p_run, uint32_t base_ms, uint32_t data_len)
{
  uint64_t bytes = (uint64_t)data_len + 2 * AUDIO_PACKET_OVERHEAD;

  if (p_run->line_baud == 0)
  {
    return base_ms;
  }
  return base_ms + (uint32_t)((bytes * 10U * 1000U + p_run->line_baud - 1) / p_run->line_baud);
}

// The reported room; a count above 2^31 - 1 is none, as the block planner
// reads it.
static uint32_t audioRoom(const audio_run_t *p_run)
{
  return p_run->ready_cnt > INT32_MAX ? 0 : p_run->ready_cnt;
}

// One room request (up to three attempts); false when it failed or an
// interrupt came.
static bool audioAskRoom(audio_run_t *p_run)
{
  p_run->stream_err = audioCmdReady(&p_run->ready_cnt, audioLineWaitMs(p_run, AUDIO_READY_TIMEOUT, AUDIO_READY_LEN));
  if (p_run->stream_err == OK)
  {
    if (audioRoom(p_run) > p_run->room_max)
    {
      p_run->room_max = audioRoom(p_run);
    }
    return true;
  }
  if (bspIsAborted())
  {
    return false;
  }
  apProgressEnd(&p_run->prog);
  printf("audioCmdReady() Fail\n");
  apErrTell(p_run->stream_err);
  return false;
}

// The progress line: the share of the file consumed and the room last
// reported.
static void audioShowProgress(audio_run_t *p_run)
{
  apProgressShow(&p_run->prog, (uint64_t)p_run->file_index, "Play          : %3.2f%%, %d   \r",
                 (double)(float)audioWavPercent(p_run->file_index, p_run->format.stream_size), (int)p_run->ready_cnt);
  p_run->is_shown   = true;
  p_run->shown_room = p_run->ready_cnt;
}

static void audioSendBlock(audio_run_t *p_run, const audio_block_t *p_block)
{
  uint8_t  block[AUDIO_BLOCK_MAX_LEN];
  uint32_t block_len;

  block_len         = audioWavBuildStreamBlock(&p_run->format, p_run->file_buf, p_run->file_size, p_run->file_index,
                                               p_block, block, sizeof(block));
  p_run->file_index = p_block->next_index;
  if (block_len == 0)
  {
    return;  // the plan always fits; never send a malformed block
  }

  audioShowProgress(p_run);

  if (p_run->write_resp)
  {
    uint16_t err = audioCmdWrite(block, block_len, audioLineWaitMs(p_run, AUDIO_WRITE_TIMEOUT, block_len));

    if (err == OK)
    {
      p_run->bytes_sent += 4U * (uint32_t)p_block->r_len;
    }
    else if (!bspIsAborted())
    {
      apProgressEnd(&p_run->prog);
      printf("audioCmdWrite() Fail\n");
      // The stream goes on: the code is explained once, not for every block.
      if (!p_run->is_write_fail)
      {
        p_run->stream_err = err;
        apErrTell(err);
      }
      p_run->is_write_fail = true;
    }
  }
  else
  {
    audioCmdWriteNoResp(block, block_len);
    p_run->bytes_sent += 4U * (uint32_t)p_block->r_len;
  }
}

// The room worth a cycle: whole blocks, as many as a sixth of the device's
// buffer (as far as the rooms seen tell its size) holds. While the tool
// waits for it the buffer keeps five sixths of its samples, and a board that
// hands room back half its buffer at a time is looked at again well before
// its other half has played.
static uint32_t audioPaceTarget(const audio_run_t *p_run)
{
  uint32_t part = p_run->room_max / 6;

  if (p_run->room_max == 0)
  {
    return p_run->write_buf_len;  // nothing sent yet: nothing can run dry
  }
  if (part < p_run->write_buf_len)
  {
    return part < 2 ? 2 : part;
  }
  return part - part % p_run->write_buf_len;
}

// How long after a room answer to ask again when the room left is too
// small to be worth a cycle: about the time the device takes to free the
// rest at the stream's rate (two slots a frame, mono files too). 0: the
// room is worth sending now.
static uint32_t audioPaceWaitUs(const audio_run_t *p_run, uint32_t room)
{
  uint32_t target = audioPaceTarget(p_run);
  uint32_t slack  = (target < p_run->write_buf_len ? target : p_run->write_buf_len) / 8;
  int64_t  rate   = 2 * (int64_t)p_run->format.sample_rate;

  // The file's end is found by a cycle with room, without waiting first.
  if (room >= 2 && p_run->file_index >= p_run->format.stream_size)
  {
    return 0;
  }
  // Near the target is enough: the cycle's last block is then still close
  // to a full one. The wait aims a little short of it, so that a late
  // wake-up does not leave a sliver of a block behind.
  if (room > 0 && room + 2 * slack >= target)
  {
    return 0;
  }
  if (rate <= 0)
  {
    return AUDIO_PACE_MAX_US;
  }
  int64_t us = (int64_t)(target - slack - room) * 1000000 / rate;
  if (us < AUDIO_PACE_MIN_US)
  {
    return AUDIO_PACE_MIN_US;
  }
  return us > AUDIO_PACE_MAX_US ? AUDIO_PACE_MAX_US : (uint32_t)us;
}

// The play time of one full block at the stream's rate.
static uint32_t audioBlockPlayUs(const audio_run_t *p_run)
{
  int64_t rate = 2 * (int64_t)p_run->format.sample_rate;

  if (rate <= 0)
  {
    return AUDIO_PACE_MAX_US;
  }
  return (uint32_t)((int64_t)p_run->write_buf_len * 1000000 / rate);
}

// A room too small to be worth a cycle (wait_us above 0) is waited on for at
// most one block's play time from its first answer: a board whose room
// stays below the target (its buffer is smaller than the largest room it
// reported made it look) gets it used all the same, and the target follows
// its buffer down. The wait to use, 0 to send now.
static uint32_t audioPaceHold(audio_run_t *p_run, uint32_t room, uint32_t asked_us, uint32_t wait_us)
{
  uint32_t block_us = audioBlockPlayUs(p_run);
  uint32_t low_us;

  if (wait_us == 0 || room < 2)
  {
    p_run->is_low = false;
    return wait_us;
  }
  if (!p_run->is_low)
  {
    p_run->is_low       = true;
    p_run->low_since_us = asked_us;
  }
  low_us = asked_us - p_run->low_since_us;
  if (low_us >= block_us)
  {
    p_run->is_low   = false;
    p_run->room_max = room;
    return 0;
  }
  return wait_us < block_us - low_us ? wait_us : block_us - low_us;
}

// True, said why, when the board has reported no room a block can use (0,
// less than a frame, or a count above 2^31 - 1, which the tool reads as
// none) for AUDIO_NO_ROOM_MS: the stream stops.
static bool audioNoRoomTooLong(audio_run_t *p_run, uint32_t room)
{
  uint32_t now = millis();

  if (room >= 2)
  {
    p_run->is_roomless = false;
    return false;
  }
  if (!p_run->is_roomless)
  {
    p_run->is_roomless = true;
    p_run->roomless_ms = now;
  }
  if (now - p_run->roomless_ms < AUDIO_NO_ROOM_MS)
  {
    return false;
  }
  apProgressEnd(&p_run->prog);
  fprintf(stderr, "the board reported no room for a block for %u s (its last room: %u%s): the stream is stopped\n",
          (unsigned)(AUDIO_NO_ROOM_MS / 1000), (unsigned)p_run->ready_cnt,
          p_run->ready_cnt > INT32_MAX ? ", which counts no sample slots"
                                       : (p_run->ready_cnt == 1 ? " sample slot, less than a frame" : ""));
  p_run->is_no_room = true;
  return true;
}

// The pause between a small room and the next request; a key or an
// interrupt ends it at once, to be seen by the stream's own checks.
static void audioPause(uint32_t us)
{
  uartWait(_DEF_UART1, us);
}

// Sends the blocks one reported room allows, or finds the file's end.
static void audioSendCycle(audio_run_t *p_run)
{
  audio_block_t block;
  int32_t       w_len = 0;

  while (!bspIsAborted())
  {
    audio_plan_t plan = audioWavPlanBlock(p_run->ready_cnt, w_len, p_run->write_buf_len,
                                          p_run->format.stream_channels, p_run->format.stream_size,
                                          p_run->file_index, &block);
    if (plan == AUDIO_PLAN_CYCLE_DONE)
    {
      return;
    }
    if (plan != AUDIO_PLAN_BLOCK)
    {
      apProgressEnd(&p_run->prog);
      printf("File End\n");
      p_run->is_end = true;
      return;
    }
    w_len = block.w_len;
    audioSendBlock(p_run, &block);
  }
}

// The paced stream; true when it reached the file's end or a key stopped it.
static bool audioStream(audio_run_t *p_run)
{
  p_run->file_index = AUDIO_WAV_DATA_START;
  p_run->is_end     = false;
  apProgressBegin(&p_run->prog, "stream", AUDIO_WAV_DATA_START, (uint64_t)p_run->format.stream_size);

  while (!bspIsAborted())
  {
    // A key waiting ends the stream; it is left unread.
    if (uartAvailable(_DEF_UART1) > 0)
    {
      return p_run->is_begin;
    }
    if (!p_run->is_begin || p_run->is_end)
    {
      return p_run->is_begin;
    }
    if (!audioAskRoom(p_run))
    {
      return false;
    }
    uint32_t asked_us = micros();
    uint32_t room     = audioRoom(p_run);
    if (audioNoRoomTooLong(p_run, room))
    {
      return false;
    }
    uint32_t wait_us = audioPaceHold(p_run, room, asked_us, audioPaceWaitUs(p_run, room));
    if (wait_us == 0)
    {
      audioSendCycle(p_run);
      // The cycle spent the room: the device has about none until it plays
      // more, unless the blocks took longer to send than it needs for that.
      wait_us = p_run->is_end ? 0 : audioPaceWaitUs(p_run, 0);
    }
    else if (p_run->is_shown && p_run->shown_room != p_run->ready_cnt)
    {
      audioShowProgress(p_run);  // the line shows the room last reported, used or not
    }
    uint32_t spent_us = micros() - asked_us;
    if (wait_us > spent_us)
    {
      audioPause(wait_us - spent_us);
    }
  }
  return false;
}

// Bits of one sample in the file, for the run report.
static int32_t audioSampleBits(const audio_run_t *p_run)
{
  switch (p_run->format.kind)
  {
    case AUDIO_WAV_AS_IS:
      return 16;
    case AUDIO_WAV_CONVERT:
      return (int32_t)(8 * p_run->format.sample_bytes);
    default:
      return p_run->header.BitsPerSample;
  }
}

// A failure the link gave no code for still reads as a failure.
static uint16_t audioErrOr(uint16_t err)
{
  return err != OK ? err : ERR_CMD_RX_TIMEOUT;
}

// A step begins (its begin event): the time its elapsed time counts from.
static uint32_t audioStepStart(report_audio_step_t step)
{
  reportStepBegin(step);
  return millis();
}

// Records a step's outcome for the run report; true when an interrupt
// ended it.
static bool audioStepEnd(report_audio_step_t step, uint32_t pre_time, uint16_t err)
{
  uint32_t ms = millis() - pre_time;

  if (bspIsAborted())
  {
    reportStep(step, REPORT_INTERRUPTED, OK, ms);
    return true;
  }
  reportStep(step, err == OK ? REPORT_OK : REPORT_FAIL, err, ms);
  return false;
}

static bool audioRun(const arg_option_t *args, audio_run_t *p_run)
{
  uint16_t err;
  bool     ret;
  uint32_t pre_time;
  uint32_t stream_ms;
  uint64_t start_ns;

  if (!audioWavReadHeader(p_run->file_buf, (uint32_t)p_run->file_size, &p_run->header))
  {
    return false;
  }
  audioShowHeader(&p_run->header);

  bool is_known = audioWavDescribe(p_run->file_buf, p_run->file_size, &p_run->format);
  reportSetWavFormat(p_run->format.channels, p_run->format.sample_rate, audioSampleBits(p_run));
  if (!is_known)
  {
    fprintf(stderr, "%s: %s\n", args->file_str, p_run->format.reason);
    return false;
  }
  if (!audioWavChannelsFit(p_run->format.stream_channels, p_run->write_buf_len))
  {
    // Files of more than two channels are converted: only a negative count is left.
    fprintf(stderr, "NumChannels %d is not a channel count: not streamed\n", (int)p_run->format.stream_channels);
    return false;
  }

  audioWavFillBegin(&audio_begin, args->type, p_run->file_name,
                    p_run->format.sample_rate, (int32_t)p_run->format.stream_size);
  if (bspIsAborted())
  {
    return false;
  }
  pre_time = audioStepStart(REPORT_AUDIO_BEGIN);
  err      = audioCmdBegin(&audio_begin, audioLineWaitMs(p_run, AUDIO_BEGIN_TIMEOUT, AUDIO_BEGIN_LEN));
  if (audioStepEnd(REPORT_AUDIO_BEGIN, pre_time, err))
  {
    return false;
  }
  if (err != OK)
  {
    printf("audioCmdBegin()\n  err 0x%04X\n", err);
    if (err == ERR_CMD_MANY_BOARDS)
    {
      apLinkTellBoards(&cmd_driver);
    }
    apErrTell(err);
    p_run->is_begin = false;
  }

  pre_time = p_run->is_begin ? audioStepStart(REPORT_AUDIO_STREAM) : millis();
  start_ns = bspRunNanos();
  ret      = audioStream(p_run);
  apProgressEnd(&p_run->prog);
  stream_ms = millis() - pre_time;
  reportSetWrite(p_run->bytes_sent, stream_ms, (bspRunNanos() - start_ns) / 1000U);
  if (p_run->is_no_room && !bspIsAborted())
  {
    // Every answer was OK: the failure is the room they gave, no code's.
    reportStep(REPORT_AUDIO_STREAM, REPORT_FAIL, OK, stream_ms);
  }
  else if (p_run->is_begin)
  {
    // A stream cut short by the device keeps the code that ended it.
    audioStepEnd(REPORT_AUDIO_STREAM, pre_time, ret && !p_run->is_write_fail ? OK : audioErrOr(p_run->stream_err));
  }
  if (bspIsAborted())
  {
    return false;
  }
  pre_time = audioStepStart(REPORT_AUDIO_END);
  err      = audioCmdEnd(audioLineWaitMs(p_run, AUDIO_END_TIMEOUT, 0));
  audioStepEnd(REPORT_AUDIO_END, pre_time, err);
  if (!ret || p_run->is_write_fail)
  {
    return false;
  }
  // The stream counts as played once its answers are shown in step: after
  // a retry, one still on its way would have been taken for another's.
  err = cmdSettle(&cmd);
  if (err != OK && !bspIsAborted())
  {
    reportStep(REPORT_AUDIO_STREAM, REPORT_FAIL, err, stream_ms);
    apErrTell(err);
    return false;
  }
  return true;
}

bool audioPeer(char *p_peer, uint32_t length)
{
  p_peer[0] = 0;
  return is_init && cmd_driver.ioctl != nullptr && cmd_driver.ioctl(CMD_UDP_CTL_GET_PEER, p_peer, length) &&
         p_peer[0] != 0;
}

// The UDP device that answered, for the run report.
static void audioNotePeer(void)
{
  char peer[CMD_UDP_PEER_MAX] = "";

  // Asked of whichever link is open: the serial driver leaves it empty.
  if (cmd_driver.ioctl(CMD_UDP_CTL_GET_PEER, peer, sizeof(peer)) && peer[0] != 0)
  {
    reportSetPeer(peer);
  }
}

bool audioMain(const arg_option_t *args)
{
  audio_run_t run = {};
  bool        ret;

  printf("\n");
  printf("audioMain()\n");

  audioBindTransport(args, &run);
  cmdInit(&cmd, &cmd_driver);
  if (!cmdOpen(&cmd))
  {
    printf("cmdOpen() fail %s\n", run.port_str);
    return false;
  }
  is_init      = true;
  run.is_begin = true;

  uartOpen(_DEF_UART1, AUDIO_CONSOLE_BAUD);

  if (!audioLoadFile(args, &run))
  {
    return false;
  }
  ret = audioRun(args, &run);
  audioNotePeer();

  free(run.file_buf);
  // An interrupt leaves at once: the exit path follows with its own lines.
  if (bspIsAborted())
  {
    return false;
  }
  printf("free()\n");
  return ret;
}

bool audioIsInStep(void)
{
  return !is_init || cmdIsInStep(&cmd);
}

void audioDeInit(void)
{
  if (is_init)
  {
    cmdClose(&cmd);
  }
}
