// update IMAGE: checks the image and the files the run writes, chooses the controllers (the one
// there is, the one --device names, or with --all every one that answers an accepted type), runs
// the update on them as one batch and says in its last line what happened, what was verified and
// where the log is. An update of one controller is a batch of one; --all ends with a summary
// (AllSummary.cpp).
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/RunOutputs.h"
#include "flasher/AllSummary.h"
#include "flasher/Commands.h"
#include "flasher/Console.h"
#include "flasher/ExitCodes.h"
#include "flasher/FlashDump.h"
#include "flasher/Progress.h"
#include "flasher/ProgressBoard.h"
#include "flasher/Signals.h"
#include "flasher/TestHooks.h"
#include "flasher/UpdateResult.h"
#include "runs/Choice.h"
#include "runs/UpdateBatch.h"
#include "sim/SimController.h"
#include "texts/SystemUiLanguage.h"
#include "wire/Packet.h"

namespace tevoro::cli {

namespace {

using nlohmann::json;

bool StopCaught() {
    return StopSignal() != 0;
}

// Why a controller that answered is not flashed by --all, in a few words and in a line.
NotFlashed WhyNotFlashed(const ControllerEntry& c, std::string& line) {
    if (c.query.inUseBy) {
        line = c.id + ": in use by " + c.query.inUseBy->Describe() +
               "; nothing was sent to it and it is not flashed";
        return {c.id, "in use"};
    }
    if (!c.usable) {
        line = c.id + ": not flashed: it cannot be opened: " + c.openError;
        return {c.id, "cannot be opened"};
    }
    line = c.id + ": not flashed: " + NotAcceptedReason(c.query);
    if (c.query.AnsweredOtherType() && c.query.lastType) {
        return {c.id, "type " + Hex(*c.query.lastType)};
    }
    return {c.id, c.query.opened ? "no answer to the type query" : "cannot be opened"};
}

}  // namespace

int RunUpdate(Output& out, const UpdateArgs& args) {
    json j = {{"command", "update"}};
    if (args.all) {
        j["all"] = true;
    }
    DeviceSetup devices;
    bool batchStarted = false;
    auto finish = [&](Result r) {
        // Until the runs start, a stop caught meanwhile is what ends the program.
        if (!batchStarted && StopCaught() && r.result != "stopped") {
            r = StoppedResult(StopSignal(), "before anything was written.");
        }
        if (r.result == "stopped" && !batchStarted) {
            j["signal"] = SignalName(StopSignal());
        }
        if (const std::optional<bool> complete = devices.TraceComplete()) {
            j["trace_complete"] = *complete;
        }
        return PrintResult(out, j, r);
    };
    auto stoppedBeforeAnything = [&] {
        return finish(StoppedResult(StopSignal(), "before anything was written."));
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
    // emptied (the image under --log, the scenario under --trace, the trace under --log). Every
    // output is checked against the others before the first is opened, and none is emptied until
    // all could be opened: a refused run leaves every file as it was.
    RunFiles files;
    files.Add(Utf8Path(args.image), "the image");
    std::string error;
    if (!devices.Init(args.devices, files, error)) {
        return finish({EXIT_USAGE, "bad_option", error});
    }
    const BatchLogs logs{args.all ? BatchLogs::Kind::PerController : BatchLogs::Kind::One,
                         Utf8Path(args.log)};
    RunOutputs outputs(files);
    std::optional<size_t> traceOutput, dumpOutput, logOutput;
    std::map<size_t, std::string> controllerLogs;  // output: the controller whose log it would be
    if (!args.devices.trace.empty()) {
        traceOutput =
            outputs.Add(Utf8Path(args.devices.trace), "the trace", RunOutputs::Kind::File);
    }
    if (!args.simFlashOut.empty()) {
        dumpOutput =
            outputs.Add(Utf8Path(args.simFlashOut), "the flash dump", RunOutputs::Kind::File);
    }
    // The log is made only once the controller answered; with --all the folder of the logs is
    // made now, and every name a controller's log could take in it is checked with the rest.
    if (!args.log.empty()) {
        logOutput = args.all ? outputs.Add(logs.path, "the log folder", RunOutputs::Kind::Folder)
                             : outputs.Add(logs.path, "the log", RunOutputs::Kind::Later);
        if (args.all) {
            const std::vector<HidInterfaceInfo> listed =
                ListControllerInterfaces(devices.Backend());
            const std::vector<std::filesystem::path> paths = PossibleLogPaths(logs, listed);
            for (size_t i = 0; i < paths.size(); ++i) {
                controllerLogs[outputs.Add(paths[i], "a controller's log",
                                           RunOutputs::Kind::Later)] = paths[i].string();
            }
        }
    }
    auto refused = [&](const RunOutputs::Refusal& r) {
        std::string message;
        if (r.output == traceOutput) {
            message = "cannot create the trace file " + args.devices.trace + ": it " + r.reason;
        } else if (r.output == dumpOutput) {
            message = "--sim-flash-out: " + args.simFlashOut + " " + r.reason;
        } else if (controllerLogs.count(r.output) != 0) {
            message = "--log " + args.log + ": a controller's log, " + controllerLogs[r.output] +
                      ", " + r.reason + ".";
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
    if (StopCaught()) {
        return stoppedBeforeAnything();
    }
    if (const auto refusal = outputs.Open()) {
        return refused(*refusal);
    }
    // Every update keeps its trace in the state folder; --trace writes one where asked as well.
    devices.TraceUpdate(traceOutput ? outputs.Take(*traceOutput) : SafeFile(),
                        Utf8Path(args.devices.trace));
    FlashDumpFile flashDump;
    if (dumpOutput) {
        flashDump.Use(outputs.Take(*dumpOutput), Utf8Path(args.simFlashOut));
    }
    if (args.devices.simulate) {
        j["simulated"] = {{"scenario", devices.ScenarioName()}};
    }

    // Which controllers: asked their type, each on a connection of its own. The test hook raises
    // its signal once the first type query has gone out.
    const int hookSignal = args.simSignal != 0 ? args.simSignal : SIGINT;
    const auto stopAskedWhileChoosing = [&] {
        if (args.simInterruptAtTypeQuery && devices.Sim() != nullptr && !StopCaught()) {
            for (size_t i = 0; i < devices.Sim()->ControllerCount(); ++i) {
                if (devices.Sim()->CommandCount(CMD_GAMEPAD_TYPE, i) > 0) {
                    std::raise(hookSignal);
                    break;
                }
            }
        }
        return StopCaught();
    };
    const Pick pick = args.all ? Pick::All : args.device.empty() ? Pick::Only : Pick::Device;
    Choice choice = ChooseControllers(devices.Backend(), devices.GetClock(), pick, args.device,
                                      stopAskedWhileChoosing);
    if (choice.verdict == Choice::Verdict::Stopped) {
        return stoppedBeforeAnything();
    }
    if (choice.verdict != Choice::Verdict::Chosen) {
        return finish(ChoiceRefused(choice, args.device, args.all, j));
    }
    std::vector<NotFlashed> notFlashed;
    std::vector<std::string> ids;
    for (size_t i = 0; i < choice.entries.size(); ++i) {
        const ControllerEntry& c = choice.entries[i];
        if (std::find(choice.chosen.begin(), choice.chosen.end(), i) != choice.chosen.end()) {
            ids.push_back(c.id);
        } else {
            // A controller that answered nothing accepted, or another program holds, is named.
            std::string line;
            notFlashed.push_back(WhyNotFlashed(c, line));
            out.Error(line);
        }
    }
    if (args.all) {
        std::string list;
        for (const std::string& id : ids) {
            list += (list.empty() ? "" : ", ") + id;
        }
        out.Line("flashing " + std::to_string(ids.size()) +
                 (ids.size() == 1 ? " controller: " : " controllers: ") + list);
    } else {
        const ControllerEntry& c = choice.entries[choice.chosen.front()];
        j["controller"] = ControllerJson(c);
        out.Line("controller: " + c.path + ", type " + Hex(*c.query.lastType));
    }

    // What each run shows: the progress on its own, or its row of the board. The test hook raises
    // its signal from the first run's, in front of what it shows.
    SystemUiLanguage language;
    const std::unique_ptr<SleepInhibitor> inhibitor = devices.SleepInhibitorForUpdate();
    CliProgress progress(out, StdoutIsTerminal());
    ProgressBoard board(out, StdoutIsTerminal() && EscapesClearLines(), ids);
    std::vector<std::unique_ptr<RowProgress>> rows;
    std::vector<UpdateFeedback*> feedback;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (args.all) {
            rows.push_back(std::make_unique<RowProgress>(board, i));
            feedback.push_back(rows.back().get());
        } else {
            feedback.push_back(&progress);
        }
    }
    std::unique_ptr<SignalAt> signalHook;
    if (args.simInterruptAt) {
        signalHook = std::make_unique<SignalAt>(*args.simInterruptAt, hookSignal, *feedback[0]);
    } else if (args.simInterruptAtStage) {
        signalHook =
            std::make_unique<SignalAt>(*args.simInterruptAtStage, hookSignal, *feedback[0]);
    }
    if (signalHook) {
        feedback[0] = signalHook.get();
    }

    UpdateBatch batch(
        {devices.Backend(), devices.GetClock(), language, inhibitor.get(), StopCaught}, choice,
        logs, files);
    if (args.all) {
        board.Start();
    }
    SetUpdateRunning(true);
    batchStarted = true;
    batch.Start(Utf8Path(args.image), feedback, [&](const StopNotice& notice) {
        const std::string text = StopNoticeText(StopSignal(), notice, args.all);
        if (!text.empty()) {
            out.Error(text);
        }
    });
    // A log is named only when it exists.
    for (size_t i = 0; i < batch.Size(); ++i) {
        if (batch.Started(i) && !batch.Updater(i).HasLog()) {
            out.Error((args.all ? batch.Controller(i).id + ": " : std::string()) +
                      "no log could be created (" + batch.Updater(i).LogPath().string() +
                      "); the update goes on without it");
        }
    }
    batch.WaitForAll();
    SetUpdateRunning(false);

    std::vector<RunEnding> ends;
    for (size_t i = 0; i < batch.Size(); ++i) {
        ends.push_back(EndOfRun(out, batch, i, image, args.image,
                                args.all ? batch.Controller(i).id + ": " : std::string()));
    }
    if (args.all) {
        return FinishAll(out, batch, std::move(ends), notFlashed, board, j, finish);
    }
    j.update(ends[0].fields);
    if (batch.Started(0) == StartResult::Started) {
        if (sim::SimController* simulated = devices.Sim()) {
            const size_t index = SimControllerAt(*simulated, batch.Controller(0).path);
            j["simulated"]["flash_bytes"] = simulated->ControllerScenario(index).flashSize;
            // A copy of the whole simulated flash only when it is to be written out: it would
            // double the peak memory of a simulated run.
            if (!args.simFlashOut.empty() && !flashDump.Write(simulated->Flash(index), error)) {
                out.Error("--sim-flash-out: " + error);
            }
        }
    }
    return finish(ends[0].result);
}

}  // namespace tevoro::cli
