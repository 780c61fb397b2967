#pragma once
// The process around the flasher: whether stdout is a terminal, and what stops an update. On Linux
// SIGINT (Ctrl+C), SIGTERM, SIGHUP and SIGQUIT (Ctrl+\) all ask for the same stop: the first one
// only sets a flag, a second one of the same kind ends the process as usual. On Windows Ctrl+C and
// Ctrl+Break ask for the stop of SIGINT; a closed console, a log-off and a shutdown for the stop of
// SIGTERM, and the program holds the system's end off until the stopped run has said its last
// line. A closed standard output never ends the process: SIGPIPE is ignored and a failed write is
// just lost output.

namespace tevoro::cli {

bool StdoutIsTerminal();

// Ignores SIGPIPE (POSIX); call once at start.
void IgnoreBrokenPipe();

// Call first in main: from then on SIGINT, SIGTERM, SIGHUP and SIGQUIT (where the system has
// them) set the stop flag, and on Windows so do the console's events; the program says what
// stopped it and ends with the code the stop stands for, whenever it comes. One that was ignored
// when the program started (nohup) stays ignored; one blocked by whoever started it is unblocked
// (a pending one comes now). A second one of the same kind ends the process at once, as do a
// second Ctrl+C or Ctrl+Break.
void PrepareStopSignals();

// On Windows, a window that is never shown hears the session's end (a log-off, a shutdown) from
// now on; call it once the program loads libraries from the system directory only. Nothing
// elsewhere.
void WatchSessionEnd();

// Whether an update is working on a controller; on Windows the session's end is asked to wait
// meanwhile (on Linux logind's inhibitor lock does that).
void SetUpdateRunning(bool running);

// The first stop signal caught, 0 when none.
int StopSignal();

// "SIGTERM", ...; "signal N" for others.
const char* SignalName(int signal);

// How a person would say what stopped the update: "Ctrl+C (SIGINT)", "SIGTERM", and for SIGQUIT
// the key that sends it; on Windows what the stop came from ("Ctrl+Break", "the log-off", ...).
const char* StopCauseText(int signal);

// What a second stop of the same kind does, for the notice that the first one is being honoured:
// "the same signal again quits at once"; null where no second one can come (on Windows a closed
// console, a log-off, a shutdown).
const char* StopAgainText(int signal);

// Looks up a stop signal by name ("INT", "SIGTERM", "hup") or number; 0 when unknown.
int StopSignalByName(const char* name);

}  // namespace tevoro::cli
