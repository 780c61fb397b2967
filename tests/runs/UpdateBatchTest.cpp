// A batch of updates on simulated controllers, on a virtual clock, without a front end: the runs,
// their logs, a stop passed to every run, and the controllers coming back after their restart.
#include <gtest/gtest.h>

#include <future>

#include "runs/RunsFixture.h"
#include "runs/UpdateBatch.h"
#include "update/Fakes.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;
using testing::Bus;
using testing::Controller;
using testing::RecordingFeedback;
using testing::TempDir;
using State = ComeBackWatch::State;

class EnglishUi final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

void ComesBackAt(sim::Scenario& s, std::chrono::milliseconds delay, const std::string& path) {
    s.restartDelay = delay;
    s.reappearPath = path;
}

class UpdateBatchTest : public testing::RunsFixture {
protected:
    void SetUp() override {
        testing::WriteFile(image, testing::PseudoRandomImage(0x3000, 0x2015, 28 + 0x3000 + 28));
        std::filesystem::create_directory(dir / "logs");  // a front end makes it with its outputs
    }

    // Every controller that answers, in one batch with a log each in the folder logs.
    std::unique_ptr<UpdateBatch> All() {
        Choice choice = Choose(Pick::All);
        EXPECT_EQ(choice.verdict, Choice::Verdict::Chosen);
        return std::make_unique<UpdateBatch>(
            UpdateBatch::Services{sim->Backend(), clock, language, nullptr,
                                  [this] { return StopAsked(); }},
            choice, BatchLogs{BatchLogs::Kind::PerController, dir / "logs"}, RunFiles{});
    }

    void Run(UpdateBatch& batch) {
        std::vector<UpdateFeedback*> shown;
        for (size_t i = 0; i < batch.Size(); ++i) {
            shown.push_back(feedback[i].get());
        }
        batch.Start(image, shown, [this](const StopNotice& n) {
            notices.push_back(n);
            if (onStopping) {
                onStopping();
            }
        });
        batch.WaitForAll();
    }

    std::vector<uint8_t> Log(const std::string& id) const {
        return testing::ReadFile(dir / "logs" / (id + ".txt"));
    }
    bool LogEndsWith(const std::string& id, std::u16string_view text) const {
        const std::vector<uint8_t> log = Log(id);
        const std::vector<uint8_t> end = testing::LogBytes({text});
        return log.size() >= end.size() - 2 &&
               std::equal(end.begin() + 2, end.end(), log.end() - (end.size() - 2));
    }

    TempDir dir;
    const std::filesystem::path image = dir / "fw.dat";
    EnglishUi language;
    std::vector<std::unique_ptr<RecordingFeedback>> feedback = [] {
        std::vector<std::unique_ptr<RecordingFeedback>> f;
        for (int i = 0; i < 4; ++i) {
            f.push_back(std::make_unique<RecordingFeedback>());
        }
        return f;
    }();
    std::vector<StopNotice> notices;
    std::function<void()> onStopping;
};

// The restarted controllers come back in their own time: at a new path, at their old one a moment
// after the restart, matched by serial or (without one) by path; one never comes back, and the
// watch waits its ten seconds for it on the clock.
TEST_F(UpdateBatchTest, EveryRunEndsAndTheRestartedControllersAreWatchedUntilTheyAreBack) {
    Plug(Bus({Controller("sim:a", "S1", [](auto& s) { ComesBackAt(s, 1800ms, "sim:a-again"); }),
              Controller("sim:b", "S2"),  // the default restart: 1.5 s, the same path
              Controller("sim:c", "", [](auto& s) { ComesBackAt(s, 1ms, ""); }),
              Controller("sim:d", "S4", [](auto& s) { s.reappear = sim::Reappear::None; })}));
    const auto batch = All();
    ASSERT_EQ(batch->Size(), 4u);
    Run(*batch);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch->Report(i).outcome, UpdateOutcome::Success);
        EXPECT_TRUE(batch->Updater(i).HasLog());
        EXPECT_FALSE(batch->Report(i).stopCameTooLate);
    }
    // Each log is the controller's own, named for it.
    for (const char* id : {"S1", "S2", "sim_c", "S4"}) {
        EXPECT_TRUE(LogEndsWith(id, u"ret1\r\niResult1\r\n")) << id;
    }

    const Clock::TimePoint before = clock.Now();
    EXPECT_FALSE(batch->WaitForComeBack(10s));
    EXPECT_GE(clock.Now() - before, 10s) << "waited on the clock for the one that never came";
    EXPECT_EQ(batch->Back(0), State::Back);
    EXPECT_EQ(batch->BackPath(0), "sim:a-again");
    EXPECT_EQ(batch->Back(1), State::Back);
    EXPECT_EQ(batch->BackPath(1), "sim:b");
    EXPECT_EQ(batch->Back(2), State::Back);
    EXPECT_EQ(batch->BackPath(2), "sim:c");
    EXPECT_EQ(batch->Back(3), State::Away);
}

// Two controllers with one serial number are told apart by their paths: one that never comes
// back is not taken for its twin, and twins that both come back are each at their own path.
TEST_F(UpdateBatchTest, ControllersThatShareASerialAreWatchedByTheirPath) {
    struct Case {
        const char* name;
        sim::Reappear first;
        std::vector<State> back;
    } cases[] = {
        {"one never comes back", sim::Reappear::None, {State::Away, State::Back}},
        {"both come back", sim::Reappear::Boot, {State::Back, State::Back}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(Bus({Controller("sim:a", "TWIN",
                             [&](auto& s) {
                                 s.reappear = c.first;
                                 s.restartDelay = 1800ms;
                             }),
                  Controller("sim:b", "TWIN", [](auto& s) { s.restartDelay = 200ms; })}));
        const auto batch = All();
        Run(*batch);
        batch->WaitForComeBack(10s);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(batch->Back(i), c.back[i]) << i;
            if (c.back[i] == State::Back) {
                EXPECT_EQ(batch->BackPath(i), i == 0 ? "sim:a" : "sim:b");
            }
        }
    }
}

// A stop during the wait for the come-back ends the wait: who is not back yet is not known to be
// away for good.
TEST_F(UpdateBatchTest, AStopEndsTheWaitForTheControllersToComeBack) {
    Plug(Bus({Controller("sim:a", "S1", [](auto& s) { s.restartDelay = 5s; }),
              Controller("sim:b", "S2", [](auto& s) { s.restartDelay = 300ms; })}));
    const auto batch = All();
    Run(*batch);
    stopAt = clock.Now() + 1s;
    bool waiting = false;
    EXPECT_TRUE(batch->WaitForComeBack(10s, [&] { waiting = true; }));
    EXPECT_TRUE(waiting);
    EXPECT_LT(clock.Now() - *stopAt, 200ms);
    EXPECT_EQ(batch->Back(0), State::Away);
    EXPECT_EQ(batch->Back(1), State::Back);
    // The stop came after the runs had ended: too late for them, and said so.
    EXPECT_TRUE(batch->Report(0).stopCameTooLate);
}

// A stop reaches every run before its next chunk or stage: the first run writes only once the
// second has begun, which is held at its erase until the stop is out, so both are going. Both stop,
// and the notice counts both.
TEST_F(UpdateBatchTest, AStopReachesEveryRunBeforeItsNextChunkOrStage) {
    Plug(Bus({Controller("sim:a", "S1"), Controller("sim:b", "S2")}));
    const auto batch = All();
    std::promise<void> secondGoing;
    std::promise<void> noticed;
    std::shared_future<void> going = secondGoing.get_future().share();
    std::shared_future<void> released = noticed.get_future().share();
    onStopping = [&] { noticed.set_value(); };
    feedback[0]->onStage = [&](UpdateStage stage) {
        if (stage == UpdateStage::Write) {
            ASSERT_EQ(going.wait_for(60s), std::future_status::ready);
        }
    };
    feedback[0]->onProgress = [&](const TransferProgress& p) {
        if (p.done == 10 * CHUNK_SIZE) {
            batch->StopAll();
        }
    };
    feedback[1]->onStage = [&](UpdateStage stage) {
        if (stage == UpdateStage::TypeCheck) {
            secondGoing.set_value();
        } else if (stage == UpdateStage::Erase) {
            ASSERT_EQ(released.wait_for(60s), std::future_status::ready);
        }
    };
    Run(*batch);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].honoured, 2u);
    EXPECT_EQ(notices[0].runToTheirEnd, 0u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(batch->Report(i).outcome, UpdateOutcome::Stopped) << i;
        EXPECT_TRUE(LogEndsWith(i == 0 ? "S1" : "S2", u"用户停止升级\r\n")) << i;
    }
    // The chunk in flight as the stop came was the first run's last; the second erased nothing.
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA, 0), 11u);
    EXPECT_EQ(sim->CommandCount(CMD_ERASE, 1), 0u);
    EXPECT_FALSE(batch->WaitForComeBack(10s)) << "a stopped run does not restart";
    EXPECT_EQ(batch->Back(0), State::NotRestarted);
}

// Once the head is being saved a run goes on to its end: the stop asked then is reported as one
// that came too late, and the notice says the run goes on.
TEST_F(UpdateBatchTest, AStopOnceTheHeadIsBeingSavedLetsTheRunEnd) {
    Plug(Bus({Controller("sim:a", "S1")}));
    const auto batch = All();
    feedback[0]->onStopsNoLongerHonoured = [&] { stop = true; };
    Run(*batch);
    const RunReport report = batch->Report(0);
    EXPECT_EQ(report.outcome, UpdateOutcome::Success);
    EXPECT_TRUE(report.stopCameTooLate);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].honoured, 0u);
    EXPECT_EQ(notices[0].runToTheirEnd, 1u);
    EXPECT_EQ(sim->CommandCount(CMD_RESTART, 0), 1u);
}

// A stop before the runs start keeps every one from starting: nothing is written, no log made.
TEST_F(UpdateBatchTest, AStopBeforeTheStartStartsNothing) {
    Plug(Bus({Controller("sim:a", "S1"), Controller("sim:b", "S2")}));
    const auto batch = All();
    stop = true;
    Run(*batch);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(batch->Started(i)) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "S1.txt"));
    EXPECT_EQ(sim->CommandCount(CMD_DEVICE_INFO, 0), 0u);
}

// Where the logs of a batch go: one per controller, named for it; every name a controller's log
// can take is among the paths a front end checks before it opens anything.
TEST(BatchLogsTest, EveryLogPathIsKnownBeforeTheControllersAreAsked) {
    const std::vector<HidInterfaceInfo> listed = {{"sim:a", 0x1209, 0x3208, "S1"},
                                                  {"sim:b", 0x1209, 0x3208, "s1"},
                                                  {"/dev/hidraw3", 0x1209, 0x3208, ""},
                                                  {"sim:d", 0x1209, 0x3208, "con"}};
    const BatchLogs logs{BatchLogs::Kind::PerController, "logs"};
    const std::vector<std::filesystem::path> possible = PossibleLogPaths(logs, listed);
    for (const char* name : {"S1.txt", "s1.txt", "s1-2.txt", "_dev_hidraw3.txt", "con_.txt"}) {
        EXPECT_NE(std::find(possible.begin(), possible.end(), std::filesystem::path("logs") / name),
                  possible.end())
            << name;
    }
    EXPECT_TRUE(PossibleLogPaths({BatchLogs::Kind::PerController, ""}, listed).empty());
    EXPECT_TRUE(PossibleLogPaths({BatchLogs::Kind::One, "1.txt"}, listed).empty());
}

}  // namespace
}  // namespace tevoro
