#include "capture.h"

#include <stdio.h>
#include <unistd.h>

std::string captureStdout(const std::function<void()> &fn)
{
  std::string out;
  FILE       *p_file = tmpfile();
  int         saved;

  if (p_file == nullptr)
  {
    return "<capture failed>";
  }
  fflush(stdout);
  saved = dup(1);
  dup2(fileno(p_file), 1);

  fn();

  fflush(stdout);
  dup2(saved, 1);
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
