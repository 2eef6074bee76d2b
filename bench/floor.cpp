// Floor client: the download's exchanges over the packet link and a plain
// UDP socket (or a plain serial descriptor), with nothing around them. It
// makes the same commands with the same block sizes as the tool, so the
// difference in write-loop time between the two is the cost of the tool's
// own layers.
//
//   bench_floor [--spin] ADDR:PORT IMAGE [BLOCK]
//   bench_floor --serial PATH IMAGE [BLOCK]
//   bench_floor --read [--serial] ADDR:PORT|PATH LENGTH BLOCK
//
// With --spin the answer wait never sleeps: it asks the socket again and
// again until the answer is there, the fastest a client can notice one.
//
// Prints "floor write : OK, N ms" and "floor write us : N" on success;
// exit status 0 when every step was answered with OK. "floor start" and
// "floor end" (flushed as they are written) enclose every exchange of a
// download, for a watcher's phase marks. With --read it reads
// LENGTH bytes from address 1024 in requests of BLOCK bytes, as the tool's
// --read does once it has the tag, and prints "floor read : OK, N ms".

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "boot.h"
#include "cmd.h"
#include "util.h"

typedef struct
{
  int                fd;
  struct sockaddr_in peer;
  uint8_t            rx_buf[2048];
  uint32_t           rx_len;
  uint32_t           rx_pos;
  const char        *tty_path;  // serial line instead of UDP
} floor_port_t;

static floor_port_t floor_port;
static bool         floor_spin;
static cmd_t        floor_cmd;
static cmd_driver_t floor_driver;

static bool floorOpen(void *args)
{
  (void)args;
  if (floor_port.tty_path == nullptr)
  {
    floor_port.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return floor_port.fd >= 0;
  }
  struct termios tio;
  floor_port.fd = open(floor_port.tty_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (floor_port.fd < 0 || tcgetattr(floor_port.fd, &tio) != 0)
  {
    return false;
  }
  cfmakeraw(&tio);
  return tcsetattr(floor_port.fd, TCSANOW, &tio) == 0;
}

static bool floorClose(void *args)
{
  (void)args;
  if (floor_port.fd >= 0)
  {
    close(floor_port.fd);
    floor_port.fd = -1;
  }
  return true;
}

// Takes the next datagram when the last one is used up, without waiting;
// like the tool's transport, every datagram's sender becomes the destination.
static uint32_t floorAvailable(void *args)
{
  (void)args;
  if (floor_port.rx_pos < floor_port.rx_len)
  {
    return floor_port.rx_len - floor_port.rx_pos;
  }
  if (floor_port.tty_path != nullptr)
  {
    ssize_t n         = read(floor_port.fd, floor_port.rx_buf, sizeof(floor_port.rx_buf));
    floor_port.rx_len = n > 0 ? (uint32_t)n : 0;
    floor_port.rx_pos = 0;
    return floor_port.rx_len;
  }
  struct sockaddr_in from;
  socklen_t          from_len = sizeof(from);
  ssize_t            n        = recvfrom(floor_port.fd, floor_port.rx_buf, sizeof(floor_port.rx_buf), MSG_DONTWAIT,
                                         (struct sockaddr *)&from, &from_len);
  if (n <= 0)
  {
    return 0;
  }
  floor_port.peer   = from;
  floor_port.rx_len = (uint32_t)n;
  floor_port.rx_pos = 0;
  return (uint32_t)n;
}

static bool floorFlush(void *args)
{
  (void)args;
  floor_port.rx_pos = floor_port.rx_len;
  while (floorAvailable(args) > 0)
  {
    floor_port.rx_pos = floor_port.rx_len;
  }
  return true;
}

// Sleeps in the kernel until bytes come or the time is up: one wake-up for
// each answer, the fewest a client can have.
static bool floorWait(void *args, uint32_t timeout_us)
{
  struct pollfd pfd = {floor_port.fd, POLLIN, 0};

  if (floorAvailable(args) > 0)
  {
    return true;
  }
  if (floor_spin)
  {
    uint64_t end_ns = bspPortNanos() + (uint64_t)timeout_us * 1000U;
    while (bspPortNanos() < end_ns)
    {
      if (floorAvailable(args) > 0)
      {
        return true;
      }
    }
    return false;
  }
  return poll(&pfd, 1, (int)((timeout_us + 999) / 1000)) > 0 && floorAvailable(args) > 0;
}

static uint8_t floorReadByte(void *args)
{
  (void)args;
  return floor_port.rx_buf[floor_port.rx_pos++];
}

static uint32_t floorWrite(void *args, uint8_t *p_data, uint32_t length)
{
  (void)args;
  if (floor_port.tty_path != nullptr)
  {
    uint32_t done = 0;
    while (done < length)
    {
      ssize_t n = write(floor_port.fd, p_data + done, length - done);
      if (n > 0)
      {
        done += (uint32_t)n;
        continue;
      }
      struct pollfd pfd = {floor_port.fd, POLLOUT, 0};
      if (n < 0 && errno != EAGAIN && errno != EINTR)
      {
        break;
      }
      poll(&pfd, 1, 100);
    }
    return done;
  }
  ssize_t n = sendto(floor_port.fd, p_data, length, 0, (struct sockaddr *)&floor_port.peer,
                     sizeof(floor_port.peer));
  return n < 0 ? 0 : (uint32_t)n;
}

static bool floorIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  (void)ctl;
  (void)p_data;
  (void)length;
  return true;
}

static void floorBind(void)
{
  floor_driver.open      = floorOpen;
  floor_driver.close     = floorClose;
  floor_driver.available = floorAvailable;
  floor_driver.flush     = floorFlush;
  floor_driver.read      = floorReadByte;
  floor_driver.write     = floorWrite;
  floor_driver.ioctl     = floorIoctl;
  floor_driver.wait      = floorWait;
}

static uint16_t floorExchange(uint16_t code, void *p_data, uint32_t length, uint32_t timeout)
{
  cmdSendCmdRxResp(&floor_cmd, code, (uint8_t *)p_data, length, timeout);
  return floor_cmd.packet.err_code;
}

// Same request and retry rule as the tool's block write: three attempts,
// 10 ms after each failure.
static uint16_t floorWriteBlock(uint32_t addr, const uint8_t *p_data, uint32_t length)
{
  static uint8_t req[CMD_MAX_DATA_LENGTH];
  uint16_t       err = ERR_CMD_RX_TIMEOUT;

  memcpy(&req[0], &addr, 4);
  memcpy(&req[4], &length, 4);
  memcpy(&req[8], p_data, length);
  for (int i = 0; i < 3; i++)
  {
    err = floorExchange(BOOT_CMD_FW_WRITE, req, 8 + length, 2000);
    if (err == OK)
    {
      break;
    }
    delay(10);
  }
  return err;
}

static bool floorParsePeer(const char *text)
{
  char        host[64];
  const char *colon = strrchr(text, ':');

  if (colon == nullptr || (size_t)(colon - text) >= sizeof(host))
  {
    return false;
  }
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text]         = 0;
  floor_port.peer.sin_family = AF_INET;
  floor_port.peer.sin_port   = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, host, &floor_port.peer.sin_addr) == 1;
}

static bool floorImageTag(FILE *fp, long size, firm_tag_t *p_tag)
{
  uint8_t  buf[4096];
  uint16_t crc = 0;
  size_t   n;

  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    for (size_t i = 0; i < n; i++)
    {
      utilUpdateCrc(&crc, buf[i]);
    }
  }
  p_tag->magic_number = TAG_MAGIC_NUMBER;
  p_tag->fw_addr      = BOOT_SIZE_TAG;
  p_tag->fw_size      = (uint32_t)size;
  p_tag->fw_crc       = crc;
  p_tag->tag_crc      = 0;
  return fseek(fp, 0, SEEK_SET) == 0;
}

static bool floorStep(const char *name, uint16_t err)
{
  if (err != OK)
  {
    fprintf(stderr, "floor %s : fail 0x%04X\n", name, err);
    return false;
  }
  return true;
}

static bool floorDownload(FILE *fp, long file_len, uint32_t block)
{
  static uint8_t tx_buf[CMD_MAX_DATA_LENGTH];
  boot_begin_t   begin = {};
  firm_tag_t     tag;
  uint16_t       err = ERR_CMD_RX_TIMEOUT;

  if (!floorImageTag(fp, file_len, &tag))
  {
    return false;
  }
  printf("floor start\n");
  fflush(stdout);
  for (int i = 0; i < 3 && err != OK; i++)
  {
    err = floorExchange(BOOT_CMD_INFO, nullptr, 0, 2000);
  }
  if (!floorStep("info", err))
  {
    return false;
  }
  snprintf(begin.fw_name, sizeof(begin.fw_name), "floor.bin");
  begin.fw_size = (uint32_t)file_len;
  err           = ERR_CMD_RX_TIMEOUT;
  for (int i = 0; i < 3 && err != OK; i++)
  {
    err = floorExchange(BOOT_CMD_FW_BEGIN, &begin, sizeof(begin), 2000);
  }
  if (!floorStep("begin", err) || !floorStep("version", floorExchange(BOOT_CMD_VERSION, nullptr, 0, 2000)))
  {
    return false;
  }
  uint32_t erase[2] = {0, (uint32_t)file_len + BOOT_SIZE_TAG};
  if (!floorStep("erase", floorExchange(BOOT_CMD_FW_ERASE, erase, sizeof(erase), 5000)))
  {
    return false;
  }

  uint64_t pre_ns = bspPortNanos();
  uint32_t pre_ms = millis();
  long     tx_len = 0;
  while (tx_len < file_len)
  {
    size_t n = fread(tx_buf, 1, block, fp);
    if (n == 0 || !floorStep("write", floorWriteBlock(BOOT_SIZE_TAG + (uint32_t)tx_len, tx_buf, (uint32_t)n)))
    {
      return false;
    }
    tx_len += (long)n;
  }
  uint32_t elapsed_ms = millis() - pre_ms;
  uint64_t elapsed_us = (bspPortNanos() - pre_ns) / 1000;
  printf("floor write : OK, %u ms\n", elapsed_ms);
  printf("floor write us : %llu\n", (unsigned long long)elapsed_us);

  if (!floorStep("tag", floorWriteBlock(0, (const uint8_t *)&tag, sizeof(tag))) ||
      !floorStep("verify", floorExchange(BOOT_CMD_FW_VERIFY, nullptr, 0, 2000)))
  {
    return false;
  }
  floorExchange(BOOT_CMD_FW_END, nullptr, 0, 1000);
  bool ok = floorStep("update", floorExchange(BOOT_CMD_FW_UPDATE, nullptr, 0, 5000));
  printf("floor end\n");
  fflush(stdout);
  return ok;
}

// Same request and retry rule as the tool's read: three attempts, 10 ms
// after each failure, and an answer of exactly the length asked.
static uint16_t floorReadBlock(uint32_t addr, uint8_t *p_data, uint32_t length)
{
  uint32_t req[2] = {addr, length};
  uint16_t err    = ERR_CMD_RX_TIMEOUT;

  for (int i = 0; i < 3; i++)
  {
    err = floorExchange(BOOT_CMD_FW_READ, req, sizeof(req), 2000);
    if (err == OK && floor_cmd.packet.length != length)
    {
      err = ERR_CMD_RX_LENGTH;
    }
    if (err == OK)
    {
      memcpy(p_data, floor_cmd.packet.data, length);
      break;
    }
    delay(10);
  }
  return err;
}

static bool floorRead(uint32_t length, uint32_t block)
{
  static uint8_t rx_buf[CMD_MAX_DATA_LENGTH];
  uint16_t       err = ERR_CMD_RX_TIMEOUT;

  for (int i = 0; i < 3 && err != OK; i++)
  {
    err = floorExchange(BOOT_CMD_INFO, nullptr, 0, 2000);
  }
  if (!floorStep("info", err) || !floorStep("tag", floorReadBlock(0, rx_buf, sizeof(firm_tag_t))))
  {
    return false;
  }
  uint32_t pre_ms = millis();
  for (uint32_t done = 0; done < length;)
  {
    uint32_t n = length - done < block ? length - done : block;
    if (!floorStep("read", floorReadBlock(BOOT_SIZE_TAG + done, rx_buf, n)))
    {
      return false;
    }
    done += n;
  }
  printf("floor read : OK, %u ms\n", millis() - pre_ms);
  return true;
}

int main(int argc, char **argv)
{
  floor_spin = argc > 1 && strcmp(argv[1], "--spin") == 0;
  if (floor_spin)
  {
    argc--;
    argv++;
  }
  bool is_read = argc > 1 && strcmp(argv[1], "--read") == 0;

  if (is_read)
  {
    argc--;
    argv++;
  }
  if (argc > 1 && strcmp(argv[1], "--serial") == 0)
  {
    floor_port.tty_path = argc > 2 ? argv[2] : nullptr;
    argc--;
    argv++;
  }
  if (argc < 3 || (floor_port.tty_path == nullptr && !floorParsePeer(argv[1])))
  {
    fprintf(stderr, "usage: bench_floor [--spin] [--read] ADDR:PORT IMAGE|LENGTH [BLOCK] | [--read] --serial PATH "
                    "IMAGE|LENGTH [BLOCK]\n");
    return 2;
  }
  uint32_t block = argc > 3 ? (uint32_t)atoi(argv[3]) : 1024;
  if (block == 0 || block > CMD_MAX_DATA_LENGTH - (is_read ? 0 : 8))
  {
    fprintf(stderr, "block length out of range\n");
    return 2;
  }
  FILE *fp       = nullptr;
  long  file_len = 0;
  if (!is_read)
  {
    fp = fopen(argv[2], "rb");
    if (fp == nullptr || fseek(fp, 0, SEEK_END) != 0)
    {
      fprintf(stderr, "cannot open %s: %s\n", argv[2], strerror(errno));
      return 1;
    }
    file_len = ftell(fp);
    fseek(fp, 0, SEEK_SET);
  }

  floor_port.fd = -1;
  bspInit();
  cmdInit(&floor_cmd, &floor_driver);
  floorBind();
  if (!cmdOpen(&floor_cmd))
  {
    fprintf(stderr, "open: %s\n", strerror(errno));
    return 1;
  }
  bool ok = is_read ? floorRead((uint32_t)atol(argv[2]), block) : floorDownload(fp, file_len, block);
  cmdClose(&floor_cmd);
  if (fp != nullptr)
  {
    fclose(fp);
  }
  return ok ? 0 : 1;
}
