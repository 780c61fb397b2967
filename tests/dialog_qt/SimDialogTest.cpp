// The dialog against the simulated controller: a whole update from the button to the controller
// coming back, on a virtual clock.

#include <gtest/gtest.h>

#include "QtTestSupport.h"

#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/UpdateDlg.h"
#include "sim/SimController.h"
#include "update/TestImage.h"
#include "wire/Packet.h"

namespace tevoro {
namespace {

// Registered during static initialisation, before main runs the tests, so the QApplication exists
// by the time the test builds its first widget. GoogleTest takes ownership of the environment and
// deletes it.
[[maybe_unused]] ::testing::Environment* const g_QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

using test::ChosenFile;
using test::DropDebugLine;
using English = test::EnglishUi;

TEST(SimDialog, AnUpdateFromTheButtonToTheControllerComingBack) {
    SetDebugOutputHook(DropDebugLine);
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tevoro-sim-dialog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);

    // Three 4 KiB blocks of data after the header, then the record behind them.
    const uint32_t total = 3 * 4096;
    // The sizes add up to 28 + 12288 + 28 = 12344 bytes. The data starts at byte 28, which is
    // where the flash comparison below starts reading the image.
    const std::vector<uint8_t> image =
        testing::PseudoRandomImage(total, 0x2015, 28 + total + 28, 0x2468ACE1);
    ChosenFile picker;
    picker.path = dir / "firmware.dat";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the dialog can open the file.
    std::ofstream(picker.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    VirtualClock clock;
    sim::SimController controller(sim::DefaultScenario(), clock);
    English language;
    {
        // The inner block destroys the dialog before the debug hook is cleared and the folder
        // holding its log and image is removed.
        CUpdateDlg dlg({controller.Backend(), &controller.Events(), clock, language, picker});
        dlg.Updater().SetLogPath(dir / "1.txt");
        ASSERT_TRUE(dlg.UpdateButton()->isEnabled());

        std::vector<int> positions;
        QObject::connect(dlg.ProgressBar(), &QProgressBar::valueChanged,
                         [&](int value) { positions.push_back(value); });
        bool boxSeen = false;
        auto* boxWatch = new QTimer(&dlg);
        QObject::connect(boxWatch, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible()) {
                    // Stopped before the click, so no later tick can answer the box a second time.
                    boxWatch->stop();
                    boxSeen = true;
                    EXPECT_EQ(box->text(), QStringLiteral("Updated successful!"));
                    // While the box is open the bar is already back at 0 and the success label
                    // still hidden; the label is checked as shown only after the run.
                    EXPECT_EQ(dlg.ProgressBar()->value(), 0);
                    EXPECT_TRUE(dlg.SuccessTextLabel()->isHidden());
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        boxWatch->start(2);

        dlg.UpdateButton()->click();
        ASSERT_TRUE(test::WaitUntil([&] { return !dlg.Updater().IsWorkerRunning(); }, 30000));
        EXPECT_TRUE(boxSeen);
        EXPECT_EQ(dlg.Updater().LastOutcome(), UpdateOutcome::Success);
        EXPECT_FALSE(dlg.SuccessTextLabel()->isHidden());
        EXPECT_FALSE(dlg.UpdateButton()->isEnabled());
        // Guards the indexing below. With positions 40, 99, 0, the last is the reset, the sorted
        // part is 40, 99, and size() - 2 picks 99.
        ASSERT_GE(positions.size(), 3u);
        EXPECT_EQ(positions.back(), 0);
        // The bar climbs and never goes back until the success resets it.
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end() - 1));
        EXPECT_GE(positions[positions.size() - 2], 99);

        const std::vector<uint8_t> flash = controller.Flash();
        // Must stop the test when it fails: std::equal below takes no end for flash and would read
        // past it.
        ASSERT_GE(flash.size(), total);
        EXPECT_TRUE(std::equal(image.begin() + 28, image.begin() + 28 + total, flash.begin()));

        // The restarted controller goes and comes back; the dialog asks it again.
        controller.DeliverDueEvents();
        // Events already due are delivered first; moving the clock by the restart delay then makes
        // the controller's return due for the second delivery.
        clock.Advance(controller.GetScenario().restartDelay);
        controller.DeliverDueEvents();
        EXPECT_TRUE(test::WaitUntil([&] { return dlg.UpdateButton()->isEnabled(); }, 5000));
        EXPECT_FALSE(dlg.Updater().IsUpdatingFlagSet());
    }
    SetDebugOutputHook(nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tevoro
