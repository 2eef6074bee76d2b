#ifndef SRC_AP_AP_ADDR_H_
#define SRC_AP_AP_ADDR_H_

#include <stddef.h>
#include <stdint.h>

// What a -p text means: a serial port, the broadcast that the first board
// to answer takes, or one board by address (and port). Every job, and each
// item of a list of boards, decides it here and nowhere else, so a mistyped
// address is refused instead of turning into a broadcast.
//
// apAddrParse reads the text alone. apAddrResolve does what needs the
// system: it looks a host name up (once) and knows the broadcast addresses
// of the local interfaces. apAddrClassify does both.

#define AP_ADDR_DEFAULT_PORT 5000
#define AP_ADDR_NAME_MAX     254  // a host name of 253 characters and its NUL
#define AP_ADDR_WHY_MAX      160
#define AP_ADDR_TEXT_MAX     128  // a -p text and its NUL
#define AP_ADDR_PATH_MAX     512  // a serial port's path and its NUL

// A zeroed record is refused: nothing is sent on an address never decided.
typedef enum
{
  AP_ADDR_REFUSED,    // none of the accepted forms; why says what is wrong
  AP_ADDR_SERIAL,     // a serial port: the text itself names it
  AP_ADDR_BROADCAST,  // broadcast to ip:port; the first board that answers is the peer
  AP_ADDR_BOARD,      // one board at ip; at ip:port exactly when has_port
  AP_ADDR_NAME,       // a host name not looked up yet (apAddrParse only)
  AP_ADDR_USB,        // a serial port named by what it is (usb); the port list finds it
                      // (apSelectResolve, when the job starts), which makes it SERIAL
} ap_addr_kind_t;

// How a USB selector names its port.
typedef enum
{
  AP_ADDR_USB_SERIAL,      // usb:SERIAL
  AP_ADDR_USB_IDS,         // usb:VID:PID
  AP_ADDR_USB_IDS_SERIAL,  // usb:VID:PID:SERIAL
  AP_ADDR_USB_PORT,        // usb-port:LOCATION, the USB socket
} ap_addr_usb_by_t;

typedef struct
{
  ap_addr_usb_by_t by;
  char             vid_pid[10];                 // "0403:6001", lower-case hex
  char             serial[AP_ADDR_TEXT_MAX];    // SERIAL, IDS_SERIAL
  char             location[AP_ADDR_TEXT_MAX];  // PORT
} ap_addr_usb_t;

// What the port list shows of a serial port: its USB identity, for the run
// report and the ledger.
typedef struct
{
  bool is_usb;  // the list shows the port as a USB port: the texts below
  char vid_pid[10];
  char serial[AP_ADDR_PATH_MAX];    // "" when it has none
  char location[AP_ADDR_PATH_MAX];  // "" when the list does not know it
} ap_addr_ident_t;

typedef enum
{
  AP_ADDR_FOR_UDP,     // -m udp and scans: every text is an address or a host name
  AP_ADDR_FOR_AUDIO,   // -m audio: three dots or ":PORT" make an address, any other text a serial port
  AP_ADDR_FOR_SERIAL,  // a serial link: every text names a serial port
} ap_addr_use_t;

// A USB selector begins with one of these (for a serial link or -m audio;
// -m udp reads "usb:6000" as the host usb, as it always did).
#define AP_ADDR_USB_WORD      "usb:"
#define AP_ADDR_USB_PORT_WORD "usb-port:"

typedef struct
{
  ap_addr_kind_t  kind;
  uint8_t         ip[4];                   // BROADCAST, BOARD: most significant byte first
  uint16_t        port;                    // the typed port, else AP_ADDR_DEFAULT_PORT
  bool            has_port;                // the text named its port
  bool            is_udp_word;             // the text began with "udp" (or there was none)
  char            name[AP_ADDR_NAME_MAX];  // NAME, and BOARD found by name: the host name
  char            why[AP_ADDR_WHY_MAX];    // REFUSED: the reason, for the user
  ap_addr_usb_t   usb;                     // USB: what names the port
  char            path[AP_ADDR_PATH_MAX];  // SERIAL: the port to open (the text, or what usb found)
  ap_addr_ident_t ident;                   // SERIAL: the port's identity, once the port list was read
} ap_addr_t;

// Looks a host name up: fills ip, or returns false with the reason in
// p_why. The default asks the system resolver.
typedef bool (*ap_addr_lookup_t)(const char *p_name, uint8_t ip[4], char *p_why, size_t why_len);

// Reads the text. p_text nullptr means no -p: the broadcast default. False
// when the text is refused (kind AP_ADDR_REFUSED).
bool apAddrParse(const char *p_text, ap_addr_use_t use, ap_addr_t *p_addr);

// Whether the text is a USB selector (begins with usb: or usb-port:).
bool apAddrIsUsbText(const char *p_text);

// Looks a NAME up (it becomes a BOARD, or is refused) and turns a BOARD at
// the broadcast address of a local interface into a BROADCAST. False when
// the record is refused.
bool apAddrResolve(ap_addr_t *p_addr);

// apAddrParse, then apAddrResolve.
bool apAddrClassify(const char *p_text, ap_addr_use_t use, ap_addr_t *p_addr);

// The accepted forms for a use, as one phrase for a refusal message.
const char *apAddrForms(ap_addr_use_t use);

// "A.B.C.D" of a BROADCAST or BOARD record; p_buf holds at least 16 bytes.
void apAddrIpText(const ap_addr_t *p_addr, char *p_buf, size_t len);

// Replaces the host name lookup (nullptr: the system resolver again), so
// that fuzzers and tests never send a query off the machine.
void apAddrSetLookup(ap_addr_lookup_t lookup);

#endif
