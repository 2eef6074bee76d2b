#include "boards.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <filesystem>

#include "ap_file_port.h"
#include "ap_image_check.h"
#include "ap_long.h"
#include "boards_def.h"
#include "bsp.h"
#include "image_load.h"
#include "util.h"

namespace fs = std::filesystem;

// The log folder is this run's while this file is in it: made with an
// exclusive create, so of two runs started together only one gets it.
#define BOARDS_LOCK_NAME "boards.lock"

// The image is loaded and measured once, here, as a single run does it: a
// file no board would flash stops the run before any board is touched.
// Every board's process is handed its kind, length and CRC-16 (those of
// the flat image a converted file becomes) and sends nothing from an image
// that differs, so all boards get the same firmware even when the file is
// replaced during the run.
static bool boardsMeasureImage(arg_option_t *args)
{
  image_t       image = {};
  ap_image_id_t id;
  bool          ok;
  const char   *p_opt  = args->p_compare != nullptr ? "--compare" : "-f";
  const char   *p_file = args->p_compare != nullptr ? args->p_compare : args->file_str;

  // Reading a board's records or its image needs none, nor do an erase and
  // a jump alone.
  bool is_jump_alone = args->control.is_jump && args->p_compare == nullptr && !args->is_skip_same;
  if (args->is_info || args->p_read != nullptr || args->control.is_erase || is_jump_alone)
  {
    return true;
  }
  if (args->p_compare == nullptr && (args->arg_bits & ARG_OPTION_FILE) == 0)
  {
    fprintf(stderr, "--boards: no image: give it with -f FILE: no job runs\n");
    return false;
  }
  ok = imageLoadFile(p_file, args->is_force, IMAGE_RAW_IN_FILE, &image);
  if (!ok && !bspIsAborted())
  {
    fprintf(stderr, "%s %s: %s: no job runs\n", p_opt, p_file, image.why.c_str());
  }
  if (ok && !apImageMeasure(p_file, &image, &id))
  {
    fprintf(stderr, "%s %s: cannot be read: no job runs\n", p_opt, p_file);
    ok = false;
  }
  imageFree(&image);
  if (!ok)
  {
    return false;
  }
  if (args->has_image_check && !apImageSame(id, args->image_check))
  {
    fprintf(stderr, "%s %s: %s (SIZE:CRC:KIND), not the %s of --image-check: no job runs\n", p_opt, p_file,
            apImageText(id).c_str(), apImageText(args->image_check).c_str());
    return false;
  }
  args->has_image_check = true;
  args->image_check     = id;
  return true;
}

// Puts the boards a scan finds where the list says "scan".
static bool boardsExpandScan(const arg_option_t *args, std::vector<boards_item_t> *p_items)
{
  std::vector<boards_item_t> items;

  for (const boards_item_t &item : *p_items)
  {
    std::vector<scan_board_t> found;

    if (!item.is_scan)
    {
      items.push_back(item);
      continue;
    }
    if (!scanFindBoards(args, &found))
    {
      return false;
    }
    fprintf(stderr, "scan: %u board%s answered\n", (unsigned)found.size(), found.size() == 1 ? "" : "s");
    // Flashing the boards it listed would leave the rest of the line as it was, unsaid.
    if (scanIsCut())
    {
      fprintf(stderr, "--boards scan: the scan did not list every board: none is flashed; narrow it with -p or name "
                      "the boards: no job runs\n");
      return false;
    }
    for (const scan_board_t &board : found)
    {
      items.push_back(boardsListFromScan(board));
    }
  }
  *p_items = items;
  return true;
}

// zov-boards-YYYYMMDDTHHMMSSZ, in UTC.
static std::string boardsDefaultDir(void)
{
  time_t     now  = time(nullptr);
  struct tm *p_tm = gmtime(&now);  // main thread only
  char       name[64];

  if (p_tm == nullptr || strftime(name, sizeof(name), "zov-boards-%Y%m%dT%H%M%SZ", p_tm) == 0)
  {
    return "zov-boards";
  }
  return name;
}

// Claims an empty folder for this run: no other run's files may be in it,
// and no other run may write there after. False, with the reason, when it
// holds anything or another run took it first.
static bool boardsClaimDir(const std::string &dir)
{
  std::error_code ec;
  std::string     lock = dir + "/" BOARDS_LOCK_NAME;

  if (!apFilePortCreateNew(lock.c_str()))
  {
    fprintf(stderr, "--log-dir %s: %s: no job runs\n", dir.c_str(),
            errno == EEXIST ? "taken by another run (it holds " BOARDS_LOCK_NAME ")" : strerror(errno));
    return false;
  }
  for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec))
  {
    if (it->path().filename() != BOARDS_LOCK_NAME)
    {
      ec = std::make_error_code(std::errc::directory_not_empty);
      break;
    }
  }
  if (ec)
  {
    fprintf(stderr, "--log-dir %s: %s: no job runs\n", dir.c_str(),
            ec == std::errc::directory_not_empty ? "not empty (its files could be taken for this run's)"
                                                 : ec.message().c_str());
    fs::remove(fs::path(lock), ec);
    return false;
  }
  return true;
}

// The folder of the logs: new, or empty; never one that holds files, whose
// logs and reports could be taken for this run's, nor one another run uses.
static bool boardsMakeDir(const arg_option_t *args, std::string *p_dir)
{
  std::error_code ec;
  std::string     dir = args->p_log_dir != nullptr ? args->p_log_dir : boardsDefaultDir();
  fs::path        parent;

  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
  {
    dir.pop_back();
  }
  *p_dir = dir;
  parent = fs::path(dir).parent_path();
  if (!parent.empty())
  {
    fs::create_directories(parent, ec);
  }
  // One mkdir: of two runs that find no folder, one makes it and the other
  // finds it made, and the claim below decides between them.
  if (!ec)
  {
    fs::create_directory(fs::path(dir), ec);
  }
  std::error_code ec_kind;
  if (fs::exists(fs::path(dir), ec_kind) && !fs::is_directory(fs::path(dir), ec_kind))
  {
    fprintf(stderr, "--log-dir %s: not a folder: no job runs\n", dir.c_str());
    return false;
  }
  if (ec)
  {
    fprintf(stderr, "--log-dir %s: cannot be made: %s: no job runs\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  return boardsClaimDir(dir);
}

// Gives the folder up at the end: its logs keep it from being taken again.
static void boardsFreeDir(const std::string &dir)
{
  remove((dir + "/" BOARDS_LOCK_NAME).c_str());
}

// --read names a folder that takes every board's image: made when it is not
// there; files of the boards' names in it are replaced whole.
static bool boardsMakeReadDir(const arg_option_t *args)
{
  std::error_code ec;

  if (args->p_read == nullptr)
  {
    return true;
  }
  fs::path dir(args->p_read);
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec))
  {
    fprintf(stderr, "--read %s: with --boards, a folder for the boards' images: %s: no job runs\n", args->p_read,
            ec ? ec.message().c_str() : "not a folder");
    return false;
  }
  return true;
}

static bool boardsPrepare(arg_option_t *args, std::vector<boards_item_t> *p_items, std::string *p_dir)
{
  // What the list names is checked before a scan, so a refused list costs no wait.
  if (!boardsMeasureImage(args) || !boardsListParse(args->p_boards, args->is_udp, false, p_items) ||
      !boardsListCheckTwice(*p_items) || !boardsExpandScan(args, p_items) || !boardsListCheckTwice(*p_items))
  {
    return false;
  }
  if (p_items->empty())
  {
    fprintf(stderr, "--boards: no board to flash\n");
    return false;
  }
  boardsListNameFiles(p_items);
  return boardsMakeReadDir(args) && boardsMakeDir(args, p_dir);
}

// The slots of --watch: serial ports by path or by what they are, each
// taken as boards come; no address, no scan.
static bool boardsPrepareWatch(arg_option_t *args, std::vector<boards_item_t> *p_items, std::string *p_dir)
{
  if (!boardsMeasureImage(args) || !boardsListParse(args->p_boards, false, true, p_items) ||
      !boardsListCheckTwice(*p_items))
  {
    return false;
  }
  for (const boards_item_t &item : *p_items)
  {
    if (item.is_scan || item.link != BOARDS_LINK_SERIAL)
    {
      fprintf(stderr, "--watch: \"%s\" not taken: a slot is a serial port (a path, usb:... or usb-port:...): no "
                      "job runs\n",
              utilEscapeString(item.text).c_str());
      return false;
    }
  }
  boardsListNameFiles(p_items);
  return boardsMakeReadDir(args) && boardsMakeDir(args, p_dir);
}

// The stop request that ends a session is its normal end: unless it cut a
// board's run, it is taken back and the status says whether every board
// flashed is ok.
bool boardsWatchMain(const arg_option_t *p_opt, const char *p_job)
{
  // The run's own copy: the image's measure goes into it, for every board.
  arg_option_t                run_opt = *p_opt;
  arg_option_t               *args    = &run_opt;
  std::vector<boards_item_t>  items;
  std::vector<boards_board_t> runs;
  std::string                 dir;
  bool                        all_ok = true;
  bool                        is_cut = false;

  if (!boardsPrepareWatch(args, &items, &dir))
  {
    return false;
  }
  if (!boardsWatch(args, dir, items, &runs))
  {
    boardsFreeDir(dir);
    return false;
  }
  for (const boards_board_t &board : runs)
  {
    all_ok = all_ok && board.is_ok;
    is_cut = is_cut || board.is_stopped;
  }
  all_ok = all_ok && boardsRunLedgerOk();
  if (bspIsAborted() && !is_cut)
  {
    bspWithdrawAbort();
  }
  int  status  = bspIsAborted() ? AP_EXIT_SIGNAL_BASE + bspAbortSignal() : (all_ok ? AP_EXIT_OK : AP_EXIT_FAIL);
  bool is_kept = boardsShowSummary(args, p_job, dir, runs, status);
  boardsFreeDir(dir);
  return is_kept && all_ok;
}

bool boardsCheckPort(const arg_option_t *p_opt)
{
  if ((p_opt->arg_bits & ARG_OPTION_PORT) != 0 && !boardsListHasScan(p_opt->p_boards))
  {
    apRefuse("-p %s: with --boards, -p narrows a scan and the list holds none: no job runs", p_opt->port_str);
    return false;
  }
  return true;
}

bool boardsMain(const arg_option_t *p_opt, const char *p_job)
{
  // The run's own copy: the image's measure goes into it, for every board.
  arg_option_t                run_opt = *p_opt;
  arg_option_t               *args    = &run_opt;
  std::vector<boards_item_t>  items;
  std::vector<boards_board_t> boards;
  std::string                 dir;
  bool                        all_ok = true;

  if (!boardsPrepare(args, &items, &dir))
  {
    return false;
  }
  for (const boards_item_t &item : items)
  {
    boards_board_t board = {};
    board.item           = item;
    board.item.shown     = utilEscapeString(item.name);
    board.port           = item.port;
    boards.push_back(board);
  }
  if (!boardsRun(args, dir, &boards))
  {
    boardsFreeDir(dir);
    return false;
  }
  for (const boards_board_t &board : boards)
  {
    all_ok = all_ok && board.is_ok;
  }
  // A board whose line the ledger lacks is no board on record.
  all_ok       = all_ok && boardsRunLedgerOk();
  int  status  = bspIsAborted() ? AP_EXIT_SIGNAL_BASE + bspAbortSignal() : (all_ok ? AP_EXIT_OK : AP_EXIT_FAIL);
  bool is_kept = boardsShowSummary(args, p_job, dir, boards, status);
  boardsFreeDir(dir);
  return is_kept && all_ok;
}
