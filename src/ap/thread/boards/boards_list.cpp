/*
 * Turns the comma-separated --boards text into board items and gives them the identities the rest
 * of the job relies on. Each piece of text is classified as a serial port, a UDP address, a USB
 * selector or the scan word, which settles its link, name and key. The key serves only to tell
 * whether two items are the same board, while the name is the source of the log and report file
 * stem. Duplicate checking and file naming are separate passes over a finished list, so items
 * found by a scan can go through them too.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>

#include "ap_addr.h"
#include "ap_select.h"
#include "boards.h"
#include "boards_def.h"
#include "util.h"

#define BOARDS_SCAN_WORD "scan"
#define BOARDS_FILE_MAX  96  // a file name stem; the folder's path comes on top
#define BOARDS_BLANKS    " \t"

// The items of LIST with the blanks around each dropped; an empty item stays.
static std::vector<std::string> boardsListSplit(const char *p_list)
{
  std::vector<std::string> items;
  std::string              text  = p_list;
  size_t                   start = 0;

  while (true)
  {
    size_t      comma = text.find(',', start);
    std::string item  = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t      first = item.find_first_not_of(BOARDS_BLANKS);
    size_t      last  = item.find_last_not_of(BOARDS_BLANKS);

    // A blank item has no first character to cut from, and substr at npos would throw, so it
    // becomes "" here. "a, ,b" gives "a", "" and "b"; a trailing comma also leaves a last "".
    items.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
    if (comma == std::string::npos)
    {
      return items;
    }
    start = comma + 1;
  }
}

bool boardsListHasScan(const char *p_list)
{
  for (const std::string &item : boardsListSplit(p_list))
  {
    // The match is exact and case-sensitive, on the whole item once its blanks are gone.
    if (item == BOARDS_SCAN_WORD)
    {
      return true;
    }
  }
  return false;
}

static std::string boardsListAddrName(const ap_addr_t *p_addr)
{
  char ip[16];

  apAddrIpText(p_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(p_addr->port);
}

// The result is false in every case, so a caller can print the reason and fail in one return
// statement.
static bool boardsListRefuse(const std::string &item, const char *p_why, bool is_udp)
{
  fprintf(stderr, "--boards: \"%s\" not taken: %s; an item is %s: no job runs\n", utilEscapeString(item).c_str(), p_why,
          is_udp ? "A.B.C.D, A.B.C.D:PORT, a host name or scan"
                 : "a serial port, A.B.C.D or A.B.C.D:PORT (with -m udp also a host name), or scan");
  return false;
}

// Decides one item by the -p rules of its transport.
static bool boardsListTake(const std::string &text, bool is_udp, bool is_slot, boards_item_t *p_item)
{
  ap_addr_t addr;

  p_item->text    = text;
  p_item->is_scan = false;
  p_item->is_usb  = false;
  if (text.empty())
  {
    return boardsListRefuse(text, "empty", is_udp);
  }
  if (text.size() > AP_ARG_STR_MAX - 1)
  {
    // Only the first 32 bytes are quoted, which keeps the message short however long the item is.
    return boardsListRefuse(text.substr(0, 32) + "...", "longer than -p takes", is_udp);
  }
  if (!apAddrClassify(text.c_str(), is_udp ? AP_ADDR_FOR_UDP : AP_ADDR_FOR_AUDIO, &addr))
  {
    return boardsListRefuse(text, addr.why, is_udp);
  }
  // A slot keeps its selector unresolved, so this must come before the port list lookup below. The
  // selector's text serves as both name and key.
  if (addr.kind == AP_ADDR_USB && is_slot)
  {
    p_item->link   = BOARDS_LINK_SERIAL;
    p_item->is_usb = true;
    p_item->usb    = addr.usb;
    p_item->name   = text;
    p_item->key    = "usb " + text;
    return true;
  }
  // The switch below has no case for a USB address: it goes by the kind that addr holds after this
  // call.
  if (addr.kind == AP_ADDR_USB && !apSelectResolve(&addr, "--boards", text.c_str(), &p_item->port))
  {
    return false;
  }
  switch (addr.kind)
  {
    case AP_ADDR_SERIAL:
      p_item->link = BOARDS_LINK_SERIAL;
      boardsPortSerialName(addr.path, &p_item->name, &p_item->key);
      return true;

    case AP_ADDR_BOARD:
      p_item->link = BOARDS_LINK_UDP;
      p_item->name = boardsListAddrName(&addr);
      // The same A.B.C.D:PORT form as in boardsListFromScan, so a listed address and a scanned
      // board with equal text count as one board.
      p_item->key  = p_item->name;
      return true;

    case AP_ADDR_BROADCAST:
      // Every child would take whichever board answered first.
      return boardsListRefuse(text, "a broadcast names no one board (name each board, or use scan)", is_udp);

    default:
      return boardsListRefuse(text, "not a board", is_udp);
  }
}

bool boardsListParse(const char *p_list, bool is_udp, bool is_slot, std::vector<boards_item_t> *p_items)
{
  bool ok = true;

  p_items->clear();
  for (const std::string &text : boardsListSplit(p_list))
  {
    boards_item_t item;

    if (text == BOARDS_SCAN_WORD)
    {
      item.text    = text;
      item.is_scan = true;
      item.link    = BOARDS_LINK_UDP;
      // The fixed key makes a second "scan" in the list a duplicate. The name stays empty, since
      // this item stands for no single board.
      item.key     = BOARDS_SCAN_WORD;
      p_items->push_back(item);
    }
    else if (boardsListTake(text, is_udp, is_slot, &item))
    {
      p_items->push_back(item);
    }
    else
    {
      // The loop goes on after a refusal, so one run reports every bad item; the list then holds
      // only the accepted ones.
      ok = false;
    }
  }
  return ok;
}

boards_item_t boardsListFromScan(const scan_board_t &board)
{
  boards_item_t item;
  char          name[32];

  snprintf(name, sizeof(name), "%u.%u.%u.%u:%u", board.ip[0], board.ip[1], board.ip[2], board.ip[3],
           (unsigned)board.port);
  item.text    = BOARDS_SCAN_WORD;
  // This is now a definite board, so a duplicate message shows its address instead of the scan
  // word.
  item.is_scan = false;
  item.link    = BOARDS_LINK_UDP;
  item.name    = name;
  item.key     = name;
  return item;
}

bool boardsListCheckTwice(const std::vector<boards_item_t> &items)
{
  // Points into items, which stays unchanged during the call. The first item with a key is kept,
  // so a third duplicate is reported against the first.
  std::map<std::string, const boards_item_t *> seen;
  bool                                         ok = true;

  for (const boards_item_t &item : items)
  {
    auto it = seen.find(item.key);

    if (it == seen.end())
    {
      seen[item.key] = &item;
      continue;
    }
    std::string what = item.is_scan ? "scan" : utilEscapeString(item.name.empty() ? item.text : item.name);
    fprintf(stderr, "--boards: %s is named twice (\"%s\" and \"%s\"): no job runs\n", what.c_str(),
            utilEscapeString(it->second->text).c_str(), utilEscapeString(item.text).c_str());
    ok = false;
  }
  return ok;
}

// CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9 name devices in every
// folder on Windows, whatever follows them after a dot.
static bool boardsListIsDeviceName(const std::string &stem)
{
  // Only the part before the first dot counts: "con.txt" is checked as "CON".
  std::string head = stem.substr(0, stem.find('.'));

  for (char &ch : head)
  {
    ch = (char)toupper((unsigned char)ch);
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL")
  {
    return true;
  }
  return head.size() == 4 && (head.compare(0, 3, "COM") == 0 || head.compare(0, 3, "LPT") == 0) &&
         isdigit((unsigned char)head[3]);
}

std::string boardsListSafeName(const std::string &name)
{
  std::string safe;

  for (char ch : name)
  {
    // The cast keeps a negative char from reaching isalnum, where it would be undefined; the 0x80
    // test below drops letters that a locale may add beyond ASCII.
    bool keep = isalnum((unsigned char)ch) || ch == '.' || ch == '-' || ch == '_';
    safe += (keep && (unsigned char)ch < 0x80) ? ch : '_';
  }
  // "/dev/ttyUSB0" has become "_dev_ttyUSB0" and ends as "dev_ttyUSB0".
  size_t first = safe.find_first_not_of("_.");
  safe         = first == std::string::npos ? "" : safe.substr(first);
  if (safe.size() > BOARDS_FILE_MAX)
  {
    safe.resize(BOARDS_FILE_MAX);
  }
  if (safe.empty())
  {
    safe = "board";
  }
  // Checked last, because dropping leading characters or cutting the length can itself produce a
  // device name.
  if (boardsListIsDeviceName(safe))
  {
    // The "_" has to go before the first dot, as what follows it does not count: "COM3" becomes
    // "COM3_", and "CON.a" becomes "CON_.a".
    safe.insert(safe.find('.') == std::string::npos ? safe.size() : safe.find('.'), "_");
  }
  return safe;
}

static std::string boardsListLower(const std::string &text)
{
  std::string lower = text;

  for (char &ch : lower)
  {
    ch = (char)tolower((unsigned char)ch);
  }
  return lower;
}

void boardsListNameFiles(std::vector<boards_item_t> *p_items)
{
  // Folders on Windows (and macOS) ignore case: names differ in more than case.
  std::set<std::string> taken = {"boards"};

  for (boards_item_t &item : *p_items)
  {
    std::string stem = boardsListSafeName(item.name);
    std::string file = stem;

    // Different names can share a stem: "a:b" and "a_b" get "a_b" and "a_b-2". Each try starts
    // again from the stem, and the set holds lower-case forms while the item keeps its own case.
    for (int n = 2; taken.count(boardsListLower(file)) != 0; n++)
    {
      file = stem + "-" + std::to_string(n);
    }
    taken.insert(boardsListLower(file));
    item.file = file;
  }
}
