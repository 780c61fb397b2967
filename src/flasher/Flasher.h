#pragma once
// tevoro-flash: list the controllers, inspect an image, update the controller from a terminal.

namespace tevoro::cli {

// The whole program behind main(): parses argv, runs the command, returns the exit code.
int RunFlasher(int argc, char** argv);

}  // namespace tevoro::cli
