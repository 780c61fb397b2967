#pragma once
// Exit codes of tevoro-flash; scripts rely on them (docs/cli.md lists them).

namespace tevoro::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;  // bad arguments, unreadable image, unusable option file
inline constexpr int EXIT_NO_CONTROLLER =
    3;  // no controller, or none that answers an accepted type
inline constexpr int EXIT_IMAGE_REFUSED = 4;  // the image is refused before anything is erased
inline constexpr int EXIT_UPDATE_FAILED = 5;  // a stage of the update failed
inline constexpr int EXIT_IN_USE = 6;     // another program holds the controller; nothing was sent
inline constexpr int EXIT_STOPPED = 130;  // stopped by Ctrl+C (SIGINT)

// Stopped by a signal: 128 + its number, as a shell reports a process the signal ended (130 for
// SIGINT, 143 for SIGTERM, 129 for SIGHUP).
constexpr int ExitCodeForSignal(int signal) {
    return 128 + signal;
}

}  // namespace tevoro::cli
