/*
 * Checks what an update log leaves on disk and how it behaves when it cannot write. Tests that
 * look at the file let UpdateLog write into a TempDir and compare the raw bytes from ReadFile with
 * those LogBytes builds, so the mark, the order of the texts and stray bytes are checked together.
 * Two POSIX tests fork a child to do the writing, because a file size limit or SIGKILL would
 * otherwise hit the test runner; the parent then judges the file the child left.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#ifndef _WIN32
#include <sys/resource.h>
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
    // The mark takes 2 bytes and each UTF-16 unit 2 more: 6, 8 and 5 units give 2 + 12 + 16 + 10 =
    // 40.
    EXPECT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes[2], 0x53);  // 打 = U+6253, low byte first
    EXPECT_EQ(bytes[3], 0x62);
    EXPECT_FALSE(log.WriteFailed());
}

TEST(UpdateLog, CreateEmptiesAnEarlierLog) {
    TempDir dir;
    // Longer than the log that follows, so a tail left by a Create that did not truncate would
    // show in the comparison.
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
    UpdateLog device;  // only a regular file is a log
    EXPECT_FALSE(device.Create("/dev/full", &why));
    EXPECT_EQ(why, "is not a regular file");
    device.WriteLogText(u"写入失败\r\n");
    // A text given to a log that never opened is dropped, not counted as a failed write.
    EXPECT_FALSE(device.WriteFailed());
#endif
}

#ifndef _WIN32
// The file fills up in the middle of a text (a file size limit stands in for a full disk): one
// warning, the log kept to its whole texts, nothing written after the gap.
TEST(UpdateLog, AFailedWriteIsReportedOnceAndTheLogEndsWithAWholeText) {
    TempDir dir;
    const auto path = dir / "1.txt";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The warning goes to stderr, so the child's stderr becomes the pipe the parent reads.
        dup2(pipeFds[1], STDERR_FILENO);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit limit{19, 19};     // mark (2) + "开始升级\r\n" (12) + 5 bytes of the next
        setrlimit(RLIMIT_FSIZE, &limit);
        UpdateLog log;
        if (!log.Create(path)) {
            std::_Exit(2);
        }
        log.WriteLogText(u"开始升级\r\n");
        const bool failedEarly = log.WriteFailed();
        // This text needs 12 bytes and only 5 fit, so the limit cuts it inside its third unit; the
        // file must end up back at 2 + 12 = 14 bytes.
        log.WriteLogText(u"ret1\r\n");
        // Further texts must neither add a second warning nor reach the file.
        for (int i = 0; i < 100; ++i) {
            log.WriteLogText(u"iResult1\r\n");
        }
        // _Exit skips the exit handlers and stdio buffers the child copied from the test runner.
        // Status 1 means a wrong log state, 2 that the log could not be created.
        std::_Exit(!failedEarly && log.WriteFailed() && log.IsOpen() ? 0 : 1);
    }
    // The parent has to drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(pipeFds[1]);
    std::string diagnostic;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        diagnostic.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), LogBytes({u"开始升级\r\n"}));
    EXPECT_EQ(diagnostic,
              "Update log " + path.string() +
                  " cannot be written: File too large; the log is incomplete: nothing more is "
                  "written to it\n");
}
#endif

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
        const std::u16string_view together[] = {u"iResult1\r\n", u"ret1\r\n"};
        log.WriteLogTexts(together);
        // SIGKILL cannot be caught, so no destructor or flush runs: only bytes already handed to
        // the system can be in the file.
        std::raise(SIGKILL);
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFile(path),
              LogBytes({u"开始升级\r\n", u"ret1\r\n", u"iResult1\r\n", u"ret1\r\n"}));
}
#endif

// Zero must still give one digit, and 0x100000000 would come out as "0" if the value were cut to
// 32 bits.
TEST(LogHex, LowerCaseWithoutLeadingZeros) {
    struct Case {
        uint64_t value;
        std::u16string text;
    } cases[] = {
        {0, u"0"},
        {1, u"1"},
        {0x2015, u"2015"},
        {0xabcdef, u"abcdef"},
        {0x2c000, u"2c000"},
        {0xffffffff, u"ffffffff"},
        {0x100000000, u"100000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogHex(c.value), c.text) << c.value;
    }
}

}  // namespace
}  // namespace tevoro
