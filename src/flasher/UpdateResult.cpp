/*
 * Turns the ways an update can end into an exit code, a result key, a message and JSON fields.
 * ChoiceRefused answers when no controller could be chosen; EndOfRun answers for one run of a
 * batch and passes a finished run's report to FromReport. PrintResult comes last: it adds the
 * outcome to the JSON gathered so far, prints it and hands back the exit code. Nothing is stored
 * here, but EndOfRun and PrintStopped read the program-wide StopSignal(), where zero means that no
 * stop was caught.
 */
#include "flasher/UpdateResult.h"

#include <algorithm>
#include <csignal>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/Progress.h"
#include "flasher/RunSummary.h"
#include "flasher/Signals.h"
#include "wire/Packet.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

// Begins with a space because it is appended straight to a finished sentence.
const char* const kBootMode =
    " The controller stays in boot mode and can be flashed again: re-plug it with LB + RB held and "
    "run the update once more.";

}  // namespace

// The text in when completes the sentence and brings its own full stop, as in "before anything was
// written." The signal has to be a real one, so the callers in this file put SIGINT in place of
// zero.
Result StoppedResult(int signal, const std::string& when) {
    return {ExitCodeForSignal(signal), "stopped",
            std::string("Stopped by ") + StopCauseText(signal) + " " + when};
}

// Takes j by value: PrintResult writes into the object it is given, and the caller's copy stays as
// it was.
int PrintStopped(Output& out, nlohmann::json j, const std::string& when) {
    const int signal = StopSignal() != 0 ? StopSignal() : SIGINT;
    j["signal"] = SignalName(signal);
    return PrintResult(out, j, StoppedResult(signal, when));
}

// In JSON mode the caller's j gains three keys before it is printed, so fields set afterwards
// would not appear. The message goes to Line or Error in either mode, and the code is returned for
// the caller to end with.
int PrintResult(Output& out, nlohmann::json& j, const Result& r) {
    if (out.Json()) {
        j["exit_code"] = r.code;
        j["result"] = r.result;
        j["message"] = r.message;
        out.PrintJson(j);
    }
    if (r.code == EXIT_OK) {
        out.Line(r.message);
    } else {
        out.Error(r.message);
    }
    return r.code;
}

// False for a log that was never created as well as for one with failed writes; a caller that
// wants to tell them apart has to ask HasLog() too.
bool LogComplete(const CUpdater& updater) {
    return updater.HasLog() && !updater.LogWriteFailed();
}

// The kind of the outcome picks the result, and Failed leaves the switch for the code below it.
// The stage is the text shown to the user, and stopSignal may be zero even for a stopped run.
Result FromReport(const RunReport& r, const std::string& stage, int stopSignal,
                  const ImageReport& image, const std::string& imagePath) {
    const OutcomeInfo info = DescribeOutcome(r.outcome);
    switch (info.kind) {
        case OutcomeKind::Success:
            // Both are needed: the flag says that the stop missed its chance, the signal supplies
            // the words for its cause. The update still succeeded, so the exit code stays EXIT_OK.
            if (r.stopCameTooLate && stopSignal != 0) {
                return {EXIT_OK, "success",
                        SuccessMessage(r) + " " + StopCauseText(stopSignal) +
                            " came after the head was saved, too late to stop the update: it "
                            "ran to its end."};
            }
            return {EXIT_OK, "success", SuccessMessage(r)};
        case OutcomeKind::Stopped:
            return StoppedResult(stopSignal != 0 ? stopSignal : SIGINT,
                                 "during the " + stage + " stage." + kBootMode);
        case OutcomeKind::Refused:
            // The reason found when the image was inspected comes first; the general text of the
            // outcome stands in when there is none.
            return {EXIT_IMAGE_REFUSED, "image_refused",
                    "image " + imagePath + " refused: " +
                        (image.reason.empty() ? std::string(info.text) : image.reason) +
                        "; nothing was erased."};
        case OutcomeKind::NoController:
            return {EXIT_NO_CONTROLLER, "no_controller", "No controller was found."};
        case OutcomeKind::Failed:
            break;
    }
    // Has to come before the general failure below, which would name a stage for an update that
    // never ran.
    if (r.outcome == UpdateOutcome::NotRun) {
        return {EXIT_UPDATE_FAILED, "update_failed", "Failed: the update did not run."};
    }
    // The boot mode advice is added only if the flash was touched.
    return {EXIT_UPDATE_FAILED, "update_failed",
            FailureLine(r, stage) + (info.flashTouched ? kBootMode : "")};
}

// The first entry that is not usable decides both the text and permissionDenied; later ones are
// not looked at. With a usable entry, then one that failed for another reason, then one denied
// permission, the second is reported and the flag is false. If no entry is unusable, or the list
// is empty, the text says that none was found.
std::string NoControllerReason(const std::vector<ControllerEntry>& found, bool& permissionDenied) {
    permissionDenied = false;
    for (const ControllerEntry& c : found) {
        if (!c.usable) {
            permissionDenied = c.permissionDenied;
            return "the controller at " + c.path + " cannot be opened: " + c.openError +
                   (permissionDenied ? "; " + PermissionHint() : std::string());
        }
    }
    return "no controller found (USB " + Hex(VENDOR_ID_CONTROLLER) + ":" +
           Hex(PRODUCT_ID_CONTROLLER) +
           "); connect it with LB + RB held so that it starts in boot mode";
}

// A failed open is tested first, since without handles a missing answer says nothing about the
// controller.
std::string NotAcceptedReason(const TypeQueryResult& q) {
    if (!q.opened) {
        return "its report handles could not be opened";
    }
    if (q.AnsweredOtherType() && q.lastType) {
        return "it answered type " + Hex(*q.lastType) + ", which this updater does not flash";
    }
    return "it did not answer the type query (is it in boot mode? re-plug it with LB + RB held)";
}

// Exit codes are not in order of severity, so they are compared by rank. On a tie the first
// argument stays: of 130 and 143, both rank 10, a is returned.
int MoreSevere(int a, int b) {
    auto rank = [](int code) {
        // Tested ahead of the switch, whose default would rank a stop as an ordinary failure.
        if (code > 128) {
            return 10;  // stopped by a signal
        }
        switch (code) {
            case EXIT_OK:
                return 0;
            case EXIT_USAGE:
                return 1;
            case EXIT_NO_CONTROLLER:
                return 2;
            case EXIT_IMAGE_REFUSED:
                return 3;
            case EXIT_IN_USE:
                return 4;
            default:
                return 5;  // EXIT_UPDATE_FAILED and anything unforeseen
        }
    };
    return rank(b) > rank(a) ? b : a;
}

// The type key is present even without an answer, then as null.
json ControllerJson(const ControllerEntry& c) {
    return {{"path", c.path},
            {"answers", c.query.answers},
            {"accepted", c.query.accepted},
            {"type", c.query.lastType ? json(*c.query.lastType) : json(nullptr)}};
}

namespace {

// An id that is the path itself is not written twice; otherwise the result looks like "ID (PATH)".
std::string Describe(const std::string& id, const std::string& path) {
    return id == path ? id : id + " (" + path + ")";
}

// For interfaces that were listed but not queried, so there are no answers or type to give.
// Starting from json::array() makes an empty list print as [] and not as null.
json Attached(const std::vector<HidInterfaceInfo>& interfaces) {
    json list = json::array();
    for (const HidInterfaceInfo& info : interfaces) {
        list.push_back(
            {{"id", ControllerId(info)},
             {"path", info.path},
             {"serial", info.serialNumber.empty() ? json(nullptr) : json(info.serialNumber)}});
    }
    return list;
}

// For controllers that were queried: the same id, path and serial as above, plus what
// ControllerJson says about the answers.
json Attached(const std::vector<ControllerEntry>& entries) {
    json list = json::array();
    for (const ControllerEntry& c : entries) {
        json one = ControllerJson(c);
        one.erase("path");
        one["id"] = c.id;
        one["path"] = c.path;
        one["serial"] = c.serial.empty() ? json(nullptr) : json(c.serial);
        list.push_back(std::move(one));
    }
    return list;
}

std::string AttachedText(const std::vector<HidInterfaceInfo>& listed) {
    std::string text;
    for (const HidInterfaceInfo& info : listed) {
        text += (text.empty() ? "" : ", ") + Describe(ControllerId(info), info.path);
    }
    return text.empty() ? "none" : text;
}

}  // namespace

// Writes the details into j and returns the result that goes with them. InUse and NotAccepted need
// choice.why to be set, and InUse also needs that entry's inUseBy; neither is checked here.
Result ChoiceRefused(const Choice& choice, const std::string& id, bool all, json& j) {
    using Verdict = Choice::Verdict;
    const ControllerEntry* why = choice.why ? &choice.entries[*choice.why] : nullptr;
    // --all with nothing it can flash: no controllers, and whether a permission was denied.
    const auto nothingToFlash = [&] {
        // Only the flag is wanted from this call; the text it returns is dropped.
        bool denied = false;
        NoControllerReason(choice.entries, denied);
        j["controllers"] = json::array();
        j["permission_denied"] = denied;
    };
    switch (choice.verdict) {
        case Verdict::SeveralAccepted: {
            std::string ids;
            for (const size_t i : choice.accepted) {
                ids += (ids.empty() ? "" : ", ") +
                       Describe(choice.entries[i].id, choice.entries[i].path);
            }
            j["controllers"] = Attached(choice.entries);
            return {EXIT_USAGE, "several_controllers",
                    std::to_string(choice.accepted.size()) +
                        " controllers answer an accepted type: " + ids +
                        ". Pick one with --device ID, or flash them all with --all."};
        }
        case Verdict::NoSuchId:
            j["controllers"] = Attached(choice.listed);
            return {EXIT_USAGE, "bad_option",
                    "--device " + id + ": no controller has this id; attached: " +
                        AttachedText(choice.listed) + "."};
        case Verdict::SeveralWithId: {
            // An interface matches by its id, its path or its serial number, and counts once even
            // if several of these fit. An empty serial number is left out so that it cannot match
            // an empty id.
            const size_t n = static_cast<size_t>(
                std::count_if(choice.listed.begin(), choice.listed.end(), [&](const auto& info) {
                    return ControllerId(info) == id || info.path == id ||
                           (!info.serialNumber.empty() && info.serialNumber == id);
                }));
            j["controllers"] = Attached(choice.listed);
            return {EXIT_USAGE, "bad_option",
                    "--device " + id + ": " + std::to_string(n) +
                        " controllers have this id; pick one by its path; attached: " +
                        AttachedText(choice.listed) + "."};
        }
        case Verdict::InUse:
            if (all) {
                nothingToFlash();
                return {EXIT_IN_USE, "controller_in_use",
                        "no controller can be flashed: the one at " + why->path + " is in use by " +
                            why->query.inUseBy->Describe() + "; nothing was sent to it."};
            }
            j["controller"] = ControllerJson(*why);
            // Must follow the assignment above, which replaces the whole controller object.
            j["controller"]["in_use_by"] = HolderJson(*why->query.inUseBy);
            return {EXIT_IN_USE, "controller_in_use",
                    "the controller at " + why->path + " is in use by " +
                        why->query.inUseBy->Describe() +
                        "; nothing was sent to it. Run the update once that program has ended."};
        case Verdict::NotAccepted:
            if (all) {
                nothingToFlash();
                return {EXIT_NO_CONTROLLER, "no_controller",
                        "no controller answered an accepted type; the one at " + why->path +
                            " is not accepted: " + NotAcceptedReason(why->query)};
            }
            j["controller"] = ControllerJson(*why);
            return {EXIT_NO_CONTROLLER, "no_controller",
                    "the controller at " + why->path +
                        " is not accepted: " + NotAcceptedReason(why->query)};
        // RunUpdate deals with Chosen and Stopped before it calls this, so what follows is worded
        // for NoneFound.
        case Verdict::NoneFound:
        case Verdict::Chosen:
        case Verdict::Stopped:
            break;
    }
    if (all) {
        nothingToFlash();
    }
    bool denied = false;
    const std::string reason = NoControllerReason(choice.entries, denied);
    j["permission_denied"] = denied;
    return {EXIT_NO_CONTROLLER, "no_controller", reason};
}

// A run ends in one of three ways: it never started, its start was turned down, or it ran and has
// a report. Only the last fills in outcome, stage and verified. The text in say goes in front of
// the error line, so that with --all it names the controller.
RunEnding EndOfRun(Output& out, const UpdateBatch& batch, size_t run, const ImageReport& image,
                   const std::string& imagePath, const std::string& say) {
    RunEnding end;
    json& f = end.fields;
    const int signal = StopSignal();
    const std::optional<StartResult> started = batch.Started(run);
    if (!started) {  // a stop came before its start
        end.result = StoppedResult(signal != 0 ? signal : SIGINT, "before anything was written.");
        f["signal"] = SignalName(signal != 0 ? signal : SIGINT);
        f["log"] = nullptr;
        return end;
    }
    const CUpdater& updater = batch.Updater(run);
    std::string logLine;
    if (updater.HasLog()) {
        f["log"] = updater.LogPath().string();
        logLine = " Log: " + updater.LogPath().string();
    } else {
        f["log"] = nullptr;
        end.withoutLog = true;
    }
    if (*started == StartResult::NotOpened) {
        // RunUpdate has already turned away an image it could not read, so here it was the start's
        // own opening of the file that failed.
        end.result = {EXIT_USAGE, "unreadable_image", "cannot open image " + imagePath + "."};
    } else if (*started == StartResult::TooShort) {
        end.result = {EXIT_IMAGE_REFUSED, "image_refused",
                      "image " + imagePath + " refused: " +
                          (image.reason.empty() ? "shorter than its header" : image.reason) +
                          "; nothing was erased."};
    } else {
        const RunReport report = batch.Report(run);
        // lastStage is used only if a stage was reached; before that the messages say "start".
        const std::string stage = report.stageReached ? StageName(report.lastStage) : "start";
        f["outcome"] = OutcomeKey(report.outcome);
        f["outcome_text"] = OutcomeName(report.outcome);
        f["stage"] = stage;
        f["verified"] = VerifiedJson(report);
        // Null means that no erase failed, which keeps a failure at offset 0 distinct from it.
        f["erase_failed_at"] = report.eraseFailed ? json(report.eraseFailedOffset) : json(nullptr);
        const bool logComplete = LogComplete(updater);
        f["log_complete"] = logComplete;
        // A missing log also has log_complete false, but it is not called incomplete.
        if (updater.HasLog() && !logComplete) {
            out.Error(say + "the log " + updater.LogPath().string() +
                      " is incomplete: some of its lines could not be written");
        }
        if (report.outcome == UpdateOutcome::Stopped) {
            f["signal"] = SignalName(signal != 0 ? signal : SIGINT);
        } else if (signal != 0) {
            f["signal"] = SignalName(signal);  // it came too late to stop anything
        }
        end.result = FromReport(report, stage, signal, image, imagePath);
    }
    // Empty without a log; otherwise it starts with the space that parts it from the message.
    end.result.message += logLine;
    return end;
}

// Empty if the stop concerned no run, and the caller then prints nothing. With honoured 2 and
// runToTheirEnd 1 the text says ": stopping 2 updates before their next chunk or stage; 1 whose
// head is saved runs to its end".
std::string StopNoticeText(int signal, const StopNotice& n, bool all) {
    if (n.honoured + n.runToTheirEnd == 0) {
        return {};
    }
    std::string text = StopCauseText(signal);
    if (n.runToTheirEnd == 0) {
        text += all ? ": stopping every update before its next chunk or stage"
                    : ": stopping before the next chunk or stage";
    } else if (n.honoured == 0) {
        text += all ? (n.runToTheirEnd == 1 ? ": the head is saved, the update runs to its end"
                                            : ": every head is saved, the updates run to their end")
                    : ": the head is saved, the update runs to its end";
    } else {
        text += ": stopping " + std::to_string(n.honoured) +
                (n.honoured == 1 ? " update before its next chunk or stage; "
                                 : " updates before their next chunk or stage; ") +
                std::to_string(n.runToTheirEnd) +
                (n.runToTheirEnd == 1 ? " whose head is saved runs to its end"
                                      : " whose heads are saved run to their end");
    }
    // The hint about a further stop is optional: a null pointer leaves the brackets out.
    if (const char* again = StopAgainText(signal)) {
        text += std::string(" (") + again + ")";
    }
    return text;
}

}  // namespace tevoro::cli
