// A storm of device arrivals, removals and tree changes while the dialog runs an update against the
// simulated controller: no type query goes out while the worker runs, and the UI thread keeps
// serving the worker's hand-overs and the events until the update has succeeded.

#include <gtest/gtest.h>

#include "dialog_qt/QtTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "device/DeviceEvents.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/UpdateDlg.h"
#include "sim/SimController.h"
#include "update/TempDir.h"
#include "update/TestImage.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

[[maybe_unused]] ::testing::Environment* const g_QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

using test::ChosenFile;
using test::DropDebugLine;
using English = test::EnglishUi;

TEST(DeviceEventStorm, DuringAnUpdateSendsNoTypeQueryAndLeavesTheDialogServing) {
    SetDebugOutputHook(DropDebugLine);
    testing::TempDir dir;
    constexpr uint32_t total = 4 * 4096;
    testing::WriteFile(dir / "firmware.dat",
                       testing::PseudoRandomImage(total, 0x2015, 28 + total + 28));
    ChosenFile picker;
    picker.path = dir / "firmware.dat";

    VirtualClock clock;
    sim::SimController controller(sim::DefaultScenario(), clock);
    English language;
    {
        CUpdateDlg dlg({controller.Backend(), &controller.Events(), clock, language, picker});
        dlg.Updater().SetLogPath(dir / "1.txt");
        ASSERT_TRUE(dlg.UpdateButton()->isEnabled());
        const uint32_t queriesBefore = controller.CommandCount(CMD_GAMEPAD_TYPE);

        std::atomic<bool> boxShown{false};
        std::atomic<bool> stormHandled{false};
        std::atomic<int> positionsDuringStorm{0};
        QObject::connect(dlg.ProgressBar(), &QProgressBar::valueChanged, [&](int) {
            if (!stormHandled.load()) {
                ++positionsDuringStorm;
            }
        });
        uint32_t queriesWhileRunning = 0;
        auto* boxWatch = new QTimer(&dlg);
        QObject::connect(boxWatch, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible()) {
                    continue;
                }
                boxShown.store(true);
                // The worker is still inside its last call; close only once the storm is handled.
                if (stormHandled.load()) {
                    boxWatch->stop();
                    queriesWhileRunning = controller.CommandCount(CMD_GAMEPAD_TYPE);
                    EXPECT_TRUE(dlg.Updater().IsWorkerRunning());
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        boxWatch->start(1);

        dlg.UpdateButton()->click();
        ASSERT_TRUE(dlg.Updater().IsWorkerRunning());
        // From another thread, as hotplug notifications come; every kind of event, over and over,
        // until the worker reaches its success box (and a good while longer if it is slow to).
        std::atomic<int> fired{0};
        std::thread storm([&] {
            constexpr DeviceChange changes[] = {DeviceChange::Arrival, DeviceChange::RemoveComplete,
                                                DeviceChange::NodesChanged};
            for (int i = 0; i < 30000 && (!boxShown.load() || i < 300); ++i) {
                dlg.Core().OnDeviceEvent(changes[i % 3]);
                ++fired;
            }
            // Handled after every event above: the dialog handles its events in order.
            QMetaObject::invokeMethod(
                &dlg, [&] { stormHandled.store(true); }, Qt::QueuedConnection);
        });
        const bool ended = test::WaitUntil([&] { return !dlg.Updater().IsWorkerRunning(); }, 60000);
        storm.join();
        ASSERT_TRUE(ended);

        EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);
        EXPECT_GE(fired.load(), 300);
        EXPECT_GT(positionsDuringStorm.load(), 0);
        EXPECT_EQ(queriesWhileRunning, queriesBefore) << "type queries sent during the update";
        EXPECT_EQ(dlg.ProgressBar()->value(), 0);
        EXPECT_FALSE(dlg.SuccessTextLabel()->isHidden());
    }
    SetDebugOutputHook(nullptr);
}

}  // namespace
}  // namespace tevoro
