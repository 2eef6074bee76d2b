#include "boards.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <filesystem>

#include "ap.h"
#include "boards_def.h"
#include "bsp.h"
#include "image_load.h"

namespace fs = std::filesystem;

// The image is read by every child: one that cannot be read, or that no
// child would flash, stops the run before any board is touched.
static bool boardsCheckImage(const arg_option_t *args)
{
  image_t image = {};
  bool    ok;

  if ((args->arg_bits & ARG_OPTION_FILE) == 0)
  {
    fprintf(stderr, "--boards: no image: give it with -f FILE: no job runs\n");
    return false;
  }
  ok = imageLoadFile(args->file_str, args->is_force, IMAGE_RAW_IN_FILE, &image);
  if (!ok && !bspIsAborted())
  {
    fprintf(stderr, "-f %s: %s: no job runs\n", args->file_str, image.why.c_str());
  }
  imageFree(&image);
  return ok;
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

// The folder of the logs: new, or empty; never one that holds files, whose
// logs and reports could be taken for this run's.
static bool boardsMakeDir(const arg_option_t *args, std::string *p_dir)
{
  std::error_code ec;
  std::string     dir = args->p_log_dir != nullptr ? args->p_log_dir : boardsDefaultDir();

  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
  {
    dir.pop_back();
  }
  *p_dir = dir;
  if (fs::exists(fs::path(dir), ec))
  {
    if (!fs::is_directory(fs::path(dir), ec))
    {
      fprintf(stderr, "--log-dir %s: not a folder: no job runs\n", dir.c_str());
      return false;
    }
    if (!fs::is_empty(fs::path(dir), ec) || ec)
    {
      fprintf(stderr, "--log-dir %s: %s: no job runs\n", dir.c_str(),
              ec ? ec.message().c_str() : "not empty (its files could be taken for this run's)");
      return false;
    }
    return true;
  }
  if (!fs::create_directories(fs::path(dir), ec) && ec)
  {
    fprintf(stderr, "--log-dir %s: cannot be made: %s: no job runs\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

static bool boardsPrepare(arg_option_t *args, std::vector<boards_item_t> *p_items, std::string *p_dir)
{
  // What the list names is checked before a scan, so a refused list costs no wait.
  if (!boardsCheckImage(args) || !boardsListParse(args->p_boards, args->is_udp, p_items) ||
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
  return boardsMakeDir(args, p_dir);
}

bool boardsMain(arg_option_t *args)
{
  std::vector<boards_item_t>  items;
  std::vector<boards_board_t> boards;
  std::string dir;
  bool        all_ok = true;

  if (!boardsPrepare(args, &items, &dir))
  {
    return false;
  }
  for (const boards_item_t &item : items)
  {
    boards_board_t board = {};
    board.item = item;
    boards.push_back(board);
  }
  if (!boardsRun(args, dir, &boards))
  {
    return false;
  }
  for (const boards_board_t &board : boards)
  {
    all_ok = all_ok && board.is_ok;
  }
  int status = bspIsAborted() ? AP_EXIT_SIGNAL_BASE + bspAbortSignal() : (all_ok ? AP_EXIT_OK : AP_EXIT_FAIL);
  if (!boardsShowSummary(args, dir, boards, status))
  {
    return false;
  }
  return all_ok;
}
