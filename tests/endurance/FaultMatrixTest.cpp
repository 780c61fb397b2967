// Every stage of an update crossed with every fault the simulated controller can make: each run
// ends at the exit its stage prescribes, leaves the user-visible state and the log as that exit
// says, and ends within a bound of (virtual) time.
//
// Combinations left out, and why:
// - bad flash anywhere but a checksum answer: the fault only corrupts what a checksum reads, so on
//   any other command it changes nothing and would repeat the fault-free run.
// - a late answer to a check block or to save-head is covered (it fails there); a late erase or
//   chunk answer succeeds, since those reads go on until the acknowledgement comes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/CHid.h"
#include "sim/SimController.h"
#include "update/Fakes.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "update/Updater.h"
#include "wire/Commands.h"
#include "wire/Packet.h"

namespace tevoro::testing {
namespace {

using sim::Fault;
using sim::FaultKind;
using sim::FaultTarget;
using namespace std::chrono_literals;

constexpr uint32_t kUnit = 4096;
constexpr uint32_t kBlocks = 5;  // body check covers blocks 2-4, head blocks 0 and 1
constexpr uint32_t kFileContent = kBlocks * kUnit;

enum class Stage { DeviceInfo, EraseUnit, Chunk, BodyBlock, SaveHead, HeadBlock, Restart };

const char* StageName(Stage s) {
    switch (s) {
        case Stage::DeviceInfo:
            return "DeviceInfo";
        case Stage::EraseUnit:
            return "EraseUnit";
        case Stage::Chunk:
            return "Chunk";
        case Stage::BodyBlock:
            return "BodyBlock";
        case Stage::SaveHead:
            return "SaveHead";
        case Stage::HeadBlock:
            return "HeadBlock";
        case Stage::Restart:
            return "Restart";
    }
    return "?";
}

Fault FaultAt(Stage stage, FaultKind kind) {
    Fault f;
    f.kind = kind;
    switch (stage) {
        case Stage::DeviceInfo:
            f.target = FaultTarget::Command;
            f.command = CMD_DEVICE_INFO;
            break;
        case Stage::EraseUnit:
            f.target = FaultTarget::EraseUnit;
            f.index = 1;
            break;
        case Stage::Chunk:
            f.target = FaultTarget::Chunk;
            f.index = 5;
            break;
        case Stage::BodyBlock:
            f.target = FaultTarget::CheckBlock;
            f.index = 3;
            break;
        case Stage::SaveHead:
            f.target = FaultTarget::Command;
            f.command = CMD_SAVE_HEAD;
            break;
        case Stage::HeadBlock:
            f.target = FaultTarget::CheckBlock;
            f.index = 1;
            break;
        case Stage::Restart:
            f.target = FaultTarget::Command;
            f.command = CMD_RESTART;
            break;
    }
    // A foreign answer must really be foreign to the command it answers.
    f.answer = stage == Stage::EraseUnit ? CMD_FLASH_CRC : CMD_ERASE;
    return f;
}

struct Case {
    Stage stage;
    FaultKind kind;
    UpdateOutcome outcome;
    std::u16string alsoLogged;  // a line the run must have logged on its way (empty: none)
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string kind = sim::FaultKindName(info.param.kind);
    std::erase_if(kind, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    return std::string(StageName(info.param.stage)) + "_" + kind;
}

const std::u16string kEraseFailed = u"擦除失败:eraseFlashOffset:1000---eraseUnitSize:1000";

const std::vector<Case> kCases = {
    // The device information is one read: any fault ends the run there.
    {Stage::DeviceInfo, FaultKind::Silent, UpdateOutcome::DeviceInfoFailed, {}},
    {Stage::DeviceInfo, FaultKind::Late, UpdateOutcome::DeviceInfoFailed, {}},
    {Stage::DeviceInfo, FaultKind::Foreign, UpdateOutcome::DeviceInfoFailed, {}},
    {Stage::DeviceInfo, FaultKind::Refusal, UpdateOutcome::DeviceInfoFailed, {}},
    {Stage::DeviceInfo, FaultKind::WriteFailure, UpdateOutcome::DeviceInfoFailed, {}},
    {Stage::DeviceInfo, FaultKind::Unplug, UpdateOutcome::DeviceInfoFailed, {}},
    // A failed erase is logged and ends only the erase; fresh flash still takes the data.
    {Stage::EraseUnit, FaultKind::Silent, UpdateOutcome::Success, kEraseFailed},
    {Stage::EraseUnit, FaultKind::Late, UpdateOutcome::Success, {}},
    {Stage::EraseUnit, FaultKind::Foreign, UpdateOutcome::Success, {}},
    {Stage::EraseUnit, FaultKind::Refusal, UpdateOutcome::Success, kEraseFailed},
    {Stage::EraseUnit, FaultKind::WriteFailure, UpdateOutcome::Success, kEraseFailed},
    {Stage::EraseUnit, FaultKind::Unplug, UpdateOutcome::WriteFailed, kEraseFailed},
    // A chunk reads up to 20 answers: late and foreign answers are outlasted.
    {Stage::Chunk, FaultKind::Silent, UpdateOutcome::WriteFailed, {}},
    {Stage::Chunk, FaultKind::Late, UpdateOutcome::Success, {}},
    {Stage::Chunk, FaultKind::Foreign, UpdateOutcome::Success, u"cmd0---cmd_params:4"},
    {Stage::Chunk, FaultKind::Refusal, UpdateOutcome::WriteFailed, {}},
    {Stage::Chunk, FaultKind::WriteFailure, UpdateOutcome::WriteFailed, u"ret0"},
    {Stage::Chunk, FaultKind::Unplug, UpdateOutcome::WriteFailed, u"ret0"},
    // A check block is one read and one comparison.
    {Stage::BodyBlock, FaultKind::Silent, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::Late, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::Foreign, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::Refusal, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::WriteFailure, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::Unplug, UpdateOutcome::BodyCheckFailed, {}},
    {Stage::BodyBlock, FaultKind::BadFlash, UpdateOutcome::BodyCheckFailed, {}},
    // An unacknowledged save-head skips the head check and the run counts as a success; one that
    // could not even be written (the controller is gone) fails.
    {Stage::SaveHead, FaultKind::Silent, UpdateOutcome::Success, {}},
    {Stage::SaveHead, FaultKind::Late, UpdateOutcome::Success, {}},
    {Stage::SaveHead, FaultKind::Foreign, UpdateOutcome::Success, {}},
    {Stage::SaveHead, FaultKind::Refusal, UpdateOutcome::Success, {}},
    {Stage::SaveHead, FaultKind::WriteFailure, UpdateOutcome::SaveHeadFailed, {}},
    {Stage::SaveHead, FaultKind::Unplug, UpdateOutcome::SaveHeadFailed, {}},
    {Stage::HeadBlock, FaultKind::Silent, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::Late, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::Foreign, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::Refusal, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::WriteFailure, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::Unplug, UpdateOutcome::HeadCheckUnread, {}},
    {Stage::HeadBlock, FaultKind::BadFlash, UpdateOutcome::HeadCheckFailed, {}},
    // The restart's answer is not looked at.
    {Stage::Restart, FaultKind::Silent, UpdateOutcome::Success, {}},
    {Stage::Restart, FaultKind::Late, UpdateOutcome::Success, {}},
    {Stage::Restart, FaultKind::Foreign, UpdateOutcome::Success, {}},
    {Stage::Restart, FaultKind::Refusal, UpdateOutcome::Success, {}},
    {Stage::Restart, FaultKind::WriteFailure, UpdateOutcome::Success, {}},
    {Stage::Restart, FaultKind::Unplug, UpdateOutcome::Success, {}},
};

class English : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

std::vector<uint8_t> MakeImage() {
    return PseudoRandomImage(kFileContent, gamepad_type,
                             FIRMWARE_HEADER_SIZE + kFileContent + FIRMWARE_HEADER_SIZE,
                             0x9E3779B9u);
}

// The log's texts split at CR LF; a trailing piece without CR LF is kept as it is.
std::vector<std::u16string> LogLines(const std::filesystem::path& path) {
    const auto bytes = ReadFile(path);
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find(u"\r\n", start)) != std::u16string::npos; start = at + 2) {
        lines.push_back(text.substr(start, at - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FaultMatrix, EndsAtTheExitOfItsStage) {
    const Case& c = GetParam();
    VirtualClock clock;
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.eraseUnitSize = kUnit;
    scenario.answerLatency = 1ms;
    scenario.eraseTimePerUnit = 20ms;
    scenario.faults = {FaultAt(c.stage, c.kind)};
    sim::SimController controller(scenario, clock);
    CHid hid(controller.Backend());
    ASSERT_EQ(hid.OpenController(), 1);
    ASSERT_EQ(hid.OpenReportHandles(), 1);

    TempDir dir;
    WriteFile(dir / "image.dat", MakeImage());
    RecordingFeedback feedback;
    English language;
    CUpdater updater({hid, clock, feedback, language, [&hid] { return hid.TargetFound(); }});
    updater.SetLogPath(dir / "1.txt");

    const auto begin = clock.Now();
    ASSERT_EQ(updater.StartUpdate(dir / "image.dat"), StartResult::Started);
    updater.WaitForWorker();
    const auto took = clock.Now() - begin;

    const UpdateOutcome outcome = updater.LastOutcome();
    EXPECT_EQ(outcome, c.outcome) << OutcomeName(outcome);
    const bool success = outcome == UpdateOutcome::Success;

    // The slowest exits: an erase waited out (10 s), a chunk's 20 read time-outs, the restart.
    EXPECT_LE(took, ERASE_WAIT_LIMIT + 20 * 200ms + 2s + 2s);

    EXPECT_EQ(updater.IsUpdatingFlagSet(), !success);
    const auto events = feedback.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "button 0");
    EXPECT_EQ(std::count(events.begin(), events.end(), "button 1"), 0) << "button re-enabled";
    EXPECT_EQ(updater.ImageIsOpen(), !success && outcome != UpdateOutcome::HeadCheckFailed);

    const auto progress = feedback.Progress();
    if (success) {
        EXPECT_EQ(feedback.Messages(), std::vector<std::u16string>{u"Updated successful!"});
        EXPECT_EQ(events.back(), "success 1");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 0u);
    } else {
        EXPECT_TRUE(feedback.Messages().empty());
        EXPECT_EQ(std::count(events.begin(), events.end(), "success 1"), 0);
        if (outcome == UpdateOutcome::DeviceInfoFailed) {
            EXPECT_TRUE(progress.empty());
        } else if (outcome != UpdateOutcome::WriteFailed) {
            // The checks leave the bar where the transfer took it: the read-ahead counts every
            // chunk but the first, and the file ends 28 bytes past the data, so 20462 of 20480.
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 99u);
        }
    }

    const auto lines = LogLines(dir / "1.txt");
    ASSERT_FALSE(lines.empty());
    // A failed check names the block (3 in the body, 1 in the head) and what went wrong; a
    // differing block's line goes on with both checksums.
    const std::u16string checked =
        outcome == UpdateOutcome::BodyCheckFailed ? u"flashOffset:3000" : u"flashOffset:1000";
    std::u16string last;
    bool prefix = false;
    switch (outcome) {
        case UpdateOutcome::DeviceInfoFailed:
            last = u"fileContent:5000---ret:0";
            break;
        case UpdateOutcome::WriteFailed:
            last = u"写入失败";
            break;
        case UpdateOutcome::SaveHeadFailed:
            last = u"保存头写入失败";
            break;
        case UpdateOutcome::BodyCheckFailed:
        case UpdateOutcome::HeadCheckUnread:
        case UpdateOutcome::HeadCheckFailed:
            prefix = c.kind == FaultKind::BadFlash;
            last = (prefix ? u"校验失败:" : u"读取校验失败:") + checked + (prefix ? u"---" : u"");
            break;
        default:
            last = u"iResult1";  // the last chunk's lines
            break;
    }
    const std::u16string seen = prefix ? lines.back().substr(0, last.size()) : lines.back();
    EXPECT_EQ(Narrow(seen), Narrow(last));
    EXPECT_TRUE(seen == last);
    if (!c.alsoLogged.empty()) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.alsoLogged), lines.end())
            << Narrow(c.alsoLogged) << " not logged";
    }
    if (success) {
        const auto flash = controller.Flash();
        const auto image = MakeImage();
        EXPECT_TRUE(std::equal(image.begin() + FIRMWARE_HEADER_SIZE,
                               image.begin() + FIRMWARE_HEADER_SIZE + kFileContent, flash.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(StagesAndFaults, FaultMatrix, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace tevoro::testing
