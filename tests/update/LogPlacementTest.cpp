#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "update/LogPlacement.h"
#include "update/TempDir.h"

namespace tevoro {
namespace {

using testing::LogBytes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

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
    LogPlacement placement = CurrentLogPlacement();
    EXPECT_EQ(placement.home, "/home/someone");
    EXPECT_EQ(placement.xdgStateHome, "/var/state");
    oldState ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");

    placement.user = 1000;               // whoever runs the tests: root's place is another rule
    placement.stateFolder = "relative";  // the tests' own folder: only an absolute one
    EXPECT_EQ(LogPathInStateDirectory(placement), "/var/state/tevoro-update/1.txt");
    placement.xdgStateHome = "relative/state";  // not absolute: ignored
    EXPECT_EQ(LogPathInStateDirectory(placement), "/home/someone/.local/state/tevoro-update/1.txt");
    placement.xdgStateHome.clear();
    EXPECT_EQ(LogPathInStateDirectory(placement), "/home/someone/.local/state/tevoro-update/1.txt");
    placement.home.clear();
    EXPECT_TRUE(LogPathInStateDirectory(placement).empty());
}

TEST(UpdateLogPlacement, BesideTheExecutable) {
    const auto path = LogPathBesideExecutable();
    EXPECT_EQ(path.filename(), "1.txt");
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "update_tests"));
}

// A link planted where the log goes (beside the executable, in the state directory, or at a --log
// path in a shared directory) is never followed: its target, maybe a root-only file, stays as it
// was.
TEST(UpdateLogPlacement, SymbolicLinksAreNotFollowed) {
    TempDir dir;
    const auto target = dir / "target";
    WriteFile(target, {'s', 'e', 'c', 'r', 'e', 't'});
    ::chmod(target.c_str(), 0600);
    std::filesystem::create_directories(dir / "exe");
    std::filesystem::create_directories(dir / "state" / "tevoro-update");
    const auto beside = dir / "exe" / "1.txt";
    const auto state = dir / "state" / "tevoro-update" / "1.txt";
    const auto given = dir / "given.txt";

    const struct Case {
        std::vector<std::filesystem::path> links;
        std::filesystem::path explicitPath;
        std::filesystem::path expected;  // the log created, empty for none
        std::vector<std::string> said;   // in the diagnostic
    } cases[] = {
        {{beside}, {}, state, {beside.string() + " is a symbolic link", state.string()}},
        {{beside, state},
         {},
         {},
         {beside.string() + " is a symbolic link", state.string() + " is a symbolic link",
          "without a log"}},
        {{given}, given, {}, {given.string() + " is a symbolic link", "without a log"}},
    };
    for (const Case& c : cases) {
        for (const auto& link : c.links) {
            std::filesystem::create_symlink(target, link);
        }
        UpdateLog log;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CreateUpdateLog(log, c.explicitPath, beside, state), c.expected);
        const std::string diagnostic = ::testing::internal::GetCapturedStderr();
        for (const auto& part : c.said) {
            EXPECT_NE(diagnostic.find(part), std::string::npos) << diagnostic;
        }
        log.WriteLogText(u"打开文件\r\n");
        EXPECT_EQ(ReadFile(target), (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
        log.Close();
        for (const auto& p : {beside, state, given}) {
            std::filesystem::remove(p);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two runs on one log: the second says so and leaves the first's log alone.
TEST(UpdateLogPlacement, ALogInUseByAnotherRunIsLeftAlone) {
    TempDir dir;
    const auto beside = dir / "1.txt";
    const auto state = dir / "state" / "tevoro-update" / "1.txt";
    UpdateLog first;
    ASSERT_EQ(CreateUpdateLog(first, beside, {}, {}), beside);
    first.WriteLogText(u"开始升级\r\n");

    UpdateLog second;
    ::testing::internal::CaptureStderr();
    // Given explicitly (two flashers with one --log): no log for the second.
    EXPECT_TRUE(CreateUpdateLog(second, beside, {}, {}).empty());
    std::string diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(beside.string() + " is in use by another run"), std::string::npos)
        << diagnostic;
    EXPECT_NE(diagnostic.find("without a log"), std::string::npos) << diagnostic;
    EXPECT_FALSE(second.IsOpen());
    second.WriteLogText(u"ret1\r\n");

    // The default place (the dialog and a flasher side by side): the second takes the next one.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateUpdateLog(second, {}, beside, state), state);
    diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(beside.string() + " is in use by another run"), std::string::npos)
        << diagnostic;
    second.WriteLogText(u"ret1\r\n");

    first.WriteLogText(u"iResult1\r\n");
    EXPECT_EQ(ReadFile(beside), LogBytes({u"开始升级\r\n", u"iResult1\r\n"}));
    EXPECT_EQ(ReadFile(state), LogBytes({u"ret1\r\n"}));

    // Once the first run's log is closed, it can be created again.
    first.Close();
    EXPECT_EQ(CreateUpdateLog(second, beside, {}, {}), beside);
}

TEST(UpdateLogPlacement, RootLogsToTheSystemLogDirectoryNotToAHome) {
    LogPlacement placement;
    placement.home = "/home/someone";  // sudo kept the user's HOME
    placement.xdgStateHome = "/home/someone/.local/state";
    placement.systemLogPath = "/var/log/tevoro-update/1.txt";
    placement.user = 0;
    EXPECT_EQ(LogPathInStateDirectory(placement), "/var/log/tevoro-update/1.txt");
    placement.user = 1000;
    EXPECT_EQ(LogPathInStateDirectory(placement), "/home/someone/.local/state/tevoro-update/1.txt");
    placement.user.reset();  // no user ids (Windows)
    EXPECT_EQ(LogPathInStateDirectory(placement), "/home/someone/.local/state/tevoro-update/1.txt");
    placement.stateFolder = "/tests/state";  // for every user, root too
    placement.user = 0;
    EXPECT_EQ(LogPathInStateDirectory(placement), "/tests/state/1.txt");

    const LogPlacement current = CurrentLogPlacement();
    ASSERT_TRUE(current.user.has_value());
    EXPECT_EQ(*current.user, static_cast<uint32_t>(geteuid()));
    EXPECT_EQ(current.systemLogPath, "/var/log/tevoro-update/1.txt");
    EXPECT_NE(std::find(current.systemDirectories.begin(), current.systemDirectories.end(),
                        std::filesystem::path("/usr")),
              current.systemDirectories.end());
}

TEST(UpdateLogPlacement, NeverBesideASystemExecutableNorInAnotherUsersDirectory) {
    TempDir dir;
    const auto me = static_cast<uint32_t>(geteuid());
    std::filesystem::create_directories(dir / "usr" / "bin");
    std::filesystem::create_directories(dir / "home");
    const auto installed = dir / "usr" / "bin" / "1.txt";  // writable, but a package's directory
    const auto state = dir / "home" / ".local" / "state" / "tevoro-update" / "1.txt";

    LogPlacement placement;
    placement.user = me;
    placement.systemDirectories = {dir / "usr"};
    UpdateLog log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CreateUpdateLog(log, {}, installed, state, placement), state);
    std::string diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(installed.string() + " is in a system directory"), std::string::npos)
        << diagnostic;
    EXPECT_FALSE(std::filesystem::exists(installed));
    log.Close();
    std::filesystem::remove_all(dir / "home" / ".local");

    // Run as someone else (root with this user's HOME): neither the executable's directory nor
    // the home is theirs; nothing is created in either.
    placement.user = me + 1;
    placement.systemDirectories.clear();
    const auto beside = dir / "1.txt";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(CreateUpdateLog(log, {}, beside, state, placement).empty());
    diagnostic = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find(beside.string() + " is in " + dir.Path().string() +
                              ", a directory owned by another user"),
              std::string::npos)
        << diagnostic;
    EXPECT_NE(diagnostic.find(state.string() + " is in " + (dir / "home").string() +
                              ", a directory owned by another user"),
              std::string::npos)
        << diagnostic;
    EXPECT_FALSE(std::filesystem::exists(beside));
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".local"));

    // An explicit path is the user's own choice.
    EXPECT_EQ(CreateUpdateLog(log, beside, {}, {}, placement), beside);
}
#endif

// The names of the logs when several controllers are flashed at once: safe as a file name on every
// system, a device name of Windows never, two never the same name to Windows.
TEST(LogFileNameFor, MakesTheIdSafeAsAFileNameOnEverySystemAndKeepsNamesApart) {
    std::vector<std::string> taken;
    const std::pair<const char*, const char*> cases[] = {
        {"TV3208-0001", "TV3208-0001.txt"},
        {"/dev/hidraw3", "_dev_hidraw3.txt"},
        {"\\\\?\\hid#vid_1209&pid_3208#7&1a2b", "____hid_vid_1209_pid_3208_7_1a2b.txt"},
        {"a:b\\c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i.txt"},
        {".hidden", "_hidden.txt"},
        {"", "controller.txt"},
        {"tv3208-0001", "tv3208-0001-2.txt"},  // differs from the first only in case
        {"_dev_hidraw3", "_dev_hidraw3-2.txt"},
        {"/dev/hidraw3", "_dev_hidraw3-3.txt"},
        // Names Windows keeps for its devices, with any extension and in any case.
        {"CON", "CON_.txt"},
        {"nul", "nul_.txt"},
        {"COM1", "COM1_.txt"},
        {"lpt9", "lpt9_.txt"},
        {"AUX.txt", "AUX_.txt.txt"},
        {"Prn.tar.gz", "Prn_.tar.gz.txt"},
        {"con", "con_-2.txt"},
        {"CON_", "CON_-3.txt"},
        {"CONSOLE", "CONSOLE.txt"},
        {"COM10", "COM10.txt"},
        {"x.", "x..txt"},
        {"y ", "y_.txt"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(LogFileNameFor(id, taken), name) << id;
    }
    EXPECT_EQ(LogFileNameFor(std::string(200, 'x'), taken), std::string(80, 'x') + ".txt");
}

}  // namespace
}  // namespace tevoro
