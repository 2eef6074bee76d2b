/*
 * Models the board's audio FIFO by the clock and records what is sent to it. simAudioTick works
 * out how much has played since the last call, and simAudioHandle answers from that state, so the
 * tick has to run before each request. A stream goes from an announcement, which clears the
 * counts, through room requests to blocks that spend the room last reported. Levels are counted in
 * slots of one 16-bit sample, two to a stereo frame. simAudioDeInit closes the log and writes the
 * recording.
 */
#include "sim_audio.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "audio_def.h"
#include "sim_os.h"

typedef struct
{
  sim_audio_cfg_t      cfg;
  sim_audio_stats_t    stats;
  uint32_t             sample_rate;
  bool                 is_begin;      // announced and not yet ended
  bool                 is_streaming;  // a block has arrived since the announcement
  bool                 is_dry;        // the current underrun is counted already
  uint64_t             written;       // slots put in the FIFO since the announcement
  double               played;        // slots played of them (never more than written)
  double               freed;         // slots handed back as room
  uint64_t             tick_us;
  int64_t              room_left;  // slots of the last report not yet spent
  uint32_t             readies;    // room requests answered
  // Not cleared by an announcement: several streams end up one after another in a single
  // recording.
  std::vector<int16_t> samples;    // every frame received, L/R interleaved
  FILE                *p_log;
} sim_audio_t;

static sim_audio_t sim_audio;

bool simAudioInit(const sim_audio_cfg_t *p_cfg)
{
  sim_audio.cfg         = *p_cfg;
  // Used for blocks that arrive before any announcement has set a rate.
  sim_audio.sample_rate = 44100;
  sim_audio.tick_us     = simOsNowUs();
  if (p_cfg->record_log != nullptr)
  {
    sim_audio.p_log = fopen(p_cfg->record_log, "w");
    if (sim_audio.p_log == nullptr)
    {
      fprintf(stderr, "devsim: cannot write %s\n", p_cfg->record_log);
      return false;
    }
  }
  return true;
}

void simAudioTick(void)
{
  uint64_t now  = simOsNowUs();
  // Whole-number division: a room of 4096 in 2 steps gives 2048, and 5000 slots played then free 2
  // * 2048 = 4096. More steps than slots give 0, and room frees slot by slot.
  double   step = sim_audio.cfg.drain_steps > 0 ? (double)(sim_audio.cfg.room / sim_audio.cfg.drain_steps) : 0;

  if (sim_audio.is_streaming)
  {
    // Two slots per frame: 10 ms at 44100 Hz plays 10000 * 2 * 44100 / 1e6 = 882 slots. played is
    // a double so that ticks close together do not lose fractions.
    sim_audio.played += (double)(now - sim_audio.tick_us) * 2.0 * sim_audio.sample_rate / 1e6;
  }
  sim_audio.tick_us = now;
  if (sim_audio.played >= (double)sim_audio.written)
  {
    // Ran dry: the player waits on silence for the next block.
    sim_audio.played = (double)sim_audio.written;
    // is_dry makes one gap count once however many ticks fall into it; the next block clears it. A
    // stream that was ended first runs out without being counted.
    if (sim_audio.is_begin && sim_audio.is_streaming && !sim_audio.is_dry)
    {
      sim_audio.stats.underruns++;
      sim_audio.is_dry = true;
    }
  }
  // Room comes back as samples play, or a whole step at a time.
  sim_audio.freed = step >= 1 ? step * (double)(uint64_t)(sim_audio.played / step) : sim_audio.played;
}

// Slots in the FIFO not yet handed back as room.
static double simAudioLevel(void)
{
  return (double)sim_audio.written - sim_audio.freed;
}

static uint32_t simAudioRoom(void)
{
  if (sim_audio.cfg.room_fixed)
  {
    return sim_audio.cfg.room;
  }
  // The level can exceed the room once fall_room has taken effect, and a negative double must not
  // be cast to an unsigned type.
  double free_slots = (double)sim_audio.cfg.room - simAudioLevel();
  return free_slots > 0 ? (uint32_t)free_slots : 0;
}

static uint16_t simAudioBegin(const uint8_t *p_data, uint32_t length)
{
  audio_begin_t begin;

  if (length != sizeof(begin))
  {
    return ERR_BOOT_BUF_OVF;
  }
  memcpy(&begin, p_data, sizeof(begin));
  // Checked before any state changes, so a refused announcement leaves the running stream as it
  // was.
  if (begin.sample_rate == 0 || begin.sample_rate > 768000)
  {
    return ERR_INVAILD_INDEX;
  }
  sim_audio.sample_rate  = begin.sample_rate;
  sim_audio.is_begin     = true;
  sim_audio.is_streaming = false;
  sim_audio.is_dry       = false;
  sim_audio.written      = 0;
  sim_audio.played       = 0;
  sim_audio.freed        = 0;
  // No room is granted yet: a block sent before the first READY counts as a violation.
  sim_audio.room_left    = 0;
  if (sim_audio.p_log != nullptr)
  {
    fprintf(sim_audio.p_log, "0x%04X %u %u\n", AUDIO_CMD_BEGIN, begin.file_size, begin.sample_rate);
    // Flushed line by line, so the log can be followed while the simulator runs and survives a
    // sudden end.
    fflush(sim_audio.p_log);
  }
  return OK;
}

static uint16_t simAudioWrite(uint16_t cmd, const uint8_t *p_data, uint32_t length)
{
  uint32_t position;

  if (length < 4 || (length - 4) % 4 != 0)
  {
    return ERR_BOOT_BUF_OVF;
  }
  memcpy(&position, p_data, 4);
  // After the 4-byte position come frames of two 16-bit samples: 1028 bytes carry 256 frames, or
  // 512 slots.
  uint32_t frames = (length - 4) / 4;
  uint32_t slots  = frames * 2;

  // Counted, not refused. room_left is signed and may go below zero, so later blocks with data
  // count too until a new report.
  if ((int64_t)slots > sim_audio.room_left)
  {
    sim_audio.stats.violations++;
  }
  sim_audio.room_left -= slots;
  if (!sim_audio.is_streaming)
  {
    sim_audio.tick_us = simOsNowUs();  // playing starts with the first block
  }
  sim_audio.written += slots;
  if (simAudioLevel() > sim_audio.cfg.room && !sim_audio.cfg.room_fixed)
  {
    // Caps the level at exactly the room. The recording below still takes the whole block, in
    // order of arrival; position is only logged.
    sim_audio.written = (uint64_t)(sim_audio.freed + sim_audio.cfg.room);  // what overflows is lost
  }
  sim_audio.is_streaming = true;
  sim_audio.is_dry       = false;
  sim_audio.stats.blocks++;
  sim_audio.stats.frames += frames;

  size_t at = sim_audio.samples.size();
  sim_audio.samples.resize(at + (size_t)frames * 2);
  memcpy(&sim_audio.samples[at], p_data + 4, (size_t)frames * 4);
  if (sim_audio.p_log != nullptr)
  {
    fprintf(sim_audio.p_log, "0x%04X %u %u\n", cmd, position, frames);
    fflush(sim_audio.p_log);
  }
  return OK;
}

bool simAudioHandle(uint16_t cmd, const uint8_t *p_data, uint32_t length, sim_reply_t *p_reply)
{
  uint32_t room;

  p_reply->answer = true;
  p_reply->length = 0;
  p_reply->err    = OK;
  switch (cmd)
  {
    case AUDIO_CMD_INFO:
      room = sim_audio.cfg.room;
      memcpy(p_reply->data, &room, 4);
      p_reply->length = 4;
      break;
    case AUDIO_CMD_BEGIN:
      p_reply->err = simAudioBegin(p_data, length);
      break;
    case AUDIO_CMD_END:
      sim_audio.is_begin     = false;
      sim_audio.is_streaming = false;
      break;
    case AUDIO_CMD_READY:
      // With fall_at 3 the first two requests see the old room, and the third is already answered
      // from fall_room. It replaces cfg.room, so INFO and the drain step follow it.
      if (sim_audio.cfg.fall_at > 0 && ++sim_audio.readies >= sim_audio.cfg.fall_at)
      {
        sim_audio.cfg.room = sim_audio.cfg.fall_room;
      }
      room                = simAudioRoom();
      // Replaces what was left instead of adding to it: only the last report counts.
      sim_audio.room_left = room;
      if (sim_audio.p_log != nullptr)
      {
        fprintf(sim_audio.p_log, "0x%04X %u\n", AUDIO_CMD_READY, room);
        fflush(sim_audio.p_log);
      }
      memcpy(p_reply->data, &room, 4);
      p_reply->length = 4;
      break;
    case AUDIO_CMD_WRITE:
      p_reply->err = simAudioWrite(cmd, p_data, length);
      break;
    case AUDIO_CMD_WRITE_NO_RESP:
      // No answer goes out, so the result is dropped; a block breaking the room rule still shows
      // in the statistics.
      simAudioWrite(cmd, p_data, length);
      p_reply->answer = false;
      break;
    default:
      return false;
  }
  return true;
}

const sim_audio_stats_t *simAudioStats(void)
{
  return &sim_audio.stats;
}

// WAV header fields are little-endian, whatever the host's own order.
static void simAudioPut32(uint8_t *p, uint32_t v)
{
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static bool simAudioWriteWav(const char *path)
{
  uint8_t  hdr[44];
  // Two bytes per sample: 1000 stereo frames are 2000 samples, or 4000 bytes.
  uint32_t data_len = (uint32_t)(sim_audio.samples.size() * 2);
  FILE    *fp       = fopen(path, "wb");

  if (fp == nullptr)
  {
    fprintf(stderr, "devsim: cannot write %s\n", path);
    return false;
  }
  memcpy(hdr + 0, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  simAudioPut32(hdr + 4, 36 + data_len);
  memcpy(hdr + 8, "WAVEfmt ", 8);
  simAudioPut32(hdr + 16, 16);
  // clang-format off
  hdr[20] = 1;  hdr[21] = 0;  // PCM
  hdr[22] = 2;  hdr[23] = 0;  // stereo
  simAudioPut32(hdr + 24, sim_audio.sample_rate);
  // Bytes per second at 4 bytes a frame: 176400 for 44100 Hz. The rate is that of the last
  // accepted announcement, for the whole file.
  simAudioPut32(hdr + 28, sim_audio.sample_rate * 4);
  hdr[32] = 4;  hdr[33] = 0;
  hdr[34] = 16; hdr[35] = 0;
  // clang-format on
  memcpy(hdr + 36, "data", 4);
  simAudioPut32(hdr + 40, data_len);

  bool ok = fwrite(hdr, 1, sizeof(hdr), fp) == sizeof(hdr);
  if (data_len > 0)
  {
    ok = ok && fwrite(sim_audio.samples.data(), 1, data_len, fp) == data_len;
  }
  // fclose stands first so that the file is closed even after a failed write; it also reports data
  // that could not be flushed.
  return fclose(fp) == 0 && ok;
}

bool simAudioDeInit(void)
{
  bool ok = true;

  if (sim_audio.p_log != nullptr)
  {
    fclose(sim_audio.p_log);
    sim_audio.p_log = nullptr;
  }
  if (sim_audio.cfg.record != nullptr)
  {
    ok = simAudioWriteWav(sim_audio.cfg.record);
  }
  return ok;
}
