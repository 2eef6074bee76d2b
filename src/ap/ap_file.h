#ifndef SRC_AP_AP_FILE_H_
#define SRC_AP_AP_FILE_H_

#include <stdio.h>

#include "ap_file_port.h"
#include "def.h"

// Opens an image or WAV file for binary reading: a regular file only. On
// failure says why on the error stream ("Unable to open ...") and returns
// nullptr.
FILE *apFileOpen(const char *file_name);

// The system's reason an open of file_name failed (err: the errno the
// open left), on the error stream after the "Unable to open" line.
void apFileTellWhy(const char *file_name, int err);

// Opens an output file (--trace, --report) for binary writing: a new file
// or an existing regular file (emptied), never a device, FIFO, socket,
// symbolic link or folder, and without waiting. On refusal says why on the
// error stream, naming the option p_opt, and returns nullptr.
FILE *apFileCreate(const char *p_opt, const char *p_path);

// What an output path is ("a folder", "a FIFO" ...), for the line that
// refuses it.
const char *apFileKindText(ap_path_kind_t kind);

// True when p_path names nothing yet or a regular file, so a file renamed
// into its place replaces only a file; else says why as apFileCreate does.
bool apFileCheckTarget(const char *p_opt, const char *p_path);

// Firmware image inspection: size, CRC and the version record of a file.
int32_t  getFileSize(const char *file_name);
uint32_t getFileCrc(const char *file_name);
int32_t  getFileVersion(const char *file_name, firm_ver_t *p_ver);

#endif
