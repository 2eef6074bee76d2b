#ifndef SRC_AP_AP_FILE_PORT_H_
#define SRC_AP_AP_FILE_PORT_H_

#include <stdio.h>

// Platform layer of the image and WAV file access (ap/port/<platform>).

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

#endif
