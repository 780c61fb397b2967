#include "flasher/Flasher.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/Utf8.h"
#include "device/ControllerQuery.h"
#include "flasher/Devices.h"
#include "flasher/ExitCodes.h"
#include "flasher/Terminal.h"
#include "image/ImageCheck.h"
#include "sim/SimController.h"
#include "texts/SystemUiLanguage.h"
#include "texts/UiLanguage.h"
#include "update/Updater.h"

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif

namespace tevoro::cli {

namespace {

using nlohmann::json;

const char* const kExitCodes =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad usage, or the image (or a --trace/--simulate file) cannot be read\n"
    "  3    no controller found, or none answered an accepted type\n"
    "  4    image refused (too short, built for another type, no data, data past the end)\n"
    "  5    the update failed; the message names the stage\n"
    "  130  stopped by Ctrl+C; the controller stays in boot mode and can be flashed again";

const char* StageName(UpdateStage stage) {
    switch (stage) {
        case UpdateStage::TypeCheck:
            return "type check";
        case UpdateStage::DeviceInfo:
            return "device information";
        case UpdateStage::Erase:
            return "erase";
        case UpdateStage::Write:
            return "write";
        case UpdateStage::BodyCheck:
            return "flash check";
        case UpdateStage::SaveHead:
            return "save head";
        case UpdateStage::HeadCheck:
            return "head check";
        case UpdateStage::Restart:
            return "restart";
        case UpdateStage::Done:
            return "done";
    }
    return "unknown";
}

// Texts meant for a person. With --json they go to stderr so stdout holds only the JSON object.
class Output {
public:
    explicit Output(bool jsonMode) : m_Json(jsonMode) {}
    bool Json() const { return m_Json; }
    std::ostream& Human() { return m_Json ? std::cerr : std::cout; }
    void Line(const std::string& text) {
        std::lock_guard lock(m_Lock);
        EndBarLocked();
        Human() << text << '\n' << std::flush;
    }
    void Error(const std::string& text) {
        std::lock_guard lock(m_Lock);
        EndBarLocked();
        std::cerr << "tevoro-flash: " << text << '\n' << std::flush;
    }
    // Redraws the progress bar in place (terminal only).
    void Bar(const std::string& text) {
        std::lock_guard lock(m_Lock);
        std::cout << '\r' << text << "\x1b[K" << std::flush;
        m_BarOpen = true;
    }
    void EndBar() {
        std::lock_guard lock(m_Lock);
        EndBarLocked();
    }
    void PrintJson(const json& j) {
        std::lock_guard lock(m_Lock);
        std::cout << j.dump(2) << '\n' << std::flush;
    }

private:
    void EndBarLocked() {
        if (m_BarOpen) {
            std::cout << '\n';
            m_BarOpen = false;
        }
    }
    bool m_Json;
    bool m_BarOpen = false;
    std::mutex m_Lock;
};

// What the user sees of a running update: stages, the write progress and the success message.
// Called on the updater's worker thread.
class CliProgress final : public UpdateObserver, public Feedback {
public:
    CliProgress(Output& out, bool terminal, std::optional<uint32_t> interruptAt)
        : m_Out(out), m_Terminal(terminal && !out.Json()), m_InterruptAt(interruptAt) {}

    // Ctrl+C is passed on from the worker's own calls as well as from the main thread's polling,
    // so the stop lands on the very next chunk.
    void SetStop(std::function<void()> requestStop) { m_RequestStop = std::move(requestStop); }
    void PassOnInterrupt() {
        if (InterruptRequested() && m_RequestStop && !m_StopSent.exchange(true)) {
            m_RequestStop();
            m_Out.Error("stopping at the next chunk (Ctrl+C again quits at once)");
        }
    }

    void OnStage(UpdateStage stage) override {
        PassOnInterrupt();
        m_Stage.store(stage);
        if (!m_Out.Json() && stage != UpdateStage::Done) {
            m_Out.Line(std::string("stage: ") + StageName(stage));
        }
    }

    void OnBytes(uint32_t done, uint32_t total) override {
        m_SeenBytes = true;
        if (m_InterruptAt && done >= *m_InterruptAt && !m_Raised) {
            m_Raised = true;
            std::raise(SIGINT);
        }
        PassOnInterrupt();
        const uint32_t percent =
            total == 0 ? 100 : static_cast<uint32_t>(uint64_t{done} * 100 / total);
        Draw(percent, done, total);
    }

    void SetUpdateProgress(uint32_t percent) override {
        if (!m_SeenBytes && percent > 0) {
            Draw(std::min(percent, 100u), 0, 0);
        }
    }
    // The procedure's success box: on a terminal it is just a line.
    void ShowUpdateMessage(std::u16string_view text) override { m_Out.Line(ToUtf8(text)); }
    void EnableUpdateButton(bool) override {}
    void ShowSuccessText(bool) override {}
    void RestoreWindowTitle() override {}

    std::optional<UpdateStage> Stage() const {
        const UpdateStage s = m_Stage.load();
        return s == kNoStage ? std::nullopt : std::optional<UpdateStage>(s);
    }

private:
    void Draw(uint32_t percent, uint32_t done, uint32_t total) {
        if (m_Out.Json()) {
            return;
        }
        const std::string bytes =
            total == 0 ? std::string()
                       : "  " + std::to_string(done) + " / " + std::to_string(total) + " bytes";
        if (m_Terminal) {
            if (percent == m_LastPercent) {
                return;  // redraw only when the figure changes
            }
            m_LastPercent = percent;
            constexpr uint32_t width = 30;
            const uint32_t filled = percent * width / 100;
            m_Out.Bar("write [" + std::string(filled, '#') + std::string(width - filled, '.') +
                      "] " + std::to_string(percent) + "%" + bytes);
            if (percent >= 100) {
                m_Out.EndBar();
            }
        } else if (percent / 10 != m_LastTenth || percent == 100) {
            // Plain lines for logs and pipes: one every 10 %.
            if (percent / 10 != m_LastTenth) {
                m_LastTenth = percent / 10;
                m_Out.Line("write: " + std::to_string(percent) + "%" + bytes);
            }
        }
    }

    static constexpr UpdateStage kNoStage = static_cast<UpdateStage>(-1);
    Output& m_Out;
    bool m_Terminal;
    std::optional<uint32_t> m_InterruptAt;
    bool m_Raised = false;
    bool m_SeenBytes = false;
    uint32_t m_LastTenth = 0;
    uint32_t m_LastPercent = 101;
    std::function<void()> m_RequestStop;
    std::atomic<bool> m_StopSent{false};
    std::atomic<UpdateStage> m_Stage{kNoStage};
};

json ImageJson(const ImageReport& r) {
    json j = {{"path", r.path.string()}, {"size", r.size}, {"verdict", VerdictName(r.verdict)}};
    if (r.headerComplete) {
        j["header"] = {{"version", r.version},
                       {"beta", r.beta},
                       {"fileContent", r.fileContent},
                       {"pid", r.pid}};
        j["record_behind_data"] = r.recordBehind;
    } else {
        j["header"] = nullptr;
        j["record_behind_data"] = false;
    }
    if (!r.reason.empty()) {
        j["reason"] = r.reason;
    }
    return j;
}

// ---- inspect ----------------------------------------------------------------------------------

int CmdInspect(Output& out, const std::string& image) {
    const ImageReport r = InspectImage(Utf8Path(image));
    int code = EXIT_OK;
    std::string verdict;
    if (r.verdict == ImageVerdict::Unreadable) {
        code = EXIT_USAGE;
    } else if (r.verdict != ImageVerdict::Fine) {
        code = EXIT_IMAGE_REFUSED;
    }
    if (out.Json()) {
        json j = {{"command", "inspect"}, {"exit_code", code}};
        j["image"] = ImageJson(r);
        out.PrintJson(j);
    }
    if (r.verdict == ImageVerdict::Unreadable) {
        out.Error("cannot read image " + image + ": " + r.reason);
        return code;
    }
    std::ostream& h = out.Human();
    h << "image:        " << image << "\n"
      << "size:         " << r.size << " bytes\n";
    if (r.headerComplete) {
        h << "version:      " << Hex(r.version) << "\n"
          << "beta:         " << Hex(r.beta) << "\n"
          << "fileContent:  " << Hex(r.fileContent) << " (" << r.fileContent << " bytes)\n"
          << "pid:          " << Hex(r.pid) << "\n"
          << "record behind the data: " << (r.recordBehind ? "present" : "missing") << "\n";
    }
    switch (r.verdict) {
        case ImageVerdict::TooShort:
            h << "verdict: refused at the start: " << r.reason << "\n";
            break;
        case ImageVerdict::WrongType:
            h << "verdict: refused for its type: " << r.reason << "\n";
            break;
        case ImageVerdict::NoData:
            h << "verdict: refused: " << r.reason << "\n";
            break;
        case ImageVerdict::DataPastEnd:
            h << "verdict: refused because its data reaches past the end of the file: " << r.reason
              << "\n";
            break;
        default:
            h << "verdict: fine\n";
            break;
    }
    h << std::flush;
    return code;
}

// ---- list -------------------------------------------------------------------------------------

int CmdList(Output& out, const DeviceOptions& options) {
    DeviceSetup devices;
    std::string error;
    if (!devices.Init(options, error)) {
        if (out.Json()) {
            out.PrintJson({{"command", "list"}, {"exit_code", EXIT_USAGE}, {"error", error}});
        }
        out.Error(error);
        return EXIT_USAGE;
    }
    const auto found = ScanControllers(devices.Backend(), devices.GetClock());
    bool anyAccepted = false;
    bool anyDenied = false;
    json list = json::array();
    for (const ControllerEntry& c : found) {
        anyAccepted = anyAccepted || c.accepted;
        anyDenied = anyDenied || c.permissionDenied;
        json j = {{"path", c.path},     {"vendor_id", c.vendorId}, {"product_id", c.productId},
                  {"opened", c.opened}, {"answers", c.answers},    {"accepted", c.accepted}};
        j["type"] = c.type ? json(*c.type) : json(nullptr);
        if (!c.openError.empty() && !c.opened) {
            j["error"] = c.openError;
            j["permission_denied"] = c.permissionDenied;
        }
        list.push_back(j);
    }
    const int code = anyAccepted ? EXIT_OK : EXIT_NO_CONTROLLER;
    if (out.Json()) {
        json j = {{"command", "list"}, {"exit_code", code}, {"controllers", list}};
        if (options.simulate) {
            j["simulated"] = {{"scenario", devices.ScenarioName()}};
        }
        out.PrintJson(j);
        if (anyDenied) {
            out.Error("permission denied: " + UdevHint());
        }
        return code;
    }
    std::ostream& h = out.Human();
    if (found.empty()) {
        h << "no controller found (USB " << Hex(VENDOR_ID_CONTROLLER) << ":"
          << Hex(PRODUCT_ID_CONTROLLER)
          << "); connect it with LB + RB held so that it starts in boot mode\n";
    }
    char ids[16];
    for (const ControllerEntry& c : found) {
        std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendorId, c.productId);
        h << c.path << "  " << ids << "  ";
        if (!c.opened) {
            h << "cannot be opened: " << c.openError << "\n";
            if (c.permissionDenied) {
                h << "    permission denied: " << UdevHint() << "\n";
            }
        } else if (!c.type) {
            h << "no answer to the type query\n";
        } else {
            h << "type " << Hex(*c.type) << (c.accepted ? " (accepted)" : " (not accepted)")
              << "\n";
        }
    }
    h << std::flush;
    return code;
}

// ---- update -----------------------------------------------------------------------------------

struct UpdateArgs {
    std::string image;
    DeviceOptions devices;
    std::string log;
    std::string simFlashOut;                 // hidden: the simulated flash, written after the run
    std::optional<uint32_t> simInterruptAt;  // hidden: Ctrl+C once this many bytes were written
};

struct Result {
    int code;
    std::string result;   // machine-readable
    std::string message;  // the last line
};

Result FromOutcome(UpdateOutcome outcome, const std::string& stage, const std::string& logLine) {
    const std::string bootMode =
        " The controller stays in boot mode and can be flashed again: re-plug it with LB + RB "
        "held and run the update once more.";
    switch (outcome) {
        case UpdateOutcome::Success:
            return {
                EXIT_OK, "success",
                "Done: the firmware was written and checked; the controller restarts." + logLine};
        case UpdateOutcome::Stopped:
            return {EXIT_STOPPED, "stopped",
                    "Stopped by Ctrl+C during the " + stage + " stage." + bootMode + logLine};
        case UpdateOutcome::TypeMismatch:
            return {EXIT_IMAGE_REFUSED, "image_refused",
                    "Refused: the image is built for another controller type; nothing was erased." +
                        logLine};
        case UpdateOutcome::NoContent:
            return {EXIT_IMAGE_REFUSED, "image_refused",
                    "Refused: the image holds no firmware data; nothing was erased." + logLine};
        case UpdateOutcome::ImageRefused:
            return {EXIT_IMAGE_REFUSED, "image_refused",
                    "Refused: the image's data does not fit what the controller expects; nothing "
                    "was erased." +
                        logLine};
        case UpdateOutcome::NoController:
            return {EXIT_NO_CONTROLLER, "no_controller", "No controller was found." + logLine};
        case UpdateOutcome::DeviceInfoFailed:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the device information stage: the controller gave no usable device "
                    "information; nothing was erased." +
                        logLine};
        case UpdateOutcome::ImageNotOpen:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the write stage: the image was not open." + bootMode + logLine};
        case UpdateOutcome::WriteFailed:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the write stage: the controller did not acknowledge a chunk of "
                    "firmware data." +
                        bootMode + logLine};
        case UpdateOutcome::BodyCheckFailed:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the flash check stage: a 4 KiB block of the flash differs from the "
                    "image or its checksum could not be read." +
                        bootMode + logLine};
        case UpdateOutcome::HeadCheckUnread:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the head check stage: the controller did not give the checksum of "
                    "its head." +
                        bootMode + logLine};
        case UpdateOutcome::HeadCheckFailed:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the head check stage: the flash head differs from the image." +
                        bootMode + logLine};
        case UpdateOutcome::SaveHeadFailed:
            return {EXIT_UPDATE_FAILED, "update_failed",
                    "Failed at the save head stage: the controller could not be reached." +
                        bootMode + logLine};
        case UpdateOutcome::NotRun:
            break;
    }
    return {EXIT_UPDATE_FAILED, "update_failed", "Failed: the update did not run." + logLine};
}

// Explains why no controller could be used: none there, or one that cannot be opened.
std::string NoControllerReason(HidBackend& backend, bool& permissionDenied) {
    permissionDenied = false;
    for (const ControllerInterface& c : ListControllerInterfaces(backend)) {
        if (!c.openable) {
            permissionDenied = c.error.kind == HidErrorKind::PermissionDenied;
            return "the controller at " + c.info.path + " cannot be opened: " +
                   (c.error.text.empty() ? std::string("no reason given") : c.error.text) +
                   (permissionDenied ? "; " + UdevHint() : std::string());
        }
    }
    return "no controller found (USB " + Hex(VENDOR_ID_CONTROLLER) + ":" +
           Hex(PRODUCT_ID_CONTROLLER) +
           "); connect it with LB + RB held so that it starts in boot mode";
}

int CmdUpdate(Output& out, const UpdateArgs& args) {
    json j = {{"command", "update"}};
    auto finish = [&](const Result& r) {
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

    // A file that cannot be read is a usage error and touches no controller. Every other verdict
    // comes from the same start and procedure as the dialog's, so the log says the same.
    const ImageReport image = InspectImage(Utf8Path(args.image));
    j["image"] = ImageJson(image);
    if (image.verdict == ImageVerdict::Unreadable) {
        return finish({EXIT_USAGE, "unreadable_image",
                       "cannot read image " + args.image + ": " + image.reason});
    }

    DeviceSetup devices;
    std::string error;
    if (!devices.Init(args.devices, error)) {
        return finish({EXIT_USAGE, "bad_option", error});
    }
    if (args.devices.simulate) {
        j["simulated"] = {{"scenario", devices.ScenarioName()}};
    }
    Clock& clock = devices.GetClock();

    CatchInterrupt();
    CHid hid(devices.Backend());
    if (!hid.OpenController()) {
        bool denied = false;
        const std::string reason = NoControllerReason(devices.Backend(), denied);
        j["permission_denied"] = denied;
        return finish({EXIT_NO_CONTROLLER, "no_controller", reason});
    }
    ControllerEntry controller;
    controller.path = hid.DevicePath();
    AskControllerType(hid, clock, controller);
    j["controller"] = {{"path", controller.path},
                       {"answers", controller.answers},
                       {"accepted", controller.accepted}};
    j["controller"]["type"] = controller.type ? json(*controller.type) : json(nullptr);
    if (!controller.accepted) {
        std::string why;
        if (!controller.opened) {
            why = controller.openError;
        } else if (!controller.type) {
            why = "it did not answer the type query";
        } else {
            why =
                "it answered type " + Hex(*controller.type) + ", which this updater does not flash";
        }
        return finish({EXIT_NO_CONTROLLER, "no_controller",
                       "the controller at " + controller.path + " is not accepted: " + why});
    }
    out.Line("controller: " + controller.path + ", type " + Hex(*controller.type));
    if (InterruptRequested()) {
        return finish({EXIT_STOPPED, "stopped", "Stopped by Ctrl+C before anything was written."});
    }

    SystemUiLanguage language;
    CliProgress progress(out, StdoutIsTerminal(), args.simInterruptAt);
    CUpdater updater({hid, clock, progress, language, &progress});
    progress.SetStop([&updater] { updater.RequestStop(); });
    if (!args.log.empty()) {
        updater.SetLogPath(Utf8Path(args.log));
    }
    const StartResult started = updater.StartUpdate(Utf8Path(args.image));
    const std::string logPath = updater.LogPath().string();
    j["log"] = logPath;
    const std::string logLine = logPath.empty() ? "" : " Log: " + logPath;
    if (!updater.LogIsOpen()) {
        out.Error("the log " + logPath + " could not be created; the update goes on without it");
    }
    if (started == StartResult::NotOpened) {
        return finish(
            {EXIT_USAGE, "unreadable_image", "cannot open image " + args.image + "." + logLine});
    }
    // The updater's refusals, told with what the image inspection found out about the file.
    auto refused = [&](Result r) {
        if (r.code == EXIT_IMAGE_REFUSED && !image.reason.empty()) {
            r.message = "image " + args.image + " refused: " + image.reason +
                        "; nothing was erased." + logLine;
        }
        return r;
    };
    if (started == StartResult::TooShort) {
        return finish(
            refused({EXIT_IMAGE_REFUSED, "image_refused",
                     "image " + args.image + " refused: shorter than its header." + logLine}));
    }

    while (updater.IsWorkerRunning()) {
        progress.PassOnInterrupt();  // a long erase makes no progress calls
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    updater.WaitForWorker();
    const UpdateOutcome outcome = updater.LastOutcome();
    const auto stage = progress.Stage();
    const std::string stageName = stage ? StageName(*stage) : "start";
    j["outcome"] = OutcomeKey(outcome);
    j["outcome_text"] = OutcomeName(outcome);
    j["stage"] = stageName;

    if (sim::SimController* simulated = devices.Sim()) {
        j["simulated"]["flash_bytes"] = simulated->GetScenario().flashSize;
        // A copy of the whole simulated flash only when it is to be written out: it would
        // double the peak memory of a simulated run.
        if (!args.simFlashOut.empty()) {
            const std::vector<uint8_t> flash = simulated->Flash();
            std::ofstream dump(Utf8Path(args.simFlashOut), std::ios::binary | std::ios::trunc);
            dump.write(reinterpret_cast<const char*>(flash.data()),
                       static_cast<std::streamsize>(flash.size()));
        }
    }
    return finish(refused(FromOutcome(outcome, stageName, logLine)));
}

}  // namespace

int RunFlasher(int argc, char** argv) {
    CLI::App app{
        "Flashes the firmware of the Tevoro game controller (USB 1209:3208) from a terminal.",
        "tevoro-flash"};
    app.allow_windows_style_options(false);  // "/x" is a file, never an option
    app.set_version_flag("--version", std::string("tevoro-flash ") + TEVORO_VERSION);
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    app.footer(kExitCodes);
    app.require_subcommand(1);
    bool jsonMode = false;
    app.add_flag("--json", jsonMode, "Print the result as one JSON object on standard output");

    DeviceOptions listDevices;
    UpdateArgs update;
    std::string inspectImage;

    auto addDeviceOptions = [](CLI::App* sub, DeviceOptions& d, std::string& simulate) {
        sub->add_flag("--simulate{default}", simulate,
                      "Use the built-in simulated controller; =SCENARIO names a scenario or a "
                      "scenario file");
        sub->add_option("--trace", d.trace, "Record every report exchanged to FILE");
    };

    std::string listSimulate;
    CLI::App* list = app.add_subcommand("list", "List the controllers present and their type");
    addDeviceOptions(list, listDevices, listSimulate);
    list->fallthrough();

    CLI::App* inspect = app.add_subcommand(
        "inspect", "Show an image's header and whether the updater would accept it");
    inspect->add_option("IMAGE", inspectImage, "Firmware image (*.dat)")->required();
    inspect->fallthrough();

    std::string updateSimulate;
    uint32_t interruptAt = 0;
    CLI::App* upd = app.add_subcommand("update", "Flash IMAGE to the controller");
    upd->add_option("IMAGE", update.image, "Firmware image (*.dat)")->required();
    addDeviceOptions(upd, update.devices, updateSimulate);
    upd->add_option("--log", update.log,
                    "Write the update log here instead of 1.txt beside the program (or in the "
                    "user's state directory)");
    // Test hooks for the simulated controller; not shown in --help.
    upd->add_option("--sim-flash-out", update.simFlashOut)->group("");
    upd->add_option("--sim-interrupt-at", interruptAt)->group("");
    upd->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return EXIT_USAGE;
    }

    Output out(jsonMode);
    try {
        if (*list) {
            if (list->get_option("--simulate")->count() > 0) {
                listDevices.simulate = listSimulate;
            }
            return CmdList(out, listDevices);
        }
        if (*inspect) {
            return CmdInspect(out, inspectImage);
        }
        if (upd->get_option("--simulate")->count() > 0) {
            update.devices.simulate = updateSimulate;
        }
        if (upd->get_option("--sim-interrupt-at")->count() > 0) {
            update.simInterruptAt = interruptAt;
        }
        if ((!update.simFlashOut.empty() || update.simInterruptAt) && !update.devices.simulate) {
            out.Error("--sim-flash-out and --sim-interrupt-at need --simulate");
            return EXIT_USAGE;
        }
        return CmdUpdate(out, update);
    } catch (const std::exception& e) {
        // Nothing below should throw; if it does, say what and fail like a failed update.
        out.Error(std::string("unexpected error: ") + e.what());
        return EXIT_UPDATE_FAILED;
    }
}

}  // namespace tevoro::cli
