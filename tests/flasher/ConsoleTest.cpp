// The flasher's lines on a Windows console (run under wine by scripts/wine-test.sh): what reaches
// the console's screen is read back through the console API, so escape debris ("←[K") or UTF-8
// bytes shown in the console's code page would be seen as they would by a user.
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <string>

#include "flasher/Console.h"
#include "flasher/Output.h"

namespace tevoro::cli {
namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        AllocConsole();  // fails when the process has one already
        m_Saved = GetStdHandle(STD_OUTPUT_HANDLE);
        m_Screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (m_Screen == INVALID_HANDLE_VALUE) {
            GTEST_SKIP() << "no console can be had here (error " << GetLastError() << ")";
        }
        ASSERT_NE(SetStdHandle(STD_OUTPUT_HANDLE, m_Screen), 0);
        // A console that shows neither UTF-8 nor escape sequences by itself.
        m_SavedCodePage = GetConsoleOutputCP();
        SetConsoleOutputCP(437);
        DWORD mode = 0;
        ASSERT_NE(GetConsoleMode(m_Screen, &mode), 0);
        SetConsoleMode(m_Screen, mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING});
        ASSERT_NE(GetConsoleMode(m_Screen, &m_Mode), 0);
    }
    void TearDown() override {
        if (m_Screen != nullptr && m_Screen != INVALID_HANDLE_VALUE) {
            SetStdHandle(STD_OUTPUT_HANDLE, m_Saved);
            CloseHandle(m_Screen);
            SetConsoleOutputCP(m_SavedCodePage);
        }
    }

    // Row y of the screen, trailing blanks cut.
    std::wstring Row(short y) const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(m_Screen, &info);
        std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(m_Screen, row.data(), static_cast<DWORD>(row.size()),
                                    COORD{0, y}, &read);
        row.resize(read);
        while (!row.empty() && (row.back() == L' ' || row.back() == L'\0')) {
            row.pop_back();
        }
        return row;
    }

    HANDLE m_Saved = nullptr;
    HANDLE m_Screen = nullptr;
    UINT m_SavedCodePage = 0;
    DWORD m_Mode = 0;
};

// A longer bar, then a shorter one, then a line: the screen holds the shorter bar alone (no "[K",
// nothing of the longer one) and the line below it in its own characters; the console's code page
// is never touched and its mode is back as it was afterwards.
TEST_F(ConsoleTest, TheProgressLineAndTextReachTheScreenClean) {
    ASSERT_TRUE(IsConsole(stdout));
    PrepareConsole();
    {
        Output out(false);
        out.Bar("[##########----------] 50% 0x8000/0x10000 bytes");
        out.Bar("[####] 60%");
        out.Line("Mise à jour réussie: C:\\固件");
    }
    EXPECT_EQ(Row(0), L"[####] 60%");
    EXPECT_EQ(Row(1), L"Mise à jour réussie: C:\\固件");
    EXPECT_EQ(GetConsoleOutputCP(), 437u);
    RestoreConsole();
    DWORD mode = 0;
    ASSERT_NE(GetConsoleMode(m_Screen, &mode), 0);
    EXPECT_EQ(mode, m_Mode);
}

}  // namespace
}  // namespace tevoro::cli
