#pragma once
// The process around the flasher: whether stdout is a terminal, and the signals that stop an
// update. SIGINT (Ctrl+C), SIGTERM, SIGHUP and SIGQUIT (Ctrl+\) all ask for the same stop: the
// first one only sets a flag, a second one of the same kind ends the process as usual. A closed
// standard output never ends the process: SIGPIPE is ignored and a failed write is just lost
// output.

namespace tevoro::cli {

bool StdoutIsTerminal();

// Ignores SIGPIPE (POSIX); call once at start.
void IgnoreBrokenPipe();

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (where the system has them) set the stop flag;
// one that was ignored when the program started (nohup) stays ignored.
// On Windows a second Ctrl+C or Ctrl+Break puts the console's mode back and ends the process.
void CatchStopSignals();

// The first stop signal caught, 0 when none.
int StopSignal();

// "SIGTERM", ...; "signal N" for others.
const char* SignalName(int signal);

// How a person would say what stopped the update: "Ctrl+C (SIGINT)", "SIGTERM", and for SIGQUIT
// the key that sends it.
const char* StopCauseText(int signal);

// Looks up a stop signal by name ("INT", "SIGTERM", "hup") or number; 0 when unknown.
int StopSignalByName(const char* name);

}  // namespace tevoro::cli
