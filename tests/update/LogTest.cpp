#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "update/TempDir.h"
#include "update/UpdateLog.h"

namespace tevoro {
namespace {

using testing::LogBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(UpdateLog, WritesTheMarkAndEachTextAsUtf16le) {
    TempDir dir;
    UpdateLog log;
    ASSERT_TRUE(log.Create(dir / "1.txt"));
    log.WriteLogText(u"打开文件\r\n");
    log.WriteLogText(u"打开文件成功\r\n");
    log.WriteLogText(u"文件不匹配");
    // Read while the log is still open: every text has reached the file already.
    const auto bytes = ReadFile(dir / "1.txt");
    EXPECT_EQ(bytes, LogBytes({u"打开文件\r\n", u"打开文件成功\r\n", u"文件不匹配"}));
    EXPECT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes[2], 0x53);  // 打 = U+6253, low byte first
    EXPECT_EQ(bytes[3], 0x62);
}

TEST(UpdateLog, CreateEmptiesAnEarlierLog) {
    TempDir dir;
    WriteFile(dir / "1.txt", std::vector<uint8_t>(500, 'x'));
    UpdateLog log;
    ASSERT_TRUE(log.Create(dir / "1.txt"));
    log.WriteLogText(u"a");
    ASSERT_TRUE(log.Create(dir / "1.txt"));  // a second start on the same log
    log.WriteLogText(u"b");
    EXPECT_EQ(ReadFile(dir / "1.txt"), LogBytes({u"b"}));
}

TEST(UpdateLog, FailedWritesAreHarmless) {
    UpdateLog notOpen;
    notOpen.WriteLogText(u"nothing happens\r\n");
    EXPECT_FALSE(notOpen.IsOpen());

    UpdateLog missingDir;
    TempDir dir;
    std::string why;
    EXPECT_FALSE(missingDir.Create(dir / "no" / "such" / "1.txt", &why));
    EXPECT_FALSE(why.empty());
    missingDir.WriteLogText(u"still nothing\r\n");

#ifndef _WIN32
    UpdateLog full;  // every write to /dev/full fails with "no space left"
    ASSERT_TRUE(full.Create("/dev/full"));
    for (int i = 0; i < 1000; ++i) {
        full.WriteLogText(u"写入失败\r\n");
    }
#endif
}

#ifndef _WIN32
TEST(UpdateLog, AKilledProcessKeepsEveryTextWritten) {
    TempDir dir;
    const auto path = dir / "1.txt";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        UpdateLog log;
        log.Create(path);
        log.WriteLogText(u"开始升级\r\n");
        log.WriteLogText(u"ret1\r\n");
        std::raise(SIGKILL);
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(path), LogBytes({u"开始升级\r\n", u"ret1\r\n"}));
}
#endif

TEST(UpdateLogPlacement, FallsBackToTheStateDirectory) {
    TempDir dir;
    WriteFile(dir / "file", {});
    const auto beside = dir / "file" / "1.txt";  // under a regular file: cannot be created
    const auto state = dir / "state" / "tevoro-update" / "1.txt";

    UpdateLog log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateUpdateLog(log, {}, beside, state), state);
    const std::string diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(state.string()), std::string::npos) << diagnostic;
    log.WriteLogText(u"x");
    EXPECT_EQ(ReadFile(state), LogBytes({u"x"}));
    EXPECT_EQ(log.Path(), state);

    // A log that works beside the executable is used as it is.
    EXPECT_EQ(CreateUpdateLog(log, {}, dir / "1.txt", state), dir / "1.txt");
}

TEST(UpdateLogPlacement, WithNoPlaceTheLogIsSkipped) {
    TempDir dir;
    WriteFile(dir / "file", {});
    UpdateLog log;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(CreateUpdateLog(log, {}, dir / "file" / "a", dir / "file" / "b" / "1.txt").empty());
    // An explicit path is the only one tried.
    EXPECT_TRUE(CreateUpdateLog(log, dir / "file" / "c", dir / "1.txt", dir / "2.txt").empty());
    const std::string diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find("without a log"), std::string::npos) << diagnostic;
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
    log.WriteLogText(u"ignored");
}

#ifndef _WIN32
TEST(UpdateLogPlacement, StateDirectoryFollowsXdgStateHome) {
    const char* oldState = std::getenv("XDG_STATE_HOME");
    const std::string savedState = oldState ? oldState : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    setenv("HOME", "/home/someone", 1);
    setenv("XDG_STATE_HOME", "/var/state", 1);
    EXPECT_EQ(LogPathInStateDirectory(), "/var/state/tevoro-update/1.txt");
    setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
    EXPECT_EQ(LogPathInStateDirectory(), "/home/someone/.local/state/tevoro-update/1.txt");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(LogPathInStateDirectory(), "/home/someone/.local/state/tevoro-update/1.txt");

    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

TEST(UpdateLogPlacement, BesideTheExecutable) {
    const auto path = LogPathBesideExecutable();
    EXPECT_EQ(path.filename(), "1.txt");
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "update_tests"));
}
#endif

}  // namespace
}  // namespace tevoro
