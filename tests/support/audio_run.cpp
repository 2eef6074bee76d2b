/*
 * Builds WAV images in memory and the loader's argument list for a streaming run. The image comes
 * back as bytes while the arguments take a path, so the caller stores the one before passing the
 * other.
 */
#include "audio_run.h"

#include "proc.h"

namespace audio_e2e {

std::string makeRawWav(int16_t channels, int32_t rate, size_t size)
{
  std::string b(size, '\0');
  // Stores the low n bytes of v, lowest first; bytes past the end are dropped, so the string keeps
  // its size.
  auto        put = [&b](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n && at + i < b.size(); i++)
    {
      b[at + i] = (char)(uint8_t)(v >> (8 * i));
    }
  };
  if (size >= 44)
  {
    b.replace(0, 4, "RIFF");
    put(4, (uint32_t)(size - 8), 4);
    b.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, (uint16_t)channels, 2);
    put(24, (uint32_t)rate, 4);
    put(28, (uint32_t)(rate * 4), 4);
    put(32, 4, 2);
    put(34, 16, 2);
    b.replace(36, 4, "data");
    put(40, (uint32_t)(size - 44), 4);
  }
  // Each 16-bit sample is half its own offset, 512 at byte 1024, wrapping to 0 at byte 131072.
  for (size_t at = 1024; at + 1 < size; at += 2)
  {
    put(at, (uint32_t)(at / 2), 2);
  }
  return b;
}

std::vector<std::string> toolArgs(devsim_link_t link, const std::string &endpoint, const std::string &wav,
                                  uint32_t baud)
{
  std::vector<std::string> argv = {loaderPath(), "-m", "audio", "-p", endpoint};
  if (link == DEVSIM_PTY)
  {
    argv.push_back("-b");
    argv.push_back(std::to_string(baud));
  }
  argv.push_back("-f");
  argv.push_back(wav);
  return argv;
}

}  // namespace audio_e2e
