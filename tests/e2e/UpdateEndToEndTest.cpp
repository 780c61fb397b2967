// Whole update runs against the simulated controller, through CHid, on a virtual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>

#include "base/Utf8.h"
#include "device/CHid.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "update/Fakes.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "update/Updater.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using sim::FaultTarget;
using sim::Scenario;
using testing::LogBytes;
using testing::ReadFile;
using testing::RecordingFeedback;
using testing::TempDir;
using testing::WriteFile;

class FixedLanguage : public UiLanguage {
public:
    uint16_t id = 0x0409;
    uint16_t GetUserDefaultUILanguage() const override { return id; }
};

struct ImageShape {
    uint32_t fileContent = 0x3000;  // three check blocks
    uint32_t pid = 0x2015;
    int64_t dataBytes = -1;  // bytes of data actually in the file; -1: all of fileContent
    uint8_t tailFill = 0;    // the record behind the data and what follows; 0: a pattern
    uint32_t tailBytes = 28;
};

std::vector<uint8_t> MakeImage(const ImageShape& shape) {
    const size_t data =
        shape.dataBytes < 0 ? shape.fileContent : static_cast<size_t>(shape.dataBytes);
    std::vector<uint8_t> bytes = testing::PseudoRandomImage(
        {.version = 0x0216, .fileContent = shape.fileContent, .pid = shape.pid}, 28 + data);
    for (uint32_t i = 0; i < shape.tailBytes; ++i) {
        bytes.push_back(shape.tailFill != 0 ? shape.tailFill : static_cast<uint8_t>(0xA0 + i));
    }
    return bytes;
}

ImageShape WithContent(uint32_t fileContent, int64_t dataBytes = -1, uint32_t pid = 0x2015) {
    ImageShape s;
    s.fileContent = fileContent;
    s.dataBytes = dataBytes;
    s.pid = pid;
    return s;
}

// Stops the run after a number of chunks, as a closed dialog or Ctrl+C would. A chunk's progress
// comes once the next chunk's report is out: the stop asked with the progress of chunks - 1 lets
// the chunk in flight be the last.
struct StopAfterChunks {
    CUpdater* updater = nullptr;
    uint32_t chunks = 0;
    void OnProgress(const TransferProgress& progress) {
        if (updater != nullptr && chunks > 0 && progress.total != 0 &&
            progress.done == (chunks - 1) * CHUNK_SIZE) {
            updater->RequestStop();
        }
    }
};

// Counts the holds asked for and says whether one is held now.
class RecordingInhibitor final : public SleepInhibitor {
public:
    std::atomic<int> holds{0};
    std::atomic<bool> held{false};
    std::unique_ptr<SleepHold> Hold() override {
        ++holds;
        return std::make_unique<Held>(held);
    }

private:
    class Held final : public SleepHold {
    public:
        explicit Held(std::atomic<bool>& flag) : m_Flag(flag) { m_Flag.store(true); }
        ~Held() override { m_Flag.store(false); }

    private:
        std::atomic<bool>& m_Flag;
    };
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        updater.reset();
        hid.reset();
        sim.reset();
    }

    // The default scenario, changed first by change when one is given.
    void ConnectWith(const std::function<void(Scenario&)>& change) {
        Scenario scenario = sim::DefaultScenario();
        if (change) {
            change(scenario);
        }
        Connect(std::move(scenario));
    }

    void Connect(Scenario scenario) {
        updater.reset();  // a connection made earlier in the test goes first
        hid.reset();
        feedback.Clear();
        sim = std::make_unique<sim::SimController>(std::move(scenario), clock);
        hid = std::make_unique<CHid>(sim->Backend(), &sim->Events());
        ASSERT_EQ(hid->OpenController(), 1);
        ASSERT_EQ(hid->OpenReportHandles(), 1);
        ASSERT_TRUE(hid->TargetFound());
        CHid* found = hid.get();
        updater = std::make_unique<CUpdater>(CUpdater::Services{
            *hid, clock, feedback, language, [found] { return found->TargetFound(); }, &inhibitor});
        stopAfter.updater = updater.get();
        feedback.onProgress = [this](const TransferProgress& p) { stopAfter.OnProgress(p); };
        updater->SetLogPath(dir / "1.txt");
    }

    UpdateOutcome Run(const std::vector<uint8_t>& image) {
        imageBytes = image;
        WriteFile(dir / "fw.dat", image);
        EXPECT_EQ(updater->StartUpdate(dir / "fw.dat"), StartResult::Started);
        updater->WaitForWorker();
        return updater->LastOutcome();
    }

    std::vector<uint8_t> Log() const { return ReadFile(dir / "1.txt"); }

    // The last text of the log, if it is the expected one.
    bool LogEndsWith(std::u16string_view text) const {
        const auto log = Log();
        const auto tail = LogBytes({text});
        const size_t n = tail.size() - 2;  // without the mark
        return log.size() >= n + 2 &&
               std::equal(tail.begin() + 2, tail.end(), log.end() - static_cast<std::ptrdiff_t>(n));
    }

    bool LogContains(std::u16string_view text) const {
        const auto log = Log();
        const auto needle = LogBytes({text});
        return std::search(log.begin() + 2, log.end(), needle.begin() + 2, needle.end()) !=
               log.end();
    }

    // The line a differing check block k leaves: its flash offset, the controller's checksum of
    // the flash there and the image's of the block as the run reads it (the block buffer keeps
    // the tail of the block checked before, body blocks first, then the head).
    std::u16string MismatchLine(uint32_t k) const {
        const uint32_t fileContent = kv_firmware_header::Decode(imageBytes.data()).fileContent;
        std::vector<uint32_t> order;
        for (uint32_t b = 2; b < (fileContent + 4095) / 4096; ++b) {
            order.push_back(b);
        }
        order.push_back(0);
        order.push_back(1);
        std::vector<uint8_t> buffer(4096);
        for (uint32_t b : order) {
            const size_t from = 28 + size_t{b} * 4096;
            if (from < imageBytes.size()) {
                const size_t n = std::min<size_t>(4096, imageBytes.size() - from);
                std::copy_n(imageBytes.begin() + static_cast<std::ptrdiff_t>(from), n,
                            buffer.begin());
            }
            if (b == k) {
                break;
            }
        }
        const auto flash = sim->Flash();
        const uint16_t device = Crc16(flash.data() + size_t{k} * 4096, 4096);
        const uint16_t file = Crc16(buffer.data(), 4096);
        return u"校验失败:flashOffset:" + LogHex(uint64_t{k} * 4096) + u"---deviceCrc:" +
               LogHex(device) + u"---fileCrc:" + LogHex(file) + u"\r\n";
    }

    VirtualClock clock;
    TempDir dir;
    RecordingFeedback feedback;
    FixedLanguage language;
    StopAfterChunks stopAfter;
    RecordingInhibitor inhibitor;
    std::unique_ptr<sim::SimController> sim;
    std::unique_ptr<CHid> hid;
    std::unique_ptr<CUpdater> updater;
    std::vector<uint8_t> imageBytes;
};

uint32_t ChunkCount(uint32_t total) {
    return (total + 45) / 46;
}

TEST_F(UpdateEndToEnd, AValidImageIsFlashedAndChecked) {
    Connect(sim::DefaultScenario());
    const ImageShape shape;  // 0x3000 bytes, erase unit 0x1000: units and check blocks 0 to 2
    ASSERT_EQ(Run(MakeImage(shape)), UpdateOutcome::Success);

    const auto flash = sim->Flash();
    ASSERT_GE(flash.size(), shape.fileContent);
    EXPECT_TRUE(std::equal(imageBytes.begin() + 28, imageBytes.begin() + 28 + shape.fileContent,
                           flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + shape.fileContent, flash.end(),
                            [](uint8_t b) { return b == 0xFF; }));

    // The log, byte for byte: start, procedure, two lines per chunk, nothing after the last.
    std::vector<uint8_t> expected = LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"读取crc\r\n",
                                              u"开始升级\r\n", u"fileContent:3000---ret:1\r\n"});
    for (uint32_t i = 0; i < ChunkCount(shape.fileContent); ++i) {
        const auto chunk = LogBytes({u"ret1\r\n", u"iResult1\r\n"});
        expected.insert(expected.end(), chunk.begin() + 2, chunk.end());
    }
    EXPECT_EQ(Log(), expected);

    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 3u);
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA), ChunkCount(shape.fileContent));
    EXPECT_EQ(sim->CommandCount(CMD_FLASH_CRC), 1u + 2u);  // block 2, then the head blocks 0, 1
    EXPECT_EQ(sim->CommandCount(CMD_SAVE_HEAD), 1u);
    EXPECT_EQ(sim->CommandCount(CMD_RESTART), 1u);

    // Progress climbs in order from 0; then back to 0, the box, and only then the success text.
    const auto progress = feedback.Progress();
    ASSERT_EQ(progress.size(), ChunkCount(shape.fileContent) + 2);
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
    // The first chunk is never counted and the read-ahead stops at the end of the file (the record
    // behind the data): 12316 - 46 = 12270 of 12288 bytes.
    EXPECT_EQ(progress[progress.size() - 2], 99u);
    const auto events = feedback.Events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "button 0");
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"progress 0", "message", "success 1"}));
    EXPECT_EQ(feedback.Messages(), std::vector<std::u16string>{u"Updated successful!"});
    EXPECT_EQ(std::count(events.begin(), events.end(), "button 1"), 0);

    EXPECT_FALSE(updater->IsUpdatingFlagSet());
    EXPECT_FALSE(updater->ImageIsOpen());
    // The protocol's waits, on the virtual clock: 16 ms for the device information, 20 ms for the
    // body block, 2 s before the restart.
    const auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 16ms), 1);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 20ms), 1);
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000ms), 1);
    EXPECT_EQ(feedback.Stages().back(), UpdateStage::Done);
}

// 100 bytes of data and 0xFF behind them, as the erased flash holds: the check might even pass,
// but data that is not whole 4 KiB blocks is refused before the erase all the same.
TEST_F(UpdateEndToEnd, DataThatIsNotWholeBlocksIsRefusedBeforeTheErase) {
    Connect(sim::DefaultScenario());
    language.id = LANG_ZH_CN;
    ImageShape shape;
    shape.fileContent = 100;
    shape.tailFill = 0xFF;
    shape.tailBytes = 8192;
    ASSERT_EQ(Run(MakeImage(shape)), UpdateOutcome::ImageUnverifiable);
    EXPECT_EQ(sim->CommandCount(CMD_DEVICE_INFO), 1u);
    EXPECT_EQ(sim->CommandCount(CMD_ERASE), 0u);
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA), 0u);
    EXPECT_TRUE(feedback.Progress().empty());
    EXPECT_TRUE(feedback.Messages().empty());
    EXPECT_EQ(feedback.Events().back(), "button 1");
    EXPECT_FALSE(updater->IsUpdatingFlagSet());
    EXPECT_TRUE(LogEndsWith(u"固件长度不是整块:total:64---blockSize:1000\r\n"));
}

TEST_F(UpdateEndToEnd, AStopBetweenChunksLeavesTheControllerInBootMode) {
    Connect(sim::DefaultScenario());
    stopAfter.chunks = 10;
    ASSERT_EQ(Run(MakeImage({})), UpdateOutcome::Stopped);
    EXPECT_EQ(sim->CommandCount(CMD_FIRMWARE_DATA), 10u);
    EXPECT_EQ(sim->CommandCount(CMD_RESTART), 0u);
    EXPECT_TRUE(LogEndsWith(u"用户停止升级\r\n"));
    EXPECT_TRUE(updater->IsUpdatingFlagSet());
    EXPECT_TRUE(feedback.Messages().empty());
}

// A stop asked for as a stage begins ends the run before that stage's first command, up to the
// body check; once save head is due the run goes through to its end.
TEST_F(UpdateEndToEnd, AStopEndsTheRunBeforeTheNextStagesCommands) {
    const struct Case {
        UpdateStage stage;
        uint16_t command;  // the first command the stop keeps from being sent
        UpdateOutcome outcome;
    } cases[] = {
        {UpdateStage::TypeCheck, CMD_DEVICE_INFO, UpdateOutcome::Stopped},
        {UpdateStage::Erase, CMD_ERASE, UpdateOutcome::Stopped},
        {UpdateStage::Write, CMD_FIRMWARE_DATA, UpdateOutcome::Stopped},
        {UpdateStage::BodyCheck, CMD_FLASH_CRC, UpdateOutcome::Stopped},
        {UpdateStage::SaveHead, CMD_RESTART, UpdateOutcome::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        Connect(sim::DefaultScenario());
        feedback.onStage = [this, stage = c.stage](UpdateStage s) {
            if (s == stage) {
                updater->RequestStop();
            }
        };
        ASSERT_EQ(Run(MakeImage({})), c.outcome);
        if (c.outcome == UpdateOutcome::Stopped) {
            EXPECT_EQ(sim->CommandCount(c.command), 0u);
            EXPECT_TRUE(LogEndsWith(u"用户停止升级\r\n"));
        } else {
            EXPECT_EQ(sim->CommandCount(c.command), 1u);
        }
    }
    feedback.onStage = {};
}

// What a run verified, beyond how it ended.
TEST_F(UpdateEndToEnd, TheRunReportSaysWhatWasChecked) {
    using Head = RunReport::Head;
    struct Case {
        const char* name;
        std::function<void(Scenario&)> scenario;
        UpdateOutcome outcome;
        uint32_t bodyChecked;
        Head head;
        bool restartAcknowledged;
    } cases[] = {
        {"success", {}, UpdateOutcome::Success, 3, Head::Checked, true},
        {"save head refused",
         [](Scenario& s) { s.faults.push_back({.kind = FaultKind::Refusal, .command = 0xC2}); },
         UpdateOutcome::Success, 3, Head::SkippedSaveHeadUnacknowledged, true},
        {"restart unanswered",
         [](Scenario& s) { s.faults.push_back({.kind = FaultKind::Silent, .command = 7}); },
         UpdateOutcome::Success, 3, Head::Checked, false},
        {"body block 4 differs",
         [](Scenario& s) {
             s.faults.push_back(
                 {.kind = FaultKind::BadFlash, .target = FaultTarget::CheckBlock, .index = 4});
         },
         UpdateOutcome::BodyCheckFailed, 2, Head::NotReached, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectWith(c.scenario);
        ASSERT_EQ(Run(MakeImage(WithContent(0x5000))), c.outcome);
        const RunReport report = updater->LastReport();
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.bodyBlocksToCheck, 3u);  // blocks 2, 3 and 4
        EXPECT_EQ(report.bodyBlocksChecked, c.bodyChecked);
        EXPECT_EQ(report.head, c.head);
        EXPECT_EQ(report.restartAcknowledged, c.restartAcknowledged);
        EXPECT_FALSE(report.imageReadFailed);
    }
}

// An image that ends inside its data while the run is on (it shrank under it) is told apart
// from a chunk the controller did not acknowledge.
TEST_F(UpdateEndToEnd, AnImageThatEndsEarlyIsToldApartFromAnUnacknowledgedChunk) {
    Connect(sim::DefaultScenario());
    feedback.onStage = [this](UpdateStage stage) {
        if (stage == UpdateStage::Write) {
            std::filesystem::resize_file(dir / "fw.dat", 28 + 0x1000);
        }
    };
    ASSERT_EQ(Run(MakeImage({})), UpdateOutcome::WriteFailed);
    EXPECT_TRUE(updater->LastReport().imageReadFailed);
    EXPECT_TRUE(LogContains(u"读取固件失败:pos:1000\r\n写入失败\r\n"));

    feedback.onStage = {};
    Connect([] {
        Scenario s = sim::DefaultScenario();
        s.faults.push_back({.kind = FaultKind::Silent, .target = FaultTarget::Chunk, .index = 3});
        return s;
    }());
    ASSERT_EQ(Run(MakeImage({})), UpdateOutcome::WriteFailed);
    EXPECT_FALSE(updater->LastReport().imageReadFailed);
}

// An image that ends or changes under the flash check is named as the cause, with a line of its
// own, and the flash is not blamed: cut while the body is checked, rewritten there, rewritten while
// the head is checked. A flash that differs is still told as one.
TEST_F(UpdateEndToEnd, AnImageThatChangesDuringTheCheckIsNotTakenForAFlashThatDiffers) {
    const auto rewriteByte = [this](uint64_t at) {
        std::fstream file(dir / "fw.dat", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.put(static_cast<char>(~imageBytes[at]));
    };
    // The CRC of the image's check block k, as sent and with the byte at `at` changed.
    const auto blockCrcs = [this](uint32_t k, uint64_t at) {
        std::vector<uint8_t> block(imageBytes.begin() + 28 + k * 4096,
                                   imageBytes.begin() + 28 + (k + 1) * 4096);
        const uint16_t sent = Crc16(block.data(), 4096);
        block[at - 28 - k * 4096] = static_cast<uint8_t>(~block[at - 28 - k * 4096]);
        return std::pair{sent, Crc16(block.data(), 4096)};
    };
    struct Case {
        const char* name;
        UpdateStage stage;
        std::function<std::u16string()> change;  // changes the file, returns the log's last line
        UpdateOutcome outcome;
    };
    const Case cases[] = {
        {"cut in the body check", UpdateStage::BodyCheck,
         [this] {
             std::filesystem::resize_file(dir / "fw.dat", 28 + 0x3000);
             return std::u16string(u"读取固件失败:flashOffset:3000\r\n");
         },
         UpdateOutcome::BodyCheckFailed},
        {"rewritten in the body check", UpdateStage::BodyCheck,
         [&] {
             rewriteByte(28 + 0x2000 + 5);
             const auto [sent, file] = blockCrcs(2, 28 + 0x2000 + 5);
             return u"固件已改变:flashOffset:2000---sentCrc:" + LogHex(sent) + u"---fileCrc:" +
                    LogHex(file) + u"\r\n";
         },
         UpdateOutcome::BodyCheckFailed},
        {"rewritten in the head check", UpdateStage::HeadCheck,
         [&] {
             rewriteByte(28 + 0x1000);
             const auto [sent, file] = blockCrcs(1, 28 + 0x1000);
             return u"固件已改变:flashOffset:1000---sentCrc:" + LogHex(sent) + u"---fileCrc:" +
                    LogHex(file) + u"\r\n";
         },
         UpdateOutcome::HeadCheckFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(sim::DefaultScenario());
        std::u16string last;
        feedback.onStage = [&](UpdateStage stage) {
            if (stage == c.stage) {
                last = c.change();
            }
        };
        ASSERT_EQ(Run(MakeImage(WithContent(0x5000))), c.outcome);
        feedback.onStage = {};
        EXPECT_TRUE(updater->LastReport().imageChanged);
        EXPECT_TRUE(LogEndsWith(last)) << "not the last line: " << ToUtf8(last);
    }

    ConnectWith([](Scenario& s) {
        s.faults.push_back(
            {.kind = FaultKind::BadFlash, .target = FaultTarget::CheckBlock, .index = 3});
    });
    ASSERT_EQ(Run(MakeImage(WithContent(0x5000))), UpdateOutcome::BodyCheckFailed);
    EXPECT_FALSE(updater->LastReport().imageChanged);
    EXPECT_TRUE(LogEndsWith(MismatchLine(3)));
}

// A run's log is let go when the run ends, however it ends, so another run (a flasher started
// beside an idle dialog) can make its log there: at success before the box waits for the user,
// after a failed stage, and at a start that refuses the image.
TEST_F(UpdateEndToEnd, TheLogIsLetGoWhenItsRunEnds) {
    const auto logIsFree = [this] {
        UpdateLog other;
        return other.Create(dir / "1.txt");
    };
    Connect(sim::DefaultScenario());
    std::optional<bool> freeAtTheBox;
    feedback.onMessage = [&] { freeAtTheBox = logIsFree(); };
    ASSERT_EQ(Run(MakeImage({})), UpdateOutcome::Success);
    feedback.onMessage = {};
    EXPECT_EQ(freeAtTheBox, std::optional<bool>(true));
    EXPECT_TRUE(updater->HasLog());

    ConnectWith([](Scenario& s) {
        s.faults.push_back({.kind = FaultKind::Silent, .target = FaultTarget::Chunk, .index = 3});
    });
    ASSERT_EQ(Run(MakeImage({})), UpdateOutcome::WriteFailed);
    EXPECT_TRUE(logIsFree());
    EXPECT_TRUE(updater->HasLog());

    WriteFile(dir / "short.dat", std::vector<uint8_t>(27, 0x15));
    ASSERT_EQ(updater->StartUpdate(dir / "short.dat"), StartResult::TooShort);
    EXPECT_TRUE(logIsFree());
}

// One exit of the procedure: what the run meets and the state it must leave.
struct ExitCase {
    const char* name = "";
    std::function<void(Scenario&)> scenario{};
    ImageShape image{};
    UpdateOutcome outcome = UpdateOutcome::NotRun;
    int updating = 1;            // the updating flag afterwards
    bool buttonEnabled = false;  // the last button state
    bool imageOpen = true;
    bool progressMoved = false;  // the transfer ran (and a failure left the bar where it stopped)
    std::u16string lastLog{};
    std::u16string logHas{};              // a stretch of lines that must be in the log as well
    std::optional<uint32_t> erases{};     // erase packets, where it matters
    std::optional<uint32_t> checksums{};  // checksum packets, where it matters
    std::optional<uint32_t> mismatch{};   // the check block whose mismatch line ends the log
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateExit : public UpdateEndToEnd, public ::testing::WithParamInterface<ExitCase> {};

std::function<void(Scenario&)> AddFault(FaultKind kind, FaultTarget target, uint32_t index) {
    return [=](Scenario& s) {
        Fault f;
        f.kind = kind;
        f.target = target;
        f.index = index;
        s.faults.push_back(f);
    };
}

std::function<void(Scenario&)> AddCommandFault(FaultKind kind, uint16_t cmd,
                                               uint32_t occurrence = 1) {
    return [=](Scenario& s) {
        Fault f;
        f.kind = kind;
        f.target = FaultTarget::Command;
        f.command = cmd;
        f.occurrence = occurrence;
        s.faults.push_back(f);
    };
}

// Sleep and shutdown are held off from the worker's start until the controller is done with: not
// while the success box waits for the user, and not after a failed run.
TEST_F(UpdateEndToEnd, SleepIsHeldOffWhileTheControllerIsWorkedOn) {
    const struct Case {
        const char* name;
        std::function<void(Scenario&)> scenario;
        UpdateOutcome outcome;
    } cases[] = {
        {"success", nullptr, UpdateOutcome::Success},
        {"chunk refused", AddFault(FaultKind::Refusal, FaultTarget::Chunk, 5),
         UpdateOutcome::WriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectWith(c.scenario);
        inhibitor.holds = 0;
        std::vector<std::pair<UpdateStage, bool>> seen;
        feedback.onStage = [&](UpdateStage stage) {
            seen.emplace_back(stage, inhibitor.held.load() && updater->IsWorkingOnController());
        };
        bool heldAtBox = true;
        feedback.onMessage = [&] {
            heldAtBox = inhibitor.held.load() || updater->IsWorkingOnController();
        };
        ASSERT_EQ(Run(MakeImage({})), c.outcome);
        EXPECT_EQ(inhibitor.holds.load(), 1);
        EXPECT_FALSE(inhibitor.held.load());
        EXPECT_FALSE(updater->IsWorkingOnController());
        ASSERT_FALSE(seen.empty());
        for (const auto& [stage, held] : seen) {
            if (stage != UpdateStage::Done) {
                EXPECT_TRUE(held) << "stage " << static_cast<int>(stage);
            }
        }
        if (c.outcome == UpdateOutcome::Success) {
            EXPECT_FALSE(heldAtBox) << "held while the success box waits";
        }
        feedback.onStage = nullptr;
        feedback.onMessage = nullptr;
    }
}

const std::u16string kLastChunk = u"iResult1\r\n";

TEST_P(UpdateExit, LeavesItsState) {
    const ExitCase& c = GetParam();
    ConnectWith(c.scenario);
    ASSERT_EQ(Run(MakeImage(c.image)), c.outcome);

    EXPECT_EQ(updater->IsUpdatingFlagSet(), c.updating != 0);
    const auto events = feedback.Events();
    const auto lastButton = std::find_if(events.rbegin(), events.rend(), [](const std::string& e) {
        return e.rfind("button", 0) == 0;
    });
    ASSERT_NE(lastButton, events.rend());
    EXPECT_EQ(*lastButton, c.buttonEnabled ? "button 1" : "button 0");
    EXPECT_EQ(updater->ImageIsOpen(), c.imageOpen);
    const bool success = c.outcome == UpdateOutcome::Success;
    EXPECT_EQ(feedback.Messages().size(), success ? 1u : 0u);
    const auto progress = feedback.Progress();
    EXPECT_EQ(!progress.empty(), c.progressMoved);
    if (c.progressMoved && !success) {
        EXPECT_NE(progress.back(), 0u) << "a failed run leaves the bar where the transfer left it";
    }
    EXPECT_TRUE(LogEndsWith(c.mismatch ? MismatchLine(*c.mismatch) : c.lastLog));
    if (!c.logHas.empty()) {
        EXPECT_TRUE(LogContains(c.logHas));
    }
    if (c.erases) {
        EXPECT_EQ(sim->CommandCount(CMD_ERASE), *c.erases);
    }
    if (c.checksums) {
        EXPECT_EQ(sim->CommandCount(CMD_FLASH_CRC), *c.checksums);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, UpdateExit,
    ::testing::Values(
        ExitCase{.name = "TypeMismatch",
                 .image = WithContent(0x3000, -1, 0x2016),
                 .outcome = UpdateOutcome::TypeMismatch,
                 .updating = 0,
                 .buttonEnabled = true,
                 .lastLog = u"升级固件不匹配:gamepad_type:2015---pid:2016\r\n",
                 .erases = 0},
        ExitCase{.name = "DeviceInfoUnanswered",
                 .scenario = AddCommandFault(FaultKind::Silent, CMD_DEVICE_INFO),
                 .outcome = UpdateOutcome::DeviceInfoFailed,
                 .lastLog = u"fileContent:3000---ret:0\r\n",
                 .erases = 0},
        ExitCase{.name = "EraseUnitSizeZero",
                 .scenario = [](Scenario& s) { s.eraseUnitSize = 0; },
                 .outcome = UpdateOutcome::DeviceInfoFailed,
                 .lastLog = u"fileContent:3000---ret:0\r\n",
                 .erases = 0},
        // An erase unit of 1 byte would take 0x20000 erase commands for 128 KiB: refused before
        // anything is erased.
        ExitCase{.name = "EraseUnitTooSmallForAnyFlash",
                 .scenario = [](Scenario& s) { s.eraseUnitSize = 1; },
                 .image = WithContent(0x20000),
                 .outcome = UpdateOutcome::DeviceInfoFailed,
                 .lastLog = u"擦除单元过多:blockCount:20000---eraseUnitSize:1\r\n",
                 .logHas = u"fileContent:20000---ret:1\r\n",
                 .erases = 0},
        ExitCase{.name = "NoContent",
                 .image = WithContent(0, 0x100),
                 .outcome = UpdateOutcome::NoContent,
                 .lastLog = u"fileContent:0---ret:1\r\n",
                 .erases = 0},
        // Header, 0x2000 of the 0x3000 data bytes and the 28-byte record: 0x2038 bytes.
        ExitCase{.name = "DataPastTheEndOfTheFile",
                 .image = WithContent(0x3000, 0x2000),
                 .outcome = UpdateOutcome::ImageRefused,
                 .updating = 0,
                 .buttonEnabled = true,
                 .lastLog = u"固件长度错误:fileContent:3000---imageOffset:0---fileSize:2038\r\n",
                 .erases = 0},
        ExitCase{.name = "NothingAfterTheImageOffset",
                 .scenario = [](Scenario& s) { s.imageOffset = 0x3000; },
                 .outcome = UpdateOutcome::ImageRefused,
                 .updating = 0,
                 .buttonEnabled = true,
                 .lastLog = u"固件长度错误:fileContent:3000---imageOffset:3000---fileSize:3038\r\n",
                 .erases = 0},
        ExitCase{.name = "HugeFileContent",
                 .image = WithContent(0x7FFFFFE4, 0x100),
                 .outcome = UpdateOutcome::ImageRefused,
                 .updating = 0,
                 .buttonEnabled = true,
                 .lastLog = u"固件长度错误:fileContent:7fffffe4---imageOffset:0---fileSize:138\r\n",
                 .erases = 0},
        ExitCase{.name = "FailedEraseUnitDoesNotStopTheRun",
                 .scenario = AddFault(FaultKind::Silent, FaultTarget::EraseUnit, 2),
                 .image = WithContent(0xA000),
                 .outcome = UpdateOutcome::Success,
                 .updating = 0,
                 .imageOpen = false,
                 .progressMoved = true,
                 .lastLog = kLastChunk,
                 .logHas = u"擦除失败:eraseFlashOffset:2000---eraseUnitSize:1000\r\n",
                 .erases = 3},
        ExitCase{.name = "ChunkNeverAcknowledged",
                 .scenario = AddFault(FaultKind::Silent, FaultTarget::Chunk, 5),
                 .outcome = UpdateOutcome::WriteFailed,
                 .progressMoved = true,
                 .lastLog = u"写入失败\r\n",
                 .checksums = 0},
        ExitCase{.name = "ForeignAnswerIsLogged",
                 .scenario = AddFault(FaultKind::Foreign, FaultTarget::Chunk, 0),
                 .outcome = UpdateOutcome::Success,
                 .updating = 0,
                 .imageOpen = false,
                 .progressMoved = true,
                 .lastLog = kLastChunk,
                 .logHas = u"ret1\r\niResult1\r\ncmd0---cmd_params:4\r\niResult1\r\n"},
        ExitCase{.name = "BodyBlockDiffers",
                 .scenario = AddFault(FaultKind::BadFlash, FaultTarget::CheckBlock, 2),
                 .outcome = UpdateOutcome::BodyCheckFailed,
                 .progressMoved = true,
                 .checksums = 1,
                 .mismatch = 2},
        ExitCase{.name = "BodyChecksumUnanswered",
                 .scenario = AddCommandFault(FaultKind::Silent, CMD_FLASH_CRC),
                 .outcome = UpdateOutcome::BodyCheckFailed,
                 .progressMoved = true,
                 .lastLog = u"读取校验失败:flashOffset:2000\r\n",
                 .checksums = 1},
        // 64 KiB erase units, the second one's erase refused (this flash starts out all zero):
        // every 4 KiB block of the data is checked, so block 16 is found wrong.
        ExitCase{.name = "LargeEraseUnitsAreCheckedBlockByBlock",
                 .scenario =
                     [](Scenario& s) {
                         s.eraseUnitSize = 0x10000;
                         s.flashFill = 0;
                         AddFault(FaultKind::Refusal, FaultTarget::EraseUnit, 1)(s);
                     },
                 .image = WithContent(0x40000),
                 .outcome = UpdateOutcome::BodyCheckFailed,
                 .progressMoved = true,
                 .logHas = u"擦除失败:eraseFlashOffset:10000---eraseUnitSize:10000\r\n",
                 .erases = 2,
                 .checksums = 15,
                 .mismatch = 16},
        // 2 KiB erase units: nothing past the data is asked for.
        ExitCase{.name = "SmallEraseUnitsCheckOnlyTheData",
                 .scenario = [](Scenario& s) { s.eraseUnitSize = 0x800; },
                 .outcome = UpdateOutcome::Success,
                 .updating = 0,
                 .imageOpen = false,
                 .progressMoved = true,
                 .lastLog = kLastChunk,
                 .erases = 6,
                 .checksums = 3},
        // A last block the data does not fill would be checked with the file's bytes behind
        // the data, which the erased flash does not hold: refused before anything is erased.
        ExitCase{.name = "PartlyFilledLastBlock",
                 .image = WithContent(0x3100),
                 .outcome = UpdateOutcome::ImageUnverifiable,
                 .updating = 0,
                 .buttonEnabled = true,
                 .lastLog = u"固件长度不是整块:total:3100---blockSize:1000\r\n",
                 .erases = 0},
        ExitCase{.name = "SaveHeadRefused",
                 .scenario = AddCommandFault(FaultKind::Refusal, CMD_SAVE_HEAD),
                 .outcome = UpdateOutcome::Success,
                 .updating = 0,
                 .imageOpen = false,
                 .progressMoved = true,
                 .lastLog = kLastChunk,
                 .checksums = 1},  // the body block only: no head check
        // The controller went between the body check and the save head.
        ExitCase{.name = "SaveHeadNotWritten",
                 .scenario = AddCommandFault(FaultKind::WriteFailure, CMD_SAVE_HEAD),
                 .outcome = UpdateOutcome::SaveHeadFailed,
                 .progressMoved = true,
                 .lastLog = u"保存头写入失败\r\n",
                 .checksums = 1},
        ExitCase{.name = "HeadChecksumUnanswered",
                 .scenario = AddCommandFault(FaultKind::Silent, CMD_FLASH_CRC, 2),
                 .outcome = UpdateOutcome::HeadCheckUnread,
                 .progressMoved = true,
                 .lastLog = u"读取校验失败:flashOffset:0\r\n"},
        ExitCase{.name = "HeadBlockDiffers",
                 .scenario = AddFault(FaultKind::BadFlash, FaultTarget::CheckBlock, 1),
                 .outcome = UpdateOutcome::HeadCheckFailed,
                 .imageOpen = false,
                 .progressMoved = true,
                 .checksums = 3,
                 .mismatch = 1}),
    [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tevoro
