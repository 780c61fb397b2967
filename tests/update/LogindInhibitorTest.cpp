// The logind inhibitor against a fake logind (python3-dbusmock's logind template) on a bus of the
// test's own, which the inhibitor finds as the system bus through $DBUS_SYSTEM_BUS_ADDRESS.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Diagnostics.h"
#include "update/TempDir.h"
#include "update/logind/LogindInhibitor.h"

// Handed to posix_spawn, so the children see the bus address that SetUp puts in the environment.
extern char** environ;

namespace tevoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts argv[0] without a PATH search, so it has to be a full path. Returns -1 when the process
// cannot be started.
pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The pointers lead into argv's strings, which outlive the spawn call; the cast only meets
        // the C signature.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

// Stops a child and reaps it. The guard matters: kill with -1, the value for "not started", would
// signal every process the user may signal.
void End(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Waits for an outside process: tries `ready` every 20 ms for at most 10 s.
template <typename F>
bool WaitFor(F ready) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        // Checked only after a failed try, so `ready` runs at least once.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What the fake logind's ListInhibitors prints, or "" when it cannot be asked.
std::string ListInhibitors() {
    std::FILE* p = popen(
        "dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.login1 "
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors 2>/dev/null",
        "r");
    if (p == nullptr) {
        return "";
    }
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    // A failed dbus-send gives "" whatever it printed before, while a reply without locks still
    // has text. Callers can thus take "" as "no logind yet".
    return pclose(p) == 0 ? out : "";
}

// Gives each test a private bus. The fake logind is left to StartLogind, since one test needs a
// bus without it.
class LogindInhibitor : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool :
             {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/python3"}) {
            if (!fs::exists(tool)) {
                GTEST_SKIP() << tool << " is missing (scripts/setup.sh installs it)";
            }
        }
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-dbusmock is missing (scripts/setup.sh installs it)";
        }
        // Kept for TearDown, which takes an empty string to mean that the variable was not set.
        m_Saved =
            std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ? std::getenv("DBUS_SYSTEM_BUS_ADDRESS") : "";
        const fs::path socket = m_Dir / "bus";
        const std::string address = "unix:path=" + socket.string();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        // With --nofork the daemon keeps the spawned pid, so End reaches the daemon itself.
        m_Bus = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--address=" + address});
        ASSERT_GT(m_Bus, 0);
        // The daemon creates the socket some time after the spawn returns; a client that came
        // earlier would find no bus.
        ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); })) << "the bus did not start";
    }
    void TearDown() override {
        End(m_Logind);
        End(m_Bus);
        if (m_Saved.empty()) {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        } else {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", m_Saved.c_str(), 1);
        }
    }
    void StartLogind() {
        m_Logind =
            Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        ASSERT_GT(m_Logind, 0);
        // A running process is not enough: the name must be on the bus and answering, which the
        // first non-empty reply shows.
        ASSERT_TRUE(WaitFor([] { return !ListInhibitors().empty(); })) << "no fake logind";
    }

    // Holds the bus socket. It is destroyed after TearDown, so the daemon has ended before its
    // directory goes.
    testing::TempDir m_Dir;
    std::string m_Saved;
    pid_t m_Bus = -1;
    pid_t m_Logind = -1;
};

TEST_F(LogindInhibitor, HoldsABlockLockUntilTheHoldEnds) {
    StartLogind();
    // Shows that the entry found later comes from Hold.
    ASSERT_EQ(ListInhibitors().find("Tevoro Update"), std::string::npos);
    const auto inhibitor = MakeLogindInhibitor();
    auto hold = inhibitor->Hold();
    ASSERT_NE(hold, nullptr);
    const std::string listed = ListInhibitors();
    // One entry: what, who, why, mode, in this order.
    const size_t what = listed.find("\"sleep:shutdown\"");
    // Each search starts where the last one matched, which checks the order too; after a miss the
    // start is npos and the later searches miss as well.
    const size_t who = listed.find("\"Tevoro Update\"", what);
    const size_t why = listed.find("\"firmware update in progress\"", who);
    const size_t mode = listed.find("\"block\"", why);
    EXPECT_NE(what, std::string::npos) << listed;
    EXPECT_NE(who, std::string::npos) << listed;
    EXPECT_NE(why, std::string::npos) << listed;
    EXPECT_NE(mode, std::string::npos) << listed;

    hold.reset();
    // The fake logind is another process and may notice the release a little later, so the list is
    // polled.
    EXPECT_TRUE(WaitFor([] { return ListInhibitors().find("Tevoro Update") == std::string::npos; }))
        << "the lock outlived its hold";
}

// Global because Capture is a plain function with no object to write to.
std::vector<std::string> g_Lines;
void Capture(std::string_view line) {
    // Copied, as the view need not stay valid after the call.
    g_Lines.emplace_back(line);
}

// A bus without logind, and no bus at all: no hold, nothing said, nothing thrown.
TEST_F(LogindInhibitor, NoLogindOrNoBusIsNoError) {
    g_Lines.clear();
    SetDebugOutputHook(Capture);
    const auto inhibitor = MakeLogindInhibitor();
    EXPECT_EQ(inhibitor->Hold(), nullptr);
    // No socket exists at this path, so connecting fails. TearDown puts the old address back.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (m_Dir / "none").string()).c_str(), 1);
    EXPECT_EQ(inhibitor->Hold(), nullptr);
    SetDebugOutputHook(nullptr);
    // The message is built only when the expectation fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(g_Lines.empty()) << g_Lines.front();
}

}  // namespace
}  // namespace tevoro
