/*
 * Turns a -p text into a record that says what to open or send to, or why the text is refused.
 * Parsing works on the text alone and sorts it by its intended use into a USB selector, a serial
 * path, a broadcast, a numeric address or a host name. Resolving comes second, because it needs
 * the parsed kind: it looks up a name and then asks whether the address is a broadcast one.
 * Refusals go through one helper that stores the reason and returns false, so a failure deep in
 * the parsing reaches the caller unchanged. The host name lookup is a replaceable function pointer
 * shared by the whole program.
 */
#include "ap_addr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ez_socket.h"

// A literal rather than an array, so that ":" can be joined to it at compile time where colons are
// accepted too.
#define AP_ADDR_DIGITS    "0123456789"
#define AP_ADDR_LABEL_MAX 63
#define AP_ADDR_HOST_MAX  (AP_ADDR_NAME_MAX - 1)
#define AP_ADDR_USB_FORMS "usb:SERIAL, usb:VID:PID, usb:VID:PID:SERIAL, usb-port:LOCATION"
#define AP_ADDR_QUAD_FORM "A.B.C.D or A.B.C.D:PORT (numbers 0 to 255 without leading zeros, PORT 1 to 65535)"

static bool apAddrSystemLookup(const char *p_name, uint8_t ip[4], char *p_why, size_t why_len);

static ap_addr_lookup_t ap_addr_lookup = apAddrSystemLookup;

// Returns false every time, so a parser can refuse and leave in one statement. Fields filled
// before the refusal keep their values; only kind and why can be relied on afterwards.
static bool apAddrRefuse(ap_addr_t *p_addr, const char *fmt, ...)
{
  va_list args;

  p_addr->kind = AP_ADDR_REFUSED;
  va_start(args, fmt);
  vsnprintf(p_addr->why, sizeof(p_addr->why), fmt, args);
  va_end(args);
  return false;
}

static void apAddrSetIp(ap_addr_t *p_addr, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
  p_addr->ip[0] = a;
  p_addr->ip[1] = b;
  p_addr->ip[2] = c;
  p_addr->ip[3] = d;
}

static bool apAddrIsDigit(char ch)
{
  return ch >= '0' && ch <= '9';
}

static bool apAddrIsAlnum(char ch)
{
  return apAddrIsDigit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

static size_t apAddrCount(const char *p_text, char ch)
{
  size_t count = 0;

  for (const char *p = p_text; *p != 0; p++)
  {
    count += (*p == ch) ? 1 : 0;
  }
  return count;
}

// A decimal port from 1 to 65535, without a leading zero.
static bool apAddrReadPort(const char *p_text, ap_addr_t *p_addr)
{
  size_t len = strlen(p_text);

  if (len == 0)
  {
    return apAddrRefuse(p_addr, "no port after ':'");
  }
  // Checked before atol, which would also accept a sign, leading blanks or trailing text.
  if (strspn(p_text, AP_ADDR_DIGITS) != len)
  {
    return apAddrRefuse(p_addr, "port %.16s is not a decimal number", p_text);
  }
  if (len > 1 && p_text[0] == '0')
  {
    return apAddrRefuse(p_addr, "port %.16s has a leading zero", p_text);
  }
  // The length test comes first, so atol converts five digits at most and cannot overflow. A lone
  // "0" passes the leading-zero test and is refused here.
  if (len > 5 || atol(p_text) < 1 || atol(p_text) > 65535)
  {
    return apAddrRefuse(p_addr, "port %.16s is outside 1 to 65535", p_text);
  }
  p_addr->port     = (uint16_t)atol(p_text);
  p_addr->has_port = true;
  return true;
}

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots:
// the only numeric form taken (resolvers would also read "10.1", octal and hex).
static bool apAddrReadQuad(const char *p_host, ap_addr_t *p_addr)
{
  const char *p = p_host;
  uint8_t     ip[4];

  // Exactly three dots means four fields, so the loop below stays inside the text: only after the
  // fourth field does p step past the terminator, and it is not read again.
  if (apAddrCount(p_host, '.') != 3)
  {
    return apAddrRefuse(p_addr, "not four numbers joined by dots");
  }
  for (int i = 0; i < 4; i++)
  {
    size_t len = strcspn(p, ".");

    if (len == 0)
    {
      return apAddrRefuse(p_addr, "a number is missing between the dots");
    }
    // The span of digits stops at a dot, so a span shorter than the field means another character
    // is in it: "1a" gives 1 against a length of 2.
    if (strspn(p, AP_ADDR_DIGITS) < len)
    {
      return apAddrRefuse(p_addr, "%.*s is not a decimal number", (int)(len > 16 ? 16 : len), p);
    }
    if (len > 1 && p[0] == '0')
    {
      return apAddrRefuse(p_addr, "%.*s has a leading zero", (int)(len > 16 ? 16 : len), p);
    }
    if (len > 3 || atoi(p) > 255)
    {
      return apAddrRefuse(p_addr, "%.*s is above 255", (int)(len > 16 ? 16 : len), p);
    }
    // Collected locally, so the record's ip changes only when all four numbers are good.
    ip[i] = (uint8_t)atoi(p);
    p += len + 1;
  }
  apAddrSetIp(p_addr, ip[0], ip[1], ip[2], ip[3]);
  return true;
}

// A host name as RFC 1123 has it: labels of 1 to 63 letters, digits and
// hyphens, no hyphen at either end, joined by dots, 253 characters at most.
static bool apAddrIsHostName(const char *p_host)
{
  size_t      len = strlen(p_host);
  const char *p   = p_host;

  if (len == 0 || len > AP_ADDR_HOST_MAX)
  {
    return false;
  }
  while (true)
  {
    size_t label = strcspn(p, ".");

    // An empty label covers a leading dot, a trailing dot and "a..b". It is tested first because
    // p[label - 1] would otherwise read before the label.
    if (label == 0 || label > AP_ADDR_LABEL_MAX || p[0] == '-' || p[label - 1] == '-')
    {
      return false;
    }
    for (size_t i = 0; i < label; i++)
    {
      if (!apAddrIsAlnum(p[i]) && p[i] != '-')
      {
        return false;
      }
    }
    if (p[label] == 0)
    {
      return true;
    }
    p += label + 1;
  }
}

// A host name's last label is never numeric; a text whose last label starts
// with a digit was meant as an address, and a lookup would read it loosely.
static bool apAddrLooksNumeric(const char *p_host)
{
  // "10.1" counts as numeric and is then refused as a quad, while "1.example" goes on as a host
  // name.
  const char *p_dot  = strrchr(p_host, '.');
  const char *p_last = p_dot != nullptr ? p_dot + 1 : p_host;

  return apAddrIsDigit(p_last[0]);
}

// "10:10:10:10": numbers joined by colons, as the help's example shows them.
static bool apAddrColonsForDots(const char *p_text, ap_addr_t *p_addr)
{
  char   dots[32];
  size_t len = strlen(p_text);

  // The caller has seen at least two colons, so the text is not empty and p_text[len - 1] exists.
  if (strspn(p_text, AP_ADDR_DIGITS ":") != len || len >= sizeof(dots) || p_text[0] == ':' ||
      p_text[len - 1] == ':' || strstr(p_text, "::") != nullptr)
  {
    return apAddrRefuse(p_addr, "more than one ':'");
  }
  snprintf(dots, sizeof(dots), "%s", p_text);
  for (char *p = dots; *p != 0; p++)
  {
    *p = (*p == ':') ? '.' : *p;
  }
  return apAddrRefuse(p_addr, "colons between the numbers: write dots, as in %s", dots);
}

// The address part of the text, with its ":PORT" when there is one.
static bool apAddrParseAddress(const char *p_text, ap_addr_use_t use, ap_addr_t *p_addr)
{
  char        host[AP_ADDR_NAME_MAX + 1];
  const char *p_colon  = strchr(p_text, ':');
  size_t      host_len = p_colon != nullptr ? (size_t)(p_colon - p_text) : strlen(p_text);

  // Must precede the port test, which would take everything after the first colon as the port.
  if (apAddrCount(p_text, ':') > 1)
  {
    return apAddrColonsForDots(p_text, p_addr);
  }
  if (p_colon != nullptr && !apAddrReadPort(p_colon + 1, p_addr))
  {
    return false;
  }
  if (host_len == 0)
  {
    return apAddrRefuse(p_addr, "no address before the port");
  }
  // Keeps the copy inside host, which holds 254 characters and a terminator. A name of 254 still
  // gets through here but fails apAddrIsHostName, whose limit is 253, so the later copy fits name.
  if (host_len >= sizeof(host))
  {
    return apAddrRefuse(p_addr, "longer than a host name can be");
  }
  memcpy(host, p_text, host_len);
  host[host_len] = 0;

  if (apAddrLooksNumeric(host))
  {
    if (!apAddrReadQuad(host, p_addr))
    {
      return false;
    }
    bool is_limited = p_addr->ip[0] == 255 && p_addr->ip[1] == 255 && p_addr->ip[2] == 255 && p_addr->ip[3] == 255;
    p_addr->kind    = is_limited ? AP_ADDR_BROADCAST : AP_ADDR_BOARD;
    return true;
  }
  if (!apAddrIsHostName(host))
  {
    return apAddrRefuse(p_addr, "neither an IPv4 address nor a host name");
  }
  if (use != AP_ADDR_FOR_UDP)
  {
    return apAddrRefuse(p_addr, "host names are taken with -m udp only");
  }
  memcpy(p_addr->name, host, host_len + 1);
  p_addr->kind = AP_ADDR_NAME;
  return true;
}

// -m audio: an address has three dots or ends in ":PORT"; other texts name serial ports.
static bool apAddrAudioWantsAddress(const char *p_text)
{
  const char *p_colon = strrchr(p_text, ':');

  if (apAddrCount(p_text, '.') == 3)
  {
    return true;
  }
  return p_colon != nullptr && p_colon[1] != 0 && strspn(p_colon + 1, AP_ADDR_DIGITS) == strlen(p_colon + 1);
}

// Says only that the first four characters are hex digits; the caller checks what follows them.
static bool apAddrIsHex4(const char *p_text)
{
  return strspn(p_text, "0123456789abcdefABCDEF") >= 4;
}

static bool apAddrStartsWith(const char *p_text, const char *p_head)
{
  return strncmp(p_text, p_head, strlen(p_head)) == 0;
}

// A text the port list matches: printable, no blank (a list of boards is
// split at commas and trimmed, and the list shows such bytes escaped).
static bool apAddrUsbTextOk(const char *p_text)
{
  for (const char *p = p_text; *p != 0; p++)
  {
    if ((unsigned char)*p <= 0x20 || (unsigned char)*p >= 0x7F)
    {
      return false;
    }
  }
  return p_text[0] != 0;
}

// usb:SERIAL, usb:VID:PID, usb:VID:PID:SERIAL or usb-port:LOCATION. A
// text after "usb:" that begins with four hex digits, ':' and four more is
// the ids; a serial number of that form is named with its ids.
static bool apAddrParseUsb(const char *p_text, ap_addr_t *p_addr)
{
  ap_addr_usb_t *p_usb = &p_addr->usb;
  const char    *p_rest;

  p_addr->kind = AP_ADDR_USB;
  if (apAddrStartsWith(p_text, AP_ADDR_USB_PORT_WORD))
  {
    p_rest    = p_text + strlen(AP_ADDR_USB_PORT_WORD);
    p_usb->by = AP_ADDR_USB_PORT;
    if (!apAddrUsbTextOk(p_rest))
    {
      return apAddrRefuse(p_addr, "no location after usb-port: (printable, without blanks: --list-ports's last field)");
    }
    snprintf(p_usb->location, sizeof(p_usb->location), "%s", p_rest);
    return true;
  }
  p_rest = p_text + strlen(AP_ADDR_USB_WORD);
  // The order of the tests keeps the reads inside the text: each index is reached only after the
  // characters before it matched. "0403:6001" is the ids, "0403:6001:AB12" the ids and serial
  // AB12, and "0403:60012" a plain serial number, as its tenth character is neither the end nor a
  // colon.
  if (apAddrIsHex4(p_rest) && p_rest[4] == ':' && apAddrIsHex4(p_rest + 5) &&
      (p_rest[9] == 0 || p_rest[9] == ':'))
  {
    for (int i = 0; i < 9; i++)
    {
      p_usb->vid_pid[i] = (char)tolower((unsigned char)p_rest[i]);
    }
    p_usb->vid_pid[9] = 0;
    p_usb->by         = p_rest[9] == 0 ? AP_ADDR_USB_IDS : AP_ADDR_USB_IDS_SERIAL;
    // Nine characters end at the terminator, ten also skip the colon. "usb:0403:6001:" therefore
    // leaves an empty serial, which is refused below.
    p_rest += p_rest[9] == 0 ? 9 : 10;
    if (p_usb->by == AP_ADDR_USB_IDS)
    {
      return true;
    }
  }
  else
  {
    p_usb->by = AP_ADDR_USB_SERIAL;
  }
  if (!apAddrUsbTextOk(p_rest))
  {
    return apAddrRefuse(p_addr, "no serial number after %s (printable, without blanks)",
                        p_usb->by == AP_ADDR_USB_SERIAL ? "usb:" : "usb:VID:PID:");
  }
  snprintf(p_usb->serial, sizeof(p_usb->serial), "%s", p_rest);
  return true;
}

bool apAddrIsUsbText(const char *p_text)
{
  return p_text != nullptr && (apAddrStartsWith(p_text, AP_ADDR_USB_WORD) || apAddrStartsWith(p_text, AP_ADDR_USB_PORT_WORD));
}

bool apAddrParse(const char *p_text, ap_addr_use_t use, ap_addr_t *p_addr)
{
  // Zero is AP_ADDR_REFUSED, so the record names no destination until a branch below sets its
  // kind.
  memset(p_addr, 0, sizeof(*p_addr));
  p_addr->port = AP_ADDR_DEFAULT_PORT;

  if (use != AP_ADDR_FOR_UDP && apAddrIsUsbText(p_text))
  {
    return apAddrParseUsb(p_text, p_addr);
  }
  if (use == AP_ADDR_FOR_SERIAL)
  {
    p_addr->kind = AP_ADDR_SERIAL;
    snprintf(p_addr->path, sizeof(p_addr->path), "%s", p_text != nullptr ? p_text : "");
    return true;
  }

  // Past this test p_text is not null, which the code below depends on. It also precedes the audio
  // test, which would take "udp" for a serial port.
  if (p_text == nullptr || strncmp(p_text, "udp", 3) == 0)
  {
    apAddrSetIp(p_addr, 255, 255, 255, 255);
    p_addr->kind        = AP_ADDR_BROADCAST;
    p_addr->is_udp_word = true;
    return true;
  }
  if (use == AP_ADDR_FOR_AUDIO && !apAddrAudioWantsAddress(p_text))
  {
    p_addr->kind = AP_ADDR_SERIAL;
    snprintf(p_addr->path, sizeof(p_addr->path), "%s", p_text);
    return true;
  }
  if (p_text[0] == 0)
  {
    return apAddrRefuse(p_addr, "empty");
  }
  return apAddrParseAddress(p_text, use, p_addr);
}

static bool apAddrSystemLookup(const char *p_name, uint8_t ip[4], char *p_why, size_t why_len)
{
  uint32_t addr;

  if (ez::socketLookupHost(p_name, &addr) != EZ_OK)
  {
    snprintf(p_why, why_len, "%s", ez::socketLastError());
    return false;
  }
  memcpy(ip, &addr, 4);  // network order: the first byte is the most significant
  return true;
}

// A NAME passes through both steps in one call: the lookup makes it a BOARD, which the second test
// may turn into a BROADCAST. Calling again does no second lookup, since the kind is no longer
// NAME. Serial and USB records pass unchanged.
bool apAddrResolve(ap_addr_t *p_addr)
{
  uint32_t addr;

  if (p_addr->kind == AP_ADDR_NAME)
  {
    // 32 bytes shorter than the record's why, to leave room for the words around it: 127
    // characters and the 22 added make 149, which fits in 160 with the terminator.
    char why[AP_ADDR_WHY_MAX - 32] = "";

    if (!ap_addr_lookup(p_addr->name, p_addr->ip, why, sizeof(why)))
    {
      return apAddrRefuse(p_addr, "host name not found (%s)", why);
    }
    p_addr->kind = AP_ADDR_BOARD;
  }
  if (p_addr->kind == AP_ADDR_BOARD)
  {
    memcpy(&addr, p_addr->ip, 4);
    if (ez::socketIsBroadcastAddr(addr))
    {
      p_addr->kind = AP_ADDR_BROADCAST;
    }
  }
  return p_addr->kind != AP_ADDR_REFUSED;
}

bool apAddrClassify(const char *p_text, ap_addr_use_t use, ap_addr_t *p_addr)
{
  return apAddrParse(p_text, use, p_addr) && apAddrResolve(p_addr);
}

// The phrases are string literals, so the caller must neither change nor free them.
const char *apAddrForms(ap_addr_use_t use)
{
  if (use == AP_ADDR_FOR_SERIAL)
  {
    return "a serial port, " AP_ADDR_USB_FORMS;
  }
  if (use == AP_ADDR_FOR_AUDIO)
  {
    return "a serial port, " AP_ADDR_USB_FORMS ", udp, or " AP_ADDR_QUAD_FORM;
  }
  return "udp, " AP_ADDR_QUAD_FORM ", or a host name";
}

void apAddrIpText(const ap_addr_t *p_addr, char *p_buf, size_t len)
{
  snprintf(p_buf, len, "%u.%u.%u.%u", p_addr->ip[0], p_addr->ip[1], p_addr->ip[2], p_addr->ip[3]);
}

// Affects every later apAddrResolve in the process, so a test that replaces the lookup should pass
// nullptr when done.
void apAddrSetLookup(ap_addr_lookup_t lookup)
{
  ap_addr_lookup = lookup != nullptr ? lookup : apAddrSystemLookup;
}
