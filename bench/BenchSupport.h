#pragma once
// What the benchmarks share: a synthetic image on disk, a simulated controller on the real clock
// reached through CHid, the two kinds of progress feedback, and the protocol's time floor.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/CHid.h"
#include "device/HidTrace.h"
#include "sim/SimController.h"
#include "texts/UiLanguage.h"
#include "update/UpdateFeedback.h"

namespace tevoro::bench {

// A scratch directory removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return m_Path / name; }

private:
    std::filesystem::path m_Path;
};

// header | fileContent bytes of firmware data | the 28-byte record behind it
void WriteImage(const std::filesystem::path& path, uint32_t fileContent);

// The simulated controller on the system clock, found and opened through CHid.
// With keepTracesIn, every report is recorded into a kept trace there, as every update records.
struct SimRig {
    explicit SimRig(sim::Scenario scenario, const std::filesystem::path& keepTracesIn = {});
    sim::Scenario scenario;
    std::unique_ptr<sim::SimController> controller;
    std::unique_ptr<TracingHidBackend> recorded;
    std::unique_ptr<CHid> hid;
};

// The backend of an update that keeps its trace in folder (begun): what the flasher and the
// dialogs put between the program and the platform's backend.
std::unique_ptr<TracingHidBackend> KeptTraceBackend(HidBackend& inner,
                                                    const std::filesystem::path& folder);

class EnglishUi final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

// The flasher's kind of feedback: a text bar redrawn when the percentage changes, to a stream
// (here /dev/null, so the terminal's speed is not what is measured).
class TextBarFeedback final : public UpdateFeedback {
public:
    TextBarFeedback();
    ~TextBarFeedback() override;
    void EnableUpdateButton(bool) override {}
    void SetUpdateProgress(const TransferProgress& progress) override;
    void ShowSuccessText(bool) override {}
    void ShowUpdateMessage(std::u16string_view) override {}

private:
    std::FILE* m_Out;
    uint32_t m_Last = 101;
};

// The dialog's feedback: its toolkit-neutral core (UpdateDialogCore, the same hand-over the Qt and
// Win32 dialogs use) with a view whose UI thread runs a Qt event loop, woken by a posted event as
// the Qt dialog is. The core's own controller connection and updater stay idle.
class DialogCoreFeedback final : public UpdateFeedback {
public:
    DialogCoreFeedback();
    ~DialogCoreFeedback() override;
    void EnableUpdateButton(bool enable) override;
    void SetUpdateProgress(const TransferProgress& progress) override;
    void ShowSuccessText(bool show) override;
    void ShowUpdateMessage(std::u16string_view text) override;
    int Position() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

// What an update of fileContent bytes costs at the least: one answer latency per answer, the erase
// time of each unit, and the protocol's fixed delays (16 ms, 20 ms per body block, 2 s).
struct Floor {
    uint32_t answers = 0;
    uint32_t chunks = 0;
    uint32_t units = 0;
    uint32_t bodyBlocks = 0;
    std::chrono::nanoseconds time{};
};
Floor ProtocolFloor(uint32_t fileContent, const sim::Scenario& scenario);

// User plus system CPU time of the whole process so far.
std::chrono::nanoseconds ProcessCpuTime();

}  // namespace tevoro::bench
