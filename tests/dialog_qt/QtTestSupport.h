#pragma once
// What the Qt tests share: one QApplication on the offscreen platform, a wait that keeps the
// event loop running, and ThreadSanitizer's view of Qt. Include from one source per test binary.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "dialog_qt/FilePicker.h"
#include "texts/UiLanguage.h"

// Qt is not built with ThreadSanitizer: it paints large areas on its own thread pool, handing
// work over with synchronisation TSan cannot see. These patterns name only that hand-over (the
// pool's tasks, their wait conditions, the painting code in the GUI library); a race in our own
// code is still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Gui.so.6\n"
           "race:QRunnable::create\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:QThreadPoolPrivate::enqueueTask\n";
}

namespace tevoro::test {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "tevoro-app-test";
        static char* argv[] = {name, nullptr};
        m_App = std::make_unique<QApplication>(argc, argv);
        // One pool thread: a hand-over between two pool threads has no frame to suppress by.
        QThreadPool::globalInstance()->setMaxThreadCount(1);
    }
    void TearDown() override { m_App.reset(); }

private:
    std::unique_ptr<QApplication> m_App;
};

// Runs the event loop until done() holds or timeoutMs pass. Unlike QTest::qWaitFor it never
// sleeps, so a worker waiting on the UI thread is served at once.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    poll.start(1);
    loop.exec();
    return done();
}

class EnglishUi final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return 0x0409; }
};

// A file picker that "chooses" path at once (empty: cancelled).
class ChosenFile final : public FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(QWidget*, const FilePickRequest&) override {
        return path;
    }
    std::filesystem::path path;
};

inline void DropDebugLine(std::string_view) {}

}  // namespace tevoro::test
