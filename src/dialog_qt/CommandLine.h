#pragma once
// --help and --version of the dialogs, answered on the terminal before any window is made (so
// they work without a display too), as a desktop program on Linux does. Every other argument is
// left to the program as before.

#include <optional>

#include <QString>

namespace tevoro {

struct DialogCommandLine {
    QString program;      // "tevoro-update"
    QString description;  // one line for --help
    QString positional;   // the argument the program takes ("SCENARIO.json"); empty: none
    QString positionalHelp;
};

// When argv asks for --help (-h, -?) or --version (-v), prints the answer on standard output and
// returns the exit code (0); otherwise returns nothing and prints nothing. Arguments it does not
// know (Qt's own, a file name) are no error here.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const DialogCommandLine& line);

}  // namespace tevoro
