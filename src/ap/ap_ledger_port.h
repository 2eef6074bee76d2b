#ifndef SRC_AP_AP_LEDGER_PORT_H_
#define SRC_AP_AP_LEDGER_PORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ap_file_port.h"

// Platform layer of the ledger (ap_ledger, ap/port/<platform>): a file
// many runs on one machine append to, each under one lock they share
// (flock on POSIX, LockFileEx on Windows), each line in one write at the
// file's end. The handle is a descriptor or a HANDLE; -1 for none.

// Opens p_path for reading and appending (is_write; a missing file is then
// made) or for reading only. Only a regular file is opened: nothing is
// followed or waited on. -1 on refusal, *p_kind saying what the path is
// (AP_PATH_ERROR with errno when the open itself failed).
intptr_t apLedgerPortOpen(const char *p_path, bool is_write, ap_path_kind_t *p_kind);

// Takes the lock (exclusive for a writer, shared for a reader) if no other
// run holds it: true when taken; false with *p_busy when another run holds
// it, or with errno when it cannot be had at all.
bool apLedgerPortLock(intptr_t handle, bool is_exclusive, bool *p_busy);
void apLedgerPortUnlock(intptr_t handle);

bool apLedgerPortSize(intptr_t handle, uint64_t *p_size);

// Reads up to length bytes at offset; *p_got is the count read.
bool apLedgerPortReadAt(intptr_t handle, uint64_t offset, void *p_buf, size_t length, size_t *p_got);

// One write of the bytes at the file's end; *p_written is what the system
// took (less on a full disk). False with errno when it took less.
bool apLedgerPortAppend(intptr_t handle, const void *p_data, size_t length, size_t *p_written);

// Pushes what was written down to the disk; false with errno on failure.
bool apLedgerPortSync(intptr_t handle);

// Cuts the file back to size (a line that was not written whole).
bool apLedgerPortTruncate(intptr_t handle, uint64_t size);

void apLedgerPortClose(intptr_t handle);

// This machine's name, for the ledger's station; "" when it has none.
std::string apLedgerPortHost(void);

#endif
