#pragma once
// UTF-8 for the program's UTF-16 texts on terminals, stderr and Qt.

#include <string>
#include <string_view>

namespace tevoro {

void AppendUtf8(std::string& out, char32_t codePoint);
// Lone surrogates become U+FFFD rather than invalid UTF-8.
std::string ToUtf8(std::u16string_view text);

}  // namespace tevoro
