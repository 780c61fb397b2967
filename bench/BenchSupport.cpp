/*
 * Builds what the benchmarks run on: a scratch directory, a synthetic firmware image, and a
 * simulated controller opened through CHid, with a trace recorder in between on request. It also
 * supplies two progress sinks, a text bar and a dialog core with its own Qt thread. In the dialog
 * sink a call enters the core on the caller's thread, the view posts an event to wake the UI
 * thread, and CallRunner there runs the queued calls, which leave their results in BenchView's
 * atomics. The last functions give the figures that measured times are set against.
 */
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "dialog/DialogView.h"
#include "dialog/UpdateDialogCore.h"
#include "image/FirmwareImage.h"
#include "update/Transfer.h"

namespace tevoro::bench {

ScratchDir::ScratchDir() {
    std::random_device rd;
    m_Path = std::filesystem::temp_directory_path() /
             ("tevoro-bench-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(m_Path);
}

ScratchDir::~ScratchDir() {
    // The error_code overload does not report failures by throwing, which matters in a destructor:
    // an escaping exception would end the process. What cannot be removed stays on disk.
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
}

void WriteImage(const std::filesystem::path& path, uint32_t fileContent) {
    // Widening fileContent makes the sum size_t arithmetic rather than 32-bit. With 28-byte
    // records, 262144 content bytes give a file of 262200.
    std::vector<uint8_t> bytes(FIRMWARE_HEADER_SIZE + size_t{fileContent} + FIRMWARE_HEADER_SIZE);
    const auto header =
        kv_firmware_header{.fileContent = fileContent, .pid = gamepad_type}.Encode();
    std::copy(header.begin(), header.end(), bytes.begin());
    // Xorshift generator with a fixed seed, so each run writes the same bytes. The state must not
    // start at zero, because shifts and xors would keep it there.
    uint32_t x = 0x2545F491u;
    // Starts behind the header to leave it intact and runs to the end of the file, so the trailing
    // record holds generated bytes too.
    for (size_t i = FIRMWARE_HEADER_SIZE; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<TracingHidBackend> KeptTraceBackend(HidBackend& inner,
                                                    const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto keeper = std::make_shared<TraceKeeper>([folder](std::string&) { return folder; });
    // Begun before the move below, after which this function no longer holds the keeper.
    keeper->Begin();
    return MakeTracingBackend(inner, SafeFile(), {}, SystemClock::Instance(), std::move(keeper));
}

SimRig::SimRig(sim::Scenario s, const std::filesystem::path& keepTracesIn) : scenario(s) {
    // The scenario member was copied from s in the initialiser list, so s can be given away here.
    controller = std::make_unique<sim::SimController>(std::move(s), SystemClock::Instance());
    if (!keepTracesIn.empty()) {
        recorded = KeptTraceBackend(controller->Backend(), keepTracesIn);
    }
    hid = std::make_unique<CHid>(recorded ? static_cast<HidBackend&>(*recorded)
                                          : controller->Backend());
    // Short-circuit order matters: the report handles are tried only once the controller has
    // opened. A throw here destroys the members already built, so no caller gets a half-open rig.
    if (hid->OpenController() != 1 || hid->OpenReportHandles() != 1) {
        throw std::runtime_error("the simulated controller cannot be opened");
    }
}

TextBarFeedback::TextBarFeedback() : m_Out(std::fopen("/dev/null", "w")) {}

TextBarFeedback::~TextBarFeedback() {
    if (m_Out != nullptr) {
        std::fclose(m_Out);
    }
}

void TextBarFeedback::SetUpdateProgress(const TransferProgress& progress) {
    const uint32_t percent = progress.percent;
    // Compares with the last percentage drawn. m_Last starts at 101, so a first report of 0 is
    // still drawn.
    if (percent == m_Last || m_Out == nullptr) {
        return;
    }
    m_Last = percent;
    // The clamp keeps the unsigned width - filled below from wrapping: 120 would give 36 filled
    // cells of 30. At 50 percent 15 cells are filled, at 99 percent 29.
    const uint32_t shown = percent > 100 ? 100 : percent;
    constexpr uint32_t width = 30;
    const uint32_t filled = shown * width / 100;
    const std::string bar = "\rwrite [" + std::string(filled, '#') +
                            std::string(width - filled, '.') + "] " + std::to_string(shown) + "%";
    std::fputs(bar.c_str(), m_Out);
    // Flushing makes every redraw pay for a real write; otherwise the bars would gather in the
    // stdio buffer.
    std::fflush(m_Out);
}

namespace {

// No controller: the dialog core's own connection finds nothing and opens nothing.
class NoControllerBackend final : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Enumerate() override { return {}; }
    std::unique_ptr<HidHandle> Open(const std::string&, HidOpenMode, HidError* error) override {
        if (error != nullptr) {
            error->text = "no controller";
        }
        return nullptr;
    }
    HidLockResult Lock(const std::string&) override {
        HidLockResult claim;
        claim.lock = std::make_unique<HidLock>();
        return claim;
    }
};

constexpr QEvent::Type kRunCallsEvent = QEvent::User;

// Lives on the UI thread; runs the core's queued calls when woken.
class CallRunner final : public QObject {
public:
    UpdateDialogCore* core = nullptr;
    bool event(QEvent* e) override {
        if (e->type() == kRunCallsEvent) {
            core->RunQueuedCalls();
            return true;
        }
        return QObject::event(e);
    }
};

// What the window would show, kept in atomics so the bench can look from any thread.
class BenchView final : public DialogView {
public:
    explicit BenchView(CallRunner& runner, QThread& ui) : m_Runner(runner), m_Ui(ui) {}
    void SetWindowTitle(std::u16string_view) override {}
    void SetInstructionText(std::u16string_view) override {}
    void SetSuccessText(std::u16string_view) override {}
    void EnableUpdateButton(bool enable) override { button.store(enable); }
    void SetProgressRange(int, int) override {}
    void SetProgress(int p) override { position.store(p); }
    void ShowSuccessText(bool show) override { success.store(show); }
    void ShowNotice(std::u16string_view) override {}
    void ShowMessageBox(std::u16string_view, std::u16string_view) override {}  // closed at once
    void DismissMessageBox() override {}
    StopAnswer AskStopQuestion(std::u16string_view, std::u16string_view) override {
        return StopAnswer::No;
    }
    void DismissStopQuestion() override {}
    std::optional<std::filesystem::path> PickFile(const FilePickRequest&) override {
        return std::nullopt;
    }
    void DismissFilePicker() override {}
    void CloseDialog(DialogResult) override {}
    void FocusUpdateButton() override {}
    void WakeUiThread() override {
        // postEvent may be called from any thread and takes ownership of the event, which
        // therefore has to come from new.
        QCoreApplication::postEvent(&m_Runner, new QEvent(kRunCallsEvent));
    }
    bool IsUiThread() const override { return QThread::currentThread() == &m_Ui; }

    // Stays -1 until the UI thread has stored a first position.
    std::atomic<int> position{-1};
    std::atomic<bool> button{false};
    std::atomic<bool> success{false};

private:
    CallRunner& m_Runner;
    QThread& m_Ui;
};

}  // namespace

struct DialogCoreFeedback::Impl {
    Impl() {
        // Qt allows one application object, so an existing one is reused. The one made here is
        // static, as are argc and argv, because QCoreApplication refers to them for its whole
        // life.
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "tevoro-bench";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
        // The core pointer is set and the runner moved before the thread starts, so no event is
        // handled there with a null core.
        runner.core = &core;
        runner.moveToThread(&ui);
        ui.start();
    }
    ~Impl() {
        // Ends the event loop and waits before any member is destroyed; the runner could otherwise
        // still be using the core, and a QThread must not be destroyed while running.
        ui.quit();
        ui.wait();
    }
    // Declaration order counts: the view refers to runner and ui, and the core to the view,
    // backend and language. Destruction runs in reverse, core first.
    QThread ui;
    CallRunner runner;
    BenchView view{runner, ui};
    NoControllerBackend backend;
    EnglishUi language;
    UpdateDialogCore core{{backend, nullptr, SystemClock::Instance(), language}, view};
};

DialogCoreFeedback::DialogCoreFeedback() : m_Impl(std::make_unique<Impl>()) {}
DialogCoreFeedback::~DialogCoreFeedback() = default;

void DialogCoreFeedback::EnableUpdateButton(bool enable) {
    m_Impl->core.EnableUpdateButton(enable);
}

void DialogCoreFeedback::SetUpdateProgress(const TransferProgress& progress) {
    m_Impl->core.SetUpdateProgress(progress);
}

void DialogCoreFeedback::ShowSuccessText(bool show) {
    m_Impl->core.ShowSuccessText(show);
}

void DialogCoreFeedback::ShowUpdateMessage(std::u16string_view text) {
    m_Impl->core.ShowUpdateMessage(text);
}

int DialogCoreFeedback::Position() const {
    // Can lag behind the last SetUpdateProgress, since the UI thread stores the value when it gets
    // to the queued call.
    return m_Impl->view.position.load();
}

Floor ProtocolFloor(uint32_t fileContent, const sim::Scenario& s) {
    Floor f;
    // Needs imageOffset no larger than fileContent, as the subtraction is unsigned, and a nonzero
    // eraseUnitSize for the division below.
    const uint32_t total = fileContent - s.imageOffset;
    // Rounds up, so a partly filled last unit counts whole: with 4096-byte units, 262144 bytes
    // make 64 units and 262145 make 65.
    f.units = (total + s.eraseUnitSize - 1) / s.eraseUnitSize;
    f.chunks = (total + CHUNK_SIZE - 1) / CHUNK_SIZE;
    f.bodyBlocks = f.units > 2 ? f.units - 2 : 0;
    // device info, erase units, chunks, body blocks, save head, two head blocks, restart
    f.answers = 1 + f.units + f.chunks + f.bodyBlocks + 1 + 2 + 1;
    using std::chrono::milliseconds;
    // The device info and every body block are read after a host delay (16 ms, 20 ms) longer than
    // any latency measured here: their answers' latency passes within it.
    const auto overlapped = 1 + f.bodyBlocks;
    // With 64 units there are 62 body blocks, so 63 answers add no latency of their own and the
    // fixed delays come to 16 + 1240 + 2000 = 3256 ms.
    f.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        s.answerLatency * (f.answers - overlapped) + s.eraseTimePerUnit * f.units +
        milliseconds(16) + milliseconds(20) * f.bodyBlocks + milliseconds(2000));
    return f;
}

std::chrono::nanoseconds ProcessCpuTime() {
    // RUSAGE_SELF covers all threads of the process, so a difference of two calls includes the UI
    // thread's and the simulator's work.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tv(u.ru_utime) + tv(u.ru_stime));
}

}  // namespace tevoro::bench
