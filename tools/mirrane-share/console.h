// What mirrane-share needs of the system beyond the library: the terminal (is there one, how
// wide, a password without echo), the interrupt key, and the library's notification target.
// One implementation per system, in posix/ and win32/.
#pragma once

#include <atomic>
#include <string>

#include "mirrane/mirrane.h"

namespace mirrane::share {

bool InputIsTerminal();
bool ErrorIsTerminal();
int TerminalColumns();  // 80 when unknown

// Shows `prompt` on the terminal and reads one line without echo; false at end of input.
bool ReadHiddenLine(const std::string& prompt, std::string* line);

// From now on Ctrl-C (and SIGTERM, or closing the console) sets *flag instead of ending the
// process. A second Ctrl-C while the flag is set ends the process.
void CatchInterrupts(std::atomic<bool>* flag);

// From now on requests for the next disc of a multi-disc share are counted: a line typed on the
// terminal (Enter, or n and Enter; on Windows the key Enter or n) and, on POSIX systems, the
// signal SIGUSR1, which works without a terminal.
void WatchNextDiscRequests();
// The requests counted since the last call; never waits.
int TakeNextDiscRequests();
// How the user asks for the next disc here, for the status line; empty when there is no way.
std::string NextDiscRequestHint();

// Told that a connection's worker ended: `byItself` when nobody asked it to stop (the device went
// away, the connection was lost). On POSIX systems it runs on the library's worker thread and
// returns at once; on Windows inside PumpNotifications.
using WorkerEndedHandler = void (*)(void* user, bool byItself);
// A notification target of its own for one share (one connection at a time), kept for the life
// of the process: the library reports there that the connection's worker ended, `handler` is
// told and the waiter woken. Reports that arrive as window messages are handled by
// PumpNotifications, which the thread that asked for the target calls while it waits.
MirraneWindow NotificationTarget(WorkerEndedHandler handler, void* user);
void PumpNotifications();

// Waits until something the waiting loops react to happens, or at most `milliseconds`
// (negative: no limit): an interrupt, the library's report that the worker ended, a request for
// the next disc (a signal, or input on the terminal once WatchNextDiscRequests was called) or a
// WakeWaiter call. It may return early; the caller looks at what it waits for each time.
void WaitForEvents(int milliseconds);
// Ends the wait of WaitForEvents (or the next one) from another thread.
void WakeWaiter();

}  // namespace mirrane::share
