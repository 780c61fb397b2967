/*
 * Encodes log texts as UTF-16LE and appends them to one file, with helpers that format numbers as
 * hex. Texts have an effect only after a successful Create; once the file is closed or a write has
 * failed, later ones are dropped. One mutex covers the file, its path and its size, so texts from
 * different threads cannot interleave.
 */
#include "update/UpdateLog.h"

#include <vector>

#include "base/Diagnostics.h"

namespace tevoro {

void AppendLogHex(std::u16string& text, uint64_t value) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    char16_t digits[16];
    size_t n = 0;
    // Digits come out lowest first, so they are stored and then appended in reverse: 0x1a3 is
    // stored as 3, a, 1. The loop runs at least once, so 0 gives "0"; 16 places hold the largest
    // 64-bit value.
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) {
        text.push_back(digits[--n]);
    }
}

std::u16string LogHex(uint64_t value) {
    std::u16string text;
    AppendLogHex(text, value);
    return text;
}

UpdateLog::~UpdateLog() {
    Close();
}

bool UpdateLog::Create(const std::filesystem::path& path, std::string* error) {
    std::lock_guard lock(m_Lock);
    m_File.Close();
    // Cleared before the attempt, so a failed Create leaves Created() false instead of naming the
    // earlier log.
    m_Path.clear();
    m_Size = 0;
    m_WriteFailed.store(false);
    std::string why;
    SafeFileOptions options;
    options.runFiles = m_RunFiles;
    options.role = "the log";
    if (!m_File.Create(path, options, &why)) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    static constexpr unsigned char kBom[2] = {0xFF, 0xFE};
    if (!m_File.Write(kBom, sizeof kBom, &why)) {
        m_File.Close();
        if (error != nullptr) {
            *error = why;
        }
        return false;
    }
    m_Path = path;
    m_Size = sizeof kBom;
    return true;
}

void UpdateLog::SetRunFiles(RunFiles* files) {
    std::lock_guard lock(m_Lock);
    m_RunFiles = files;
}

void UpdateLog::Close() {
    std::lock_guard lock(m_Lock);
    m_File.Close();
}

bool UpdateLog::IsOpen() const {
    std::lock_guard lock(m_Lock);
    return m_File.IsOpen();
}

bool UpdateLog::Created() const {
    std::lock_guard lock(m_Lock);
    return !m_Path.empty();
}

std::filesystem::path UpdateLog::Path() const {
    std::lock_guard lock(m_Lock);
    return m_Path;
}

bool UpdateLog::WriteFailed() const {
    return m_WriteFailed.load();
}

void UpdateLog::WriteLogText(std::u16string_view text) {
    WriteLogTexts(std::span<const std::u16string_view>(&text, 1));
}

void UpdateLog::WriteLogTexts(std::span<const std::u16string_view> texts) {
    std::lock_guard lock(m_Lock);
    // After a failed write the log ends with its last whole text; a text written after a gap
    // would suggest that what went missing never happened.
    if (!m_File.IsOpen() || m_WriteFailed.load()) {
        return;
    }
    size_t units = 0;
    for (const std::u16string_view text : texts) {
        units += text.size();
    }
    unsigned char small[512];
    std::vector<unsigned char> large;
    unsigned char* bytes = small;
    // Up to 256 code units fit the stack buffer; only longer batches allocate.
    if (units * 2 > sizeof small) {
        large.resize(units * 2);
        bytes = large.data();
    }
    size_t used = 0;
    for (const std::u16string_view text : texts) {
        for (const char16_t unit : text) {
            // Low byte first on any machine, to match the FF FE mark: 0x6253 becomes 53 62.
            bytes[used++] = static_cast<unsigned char>(unit & 0xFF);
            bytes[used++] = static_cast<unsigned char>(unit >> 8);
        }
    }
    // One write, straight to the system: a killed process keeps every text handed over so far.
    std::string why;
    if (m_File.Write(bytes, used, &why)) {
        m_Size += used;
        return;
    }
    // m_Size does not include this write yet: if it was 102 and 7 of 20 bytes got through, the
    // file is cut back to 102.
    m_WriteFailed.store(true);
    // Drop the part that got through, so the log stays whole UTF-16 texts.
    m_File.TruncateTo(m_Size);
    DebugOutput("Update log " + m_Path.string() + " " + why +
                "; the log is incomplete: nothing more is written to it\n");
}

}  // namespace tevoro
