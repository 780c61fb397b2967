#pragma once
// How an update ends as the flasher reports it: its category, exit code and last line, what --json
// says of it, and the reasons a controller was not used. One run's ending is worded the same for
// an update of one controller and for each controller of --all.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device/ControllerQuery.h"
#include "flasher/Output.h"
#include "image/ImageCheck.h"
#include "runs/Choice.h"
#include "runs/UpdateBatch.h"
#include "update/Outcome.h"
#include "update/Updater.h"

namespace tevoro::cli {

struct Result {
    int code;
    std::string result;   // machine-readable category
    std::string message;  // the last line
};

// The category, exit code and last line of a run that started, from its outcome's kind. A stop
// that came too late for the run (stopSignal caught, the report says so) is named in the line.
Result FromReport(const RunReport& r, const std::string& stage, int stopSignal,
                  const ImageReport& image, const std::string& imagePath);

// "Stopped by SIGTERM " + when, with the exit code the signal stands for.
Result StoppedResult(int signal, const std::string& when);

// Ends a command that a stop caught before it could do its work ("Stopped by X " + when): j (with
// its command) gets the signal's name, and is printed like every other ending.
int PrintStopped(Output& out, nlohmann::json j, const std::string& when);

// Ends a run where a person sees it: exit_code, result and message into j, printed with --json;
// else the message as the last line (stderr unless it succeeded). Returns the exit code.
int PrintResult(Output& out, nlohmann::json& j, const Result& r);

// Whether every write to the log reached it.
bool LogComplete(const CUpdater& updater);

// Why no controller could be used: none there, or one that cannot be opened.
std::string NoControllerReason(const std::vector<ControllerEntry>& found, bool& permissionDenied);

// Why a controller that was opened is not flashed: it answered another type, or nothing.
std::string NotAcceptedReason(const TypeQueryResult& q);

// Of two exit codes, the one --all ends with: a stop by a signal, then 5 (a controller left in
// boot mode), 6, 4, 3, 2, and 0 last.
int MoreSevere(int a, int b);

// A controller as --json gives it: {path, answers, accepted, type}.
nlohmann::json ControllerJson(const ControllerEntry& c);

// How an update that chose no controller ends (any verdict but Chosen and Stopped); what --json
// says beside it goes into j (the controllers attached, permission_denied, the controller).
// all: update --all, which words a controller that is not flashed for the whole run.
Result ChoiceRefused(const Choice& choice, const std::string& id, bool all, nlohmann::json& j);

// One run's ending: its result (the last line ends with " Log: PATH" when a log exists) and its
// --json fields (log, and once it started outcome, outcome_text, stage, verified,
// erase_failed_at, log_complete, signal). Warns on the way of a log left incomplete; say prefixes
// such a warning ("ID: " with --all).
struct RunEnding {
    Result result;
    nlohmann::json fields;
    bool withoutLog = false;  // its update ran, and no log of it could be created
};
RunEnding EndOfRun(Output& out, const UpdateBatch& batch, size_t run, const ImageReport& image,
                   const std::string& imagePath, const std::string& say);

// What the stop notice says when a stop is first passed to the runs (nothing when none ran).
std::string StopNoticeText(int signal, const StopNotice& notice, bool all);

}  // namespace tevoro::cli
