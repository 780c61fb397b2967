// The Qt dialog as tevoro-update puts it together (hidapi backend, udev monitor, system clock) on
// the offscreen platform, run under the virtual controller (CTest starts it through
// scripts/virtual-controller.sh). The controller arrives and leaves by uevents only; the test
// pulls and puts back its cable through the harness's control folder.

#include <gtest/gtest.h>

#include "dialog_qt/QtTestSupport.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "device/hidapi/HidapiBackend.h"
#include "dialog/DialogTrace.h"
#include "dialog_qt/UdevMonitor.h"
#include "dialog_qt/UpdateDlg.h"
#include "update/TestImage.h"
#include "vcontroller/QueryCounter.h"

namespace tevoro {
namespace {

[[maybe_unused]] ::testing::Environment* const g_QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;  // generous: a loaded machine; every wait ends on an event
constexpr uint32_t kTotal = 32 * 1024;

// Runs inspect on the next visible box and presses OK; keeps watching until the box shows.
class BoxWatch {
public:
    explicit BoxWatch(std::function<void(QMessageBox*)> inspect) : m_Inspect(std::move(inspect)) {
        QObject::connect(&m_Timer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible()) {
                    m_Timer.stop();
                    ++seen;
                    m_Inspect(box);
                    box->button(QMessageBox::Ok)->click();
                    return;
                }
            }
        });
        m_Timer.start(2);
    }
    int seen = 0;

private:
    std::function<void(QMessageBox*)> m_Inspect;
    QTimer m_Timer;
};

// The udev monitor as the dialog's event source, counting what passes through it.
class CountedEvents final : public DeviceEventSource, public DeviceEventSink {
public:
    bool Register(DeviceEventSink* sink) override {
        m_Sink = sink;
        return m_Monitor.Register(this);
    }
    void Unregister() override { m_Monitor.Unregister(); }
    void OnDeviceEvent(DeviceChange change) override {
        arrivals += change == DeviceChange::Arrival ? 1 : 0;
        removals += change == DeviceChange::RemoveComplete ? 1 : 0;
        if (m_Sink != nullptr) {
            m_Sink->OnDeviceEvent(change);
        }
    }
    int arrivals = 0;  // UI thread only, as the monitor delivers
    int removals = 0;

private:
    UdevMonitor m_Monitor;
    DeviceEventSink* m_Sink = nullptr;
};

class VirtualDialog : public ::testing::Test {
protected:
    void SetUp() override {
        const char* control = std::getenv("TEVORO_VCONTROLLER_CONTROL");
        if (control == nullptr) {
            GTEST_FAIL() << "run this under scripts/virtual-controller.sh (CTest does)";
        }
        m_Control = control;
        SetDebugOutputHook(test::DropDebugLine);
        m_Dir = fs::temp_directory_path() / ("tevoro-vdialog-" + std::to_string(::getpid()));
        fs::create_directories(m_Dir);
        m_Image = testing::PseudoRandomImage(kTotal, 0x2015, 28 + kTotal + 28, 0x5EED1234);
        m_Picker.path = m_Dir / "firmware.dat";
        std::ofstream(m_Picker.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(m_Image.data()),
                   static_cast<std::streamsize>(m_Image.size()));
        m_Backend = MakeHidapiBackend();
        m_Counter = std::make_unique<vc::test::QueryCounter>(*m_Backend);
        // As tevoro-update records: its backend and events traced, the trace kept once the update
        // starts, here in a state folder of the test's.
        setenv("TEVORO_STATE_DIR", (m_Dir / "state").c_str(), 1);
        m_Trace = std::make_unique<DialogTrace>(*m_Counter, SystemClock::Instance());
        m_TracedEvents = m_Trace->TraceEvents(m_Events);
        m_Dialog = std::make_unique<CUpdateDlg>(
            CUpdateDlg::Services{m_Trace->Backend(), m_TracedEvents.get(), SystemClock::Instance(),
                                 m_Language, m_Picker, nullptr, false, m_Trace->UpdateStarting()});
        m_Dialog->Updater().SetLogPath(m_Dir / "1.txt");
    }
    void TearDown() override {
        m_Dialog.reset();
        m_TracedEvents.reset();
        m_Trace.reset();
        SetDebugOutputHook(nullptr);
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    // Asks the harness to pull or put back the cable.
    void Cable(const char* what) const { std::ofstream(m_Control / what).close(); }

    bool ButtonEnabled() const { return m_Dialog->UpdateButton()->isEnabled(); }

    fs::path m_Control;
    fs::path m_Dir;
    std::vector<uint8_t> m_Image;
    test::ChosenFile m_Picker;
    test::EnglishUi m_Language;
    std::unique_ptr<HidBackend> m_Backend;
    std::unique_ptr<vc::test::QueryCounter> m_Counter;
    CountedEvents m_Events;
    std::unique_ptr<DialogTrace> m_Trace;
    std::unique_ptr<DeviceEventSource> m_TracedEvents;
    std::unique_ptr<CUpdateDlg> m_Dialog;
};

// Started without the controller: its "add" uevent enables the button; an update runs to
// success; the restart's removal and return make the dialog ask the controller again.
TEST_F(VirtualDialog, ArrivesUpdatesAndComesBackAfterTheRestart) {
    ASSERT_FALSE(ButtonEnabled()) << "no controller is plugged in yet";
    Cable("plug");
    ASSERT_TRUE(test::WaitUntil([&] { return ButtonEnabled(); }, kWaitMs))
        << "the add uevent did not enable the button";
    EXPECT_EQ(m_Events.arrivals, 1);
    EXPECT_EQ(m_Events.removals, 0);

    BoxWatch success(
        [&](QMessageBox* box) { EXPECT_EQ(box->text(), QStringLiteral("Updated successful!")); });
    const int queriesBefore = m_Counter->TypeQueries();
    m_Dialog->UpdateButton()->click();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return success.seen == 1 && !m_Dialog->Updater().IsWorkerRunning(); }, kWaitMs));
    EXPECT_EQ(success.seen, 1);
    EXPECT_EQ(m_Dialog->Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_FALSE(m_Dialog->SuccessTextLabel()->isHidden());

    // The controller resets: it leaves (remove) and comes back (add) in boot mode; the dialog's
    // status query enables the button again.
    EXPECT_TRUE(test::WaitUntil(
        [&] { return m_Events.removals == 1 && m_Events.arrivals == 2 && ButtonEnabled(); },
        kWaitMs))
        << "the controller's removal and return did not re-run the status query (removals "
        << m_Events.removals << ", arrivals " << m_Events.arrivals << ")";
    // The update asks no type; the ten queries are the status query's on the return.
    EXPECT_EQ(m_Counter->TypeQueries() - queriesBefore, 10);
    EXPECT_FALSE(m_Dialog->Updater().IsUpdatingFlagSet());

    // The session's trace is kept, from the dialog's start: the arrival before the update, the
    // erase, the restart's removal and return.
    m_Dialog.reset();
    m_TracedEvents.reset();
    m_Trace.reset();
    std::ifstream in(m_Dir / "state" / "last-run.trace");
    const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t arrival = kept.find(" - event arrival\n");
    const size_t erase = kept.find(" out 00 05 04 00 ");
    const size_t removal = kept.find(" - event removal\n");
    ASSERT_NE(arrival, std::string::npos) << kept.substr(0, 2000);
    EXPECT_NE(erase, std::string::npos);
    EXPECT_NE(removal, std::string::npos);
    EXPECT_LT(arrival, erase);
    EXPECT_LT(erase, removal);
    EXPECT_NE(kept.find(" - event arrival\n", removal), std::string::npos);
}

// A removal in the middle of the transfer ends the run in the failure box that asks for boot
// mode (the flash was touched); the bar returns to 0.
TEST_F(VirtualDialog, ARemovalMidUpdateEndsInTheFailureBox) {
    ASSERT_TRUE(test::WaitUntil([&] { return ButtonEnabled(); }, kWaitMs));
    bool pulled = false;
    QObject::connect(m_Dialog->ProgressBar(), &QProgressBar::valueChanged, [&](int value) {
        if (value >= 30 && !pulled) {
            pulled = true;
            Cable("unplug");
        }
    });
    // The box's own text first, then a line that names the log's folder (not beside the
    // executable).
    BoxWatch failure([&](QMessageBox* box) {
        const QString text = box->text();
        EXPECT_TRUE(text.startsWith(
            QStringLiteral("Firmware update failure, please handle work in BOOT mode")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString(m_Dir.string()))) << text.toStdString();
    });
    m_Dialog->UpdateButton()->click();
    // The box comes after the worker's end, on the UI thread.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            return failure.seen == 1 && !m_Dialog->Updater().IsWorkerRunning() &&
                   m_Dialog->ProgressBar()->value() == 0;
        },
        kWaitMs));
    EXPECT_TRUE(pulled);
    EXPECT_EQ(failure.seen, 1);
    EXPECT_NE(m_Dialog->Updater().LastOutcome(), UpdateOutcome::Success);
    EXPECT_EQ(m_Dialog->ProgressBar()->value(), 0);
    EXPECT_TRUE(m_Dialog->SuccessTextLabel()->isHidden());
    // The removal reached the dialog: with the controller gone the button stays disabled.
    EXPECT_TRUE(test::WaitUntil([&] { return !ButtonEnabled(); }, kWaitMs));
}

}  // namespace
}  // namespace tevoro
