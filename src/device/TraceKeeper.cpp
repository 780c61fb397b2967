#include "device/TraceKeeper.h"

#include <algorithm>
#include <string_view>

#include "base/Diagnostics.h"
#include "base/FolderFiles.h"

namespace tevoro {

namespace {

// How long the keeper's thread lets records gather before it writes them: one write per batch.
constexpr std::chrono::milliseconds kBatch{50};
// The most one write hands over.
constexpr size_t kPiece = 32 * 1024;

std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string Size(size_t bytes) {
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes / 1024) + " KiB";
}

}  // namespace

// --- The bounded content -------------------------------------------------------------------------

void TraceKeeper::Content::Append(const std::string& line) {
    if (!m_HeadFull && m_Head.size() + line.size() <= m_Bounds.head) {
        m_Head += line;
        return;
    }
    m_HeadFull = true;
    m_Tail += line;
    if (m_Tail.size() <= 2 * m_Bounds.tail) {
        return;
    }
    // Leave out the oldest lines of the tail, so that at least the last TAIL bytes stay: the cut
    // goes at the first line end before them.
    size_t cut = m_Tail.size() - m_Bounds.tail;
    const size_t lineEnd = m_Tail.rfind('\n', cut - 1);
    cut = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    if (cut == 0) {
        return;  // one line longer than the tail: kept whole
    }
    m_LeftOutLines += static_cast<uint64_t>(std::count(m_Tail.begin(), m_Tail.begin() + cut, '\n'));
    m_LeftOutBytes += cut;
    m_Tail.erase(0, cut);
    m_Rewrite = true;
}

std::string TraceKeeper::Content::GapLine() const {
    // A line the trace's reader leaves out, as it does every line that starts with '#'.
    return "# ... " + std::to_string(m_LeftOutLines) + " records (" +
           std::to_string(m_LeftOutBytes) +
           " bytes) left out here: a kept trace holds its run's "
           "first " +
           Size(m_Bounds.head) + " and at least its last " + Size(m_Bounds.tail) + " ...\n";
}

bool TraceKeeper::Content::WriteTo(SafeFile& file, std::string& why) {
    // Every write is of whole lines; one that fails is cut off again, so the file ends with the
    // last whole line written before it.
    // Pieces of whole lines, so a failure (a full disk) loses little of what came before it.
    const auto put = [&](const char* data, size_t size) {
        while (size > 0) {
            const std::string_view rest(data, size);
            size_t piece = size;
            if (size > kPiece) {
                const size_t end = rest.rfind('\n', kPiece - 1);
                piece = end != std::string_view::npos ? end + 1 : rest.find('\n') + 1;
                piece = piece == 0 ? size : piece;
            }
            if (!file.Write(data, piece, &why)) {
                file.TruncateTo(m_FileSize);
                return false;
            }
            m_FileSize += piece;
            data += piece;
            size -= piece;
        }
        return true;
    };
    if (m_HeadWritten < m_Head.size()) {
        if (!put(m_Head.data() + m_HeadWritten, m_Head.size() - m_HeadWritten)) {
            return false;
        }
        m_HeadWritten = m_Head.size();
    }
    if (m_Rewrite) {
        // The gap's line changes with every cut, and the tail moves: both are written again.
        if (!file.TruncateTo(m_Head.size())) {
            why = "cannot be cut to its head";
            return false;
        }
        m_FileSize = m_Head.size();
        m_TailWritten = 0;
        const std::string gap = GapLine();
        if (!put(gap.data(), gap.size())) {
            return false;
        }
        m_Rewrite = false;
    }
    if (m_TailWritten < m_Tail.size()) {
        if (!put(m_Tail.data() + m_TailWritten, m_Tail.size() - m_TailWritten)) {
            return false;
        }
        m_TailWritten = m_Tail.size();
    }
    return true;
}

void TraceKeeper::Content::Clear() {
    m_Head = {};
    m_Tail = {};
}

// --- The keeper ----------------------------------------------------------------------------------

TraceKeeper::TraceKeeper(FolderSource folder, KeptTraceBounds bounds)
    : m_Folder(std::move(folder)), m_Content(bounds), m_Thread([this] { Run(); }) {}

TraceKeeper::~TraceKeeper() {
    {
        std::lock_guard lock(m_Lock);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

void TraceKeeper::Begin() {
    std::lock_guard lock(m_Lock);
    if (m_BeginAsked) {
        return;
    }
    m_BeginAsked = true;
    m_Wake.notify_all();
}

void TraceKeeper::AddLine(std::string line) {
    std::lock_guard lock(m_Lock);
    if (m_Dropping) {
        return;
    }
    m_Queue.push_back({{}, std::move(line)});
    ++m_Added;
    if (m_Idle) {
        m_Wake.notify_all();
    }
}

void TraceKeeper::AddRecord(const trace::ReportRecord& record) {
    std::lock_guard lock(m_Lock);
    if (m_Dropping) {
        return;
    }
    m_Queue.push_back({record, {}});
    ++m_Added;
    if (m_Idle) {
        m_Wake.notify_all();
    }
}

void TraceKeeper::Flush() {
    std::unique_lock lock(m_Lock);
    const uint64_t target = m_Added;
    const bool begin = m_BeginAsked;
    m_Hurry = true;
    m_Wake.notify_all();
    m_Done.wait(lock, [&] { return m_Handled >= target && (!begin || m_BeginDone); });
    m_Hurry = false;
}

std::filesystem::path TraceKeeper::Path() const {
    std::lock_guard lock(m_Lock);
    return m_Path;
}

void TraceKeeper::Say(const std::string& text) {
    if (!m_Said) {
        m_Said = true;
        DebugOutput(text);
    }
}

void TraceKeeper::BeginNow() {
    std::string why;
    const std::filesystem::path folder = m_Folder ? m_Folder(why) : std::filesystem::path();
    auto fail = [&](const std::string& reason) {
        Say("The report trace of this run is not kept: " + reason + "\n");
        m_Content.Clear();
        m_File.Close();
        std::lock_guard lock(m_Lock);
        m_Dropping = true;
    };
    if (folder.empty()) {
        fail(why.empty() ? std::string("there is no folder to keep it in") : why);
        return;
    }
    const std::filesystem::path newest = folder / KEPT_TRACE_NAMES[0];
    {
        // Only one program at a time moves the kept traces and makes the newest.
        FolderLock turn;
        if (!turn.Take(folder / KEPT_TRACE_LOCK, &why)) {
            fail(Utf8(folder / KEPT_TRACE_LOCK) + " " + why);
            return;
        }
        for (size_t i = std::size(KEPT_TRACE_NAMES) - 1; i > 0; --i) {
            if (!RenameReplacing(folder / KEPT_TRACE_NAMES[i - 1], folder / KEPT_TRACE_NAMES[i],
                                 &why)) {
                fail(Utf8(folder / KEPT_TRACE_NAMES[i - 1]) + " " + why);
                return;
            }
        }
        SafeFileOptions options;
        options.ownerOnly = true;
        options.renamable = true;  // the next program's rotation renames it while it is written
        if (!m_File.Create(newest, options, &why)) {
            fail(Utf8(newest) + " " + why);
            return;
        }
    }
    {
        std::lock_guard lock(m_Lock);
        m_Path = newest;
    }
    // Where it goes is for whoever follows the program (the dialogs' diagnostics); the flasher
    // leaves it to its documentation.
    DebugDetail("Report trace of this run: " + Utf8(newest) + " (the last " +
                std::to_string(std::size(KEPT_TRACE_NAMES)) + " runs' traces are kept in " +
                Utf8(folder) + ")\n");
}

void TraceKeeper::Run() {
    std::unique_lock lock(m_Lock);
    std::vector<Entry> batch;
    std::string lines;
    for (;;) {
        m_Idle = true;
        m_Wake.wait(lock, [&] {
            return m_Stop || m_Hurry || !m_Queue.empty() || (m_BeginAsked && !m_BeginDone);
        });
        m_Idle = false;
        // Records gather for a moment (unless someone waits): one write takes many.
        m_Wake.wait_for(lock, kBatch, [&] { return m_Stop || m_Hurry; });
        batch.swap(m_Queue);
        const bool begin = m_BeginAsked && !m_BeginDone;
        const bool stop = m_Stop;
        lock.unlock();

        if (!m_Dropping) {  // only this thread sets it
            for (const Entry& entry : batch) {
                if (entry.line.empty()) {
                    lines.clear();
                    trace::AppendRecordLine(lines, entry.record);
                    m_Content.Append(lines);
                } else {
                    m_Content.Append(entry.line);
                }
            }
            if (begin) {
                BeginNow();
            }
            std::string why;
            if (m_File.IsOpen() && !m_Content.WriteTo(m_File, why)) {
                Say("The report trace " + Utf8(Path()) + " " + why +
                    "; nothing more is written to it (the update goes on)\n");
                m_File.Close();
                m_Content.Clear();
                std::lock_guard dropping(m_Lock);
                m_Dropping = true;
            }
        }

        lock.lock();
        m_Handled += batch.size();
        batch.clear();
        if (begin) {
            m_BeginDone = true;
        }
        m_Done.notify_all();
        if (stop && m_Queue.empty()) {
            break;
        }
    }
}

}  // namespace tevoro
