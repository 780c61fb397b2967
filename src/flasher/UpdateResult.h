#pragma once
// How an update run ends as the flasher reports it: its category, exit code and last line, and
// the reasons a controller was not used. Shared by the run on one controller and by --all.

#include <string>
#include <vector>

#include "device/ControllerQuery.h"
#include "flasher/Devices.h"
#include "flasher/Output.h"
#include "image/ImageCheck.h"
#include "update/Outcome.h"
#include "update/Updater.h"

namespace tevoro::cli {

struct Result {
    int code;
    std::string result;   // machine-readable category
    std::string message;  // the last line
};

// The category, exit code and last line of a run that started, from its outcome's kind.
Result FromReport(const RunReport& r, const std::string& stage, int stopSignal,
                  const ImageReport& image, const std::string& imagePath);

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

}  // namespace tevoro::cli
