#pragma once
// The last runs' report traces, kept for support whether or not a trace was asked for: each run's
// in a folder of the user's (the state folder), the newest as last-run.trace, the two before it as
// last-run.1.trace and last-run.2.trace. A kept trace is bounded: the run's first HEAD bytes and at
// least its last TAIL bytes, with a marked gap between them, so the end of a run (where it failed)
// is never what is left out.
//
// Recording costs the run nothing it would notice: the tracer hands each report over as it is
// (no text is made, nothing is written on its thread), and a thread of the keeper's own makes the
// lines and writes them, a batch at a time (at most a tenth of a second after they happened).
// Nothing is written before Begin: until then the records are held (bounded the same way), so a
// dialog that is opened and closed without an update pushes no older run out.
//
// Several programs may keep a trace at once: the rotation takes turns under a lock file
// (last-run.lock), and each program writes into its own file, which keeps its content when another
// program's rotation renames it one step older.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/SafeFile.h"
#include "device/TraceFormat.h"

namespace tevoro {

// The kept traces' names, newest first.
inline constexpr const char* KEPT_TRACE_NAMES[] = {"last-run.trace", "last-run.1.trace",
                                                   "last-run.2.trace"};
inline constexpr const char* KEPT_TRACE_LOCK = "last-run.lock";

struct KeptTraceBounds {
    size_t head = 256 * 1024;  // the run's first bytes, kept whole
    size_t tail = 512 * 1024;  // at least the run's last bytes (up to twice as many) are kept
};

class TraceKeeper {
public:
    // Gives the folder the traces are kept in, made when missing; empty (and why set, completing
    // "the report trace is not kept: ...") when there is none. Asked once, at Begin.
    using FolderSource = std::function<std::filesystem::path(std::string& why)>;

    explicit TraceKeeper(FolderSource folder, KeptTraceBounds bounds = {});
    // Writes what is still held (once begun) and closes the file.
    ~TraceKeeper();
    TraceKeeper(const TraceKeeper&) = delete;
    TraceKeeper& operator=(const TraceKeeper&) = delete;

    // The run has begun: the older kept traces move one step (the oldest goes), last-run.trace is
    // made and what was held is written to it; from now on every record follows. Later calls do
    // nothing. Where the trace goes, or why it is not kept, is said once on the diagnostic output.
    void Begin();

    // From the tracer, in the trace's order (any thread; calls do not overlap).
    void AddLine(std::string line);  // a whole line, its line end included
    void AddRecord(const trace::ReportRecord& record);

    // Waits until everything added so far (and Begin, when asked) is done with: written to the
    // file, or dropped for good. For the tests, and for a program that reads its own kept trace.
    void Flush();

    // The kept trace's path once Begin made it; empty before and when it is not kept.
    std::filesystem::path Path() const;

private:
    struct Entry {
        trace::ReportRecord record;
        std::string line;  // when not empty, the entry is this line rather than the record
    };

    // The bounded text of the run and what of it the file holds already.
    class Content {
    public:
        explicit Content(KeptTraceBounds bounds) : m_Bounds(bounds) {}
        void Append(const std::string& line);
        // Brings the file up to the content: appends what is new, or writes the gap and the tail
        // again once lines were left out. False (why set) when a write failed.
        bool WriteTo(SafeFile& file, std::string& why);
        void Clear();

    private:
        std::string GapLine() const;

        KeptTraceBounds m_Bounds;
        std::string m_Head;
        bool m_HeadFull = false;
        std::string m_Tail;
        uint64_t m_LeftOutLines = 0;
        uint64_t m_LeftOutBytes = 0;
        size_t m_HeadWritten = 0;
        size_t m_TailWritten = 0;
        uint64_t m_FileSize = 0;  // what the file holds: whole lines
        bool m_Rewrite = false;   // lines were left out since the file was last brought up to date
    };

    void Run();
    void BeginNow();  // on the keeper's thread
    void Say(const std::string& text);

    FolderSource m_Folder;
    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::condition_variable m_Done;
    std::vector<Entry> m_Queue;    // guarded by m_Lock
    uint64_t m_Added = 0;          // guarded by m_Lock: entries queued so far
    uint64_t m_Handled = 0;        // guarded by m_Lock: entries written or dropped
    bool m_BeginAsked = false;     // guarded by m_Lock
    bool m_BeginDone = false;      // guarded by m_Lock
    bool m_Stop = false;           // guarded by m_Lock
    bool m_Hurry = false;          // guarded by m_Lock: a Flush waits
    bool m_Idle = false;           // guarded by m_Lock: the thread waits for the first entry
    bool m_Dropping = false;       // guarded by m_Lock: not kept; entries are dropped at once
    std::filesystem::path m_Path;  // guarded by m_Lock

    // The keeper's thread only.
    Content m_Content;
    SafeFile m_File;
    bool m_Said = false;

    std::thread m_Thread;  // last: starts once everything above is made
};

}  // namespace tevoro
