#ifndef TESTS_SUPPORT_AUDIO_RUN_H_
#define TESTS_SUPPORT_AUDIO_RUN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "devsim.h"

// WAV files and command lines of the streaming tests; shared by the stream
// tests (audio_e2e.h) and the fault matrix.
namespace audio_e2e {

// A WAV header of 44 bytes and then `size - 44` bytes of counting samples
// from byte 1024 on.
std::string makeRawWav(int16_t channels, int32_t rate, size_t size);

// The tool's command line for a stream to the simulator at endpoint
// (at baud on a serial link).
std::vector<std::string> toolArgs(devsim_link_t link, const std::string &endpoint, const std::string &wav,
                                  uint32_t baud = 115200);

}  // namespace audio_e2e

#endif
