// Fuzzes the firmware image: the input's first two bytes choose the controller's image offset and
// erase unit, the rest is the image file. The whole start and procedure run against the simulated
// controller on a virtual clock. Kept cheap per input: the image is a small file in memory
// (/dev/shm), the log is not written, the flash is only as large as the image needs, answers come
// without latency, and diagnostics are dropped.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "device/CHid.h"
#include "sim/SimController.h"
#include "update/UpdateFeedback.h"
#include "update/Updater.h"

namespace {

class QuietFeedback final : public tevoro::UpdateFeedback {
public:
    void EnableUpdateButton(bool enable) override { button = enable; }
    void SetUpdateProgress(const tevoro::TransferProgress&) override {}
    void ShowSuccessText(bool) override {}
    void ShowUpdateMessage(std::u16string_view) override { ++messages; }
    bool button = true;
    int messages = 0;
};

// Powers of two and 24 (below a chunk, not dividing a 4 KiB block). A 1-byte unit would make an
// 8 KiB image erase 8 000 units, 16 ms a run; the header target takes every unit size.
constexpr std::array<uint32_t, 5> kUnits = {4096, 1024, 256, 24, 0x10000};

uint32_t RoundUp(uint32_t v, uint32_t unit) {
    return (v + unit - 1) / unit * unit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tevoro::fuzz::QuietDiagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tevoro;
    if (size < 2) {
        return 0;
    }
    static const auto image = fuzz::ScratchDir() / "image.dat";
    fuzz::WriteBytes(image, data + 2, size - 2);

    VirtualClock clock;
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.imageOffset = uint32_t{data[0]} * 16;
    scenario.eraseUnitSize = kUnits[data[1] % kUnits.size()];
    scenario.answerLatency = std::chrono::microseconds(0);
    // Room for the image past the offset, in whole erase units (a 64 KiB unit gets one unit):
    // whatever the image's header claims, the transfer never sends more than the file holds.
    scenario.flashSize =
        RoundUp(scenario.imageOffset + static_cast<uint32_t>(size) + CHECK_BLOCK_SIZE,
                std::max<uint32_t>(scenario.eraseUnitSize, CHECK_BLOCK_SIZE));
    sim::SimController controller(scenario, clock);
    CHid hid(controller.Backend());
    fuzz::Require(hid.OpenController() == 1 && hid.OpenReportHandles() == 1);

    QuietFeedback feedback;
    fuzz::EnglishUi language;
    CUpdater updater({hid, clock, feedback, language, [&hid] { return hid.TargetFound(); }});
    updater.SetLogPath(fuzz::NoLogPath());
    const auto begin = clock.Now();
    const StartResult start = updater.StartUpdate(image, WorkerThread::Calling);

    const UpdateOutcome outcome = updater.LastOutcome();
    if (std::getenv("TEVORO_FUZZ_PRINT") != nullptr) {
        std::fprintf(stderr, "outcome: %s\n", OutcomeName(outcome));
    }
    if (start == StartResult::TooShort) {
        fuzz::Require(size - 2 < 28 && feedback.messages == 1);
    } else {
        fuzz::Require(start == StartResult::Started);
        // The image is well formed or refused; the controller never misbehaves here.
        fuzz::Require(
            outcome == UpdateOutcome::Success || outcome == UpdateOutcome::TypeMismatch ||
            outcome == UpdateOutcome::NoContent || outcome == UpdateOutcome::ImageRefused ||
            outcome == UpdateOutcome::ImageUnverifiable ||
            outcome == UpdateOutcome::BodyCheckFailed || outcome == UpdateOutcome::HeadCheckFailed);
        fuzz::Require(!updater.IsUpdatingFlagSet() ==
                      (outcome == UpdateOutcome::Success ||
                       outcome == UpdateOutcome::TypeMismatch ||
                       outcome == UpdateOutcome::ImageRefused ||
                       outcome == UpdateOutcome::ImageUnverifiable));
        fuzz::Require(feedback.messages == (outcome == UpdateOutcome::Success ? 1 : 0));
        // An input of a few KiB never makes the controller wait for minutes.
        fuzz::Require(clock.Now() - begin < std::chrono::minutes(2));
    }
    return 0;
}
