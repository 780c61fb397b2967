// update IMAGE: finds the controller, asks its type, runs the updater and says in its last line
// what happened, what was verified and where the log is.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/FlashDump.h"
#include "flasher/Progress.h"
#include "flasher/RunSummary.h"
#include "flasher/Signals.h"
#include "flasher/TestHooks.h"
#include "sim/SimController.h"
#include "texts/SystemUiLanguage.h"
#include "update/Outcome.h"
#include "update/PlatformSleepInhibitor.h"
#include "update/Updater.h"
#include "wire/Packet.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

struct Result {
    int code;
    std::string result;   // machine-readable category
    std::string message;  // the last line
};

const char* const kBootMode =
    " The controller stays in boot mode and can be flashed again: re-plug it with LB + RB held and "
    "run the update once more.";

// Whether every write to the log reached it.
bool LogComplete(const CUpdater& updater) {
    return updater.LogIsOpen() && !updater.LogWriteFailed();
}

// The category, exit code and last line of a run that started, from its outcome's kind.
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

// Explains why no controller could be used: none there, or one that cannot be opened.
std::string NoControllerReason(HidBackend& backend, bool& permissionDenied) {
    permissionDenied = false;
    for (const ControllerInterface& c : FindControllerInterfaces(backend)) {
        if (!c.usable) {
            permissionDenied = c.error.kind == HidErrorKind::PermissionDenied;
            return "the controller at " + c.info.path + " cannot be opened: " +
                   (c.error.text.empty() ? std::string("no reason given") : c.error.text) +
                   (permissionDenied ? "; " + PermissionHint() : std::string());
        }
    }
    return "no controller found (USB " + Hex(VENDOR_ID_CONTROLLER) + ":" +
           Hex(PRODUCT_ID_CONTROLLER) +
           "); connect it with LB + RB held so that it starts in boot mode";
}

// The flasher goes on only with an accepted answer. A controller that answered only other types
// is another product; a silent one may be in its normal mode or busy: neither is flashed.
std::string NotAcceptedReason(const TypeQueryResult& q) {
    if (!q.opened) {
        return "its report handles could not be opened";
    }
    if (q.AnsweredOtherType() && q.lastType) {
        return "it answered type " + Hex(*q.lastType) + ", which this updater does not flash";
    }
    return "it did not answer the type query (is it in boot mode? re-plug it with LB + RB held)";
}

}  // namespace

int RunUpdate(Output& out, const UpdateArgs& args) {
    json j = {{"command", "update"}};
    std::string logLine;  // " Log: PATH" once a log exists
    auto finish = [&](Result r) {
        r.message += logLine;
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
    };
    auto stopped = [&](const std::string& when) {
        const int signal = StopSignal();
        j["signal"] = SignalName(signal);
        return finish({ExitCodeForSignal(signal), "stopped",
                       std::string("Stopped by ") + StopCauseText(signal) + " " + when});
    };

    // A file that cannot be read is a usage error and touches no controller. Every other verdict
    // comes from the same start and procedure as the dialog's, so the log says the same.
    const ImageReport image = InspectImage(Utf8Path(args.image));
    j["image"] = ImageJson(image);
    if (image.verdict == ImageVerdict::Unreadable) {
        return finish({EXIT_USAGE, "unreadable_image",
                       "cannot read image " + args.image + ": " + image.reason});
    }

    // What the run reads and writes: no file it writes may be another of them, or it would be
    // emptied (the image under --log, the scenario under --trace). Each output is checked when it
    // is opened, before anything in it is touched.
    RunFiles files;
    files.Add(Utf8Path(args.image), "the image");
    DeviceSetup devices;
    std::string error;
    if (!devices.Init(args.devices, files, error)) {
        return finish({EXIT_USAGE, "bad_option", error});
    }
    FlashDumpFile flashDump;
    if (!args.simFlashOut.empty() && !flashDump.Open(Utf8Path(args.simFlashOut), files, error)) {
        return finish({EXIT_USAGE, "bad_option", "--sim-flash-out: " + error});
    }
    // The log is made only once the controller answered; a log that names one of the run's files
    // is a usage error now, before anything runs.
    if (!args.log.empty()) {
        const std::string same = files.SameFileAs(Utf8Path(args.log));
        if (!same.empty()) {
            return finish({EXIT_USAGE, "bad_option", "--log " + args.log + " " + same + "."});
        }
    }
    if (args.devices.simulate) {
        j["simulated"] = {{"scenario", devices.ScenarioName()}};
    }
    Clock& clock = devices.GetClock();

    CatchStopSignals();
    CHid hid(devices.Backend());
    if (!hid.OpenController()) {
        bool denied = false;
        const std::string reason = NoControllerReason(devices.Backend(), denied);
        j["permission_denied"] = denied;
        return finish({EXIT_NO_CONTROLLER, "no_controller", reason});
    }
    const TypeQueryResult query = QueryControllerType(hid, clock);
    j["controller"] = {{"path", hid.DevicePath()},
                       {"answers", query.answers},
                       {"accepted", query.accepted},
                       {"type", query.lastType ? json(*query.lastType) : json(nullptr)}};
    if (query.inUseBy) {
        j["controller"]["in_use_by"] = HolderJson(*query.inUseBy);
        return finish({EXIT_IN_USE, "controller_in_use",
                       "the controller at " + hid.DevicePath() + " is in use by " +
                           query.inUseBy->Describe() +
                           "; nothing was sent to it. Run the update once that program has "
                           "ended."});
    }
    if (!query.accepted) {
        return finish({EXIT_NO_CONTROLLER, "no_controller",
                       "the controller at " + hid.DevicePath() +
                           " is not accepted: " + NotAcceptedReason(query)});
    }
    out.Line("controller: " + hid.DevicePath() + ", type " + Hex(*query.lastType));
    if (StopSignal() != 0) {
        return stopped("before anything was written.");
    }

    SystemUiLanguage language;
    CliProgress progress(out, StdoutIsTerminal());
    // The signal hook of the tests sits in front of the progress, so the stop it raises is passed
    // on by the progress's own call for the same chunk.
    std::unique_ptr<SignalAt> signalHook;
    std::unique_ptr<ObserverFanOut> observers;
    UpdateObserver* observer = &progress;
    const int hookSignal = args.simSignal != 0 ? args.simSignal : SIGINT;
    if (args.simInterruptAt) {
        signalHook = std::make_unique<SignalAt>(*args.simInterruptAt, hookSignal);
    } else if (args.simInterruptAtStage) {
        signalHook = std::make_unique<SignalAt>(*args.simInterruptAtStage, hookSignal);
    }
    if (signalHook) {
        observers = std::make_unique<ObserverFanOut>(
            std::vector<UpdateObserver*>{signalHook.get(), &progress});
        observer = observers.get();
    }
    // A simulated controller is no reason to keep the machine awake.
    const std::unique_ptr<SleepInhibitor> inhibitor = args.devices.simulate
                                                          ? std::make_unique<NullSleepInhibitor>()
                                                          : MakePlatformSleepInhibitor();
    CUpdater updater({hid, clock, progress, language, observer,
                      [&hid] { return hid.TargetFound(); }, inhibitor.get()});
    progress.SetStop([&updater] { updater.RequestStop(); });
    if (!args.log.empty()) {
        updater.SetLogPath(Utf8Path(args.log));
    }
    updater.SetRunFiles(files);
    const StartResult started = updater.StartUpdate(Utf8Path(args.image));
    // A log is named only when it exists.
    if (updater.LogIsOpen()) {
        const std::string logPath = updater.LogPath().string();
        j["log"] = logPath;
        logLine = " Log: " + logPath;
    } else {
        j["log"] = nullptr;
        out.Error("no log could be created (" + updater.LogPath().string() +
                  "); the update goes on without it");
    }
    if (started == StartResult::NotOpened) {
        return finish({EXIT_USAGE, "unreadable_image", "cannot open image " + args.image + "."});
    }
    if (started == StartResult::TooShort) {
        return finish({EXIT_IMAGE_REFUSED, "image_refused",
                       "image " + args.image + " refused: " +
                           (image.reason.empty() ? "shorter than its header" : image.reason) +
                           "; nothing was erased."});
    }

    while (updater.IsWorkerRunning()) {
        progress.PassOnStop();  // a long erase makes no progress calls
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    updater.WaitForWorker();
    const RunReport report = updater.LastReport();
    const std::string stage = report.stageReached ? StageName(report.lastStage) : "start";
    j["outcome"] = OutcomeKey(report.outcome);
    j["outcome_text"] = OutcomeName(report.outcome);
    j["stage"] = stage;
    j["verified"] = VerifiedJson(report);
    j["erase_failed_at"] = report.eraseFailed ? json(report.eraseFailedOffset) : json(nullptr);
    const bool logComplete = LogComplete(updater);
    j["log_complete"] = logComplete;
    if (updater.LogIsOpen() && !logComplete) {
        out.Error("the log " + updater.LogPath().string() +
                  " is incomplete: some of its lines could not be written");
    }
    if (report.outcome == UpdateOutcome::Stopped) {
        j["signal"] = SignalName(StopSignal() != 0 ? StopSignal() : SIGINT);
    } else if (StopSignal() != 0) {
        j["signal"] = SignalName(StopSignal());  // it came too late to stop anything
    }

    if (sim::SimController* simulated = devices.Sim()) {
        j["simulated"]["flash_bytes"] = simulated->GetScenario().flashSize;
        // A copy of the whole simulated flash only when it is to be written out: it would
        // double the peak memory of a simulated run.
        if (!args.simFlashOut.empty() && !flashDump.Write(simulated->Flash(), error)) {
            out.Error("--sim-flash-out: " + error);
        }
    }
    return finish(FromReport(report, stage, StopSignal(), image, args.image));
}

}  // namespace tevoro::cli
