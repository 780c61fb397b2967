/*
 * Checks UTF-16 to UTF-8 conversion for characters of one to four bytes, and that a lone surrogate
 * becomes U+FFFD without swallowing the character after it.
 */
#include <gtest/gtest.h>

#include "base/Utf8.h"

namespace tevoro {
namespace {

TEST(Utf8Test, ConvertsEveryPlaneAndReplacesLoneSurrogates) {
    EXPECT_EQ(ToUtf8(u"文件不匹配"), "文件不匹配");
    EXPECT_EQ(ToUtf8(u"a\r\n"), "a\r\n");
    EXPECT_EQ(ToUtf8(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(ToUtf8(u"\U0001F3AE"), "\U0001F3AE");
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
    EXPECT_EQ(ToUtf8(std::u16string{char16_t{0xDC00}, u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace tevoro
