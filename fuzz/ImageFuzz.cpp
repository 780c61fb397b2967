// Fuzzes the firmware image: the input's first two bytes choose the controller's image offset and
// erase unit, the rest is the image file. The whole start and procedure run against the simulated
// controller on a virtual clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "device/CHid.h"
#include "update/Feedback.h"
#include "base/Flags.h"
#include "sim/SimController.h"
#include "update/Updater.h"

namespace {

class QuietFeedback final : public tevoro::Feedback {
public:
    void EnableUpdateButton(bool enable) override { button = enable; }
    void SetUpdateProgress(uint32_t) override {}
    void ShowSuccessText(bool) override {}
    void ShowUpdateMessage(std::u16string_view) override { ++messages; }
    void RestoreWindowTitle() override {}
    bool button = true;
    int messages = 0;
};

constexpr std::array<uint32_t, 5> kUnits = {4096, 1024, 256, 1, 0x10000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tevoro;
    if (size < 2) {
        return 0;
    }
    const auto& dir = fuzz::ScratchDir();
    const auto image = dir / "image.dat";
    fuzz::WriteBytes(image, data + 2, size - 2);

    VirtualClock clock;
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.imageOffset = uint32_t{data[0]} * 16;
    scenario.eraseUnitSize = kUnits[data[1] % kUnits.size()];
    scenario.answerLatency = std::chrono::microseconds(500);
    scenario.flashSize = 0x20000;  // room for every image of a few KiB; cheap to set up per input
    sim::SimController controller(scenario, clock);
    CHid hid(controller.Backend());
    fuzz::Require(hid.OpenController() == 1 && hid.OpenReportHandles() == 1);
    g_bUpdating.store(0);

    QuietFeedback feedback;
    fuzz::EnglishUi language;
    CUpdater updater({hid, clock, feedback, language});
    updater.SetLogPath(dir / "1.txt");
    const auto begin = clock.Now();
    const StartResult start = updater.StartUpdate(image);
    updater.WaitForWorker();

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
            outcome == UpdateOutcome::BodyCheckFailed || outcome == UpdateOutcome::HeadCheckFailed);
        fuzz::Require((g_bUpdating.load() == 0) == (outcome == UpdateOutcome::Success ||
                                                    outcome == UpdateOutcome::TypeMismatch));
        fuzz::Require(feedback.messages == (outcome == UpdateOutcome::Success ? 1 : 0));
        // An input of a few KiB never makes the controller wait for minutes.
        fuzz::Require(clock.Now() - begin < std::chrono::minutes(2));
    }
    g_bUpdating.store(0);
    return 0;
}
