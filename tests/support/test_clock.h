#ifndef TESTS_SUPPORT_TEST_CLOCK_H_
#define TESTS_SUPPORT_TEST_CLOCK_H_

// Milliseconds on the machine's monotonic clock, for a test's own time
// limits (never the tool's clock, which a test may fake). Differences are
// taken unsigned.
unsigned nowMs(void);

#endif
