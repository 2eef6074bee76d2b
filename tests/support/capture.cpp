#include "capture.h"

#include "capture_port.h"

#include <stdio.h>
#include <unistd.h>

// Sends descriptor fd, and the stream that writes to it, to a temporary
// file while fn runs.
static std::string captureFd(int fd, FILE *p_stream, const std::function<void()> &fn)
{
  std::string out;
  FILE       *p_file = captureTempFile();
  int         saved;

  if (p_file == nullptr)
  {
    return "<capture failed>";
  }
  fflush(p_stream);
  saved = dup(fd);
  dup2(fileno(p_file), fd);

  fn();

  fflush(p_stream);
  dup2(saved, fd);
  close(saved);

  rewind(p_file);
  char   buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p_file)) > 0)
  {
    out.append(buf, n);
  }
  fclose(p_file);
  return out;
}

std::string captureStdout(const std::function<void()> &fn)
{
  return captureFd(1, stdout, fn);
}

std::string captureStderr(const std::function<void()> &fn)
{
  return captureFd(2, stderr, fn);
}
