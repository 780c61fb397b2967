// The flasher's lines on a Windows console (run under wine by scripts/wine-test.sh): what reaches
// the console's screen is read back through the console API, so escape debris ("←[K") or UTF-8
// bytes shown in the console's code page would be seen as they would by a user.
#include <windows.h>
// windows.h first
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "flasher/Console.h"
#include "flasher/Output.h"

namespace tevoro::cli {
namespace {

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A console of the test's own: one inherited from a terminal (wine's, say) may not
        // offer screen buffers. gtest's own lines still go to the C runtime's stdout.
        FreeConsole();
        AllocConsole();
        m_Saved = GetStdHandle(STD_OUTPUT_HANDLE);
        m_Screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (m_Screen == INVALID_HANDLE_VALUE) {
            // scripts/wine-test.sh gives this test a display, and so a console: there it must run.
            const DWORD error = GetLastError();
            if (std::getenv("TEVORO_EXPECT_CONSOLE") != nullptr) {
                FAIL() << "no console (error " << error << ")";
            }
            GTEST_SKIP() << "no console can be had here (error " << error << ")";
        }
        ASSERT_NE(SetStdHandle(STD_OUTPUT_HANDLE, m_Screen), 0);
        // A console in a code page that shows no UTF-8 by itself.
        m_SavedCodePage = GetConsoleOutputCP();
        SetConsoleOutputCP(437);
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
// nothing of the longer one) and the line below it in its own characters, whether or not the
// console takes virtual-terminal processing; its code page and mode are never touched.
TEST_F(ConsoleTest, TheProgressLineAndTextReachTheScreenClean) {
    ASSERT_TRUE(IsConsole(stdout));
    for (const bool virtualTerminal : {false, true}) {
        SCOPED_TRACE(virtualTerminal ? "virtual-terminal mode" : "classic mode");
        const DWORD mode = virtualTerminal ? m_Mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING
                                           : m_Mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING};
        SetConsoleMode(m_Screen, mode);
        DWORD before = 0;
        ASSERT_NE(GetConsoleMode(m_Screen, &before), 0);
        const COORD top{0, 0};
        DWORD written = 0;
        FillConsoleOutputCharacterW(m_Screen, L' ', 80 * 4, top, &written);
        SetConsoleCursorPosition(m_Screen, top);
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
        DWORD after = 0;
        ASSERT_NE(GetConsoleMode(m_Screen, &after), 0);
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace tevoro::cli
