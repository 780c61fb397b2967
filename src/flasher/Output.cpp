#include "flasher/Output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/Diagnostics.h"
#include "flasher/Console.h"

namespace tevoro::cli {

namespace {

// The length of the UTF-8 character that starts at text[i], 0 when none does (a stray
// continuation byte, a cut or overlong sequence, a surrogate, a value past U+10FFFF).
size_t Utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t n = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool overlong = (n == 3 && value < 0x800) || (n == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    return n;
}

void AppendEscaped(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

// Set and cleared by DiagnosticsTo; read by the hook on any thread.
std::atomic<Output*> g_DiagnosticsOutput{nullptr};

void ToOutput(std::string_view text) {
    if (Output* out = g_DiagnosticsOutput.load()) {
        out->Diagnostic(text);
    }
}

}  // namespace

std::string Printable(std::string_view text, bool keepLineEnds) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t n = Utf8Length(text, i);
        const bool lineEnd = keepLineEnds && byte == '\n';
        // C0 controls and DEL, and the C1 controls U+0080 to U+009F (a terminal may take U+009B
        // as the start of a command).
        const bool control =
            byte < 0x20 || byte == 0x7F ||
            (n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (n == 0) {
            AppendEscaped(out, byte);
            i += 1;
        } else if (control && !lineEnd) {
            for (size_t k = 0; k < n; ++k) {
                AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
            }
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void Output::Write(std::FILE* stream, std::string_view text) {
    if (WriteToConsole(stream, text)) {
        return;
    }
    // A failed write (stdout closed by the reader, a full disk) is ignored: the update goes on.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void Output::EndBarLocked() {
    m_BoardLines = 0;
    if (m_BarOpen) {
        Write(stdout, "\n");
        m_BarOpen = false;
        m_BarWidth = 0;
    }
}

void Output::Line(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(Human(), Printable(text) + '\n');
}

void Output::Text(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(Human(), Printable(text, true));
}

void Output::Help(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(stdout, Printable(text, true));
}

void Output::Error(const std::string& text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(stderr, "tevoro-flash: " + Printable(text) + '\n');
}

void Output::Diagnostic(std::string_view text) {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
    Write(stderr, Printable(text, true));
}

void Output::Bar(const std::string& text) {
    std::lock_guard lock(m_Lock);
    std::string line = '\r' + Printable(text);
    if (EscapesClearLines()) {
        line += "\x1b[K";  // clears what a longer line before it left
    } else {
        // A console that takes no escape sequences: spaces cover the rest of a longer line.
        const size_t width = line.size() - 1;  // the bar is ASCII
        if (width < m_BarWidth) {
            line.append(m_BarWidth - width, ' ');
        }
        m_BarWidth = std::max(m_BarWidth, width);
    }
    Write(stdout, line);
    m_BarOpen = true;
}

void Output::Board(const std::vector<std::string>& lines) {
    std::string text;
    std::lock_guard lock(m_Lock);
    if (m_BarOpen) {
        text += '\n';
        m_BarOpen = false;
    }
    if (m_BoardLines != 0) {
        text += "\x1b[" + std::to_string(m_BoardLines) + "A";  // back to the block's first line
    }
    for (const std::string& line : lines) {
        text += '\r' + Printable(line) + "\x1b[K\n";
    }
    Write(stdout, text);
    m_BoardLines = lines.size();
}

void Output::EndBar() {
    std::lock_guard lock(m_Lock);
    EndBarLocked();
}

void Output::PrintJson(const nlohmann::json& j) {
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(m_Lock);
    Write(stdout, text + '\n');
}

DiagnosticsTo::DiagnosticsTo(Output& out) {
    g_DiagnosticsOutput.store(&out);
    ShowDebugDetails(false);
    SetDebugOutputHook(ToOutput);
}

DiagnosticsTo::~DiagnosticsTo() {
    SetDebugOutputHook(nullptr);
    ShowDebugDetails(true);
    g_DiagnosticsOutput.store(nullptr);
}

}  // namespace tevoro::cli
