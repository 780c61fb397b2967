// tevoro-flash killed with SIGKILL in the middle of its transfer: the log keeps every text written
// before the kill, as well-formed UTF-16LE that ends on a whole text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update/TempDir.h"
#include "update/TestImage.h"

namespace tevoro::testing {
namespace {

constexpr uint32_t kFileContent = 64 * 1024;

std::vector<uint8_t> MakeImage() {
    return PseudoRandomImage(kFileContent, 0x2015, 28 + kFileContent + 28);
}

TEST(KilledFlasher, LogKeepsEveryTextWrittenBeforeTheKill) {
    TempDir dir;
    WriteFile(dir / "image.dat", MakeImage());
    // 2 ms per answer: the transfer takes about three seconds, the kill comes at its first tenth.
    {
        std::FILE* f = std::fopen((dir / "slow.json").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"timings": {"answerLatencyMs": 2}})", f);
        std::fclose(f);
    }
    const std::string image = (dir / "image.dat").string();
    const std::string simulate = "--simulate=" + (dir / "slow.json").string();
    const std::string log = (dir / "1.txt").string();

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execl(TEVORO_FLASH, TEVORO_FLASH, "update", image.c_str(), simulate.c_str(), "--log",
              log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);

    // The flasher prints "write: 10%  N / total bytes" once N bytes are acknowledged, and the log
    // holds each chunk's lines before its progress is shown.
    std::FILE* progress = fdopen(out[0], "r");
    ASSERT_NE(progress, nullptr);
    char line[256];
    unsigned long acknowledged = 0;
    bool sawWrite = false;
    while (std::fgets(line, sizeof line, progress) != nullptr) {
        unsigned percent = 0;
        if (std::sscanf(line, "write: %u%% %lu", &percent, &acknowledged) == 2) {
            sawWrite = true;
            break;
        }
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::fclose(progress);
    ASSERT_TRUE(sawWrite) << "the flasher ended before its transfer showed progress";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the flasher ended first";

    const std::vector<uint8_t> bytes = ReadFile(log);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    ASSERT_EQ(bytes.size() % 2, 0u) << "a UTF-16 unit cut in half";
    std::u16string text;
    for (size_t i = 2; i < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << "the log ends inside a text";

    std::vector<std::u16string> lines;
    for (size_t start = 0, at; (at = text.find(u"\r\n", start)) != std::u16string::npos;
         start = at + 2) {
        lines.push_back(text.substr(start, at - start));
    }
    const std::vector<std::u16string> head = {u"打开文件", u"打开文件成功", u"读取crc", u"开始升级",
                                              u"fileContent:10000---ret:1"};
    ASSERT_GT(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::u16string>(lines.begin(), lines.begin() + 5), head);
    // Then one ret1 and one iResult1 per chunk, the last pair perhaps cut after its ret1.
    size_t chunks = 0;
    for (size_t i = head.size(); i < lines.size(); ++i) {
        const bool even = (i - head.size()) % 2 == 0;
        ASSERT_EQ(lines[i], even ? u"ret1" : u"iResult1") << "line " << i;
        chunks += even ? 0 : 1;
    }
    // Every chunk acknowledged before the progress line has its lines in the log.
    EXPECT_GE(chunks * 46, acknowledged);
    EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace tevoro::testing
