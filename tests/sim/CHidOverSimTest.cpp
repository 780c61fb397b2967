// The controller commands through a real CHid over the simulated controller.

#include <gtest/gtest.h>

#include <thread>

#include "SimTestSupport.h"
#include "device/CHid.h"
#include "update/Transfer.h"
#include "wire/Commands.h"

namespace tevoro::sim::testing {
namespace {

using std::chrono::milliseconds;

// Checks the host's command functions end to end: each test sends them through a CHid whose
// backend is a SimController, on a virtual clock, so both the result and the time spent can be
// compared exactly. A test describes the controller as a Scenario, often with faults added, and
// passes it to Start, which has to come first because it creates the simulator and the CHid and
// opens the handles. Commands then go through link(), while device changes travel from the
// simulator through the CHid into the EventRecorder. Faults either name a command and which
// occurrence of it they hit, or target a chunk or check block by index.
Fault MakeFault(FaultKind kind, uint16_t cmd, uint32_t occurrence = 1) {
    Fault f;
    f.kind = kind;
    f.command = cmd;
    // Counted from 1 among the commands of this code: with 2, the first erase passes and the
    // second meets the fault.
    f.occurrence = occurrence;
    return f;
}

class CHidOverSim : public ::testing::Test {
protected:
    // May be called again within a test, as the chunk cases do. The clock and the recorded events
    // carry over, so a test measures time from its own t0. Sleeps are cleared last, which leaves
    // only those of the commands that follow.
    void Start(Scenario s = DefaultScenario()) {
        hid.reset();  // it unregisters from the simulator it was made with
        sim = std::make_unique<SimController>(std::move(s), clock);
        hid = std::make_unique<CHid>(sim->Backend(), &sim->Events());
        hid->SetEventSink(&events);
        ASSERT_EQ(hid->OpenController(), 1);
        ASSERT_EQ(hid->OpenReportHandles(), 1);
        clock.ClearSleeps();
    }
    void StartWith(std::initializer_list<Fault> faults) {
        Scenario s = DefaultScenario();
        s.faults = faults;
        Start(s);
    }
    // Made anew for each call, so it refers to the CHid of the latest Start.
    Link link() { return Link{*hid, clock}; }
    uint16_t Type() {
        uint8_t out[U16Answer::SIZE] = {};
        EXPECT_TRUE(QueryGamepadType(link(), out, U16Answer::SIZE));
        return U16Answer::Decode(out).value;
    }

    VirtualClock clock;
    EventRecorder events;
    // Declared after clock and before hid: members are destroyed in reverse, so the CHid goes
    // while its simulator still exists, and the clock outlasts both.
    std::unique_ptr<SimController> sim;
    std::unique_ptr<CHid> hid;
};

TEST_F(CHidOverSim, EveryCommandIsAcknowledged) {
    Scenario s = DefaultScenario();
    // Two different values, so an answer decoded with its fields swapped would be noticed.
    s.imageOffset = 0x400;
    s.eraseUnitSize = 0x1000;
    Start(s);
    EXPECT_EQ(Type(), 0x2015);

    DeviceInfo info;
    ASSERT_TRUE(ReadDeviceInfo(link(), info));
    EXPECT_EQ(info.imageOffset, 0x400u);
    EXPECT_EQ(info.eraseUnitSize, 0x1000u);

    EXPECT_TRUE(EraseFlashUnit(link(), 0x1000, 0x1000));
    uint16_t crc = 0;
    // The 20 is the host's delay in milliseconds for this command; it is the second of the sleeps
    // compared at the end.
    ASSERT_TRUE(ReadFlashChecksum(link(), 0x1000, 4096, 20, crc));
    const auto flash = sim->Flash();
    EXPECT_EQ(crc, Crc16(flash.data() + 0x1000, 4096));
    EXPECT_TRUE(SaveHead(link()));
    EXPECT_TRUE(RestartDevice(link()));
    // Only the host's delays: the controller's own waits are not recorded as sleeps.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Clock::Duration>{milliseconds(16), milliseconds(20),
                                                            milliseconds(0), milliseconds(2000)}));
}

TEST_F(CHidOverSim, RestartGoesAndComesBackThroughTheEventSeam) {
    Start();
    ASSERT_TRUE(RestartDevice(link()));
    // Hands over what is due now: the removal and the node change, but not the arrival, which has
    // to wait for the restart delay.
    sim->DeliverDueEvents();
    EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                        DeviceChange::NodesChanged}));
    EXPECT_EQ(hid->OpenController(), 0);
    EXPECT_FALSE(SaveHead(link()));  // the old handles belong to the device that went

    clock.Advance(sim->GetScenario().restartDelay);
    sim->DeliverDueEvents();
    EXPECT_EQ(events.Take(),
              (std::vector<DeviceChange>{DeviceChange::Arrival, DeviceChange::NodesChanged}));
    // The controller being back does not revive the earlier handles, so both open calls are needed
    // before a command gets through.
    ASSERT_EQ(hid->OpenController(), 1);
    ASSERT_EQ(hid->OpenReportHandles(), 1);
    EXPECT_EQ(Type(), 0x2015);
}

TEST_F(CHidOverSim, SilentDeviceInfoFailsAfterOneTimeout) {
    StartWith({MakeFault(FaultKind::Silent, CMD_DEVICE_INFO)});
    const auto t0 = clock.Now();
    DeviceInfo info;
    EXPECT_FALSE(ReadDeviceInfo(link(), info));
    // The host's 16 ms delay and a single read of 200 ms make 216 ms; another read would show as
    // 416 ms.
    EXPECT_EQ(clock.Now() - t0, milliseconds(16 + 200));
}

TEST_F(CHidOverSim, EraseWaitsThroughLateAndForeignAnswers) {
    Fault late = MakeFault(FaultKind::Late, CMD_ERASE, 1);
    // Three reads of 200 ms stay empty and the fourth finds the answer, which gives the 600 ms
    // checked below.
    late.reads = 3;
    Fault foreign = MakeFault(FaultKind::Foreign, CMD_ERASE, 2);
    foreign.answer = CMD_FLASH_CRC;
    StartWith({late, foreign});
    const auto t0 = clock.Now();
    EXPECT_TRUE(EraseFlashUnit(link(), 0, 4096));
    EXPECT_EQ(clock.Now() - t0, milliseconds(600));
    EXPECT_TRUE(EraseFlashUnit(link(), 4096, 4096));
    // One command for each call: waiting longer, or reading past a foreign answer, does not send
    // the erase again.
    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 2u);
}

TEST_F(CHidOverSim, LateChecksumFailsAndItsAnswerFailsSaveHead) {
    Fault late = MakeFault(FaultKind::Late, CMD_FLASH_CRC);
    // The checksum gives up after one empty read, where the erase reads on. Its answer is then
    // still to come and meets the next command's read.
    late.reads = 1;
    StartWith({late});
    uint16_t crc = 0;
    EXPECT_FALSE(ReadFlashChecksum(link(), 0, 4096, 20, crc));
    EXPECT_FALSE(SaveHead(link()));  // reads the checksum's answer: cmd_params 0xC3
}

TEST_F(CHidOverSim, RefusedEraseEndsAtTheWaitLimit) {
    StartWith({MakeFault(FaultKind::Refusal, CMD_ERASE)});
    const auto t0 = clock.Now();
    EXPECT_FALSE(EraseFlashUnit(link(), 0, 4096));
    // A refusal does not end the erase early; it goes on reading for its acknowledgement until the
    // limit. The clock is virtual, so the test does not really wait that long.
    EXPECT_GE(clock.Now() - t0, ERASE_WAIT_LIMIT);
}

TEST_F(CHidOverSim, FailedWriteEndsTheEraseWithoutReading) {
    StartWith({MakeFault(FaultKind::WriteFailure, CMD_ERASE)});
    const auto t0 = clock.Now();
    EXPECT_FALSE(EraseFlashUnit(link(), 0, 4096));
    // An unmoved clock shows that no read waited for an answer to a command that never went out.
    EXPECT_EQ(clock.Now(), t0);
    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 0u);
}

TEST_F(CHidOverSim, UnplugDuringEraseEndsItAtOnce) {
    StartWith({MakeFault(FaultKind::Unplug, CMD_ERASE, 2)});
    EXPECT_TRUE(EraseFlashUnit(link(), 0, 4096));
    EXPECT_FALSE(EraseFlashUnit(link(), 4096, 4096));
    // No DeliverDueEvents is called here, unlike after a restart: the unplug's changes have
    // already reached the sink.
    EXPECT_EQ(events.Take(), (std::vector<DeviceChange>{DeviceChange::RemoveComplete,
                                                        DeviceChange::NodesChanged}));
    DeviceInfo info;
    EXPECT_FALSE(ReadDeviceInfo(link(), info));
    EXPECT_EQ(hid->OpenController(), 0);
}

TEST_F(CHidOverSim, BadFlashBlockGivesAnotherChecksum) {
    Fault bad;
    bad.kind = FaultKind::BadFlash;
    bad.target = FaultTarget::CheckBlock;
    bad.index = 2;
    StartWith({bad});
    const auto flash = sim->Flash();
    uint16_t crc = 0;
    // The command itself succeeds on a bad block; only the value gives it away, so a caller has to
    // compare it with the expected checksum.
    ASSERT_TRUE(ReadFlashChecksum(link(), 2 * 4096, 4096, 20, crc));
    EXPECT_NE(crc, Crc16(flash.data() + 2 * 4096, 4096));
}

TEST_F(CHidOverSim, WrongTypeAndSlowWakeUpAsTheStatusQuerySeesThem) {
    Fault wrong = MakeFault(FaultKind::WrongType, CMD_GAMEPAD_TYPE);
    wrong.type = 0x2016;
    Scenario s = DefaultScenario();
    s.faults = {wrong};
    // Silent for two queries, then 0x2017. The query answered by the fault still uses up one of
    // the two, so the second query is silent and the third gets 0x2017.
    s.typeAnswers = {{std::nullopt, 2}, {0x2017, std::nullopt}};
    Start(s);
    EXPECT_EQ(Type(), 0x2016);  // the fault overrides the first (silent) step
    uint8_t out[2] = {};
    EXPECT_FALSE(QueryGamepadType(link(), out, 2));
    EXPECT_EQ(Type(), 0x2017);
}

struct LogText final : LogWriter {
    void WriteLogText(std::u16string_view text) override { all += text; }
    std::u16string all;
};

TEST_F(CHidOverSim, ChunkFaultsAsTheTransferSeesThem) {
    struct Case {
        const char* what;
        FaultKind kind;
        bool acknowledged;
        std::u16string log;
    };
    std::u16string twentyReads;
    // Nineteen, because the refused answer took the first of the twenty reads.
    for (int i = 0; i < 19; ++i) {
        twentyReads += u"iResult1\r\n";
    }
    // In the logs, ret tells whether the write went out and each iResult1 stands for one read,
    // empty or not. Late by 2 thus has three: two empty reads and the one that brings the answer.
    const Case cases[] = {
        {"foreign", FaultKind::Foreign, true,
         u"ret1\r\niResult1\r\ncmd0---cmd_params:4\r\niResult1\r\n"},
        {"refusal", FaultKind::Refusal, false,
         u"ret1\r\niResult1\r\ncmd1---cmd_params:3\r\n" + twentyReads},
        {"late by 2", FaultKind::Late, true, u"ret1\r\niResult1\r\niResult1\r\niResult1\r\n"},
        {"write failure", FaultKind::WriteFailure, false, u"ret0\r\n"},
        {"unplug", FaultKind::Unplug, false, u"ret0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fault f;
        f.kind = c.kind;
        f.target = FaultTarget::Chunk;
        // Chunks count from 0, so this is the one at offset 46. The first must pass, which shows
        // that the fault follows the index.
        f.index = 1;
        f.reads = 2;
        StartWith({f});
        uint8_t chunk[46] = {7};
        LogText first;
        ASSERT_TRUE(SendFirmwareChunk(link(), first, chunk, 0, 46, 92));
        LogText log;
        EXPECT_EQ(SendFirmwareChunk(link(), log, chunk, 46, 46, 92), c.acknowledged);
        EXPECT_TRUE(log.all == c.log);
    }
}

TEST_F(CHidOverSim, UiThreadProbesWhileTheWorkerRunsCommands) {
    Scenario s = DefaultScenario();
    s.answerLatency = std::chrono::microseconds(100);
    Start(s);
    // Fixed work on both sides (no waiting for each other); what this guards is data races, seen
    // by the tsan build.
    std::thread ui([&] {
        // What device-change handling does meanwhile: enumerate, probe, look at the flash.
        for (int round = 0; round < 100; ++round) {
            for (const auto& info : sim->Backend().Enumerate()) {
                auto probe = sim->Backend().Open(info.path, HidOpenMode::Probe);
                uint16_t vid = 0, pid = 0;
                EXPECT_TRUE(probe && probe->GetAttributes(vid, pid));
            }
            EXPECT_EQ(sim->Flash().size(), s.flashSize);
        }
    });
    // The commands run in the test's own thread. The checks are EXPECT and not ASSERT, since
    // returning before the join would destroy a running std::thread and terminate the program.
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_TRUE(EraseFlashUnit(link(), i * 4096, 4096));
        uint16_t crc = 0;
        EXPECT_TRUE(ReadFlashChecksum(link(), i * 4096, 4096, 0, crc));
    }
    ui.join();
    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 40u);
}

}  // namespace
}  // namespace tevoro::sim::testing
