#pragma once
// The standard input, output and error of a process that was started with some of them closed (a
// service, a careless script: "<&- >&- 2>&-"). The next file the program opens would then get
// the number of a closed one, and every line meant for the terminal would land in it: in the log,
// in the trace.

namespace tevoro {

// Opens the null device in place of each standard stream that is closed (POSIX: descriptors 0, 1
// and 2; Windows: a standard handle that is missing, and the C runtime's stream on it). Streams
// that are open are left alone. Call first thing in main, before any file is opened.
void EnsureStandardStreams();

}  // namespace tevoro
