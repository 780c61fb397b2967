/*
 * Checks CUpdater::StartUpdate from the opening of the image to the end of the worker's run. A
 * start creates the log, opens the image and reads its header on the way to the worker; its
 * StartResult tells only how far that got, and the run's own end is read from LastOutcome after
 * WaitForWorker. The fixture supplies a scripted channel, a virtual clock and a discovery flag,
 * and each test brings its own feedback. Runs are cut short on purpose, by a wrong pid, a missing
 * controller or an unanswered device, so that the log and the feedback events stay short enough to
 * compare.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "update/Fakes.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "update/Updater.h"

namespace tevoro {
namespace {

using testing::LogBytes;
using testing::ReadFile;
using testing::RecordingFeedback;
using testing::ScriptedChannel;
using testing::TempDir;
using testing::WriteFile;

// A fixed UI language keeps the tests independent of the machine's own.
class EnglishUi : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

// Holds the worker inside its first feedback call until the test opens the gate.
class GatedFeedback : public RecordingFeedback {
public:
    void EnableUpdateButton(bool enable) override {
        {
            std::unique_lock lock(m_Lock);
            m_Entered = true;
            m_Changed.notify_all();
            // The gate is never closed again, so later calls pass straight through. The predicate
            // also covers an Open that came before this wait.
            m_Changed.wait(lock, [&] { return m_Open; });
        }
        // Recorded after the gate's lock is released, so a held worker has no event for this call
        // yet.
        RecordingFeedback::EnableUpdateButton(enable);
    }
    // Returns at once if the worker has already come in, since the flag stays set and no
    // notification can be missed.
    void WaitUntilEntered() {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Entered; });
    }
    // Has to come before WaitForWorker: a worker held at the gate never ends.
    void Open() {
        std::lock_guard lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Entered = false;
    bool m_Open = false;
};

// Builds the whole image, not just its header. Header(0x100, 0x2015, 28 + 0x100) gives 284 bytes:
// the 28-byte header and 256 bytes after it.
std::vector<uint8_t> Header(uint32_t fileContent, uint32_t pid, size_t fileSize) {
    return testing::PseudoRandomImage(fileContent, pid, fileSize);
}

class StartTest : public ::testing::Test {
protected:
    // The services refer to the fixture's members and to the test's feedback. Both outlive the
    // updater, which each test declares after its feedback.
    CUpdater::Services ServicesFor(UpdateFeedback& feedback) {
        return {hid, clock, feedback, language, [this] { return found.load(); }};
    }

    // Atomic because the updater may ask from its worker thread. Tests that need a controller set
    // it before the start.
    std::atomic<bool> found{false};  // what discovery says
    TempDir dir;
    ScriptedChannel hid;
    VirtualClock clock;
    EnglishUi language;
};

TEST_F(StartTest, AnImageThatCannotBeOpenedLeavesOneLogLine) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(updater.StartUpdate(dir / "missing.dat"), StartResult::NotOpened);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("missing.dat"), std::string::npos);
    EXPECT_FALSE(updater.IsWorkerRunning());
    // The log is created and its first line written before the image is opened, so even this
    // failure leaves a trace.
    EXPECT_EQ(ReadFile(dir / "1.txt"), LogBytes({u"打开文件\r\n"}));
    EXPECT_TRUE(feedback.Events().empty());
    EXPECT_FALSE(updater.ImageIsOpen());
}

TEST_F(StartTest, A27ByteImageIsRefusedWithAMessage) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    // One byte less than the 28-byte header.
    WriteFile(dir / "short.dat", std::vector<uint8_t>(27, 0x15));
    EXPECT_EQ(updater.StartUpdate(dir / "short.dat"), StartResult::TooShort);
    EXPECT_FALSE(updater.IsWorkerRunning());
    const auto log = ReadFile(dir / "1.txt");
    EXPECT_EQ(log, LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"文件不匹配"}));
    EXPECT_EQ(log.size(), 40u);
    EXPECT_EQ(feedback.Messages(), std::vector<std::u16string>{u"文件不匹配"});  // English UI too
    // The refusal comes after the image was opened and does not close it.
    EXPECT_TRUE(updater.ImageIsOpen());
}

TEST_F(StartTest, A28ByteImageStartsTheWorker) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    // A header and nothing else: 28 bytes are enough to start the worker, whatever the run then
    // makes of them.
    WriteFile(dir / "a.dat", Header(0, 0x2016, 28));
    found = true;
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    // Started says only that the worker was launched; the outcome, the log and the events are
    // settled once it has ended.
    updater.WaitForWorker();
    EXPECT_FALSE(updater.IsWorkerRunning());
    // The header decides: here the type check ends the run.
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::TypeMismatch);
    EXPECT_EQ(updater.FirmwareHeader().pid, 0x2016u);
    EXPECT_EQ(ReadFile(dir / "1.txt"),
              LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"读取crc\r\n", u"开始升级\r\n",
                        u"升级固件不匹配:gamepad_type:2015---pid:2016\r\n"}));
    // The button is disabled for the run and enabled again at its end. Together with the cleared
    // flag below, this leaves the updater ready for another start.
    EXPECT_EQ(feedback.Events(), (std::vector<std::string>{"button 0", "button 1"}));
    EXPECT_FALSE(updater.IsUpdatingFlagSet());
    EXPECT_TRUE(hid.writes.empty());
}

// On the calling thread the run has ended, log closed, when the start returns (the fuzzers run
// so, without a thread per input).
TEST_F(StartTest, AStartOnTheCallingThreadHasRunWhenItReturns) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    WriteFile(dir / "a.dat", Header(0, 0x2016, 28));
    found = true;
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat", WorkerThread::Calling), StartResult::Started);
    // No WaitForWorker here: with WorkerThread::Calling the results can be read straight away.
    EXPECT_FALSE(updater.IsWorkerRunning());
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::TypeMismatch);
    EXPECT_EQ(feedback.Events(), (std::vector<std::string>{"button 0", "button 1"}));
    UpdateLog other;
    EXPECT_TRUE(other.Create(dir / "1.txt"));
}

TEST_F(StartTest, WithoutAControllerTheWorkerDoesNothing) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    // This image would pass the type check, and `found` stays false, so the missing controller
    // alone ends the run.
    WriteFile(dir / "a.dat", Header(0x100, 0x2015, 28 + 0x100));
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    updater.WaitForWorker();
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::NoController);
    // The mark and the start's three lines make 2 + 12 + 16 + 14 = 44 bytes; the line that opens a
    // run would make the log longer.
    EXPECT_EQ(ReadFile(dir / "1.txt").size(),
              LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"读取crc\r\n"}).size());
    EXPECT_TRUE(feedback.Events().empty());
}

TEST_F(StartTest, AWorkerStartedWhileARunIsMarkedEndsAtOnce) {
    RecordingFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    WriteFile(dir / "a.dat", Header(0x100, 0x2015, 28 + 0x100));
    found = true;
    // A failed run (the device information goes unanswered) leaves the run marked.
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    updater.WaitForWorker();
    ASSERT_EQ(updater.LastOutcome(), UpdateOutcome::DeviceInfoFailed);
    EXPECT_TRUE(updater.IsUpdatingFlagSet());
    // Taken after the first run, to show below that the second worker adds no event and no report.
    const auto events = feedback.Events();
    const size_t writes = hid.writes.size();

    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    updater.WaitForWorker();
    // The start itself succeeds and writes a fresh log; it is the worker that finds the mark and
    // leaves without a run.
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::NotRun);
    EXPECT_EQ(ReadFile(dir / "1.txt"),
              LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"读取crc\r\n"}));
    EXPECT_TRUE(updater.IsUpdatingFlagSet());
    EXPECT_EQ(feedback.Events(), events);
    EXPECT_EQ(hid.writes.size(), writes);

    // A controller arrival clears the mark: the next run goes ahead.
    updater.ClearUpdatingFlag();
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    updater.WaitForWorker();
    // The same end as the first run's shows that this one really got as far as asking the device.
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::DeviceInfoFailed);
}

TEST_F(StartTest, ASecondStartWhileAWorkerRunsTouchesNothing) {
    GatedFeedback feedback;
    CUpdater updater(ServicesFor(feedback));
    updater.SetLogPath(dir / "1.txt");
    // The two images differ in pid, so the header the updater holds tells which file it read last.
    WriteFile(dir / "a.dat", Header(0x100, 0x2016, 28 + 0x100));
    WriteFile(dir / "b.dat", Header(0x100, 0x2015, 28 + 0x100));
    found = true;
    ASSERT_EQ(updater.StartUpdate(dir / "a.dat"), StartResult::Started);
    feedback.WaitUntilEntered();  // the worker is inside its run
    // The worker is held at the gate and cannot add to the log, so a change after this point would
    // come from the second start.
    const auto logSoFar = ReadFile(dir / "1.txt");

    EXPECT_TRUE(updater.IsWorkerRunning());
    EXPECT_EQ(updater.StartUpdate(dir / "b.dat"), StartResult::Busy);
    EXPECT_EQ(ReadFile(dir / "1.txt"), logSoFar);
    EXPECT_EQ(updater.FirmwareHeader().pid, 0x2016u);  // a.dat's header, not b.dat's
    EXPECT_TRUE(updater.ImageIsOpen());

    // Opened before the wait below, which would otherwise never return.
    feedback.Open();
    updater.WaitForWorker();
    EXPECT_EQ(updater.LastOutcome(), UpdateOutcome::TypeMismatch);  // the first run's own end
    // Once it has ended, a new start creates the log afresh.
    ASSERT_EQ(updater.StartUpdate(dir / "b.dat"), StartResult::Started);
    updater.WaitForWorker();
    const auto log = ReadFile(dir / "1.txt");
    const auto head =
        LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"读取crc\r\n", u"开始升级\r\n"});
    // b.dat passes the type check and its run logs more, so only the beginning is compared. The
    // length is checked first because std::equal would read past the end of a shorter log.
    ASSERT_GE(log.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), log.begin()));
}

}  // namespace
}  // namespace tevoro
