#ifndef TESTS_SUPPORT_CAPTURE_H_
#define TESTS_SUPPORT_CAPTURE_H_

#include <functional>
#include <string>

// Runs fn with standard output (descriptor 1 and the stdout stream) sent to a
// temporary file, and returns what was written.
std::string captureStdout(const std::function<void()> &fn);

// The same for standard error (descriptor 2 and the stderr stream).
std::string captureStderr(const std::function<void()> &fn);

#endif
