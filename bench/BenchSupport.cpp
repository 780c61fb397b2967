#include "BenchSupport.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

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
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
}

void WriteImage(const std::filesystem::path& path, uint32_t fileContent) {
    std::vector<uint8_t> bytes(FIRMWARE_HEADER_SIZE + size_t{fileContent} + FIRMWARE_HEADER_SIZE);
    const auto header =
        kv_firmware_header{.fileContent = fileContent, .pid = gamepad_type}.Encode();
    std::copy(header.begin(), header.end(), bytes.begin());
    uint32_t x = 0x2545F491u;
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

SimRig::SimRig(sim::Scenario s) : scenario(s) {
    controller = std::make_unique<sim::SimController>(std::move(s), SystemClock::Instance());
    hid = std::make_unique<CHid>(controller->Backend());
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

void TextBarFeedback::SetUpdateProgress(uint32_t percent) {
    if (percent == m_Last || m_Out == nullptr) {
        return;
    }
    m_Last = percent;
    const uint32_t shown = percent > 100 ? 100 : percent;
    constexpr uint32_t width = 30;
    const uint32_t filled = shown * width / 100;
    const std::string bar = "\rwrite [" + std::string(filled, '#') +
                            std::string(width - filled, '.') + "] " + std::to_string(shown) + "%";
    std::fputs(bar.c_str(), m_Out);
    std::fflush(m_Out);
}

// A QObject living on a thread of its own whose event loop stands in for the UI thread.
struct BlockingHandOverFeedback::Impl {
    Impl() {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "tevoro-bench";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
        receiver.moveToThread(&ui);
        ui.start();
    }
    ~Impl() {
        ui.quit();
        ui.wait();
    }
    void Run(std::function<void()> f) {
        QMetaObject::invokeMethod(&receiver, std::move(f), Qt::BlockingQueuedConnection);
    }
    QThread ui;
    QObject receiver;
    std::atomic<uint32_t> position{0};
    std::atomic<bool> button{false};
    std::atomic<bool> success{false};
};

BlockingHandOverFeedback::BlockingHandOverFeedback() : m_Impl(std::make_unique<Impl>()) {}
BlockingHandOverFeedback::~BlockingHandOverFeedback() = default;

void BlockingHandOverFeedback::EnableUpdateButton(bool enable) {
    m_Impl->Run([this, enable] { m_Impl->button.store(enable); });
}

void BlockingHandOverFeedback::SetUpdateProgress(uint32_t percent) {
    m_Impl->Run([this, percent] { m_Impl->position.store(percent > 100 ? 100 : percent); });
}

void BlockingHandOverFeedback::ShowSuccessText(bool show) {
    m_Impl->Run([this, show] { m_Impl->success.store(show); });
}

void BlockingHandOverFeedback::ShowUpdateMessage(std::u16string_view) {
    m_Impl->Run([] {});  // the box, closed at once
}

uint32_t BlockingHandOverFeedback::Position() const {
    return m_Impl->position.load();
}

Floor ProtocolFloor(uint32_t fileContent, const sim::Scenario& s) {
    Floor f;
    const uint32_t total = fileContent - s.imageOffset;
    f.units = (total + s.eraseUnitSize - 1) / s.eraseUnitSize;
    f.chunks = (total + CHUNK_SIZE - 1) / CHUNK_SIZE;
    f.bodyBlocks = f.units > 2 ? f.units - 2 : 0;
    // device info, erase units, chunks, body blocks, save head, two head blocks, restart
    f.answers = 1 + f.units + f.chunks + f.bodyBlocks + 1 + 2 + 1;
    using std::chrono::milliseconds;
    // The device info and every body block are read after a host delay (16 ms, 20 ms) longer than
    // any latency measured here: their answers' latency passes within it.
    const auto overlapped = 1 + f.bodyBlocks;
    f.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        s.answerLatency * (f.answers - overlapped) + s.eraseTimePerUnit * f.units +
        milliseconds(16) + milliseconds(20) * f.bodyBlocks + milliseconds(2000));
    return f;
}

std::chrono::nanoseconds ProcessCpuTime() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto tv = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tv(u.ru_utime) + tv(u.ru_stime));
}

}  // namespace tevoro::bench
