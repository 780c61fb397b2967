/*
 * Feeds UTF-16 text to DebugOutput and compares the UTF-8 bytes that reach the installed hook,
 * which gathers them in a global string emptied before each case.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Diagnostics.h"

namespace tevoro {
namespace {

std::string g_Captured;
void Capture(std::string_view text) {
    // Appended, not assigned, so text handed over in several pieces still compares whole.
    g_Captured += text;
}

TEST(DiagnosticsTest, WideTextArrivesAsUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"m_DevicePath:/dev/hidraw0\n", "m_DevicePath:/dev/hidraw0\n"},
        {u"\u5347\u7ea7 \u00e9", "\xE5\x8D\x87\xE7\xBA\xA7 \xC3\xA9"},
        {u"\U0001F3AE", "\xF0\x9F\x8E\xAE"},                            // a surrogate pair
        {std::u16string(1, char16_t{0xD800}) + u"x", "\xEF\xBF\xBDx"},  // a lone surrogate
    };
    SetDebugOutputHook(&Capture);
    for (const Case& c : cases) {
        g_Captured.clear();
        DebugOutput(std::u16string_view(c.in));
        EXPECT_EQ(g_Captured, c.out);
    }
    // The hook outlives this test unless removed, and Capture would go on collecting other tests'
    // output.
    SetDebugOutputHook(nullptr);
}

}  // namespace
}  // namespace tevoro
