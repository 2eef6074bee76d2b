#ifndef SRC_AP_AP_FILE_PORT_H_
#define SRC_AP_AP_FILE_PORT_H_

#include <stdio.h>

// Platform layer of the tool's file access (ap/port/<platform>): the image
// and WAV files it reads, and the trace, report and lock files it writes.

typedef enum
{
  AP_FILE_OK = 0,
  AP_FILE_ERR_OPEN,         // missing, unreadable, a directory
  AP_FILE_ERR_NOT_REGULAR,  // a FIFO, a terminal, a device
} ap_file_res_t;

// Opens a regular file for binary reading. Anything else is refused at once
// and never read: a FIFO or a terminal would hold the open or the first read
// for as long as nobody writes to it, out of reach of an interrupt. On
// failure errno says why (EISDIR for a directory).
FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res);

// What a path names, told without opening it and without following a
// symbolic link at its end.
typedef enum
{
  AP_PATH_MISSING,  // nothing there yet
  AP_PATH_REGULAR,
  AP_PATH_FOLDER,
  AP_PATH_LINK,    // a symbolic link (a reparse point on Windows)
  AP_PATH_DEVICE,  // a character or block device, a console, a COM port
  AP_PATH_FIFO,    // a FIFO or a named pipe
  AP_PATH_SOCKET,
  AP_PATH_ERROR,  // it cannot be told; errno says why
} ap_path_kind_t;

ap_path_kind_t apFilePortKind(const char *p_path);

// Opens p_path for binary writing when it names nothing yet (a new file is
// made) or a regular file (emptied). Anything else is refused without being
// written, without waiting (a FIFO without a reader would hold the open)
// and without following a link: nullptr, with *p_kind saying what the path
// is (AP_PATH_ERROR with errno when the open itself failed).
FILE *apFilePortCreate(const char *p_path, ap_path_kind_t *p_kind);

// Makes a new empty file at p_path; false (errno set, EEXIST when anything
// is there already) when it cannot. Two processes racing for one path
// cannot both succeed.
bool apFilePortCreateNew(const char *p_path);

#endif
