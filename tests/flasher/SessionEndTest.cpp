// tevoro-flash.exe stopped by the end of the session. A program that has user32 loaded (the flasher
// does, through shell32 and SetupAPI) hears of a log-off or a shutdown only as messages to its
// top-level windows, never as console events: the run must ask the session to wait while it
// works, stop before its next chunk when the session ends all the same, say so in its last line
// and end with 143, not be cut off. Runs under wine on a display of its own (with-display.sh):
// wine makes windows only there.
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "image/FirmwareImage.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at condition every few milliseconds until it holds or timeoutMs have passed.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct WindowSearch {
    DWORD process;
    HWND found;
};

BOOL CALLBACK LookAtWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (owner == search->process && std::wstring(name) == L"TevoroFlashSession") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        m_Dir = fs::path(temp) / ("tevoro-session-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(m_Dir);
        // 32 KiB of firmware, and a controller that takes 2 ms for each answer on the real clock:
        // the write stage lasts long enough to be stopped in.
        constexpr uint32_t kData = 0x8000;
        tevoro::kv_firmware_header header{};
        header.fileContent = kData;
        header.pid = 0x2015;
        const auto head = header.Encode();
        std::string image(head.begin(), head.end());
        image.append(kData + 28, '\x5a');
        std::ofstream(m_Dir / "fw.dat", std::ios::binary) << image;
        std::ofstream(m_Dir / "slow.json") << R"({"timings": {"answerLatencyMs": 2}})";
    }
    void TearDown() override {
        if (m_Process.hProcess != nullptr) {
            TerminateProcess(m_Process.hProcess, 1);
            CloseHandle(m_Process.hProcess);
            CloseHandle(m_Process.hThread);
        }
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    // Starts the flasher in m_Dir with its standard output, error and log in files named for the
    // case: wine may hold a file of the run before a moment past that run's end.
    void Start(const std::string& name) {
        m_Out = m_Dir / (name + "-out.txt");
        m_Err = m_Dir / (name + "-err.txt");
        m_Log = m_Dir / (name + "-log.txt");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const HANDLE out = CreateFileW(m_Out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
        const HANDLE err = CreateFileW(m_Err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        ASSERT_NE(err, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        std::wstring program = fs::path(TEVORO_FLASH_EXE).wstring();
        if (!program.empty() && program.front() == L'/') {
            program = L"Z:" + program;  // a path of the Linux build tree: wine's drive Z:
        }
        std::wstring command = L"\"" + program + L"\" update --simulate=slow.json fw.dat --log " +
                               m_Log.filename().wstring();
        const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                            0, nullptr, m_Dir.c_str(), &startup, &m_Process);
        CloseHandle(out);
        CloseHandle(err);
        ASSERT_NE(started, FALSE) << "error " << GetLastError();
    }

    HWND SessionWindow() const {
        WindowSearch search{m_Process.dwProcessId, nullptr};
        EnumWindows(LookAtWindow, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    fs::path m_Dir;
    fs::path m_Out;
    fs::path m_Err;
    fs::path m_Log;
    PROCESS_INFORMATION m_Process{};
};

TEST_F(SessionEnd, StopsTheUpdateSaysSoAndEndsWith143) {
    struct Case {
        const char* name;
        LPARAM how;
        const char* says;
    };
    for (const Case& c : {Case{"log-off", ENDSESSION_LOGOFF,
                               "Stopped by the log-off during the "
                               "write stage."},
                          Case{"shutdown", 0, "Stopped by the shutdown during the write stage."}}) {
        SCOPED_TRACE(c.name);
        Start(c.name);
        HWND window = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (window = SessionWindow()) != nullptr; }, 30000))
            << "no window hears the session's end";
        // Well into the write stage: chunks are in the log.
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(m_Log).size() > 400; }, 30000));
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, c.how), FALSE)
            << "the session is not asked to wait for the update";
        DWORD_PTR result = 0;
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, c.how, SMTO_BLOCK, 30000, &result);
        ASSERT_EQ(WaitForSingleObject(m_Process.hProcess, 30000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(m_Process.hProcess, &code);
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
        m_Process = {};
        EXPECT_EQ(code, 143u);
        const std::string err = ReadFile(m_Err);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        const std::string log = ReadFile(m_Log);
        const std::u16string last = u"用户停止升级\r\n";
        const std::string lastBytes(reinterpret_cast<const char*>(last.data()), last.size() * 2);
        ASSERT_GE(log.size(), lastBytes.size());
        EXPECT_EQ(log.substr(log.size() - lastBytes.size()), lastBytes);
    }
}

}  // namespace
