#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

// The kernel copies through the page tables and answers EFAULT for an
// unmapped or unreadable page, so a bad address never raises SIGSEGV here.
static int cliMemReadVm(uintptr_t p_addr, void *p_dst, uint32_t length)
{
  struct iovec local  = {p_dst, length};
  struct iovec remote = {(void *)p_addr, length};
  ssize_t      ret;

  ret = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (ret == (ssize_t)length)
  {
    return 0;
  }
  return ret < 0 ? errno : EFAULT;
}

// Where a seccomp filter forbids process_vm_readv (containers often do), a
// write into a pipe makes the kernel do the same checked copy.
static bool cliMemReadPipe(uintptr_t p_addr, void *p_dst, uint32_t length)
{
  int     fds[2];
  ssize_t ret;
  bool    ok = false;

  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    return false;
  }
  do
  {
    ret = write(fds[1], (const void *)p_addr, length);
  } while (ret < 0 && errno == EINTR);

  if (ret == (ssize_t)length)
  {
    do
    {
      ret = read(fds[0], p_dst, length);
    } while (ret < 0 && errno == EINTR);
    ok = (ret == (ssize_t)length);
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

bool cliPortReadMem(uintptr_t p_addr, void *p_dst, uint32_t length)
{
  int err = cliMemReadVm(p_addr, p_dst, length);

  if (err == 0)
  {
    return true;
  }
  if (err == EPERM || err == ENOSYS)
  {
    return cliMemReadPipe(p_addr, p_dst, length);
  }
  return false;
}
