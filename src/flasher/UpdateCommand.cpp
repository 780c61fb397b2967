// update IMAGE: finds the controller (the one there is, or the one --device names), asks its type,
// runs the updater and says in its last line what happened, what was verified and where the log
// is. --all hands over to UpdateAll.cpp once the image and the devices are set up.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/RunOutputs.h"
#include "flasher/Commands.h"
#include "flasher/ExitCodes.h"
#include "flasher/FlashDump.h"
#include "flasher/Progress.h"
#include "flasher/RunSummary.h"
#include "flasher/Selection.h"
#include "flasher/Signals.h"
#include "flasher/TestHooks.h"
#include "flasher/UpdateAll.h"
#include "flasher/UpdateResult.h"
#include "sim/SimController.h"
#include "texts/SystemUiLanguage.h"
#include "update/Outcome.h"
#include "update/PlatformSleepInhibitor.h"
#include "update/Updater.h"
#include "wire/Packet.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

}  // namespace

int RunUpdate(Output& out, const UpdateArgs& args) {
    json j = {{"command", "update"}};
    std::string logLine;  // " Log: PATH" once a log exists
    DeviceSetup devices;
    auto finish = [&](Result r) {
        r.message += logLine;
        if (const std::optional<bool> complete = devices.TraceComplete()) {
            j["trace_complete"] = *complete;
        }
        return PrintResult(out, j, r);
    };
    auto stopped = [&](const std::string& when) {
        const int signal = StopSignal();
        j["signal"] = SignalName(signal);
        return finish({ExitCodeForSignal(signal), "stopped",
                       std::string("Stopped by ") + StopCauseText(signal) + " " + when});
    };

    // From the start a stop is the update's to say: a stop before anything was written says so
    // and ends with its exit code.
    CatchStopSignals();

    // A file that cannot be read is a usage error and touches no controller. Every other verdict
    // comes from the same start and procedure as the dialog's, so the log says the same.
    const ImageReport image = InspectImage(Utf8Path(args.image));
    j["image"] = ImageJson(image);
    if (image.verdict == ImageVerdict::Unreadable) {
        return finish({EXIT_USAGE, "unreadable_image",
                       "cannot read image " + args.image + ": " + image.reason});
    }

    // What the run reads and writes: no file it writes may be another of them, or it would be
    // emptied (the image under --log, the scenario under --trace, the trace under --log). Every
    // output is checked against the others before the first is opened, and none is emptied until
    // all could be opened: a refused run leaves every file as it was.
    RunFiles files;
    files.Add(Utf8Path(args.image), "the image");
    std::string error;
    if (!devices.Init(args.devices, files, error)) {
        return finish({EXIT_USAGE, "bad_option", error});
    }
    RunOutputs outputs(files);
    std::optional<size_t> traceOutput, dumpOutput, logOutput;
    if (!args.devices.trace.empty()) {
        traceOutput =
            outputs.Add(Utf8Path(args.devices.trace), "the trace", RunOutputs::Kind::File);
    }
    if (!args.simFlashOut.empty()) {
        dumpOutput =
            outputs.Add(Utf8Path(args.simFlashOut), "the flash dump", RunOutputs::Kind::File);
    }
    // The log is made only once the controller answered; with --all the folder of the logs is
    // made now.
    if (!args.log.empty()) {
        logOutput =
            args.all ? outputs.Add(Utf8Path(args.log), "the log folder", RunOutputs::Kind::Folder)
                     : outputs.Add(Utf8Path(args.log), "the log", RunOutputs::Kind::Later);
    }
    auto refused = [&](const RunOutputs::Refusal& r) {
        std::string message;
        if (r.output == traceOutput) {
            message = "cannot create the trace file " + args.devices.trace + ": it " + r.reason;
        } else if (r.output == dumpOutput) {
            message = "--sim-flash-out: " + args.simFlashOut + " " + r.reason;
        } else if (args.all && r.why == RunOutputs::Refusal::Why::Unusable) {
            message = "--log " + args.log +
                      ": with --all it names a folder, and this is none that can be made";
        } else {
            message = "--log " + args.log + " " + r.reason + ".";
        }
        return finish({EXIT_USAGE, "bad_option", message});
    };
    if (const auto refusal = outputs.Check()) {
        return refused(*refusal);
    }
    if (StopSignal() != 0) {
        return stopped("before anything was written.");
    }
    if (const auto refusal = outputs.Open()) {
        return refused(*refusal);
    }
    if (traceOutput) {
        devices.TraceTo(outputs.Take(*traceOutput), Utf8Path(args.devices.trace));
    }
    FlashDumpFile flashDump;
    if (dumpOutput) {
        flashDump.Use(outputs.Take(*dumpOutput), Utf8Path(args.simFlashOut));
    }
    if (args.devices.simulate) {
        j["simulated"] = {{"scenario", devices.ScenarioName()}};
    }
    Clock& clock = devices.GetClock();

    if (args.all) {
        return RunUpdateAll(out, args, image, devices, files, std::move(j));
    }
    Selection selection = SelectControllers(
        devices.Backend(), clock, args.device.empty() ? Pick::Only : Pick::Device, args.device);
    if (selection.refusal) {
        j["controllers"] = selection.attached;
        return finish(*selection.refusal);
    }
    if (selection.chosen.empty()) {
        bool denied = false;
        const std::string reason = NoControllerReason(selection.entries, denied);
        j["permission_denied"] = denied;
        return finish({EXIT_NO_CONTROLLER, "no_controller", reason});
    }
    ControllerEntry& chosen = selection.entries[selection.chosen.front()];
    CHid& hid = *chosen.connection;
    const TypeQueryResult& query = chosen.query;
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
    UpdateFeedback* feedback = &progress;
    const int hookSignal = args.simSignal != 0 ? args.simSignal : SIGINT;
    if (args.simInterruptAt) {
        signalHook = std::make_unique<SignalAt>(*args.simInterruptAt, hookSignal, progress);
    } else if (args.simInterruptAtStage) {
        signalHook = std::make_unique<SignalAt>(*args.simInterruptAtStage, hookSignal, progress);
    }
    if (signalHook) {
        feedback = signalHook.get();
    }
    // A simulated controller is no reason to keep the machine awake.
    const std::unique_ptr<SleepInhibitor> inhibitor = args.devices.simulate
                                                          ? std::make_unique<NullSleepInhibitor>()
                                                          : MakePlatformSleepInhibitor();
    // The selection above found the controller: the procedure need not ask discovery again.
    CUpdater updater({hid, clock, *feedback, language, [] { return true; }, inhibitor.get()});
    progress.SetStop([&updater] { updater.RequestStop(); });
    if (!args.log.empty()) {
        updater.SetLogPath(Utf8Path(args.log));
    }
    updater.SetRunFiles(files);
    SetUpdateRunning(true);
    const StartResult started = updater.StartUpdate(Utf8Path(args.image));
    // A log is named only when it exists.
    if (updater.HasLog()) {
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
    SetUpdateRunning(false);
    const RunReport report = updater.LastReport();
    const std::string stage = report.stageReached ? StageName(report.lastStage) : "start";
    j["outcome"] = OutcomeKey(report.outcome);
    j["outcome_text"] = OutcomeName(report.outcome);
    j["stage"] = stage;
    j["verified"] = VerifiedJson(report);
    j["erase_failed_at"] = report.eraseFailed ? json(report.eraseFailedOffset) : json(nullptr);
    const bool logComplete = LogComplete(updater);
    j["log_complete"] = logComplete;
    if (updater.HasLog() && !logComplete) {
        out.Error("the log " + updater.LogPath().string() +
                  " is incomplete: some of its lines could not be written");
    }
    if (report.outcome == UpdateOutcome::Stopped) {
        j["signal"] = SignalName(StopSignal() != 0 ? StopSignal() : SIGINT);
    } else if (StopSignal() != 0) {
        j["signal"] = SignalName(StopSignal());  // it came too late to stop anything
    }

    if (sim::SimController* simulated = devices.Sim()) {
        const size_t index = SimControllerAt(*simulated, chosen.path);
        j["simulated"]["flash_bytes"] = simulated->ControllerScenario(index).flashSize;
        // A copy of the whole simulated flash only when it is to be written out: it would
        // double the peak memory of a simulated run.
        if (!args.simFlashOut.empty() && !flashDump.Write(simulated->Flash(index), error)) {
            out.Error("--sim-flash-out: " + error);
        }
    }
    return finish(FromReport(report, stage, StopSignal(), image, args.image));
}

}  // namespace tevoro::cli
