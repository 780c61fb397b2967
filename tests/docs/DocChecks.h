#pragma once
// Checks that hold the documents to the code and the programs: each gives the problems it finds,
// one sentence each naming the document, empty when the documents are true. They read texts
// handed to them, so a test can hand them a stale copy.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tevoro::docs {

// Texts by their path in the source tree ("docs/cli.md", "scenarios/default.json").
using Texts = std::map<std::string, std::string>;

// README.md, docs/*.md, res/man/*, res/win32/README.txt, scenarios/*.json and the flasher's
// sources (src/flasher/*.cpp).
Texts LoadTexts(const std::filesystem::path& root);

// Every ```json block of docs/simulator.md that follows a line naming its file
// (`scenarios/NAME.json`:) equals that file byte for byte; any other block is a valid scenario.
std::vector<std::string> CheckScenarioExamples(const Texts& texts);

// The fault kinds the scenario reader knows, each a row of docs/simulator.md's table of kinds and
// nothing else there; its error example lists them as the reader does.
std::vector<std::string> CheckFaultKinds(const Texts& texts);

// The `result` values the flasher's sources give and the `outcome` keys of the outcome table are
// exactly the ones docs/cli.md lists for update.
std::vector<std::string> CheckResultValues(const Texts& texts);

// The exit codes of tevoro-flash's manual page (made from helpAll, the output of --help-all, and
// res/man/tevoro-flash.h2m) agree with docs/cli.md: the same codes as its table, and a command's
// codes as its section gives them.
std::vector<std::string> CheckExitCodes(const Texts& texts, const std::string& helpAll);

// Where the log goes is said in docs/log.md and, among the installed pages, in tevoro-update(1)
// (the Windows README.txt: the Windows place); both name the places the code uses, and the other
// documents refer to them instead of saying it again.
std::vector<std::string> CheckLogPlace(const Texts& texts);

// The files of a support archive (held: their names in its folder, from `tevoro-flash --json
// support` with a state folder that holds a log and the three kept traces) are the ones
// docs/cli.md's table under "### support" lists: each held file is listed (ID stands for any
// controller's log name), each listed "always" and each of the state folder's is held.
std::vector<std::string> CheckSupportArchive(const Texts& texts,
                                             const std::vector<std::string>& held);

}  // namespace tevoro::docs
