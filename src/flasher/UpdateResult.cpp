#include "flasher/UpdateResult.h"

#include <csignal>

#include "flasher/ExitCodes.h"
#include "flasher/Progress.h"
#include "flasher/RunSummary.h"
#include "flasher/Signals.h"
#include "wire/Packet.h"

namespace tevoro::cli {

namespace {

const char* const kBootMode =
    " The controller stays in boot mode and can be flashed again: re-plug it with LB + RB held and "
    "run the update once more.";

}  // namespace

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

bool LogComplete(const CUpdater& updater) {
    return updater.HasLog() && !updater.LogWriteFailed();
}

Result FromReport(const RunReport& r, const std::string& stage, int stopSignal,
                  const ImageReport& image, const std::string& imagePath) {
    const OutcomeInfo info = DescribeOutcome(r.outcome);
    switch (info.kind) {
        case OutcomeKind::Success:
            if (stopSignal != 0) {
                // The signal came once the head was being saved: from there on an update runs to
                // its end, so it stopped nothing.
                return {EXIT_OK, "success",
                        SuccessMessage(r) + " " + StopCauseText(stopSignal) +
                            " came after the head was saved, too late to stop the update: it "
                            "ran to its end."};
            }
            return {EXIT_OK, "success", SuccessMessage(r)};
        case OutcomeKind::Stopped: {
            const int signal = stopSignal != 0 ? stopSignal : SIGINT;
            return {ExitCodeForSignal(signal), "stopped",
                    std::string("Stopped by ") + StopCauseText(signal) + " during the " + stage +
                        " stage." + kBootMode};
        }
        case OutcomeKind::Refused:
            return {EXIT_IMAGE_REFUSED, "image_refused",
                    "image " + imagePath + " refused: " +
                        (image.reason.empty() ? std::string(info.text) : image.reason) +
                        "; nothing was erased."};
        case OutcomeKind::NoController:
            return {EXIT_NO_CONTROLLER, "no_controller", "No controller was found."};
        case OutcomeKind::Failed:
            break;
    }
    if (r.outcome == UpdateOutcome::NotRun) {
        return {EXIT_UPDATE_FAILED, "update_failed", "Failed: the update did not run."};
    }
    return {EXIT_UPDATE_FAILED, "update_failed",
            FailureLine(r, stage) + (info.flashTouched ? kBootMode : "")};
}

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

std::string NotAcceptedReason(const TypeQueryResult& q) {
    if (!q.opened) {
        return "its report handles could not be opened";
    }
    if (q.AnsweredOtherType() && q.lastType) {
        return "it answered type " + Hex(*q.lastType) + ", which this updater does not flash";
    }
    return "it did not answer the type query (is it in boot mode? re-plug it with LB + RB held)";
}

int MoreSevere(int a, int b) {
    auto rank = [](int code) {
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

}  // namespace tevoro::cli
