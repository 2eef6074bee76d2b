#ifndef SRC_BSP_BSP_H_
#define SRC_BSP_BSP_H_

#include <stdbool.h>
#include <stdint.h>

void bspInit(void);

// The one clock of the tool: every deadline, time-out and elapsed time is
// measured on millis() or micros(), two views of one monotonic count of
// microseconds (millis() is micros' count divided by 1000, so the two never
// disagree). A test replaces that count with bspSetClockSource and moves
// both at once. Both are 32-bit wrapping counters, compared by unsigned
// subtraction; micros() wraps after about 71 minutes, so it measures only
// short spans.
uint32_t millis(void);
uint32_t micros(void);
// One sleep until ms have passed on that clock, or less once an interrupt
// is requested.
void     delay(uint32_t ms);

// Nanoseconds since the process started, for the time stamps and measured
// spans of the trace and the report, never for a deadline; the real clock
// always, which a test's clock source does not move.
uint64_t bspRunNanos(void);

// Interrupt request: set from the signal handler, seen by every wait.
// delay() and the link's response wait return early once it is set.
// The first request keeps its signal; bspRequestAbort stands for SIGINT.
// Safe to call from a signal handler.
void bspRequestAbort(void);
void bspRequestAbortBySignal(int sig);
bool bspIsAborted(void);
int  bspAbortSignal(void);  // the signal that asked first, 0 when none
// A job whose normal end is a stop request (--watch ends on Ctrl-C) takes
// it back once the job is done, so the exit status is the job's own. Main
// thread only, when nothing waits on the request any more.
void bspWithdrawAbort(void);

// Becomes ready at the first interrupt request and stays ready, so a wait
// on the system's own objects can watch it beside them: on POSIX a file
// descriptor that polls readable, on Windows a manual-reset event's
// HANDLE. Only platform files use it; -1 (POSIX) or null (Windows) until
// the process has one.
intptr_t bspAbortHandle(void);
// Sleeps until timeout_us have passed or an interrupt is requested; true
// when interrupted. May return early on a signal that asks for nothing.
bool     bspWaitAbort(uint32_t timeout_us);

// The process's stop requests (interrupt, termination, hang-up; the console's
// close on Windows) call p_handler with a signal number, which must do no
// more than record it. Output to a closed pipe no longer ends the process.
typedef void (*bsp_signal_fn_t)(int sig);
void bspSetExitHandler(bsp_signal_fn_t p_handler);

// Windows has no signal one process can send another. A parent that must be
// able to stop the tool, console or not, names an event in this environment
// variable; once the event is set, the tool stops as for Ctrl-C.
#define BSP_STOP_EVENT_ENV "ZOV_STOP_EVENT"

// Test seam: replaces the monotonic count of microseconds behind millis()
// and micros() (nullptr restores the real one). A source that stands still
// stops every deadline measured on it.
typedef uint64_t (*bsp_clock_fn_t)(void);
void bspSetClockSource(bsp_clock_fn_t p_func);

// Platform layer (bsp/port/<platform>).
uint64_t bspPortNanos(void);        // monotonic nanoseconds
void     bspPortIdle(uint32_t us);  // yields the processor for about us microseconds
// Marks the abort handle ready; called once, from the signal handler too.
void     bspPortAbortNotify(void);
// Sleeps on the abort handle for at most us microseconds.
void     bspPortAbortWait(uint32_t us);
// Makes the abort handle not ready again (bspWithdrawAbort).
void     bspPortAbortReset(void);

#endif
