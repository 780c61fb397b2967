/*
 * Drives the Qt dialog as a user, a worker thread and the system would, with the controller,
 * device events, clock, language and file picker replaced by fakes the fixture owns. Make() builds
 * the dialog on them; the tests then click, send keys, raise signals or call the event sink, and
 * look at the widgets. Boxes are modal, so their answers are armed beforehand on a timer that runs
 * inside the box's own loop. Effects of other threads and signals arrive through the event loop,
 * so tests wait for a condition instead of reading at once.
 */
#include <gtest/gtest.h>

#include "QtTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Diagnostics.h"
#include "dialog/FakeController.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/SignalWatch.h"
#include "dialog_qt/SingleInstance.h"
#include "dialog_qt/UdevMonitor.h"
#include "dialog_qt/UpdateDlg.h"
#include "texts/Texts.h"
#include "update/TestImage.h"

namespace tevoro {
namespace {

using test::FakeController;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

using test::DropDebugLine;

// The id is atomic, so a test can change it while another thread asks for it.
class SwitchableLanguage final : public UiLanguage {
public:
    uint16_t GetUserDefaultUILanguage() const override { return id.load(); }
    std::atomic<uint16_t> id{0x0409};
};

// Returns at once, without a modal loop, and keeps what it was asked. An empty answer stands for a
// cancelled file dialog.
class FakePicker final : public FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(QWidget* owner,
                                                  const FilePickRequest& request) override {
        ++calls;
        lastOwner = owner;
        lastRequest = request;
        return answer;
    }
    std::optional<std::filesystem::path> answer;
    int calls = 0;
    QWidget* lastOwner = nullptr;
    FilePickRequest lastRequest;
};

// Keeps the sink it is given, so a test can send device events by calling it directly. The sink is
// null before Register() and after Unregister(), so use it while a dialog is registered.
class FakeEvents final : public DeviceEventSource {
public:
    bool Register(DeviceEventSink* s) override {
        sink = s;
        return true;
    }
    void Unregister() override { sink = nullptr; }
    DeviceEventSink* sink = nullptr;
};

// A message box with a parent is still a window of its own, so it is found among the top-level
// widgets. Hidden boxes do not count; null means none is showing.
QMessageBox* FindBox(const QString& name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible() && box->objectName() == name) {
            return box;
        }
    }
    return nullptr;
}

// Once a box of that name shows, runs inspect on it and presses the button. Works while the
// test itself is inside the box's own modal loop.
void AnswerBoxWhenShown(const QString& name, QMessageBox::StandardButton button,
                        std::function<void(QMessageBox*)> inspect = {}) {
    // Must be armed before the call that opens the box, because that call returns after the box is
    // answered. The timer has no parent and deletes itself on the first match, so a box of that
    // name has to follow; otherwise it goes on polling into later tests.
    auto* timer = new QTimer;
    timer->setInterval(2);
    // Captures by copy: this function has returned long before the timer fires.
    QObject::connect(timer, &QTimer::timeout, [=] {
        QMessageBox* box = FindBox(name);
        if (box == nullptr) {
            return;
        }
        // Stopped before inspect and the click, so that one arming answers one box. deleteLater()
        // is used because the timer is still delivering its own signal here.
        timer->stop();
        timer->deleteLater();
        if (inspect) {
            inspect(box);
        }
        // The box must have this button: button() returns null for one it was not given.
        box->button(button)->click();
    });
    timer->start();
}

// The fakes are declared before the dialog that refers to them. TearDown() destroys the dialog
// explicitly while they are all still alive.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDebugOutputHook(DropDebugLine);
        // The test's name is part of the folder name, so two tests do not share files or a log.
        dir =
            std::filesystem::temp_directory_path() /
            ("tevoro-dialog-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        controller.ScriptTypes({0x2015});
    }
    void TearDown() override {
        // Comes first so that a worker hanging in a read can go on before the dialog is destroyed.
        // The folder is removed last, as the dialog's log path points into it.
        controller.Release();
        if (dialog) {
            dialog->Updater().ClearUpdatingFlag();
        }
        dialog.reset();
        SetDebugOutputHook(nullptr);
        std::filesystem::remove_all(dir);
    }
    // Called a second time, this builds the new dialog before the assignment destroys the old one.
    // Tests that loop therefore reset dialog first, so that two dialogs do not share the one event
    // source. The log path is moved into the test's folder before anything can start an update.
    CUpdateDlg& Make() {
        dialog = std::make_unique<CUpdateDlg>(
            CUpdateDlg::Services{controller, &events, clock, language, picker});
        dialog->Updater().SetLogPath(dir / "1.txt");
        return *dialog;
    }
    // The stream is closed when the function returns, so the bytes are in the file before the
    // caller hands the path to the dialog.
    std::filesystem::path WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = dir / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // A header for this controller type, 100 bytes of data and the record behind them.
    std::filesystem::path GoodImage() {
        // The size is the header, 100 bytes of data and 28 bytes of record; the pid is the type
        // the fixture's controller reports.
        return WriteFile("good.dat", testing::PseudoRandomImage(
                                         {.version = 1, .fileContent = 100, .pid = 0x2015},
                                         FIRMWARE_HEADER_SIZE + 100 + 28));
    }
    // Starts an update whose worker then hangs in its device-information read.
    void StartHangingUpdate(CUpdateDlg& dlg) {
        // Set before the click, so the worker is caught in its first such read. Once the wait has
        // succeeded the worker is in the middle of the run and stays there until the test calls
        // controller.Release().
        controller.HangOtherReads(true);
        picker.answer = GoodImage();
        dlg.UpdateButton()->click();
        ASSERT_TRUE(test::WaitUntil([&] { return controller.IsHanging(); }, 5000));
        ASSERT_TRUE(dlg.Updater().IsWorkerRunning());
    }

    // The dialog with Qt's own file dialog behind its button, shown, with the program's signal
    // watch and a spy on its end.
    struct WithQtPicker {
        // The member order matters: dlg is built on picker, and finished and watch on dlg.
        // Destruction runs backwards, so the signal watch is gone before the dialog its callback
        // uses, and the dialog before its picker.
        explicit WithQtPicker(DialogTest& test)
            : dlg({test.controller, &test.events, test.clock, test.language, picker}),
              finished(&dlg, &QDialog::finished),
              watch([this](int) { dlg.Core().StopAndQuit(); }) {
            dlg.Updater().SetLogPath(test.dir / "1.txt");
            dlg.show();
        }
        QtFilePicker picker;
        CUpdateDlg dlg;
        QSignalSpy finished;
        SignalWatch watch;
    };

    FakeController controller;
    FakeEvents events;
    VirtualClock clock;
    SwitchableLanguage language;
    FakePicker picker;
    std::filesystem::path dir;
    std::unique_ptr<CUpdateDlg> dialog;
};

// Building the dialog does the whole start: it registers for device events, asks the type ten
// times and sets up the texts and the progress range. No show() is needed for that.
TEST_F(DialogTest, StartWithAnAcceptedController) {
    CUpdateDlg& dlg = Make();
    EXPECT_EQ(events.sink, &dlg.Core());
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
    EXPECT_TRUE(dlg.UpdateButton()->isEnabled());
    EXPECT_EQ(dlg.UpdateButton()->text(), QStringLiteral("USB_Update"));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tevoro Update v2.16"));
    EXPECT_EQ(dlg.ProgressBar()->minimum(), 0);
    EXPECT_EQ(dlg.ProgressBar()->maximum(), 100);
    EXPECT_EQ(dlg.ProgressBar()->value(), 0);
    EXPECT_FALSE(dlg.ProgressBar()->isTextVisible());
    // isVisible() would be false for a child of a dialog that is not shown, so the label's own
    // state is read with isHidden().
    EXPECT_TRUE(dlg.SuccessTextLabel()->isHidden());
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/icons/tevoro-update-128.png")));
    EXPECT_FALSE(dlg.windowIcon().pixmap(32, 32).isNull());
}

TEST_F(DialogTest, StartWithoutAControllerDisablesTheButton) {
    controller.SetPresent(false);
    CUpdateDlg& dlg = Make();
    // With no controller found, the start does not get as far as opening report handles.
    EXPECT_EQ(controller.ReportHandleOpens(), 0u);
    EXPECT_FALSE(dlg.UpdateButton()->isEnabled());
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tevoro Update v2.16"));
    EXPECT_EQ(events.sink, &dlg.Core());  // registered anyway, to see the controller arrive
}

// The whole language id is compared, not just its primary language. The low ten bits of 0x0804,
// 0x1004, 0x0404 and 0x0C04 are all 0x04, yet 0x0804 alone gets the Chinese texts.
TEST_F(DialogTest, TextsFollowTheExactLanguage) {
    const QString english = ToDisplayText(INSTRUCTION_TEXT_ENGLISH);
    const QString chinese = ToDisplayText(INSTRUCTION_TEXT_CHINESE);
    const struct {
        uint16_t id;
        QString instruction;
        QString success;
    } cases[] = {
        {0x0804, chinese, QStringLiteral("更新成功！")},
        {0x0409, english, QStringLiteral("Updated successful!")},
        {0x1004, english, QStringLiteral("Updated successful!")},
        {0x0404, english, QStringLiteral("Updated successful!")},
        {0x0C04, english, QStringLiteral("Updated successful!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        language.id = c.id;
        CUpdateDlg& dlg = Make();
        EXPECT_EQ(dlg.InstructionTextLabel()->text(), c.instruction);
        EXPECT_EQ(dlg.SuccessTextLabel()->text(), c.success);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tevoro Update v2.16"));
        // Destroyed before the next round calls Make(), which would otherwise build the new dialog
        // first.
        dialog.reset();
    }
    EXPECT_FALSE(english.contains(QLatin1Char('\r')));
    EXPECT_TRUE(english.startsWith(QStringLiteral("1. While the controller is off")));
}

TEST_F(DialogTest, FixedSizeFromDialogUnits) {
    CUpdateDlg& dlg = Make();
    // The base units depend on the font, so the expected pixels are worked out from the dialog's
    // own units. In dialog units the button ends at 7 + 259 = 266 of 273 across and at 128 + 23 =
    // 151 of 159 down.
    const DialogBaseUnits& units = dlg.BaseUnits();
    ASSERT_GT(units.x, 0);
    ASSERT_GT(units.y, units.x);  // a line is taller than a letter is wide
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    EXPECT_EQ(dlg.width(), units.ToPixelsX(273));
    EXPECT_EQ(dlg.height(), units.ToPixelsY(159));
    EXPECT_EQ(dlg.UpdateButton()->geometry(), QRect(units.ToPixelsX(7), units.ToPixelsY(128),
                                                    units.ToPixelsX(259), units.ToPixelsY(23)));
    EXPECT_LE(dlg.UpdateButton()->geometry().bottom(), dlg.height());
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    // A default button would be pressed by Enter without having the focus; here Enter must then
    // end the dialog instead.
    EXPECT_FALSE(dlg.UpdateButton()->isDefault());
    EXPECT_FALSE(dlg.UpdateButton()->autoDefault());
}

// Horizontal units are quarters and vertical units eighths of the base unit, rounded to the
// nearest pixel: 273 * 7 / 4 = 477.75 gives 478, and 159 * 15 / 8 = 298.125 gives 298.
TEST(DialogGeometry, DialogUnitsRoundLikeThePlatform) {
    const DialogBaseUnits units{7, 15};
    EXPECT_EQ(units.ToPixelsX(273), 478);  // 477.75
    EXPECT_EQ(units.ToPixelsY(159), 298);  // 298.125
    EXPECT_EQ(units.ToPixelsX(1), 2);      // 1.75
    EXPECT_EQ(units.ToPixelsY(1), 2);      // 1.875
}

// The origin is (client - icon + 1) / 2 in integer division. For 100 and 32 that is 69 / 2 = 34,
// for 101 it is 70 / 2 = 35. An icon larger than the client area gives a negative origin: 20 - 32
// + 1 = -11, and -11 / 2 = -5.
TEST(DialogGeometry, MinimizedIconIsCentredWithThePlusOne) {
    const struct {
        int cw, ch, iw, ih, x, y;
    } cases[] = {
        {100, 80, 32, 32, 34, 24},
        {101, 81, 32, 32, 35, 25},
        {20, 10, 32, 32, -5, -10},  // toward zero, not down
        {32, 32, 32, 32, 0, 0},
    };
    for (const auto& c : cases) {
        const IconOrigin origin = CenteredIconOrigin(c.cw, c.ch, c.iw, c.ih);
        EXPECT_EQ(origin.x, c.x) << c.cw;
        EXPECT_EQ(origin.y, c.y) << c.ch;
    }
}

TEST_F(DialogTest, EnterPressesTheFocusedButtonElseEndsTheDialog) {
    CUpdateDlg& dlg = Make();
    QSignalSpy finished(&dlg, &QDialog::finished);
    // Enter acts on the focused button, so the focus is set explicitly. The picker has no answer,
    // so the press counts as one call and starts nothing.
    dlg.UpdateButton()->setFocus();
    QTest::keyClick(dlg.UpdateButton(), Qt::Key_Return);
    EXPECT_EQ(picker.calls, 1);
    EXPECT_EQ(finished.count(), 0);

    // With the button disabled the key goes to the dialog itself, which ends as accepted; the
    // picker's count stays at 1.
    dlg.UpdateButton()->setEnabled(false);
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_EQ(picker.calls, 1);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
}

TEST_F(DialogTest, EscapeAndTheCloseBoxEndTheDialog) {
    CUpdateDlg& dlg = Make();
    // Shown for the close box, but never painted (Qt paints on threads of its own).
    dlg.setAttribute(Qt::WA_DontShowOnScreen);
    QSignalSpy finished(&dlg, &QDialog::finished);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);

    // Escape has already ended the dialog once. A QDialog turns a close into reject() while it is
    // visible, so it is shown again, and the same spy then counts a second end.
    dlg.show();
    EXPECT_TRUE(dlg.close());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(finished.count(), 2);
}

// The worker raises step after each group of calls, which shows how far it has got. Progress calls
// let it run on, while ShowUpdateMessage() holds it until the box is answered; that is why step is
// still 2 inside the box and reaches 3 after it.
TEST_F(DialogTest, FeedbackFromTheWorkerArrivesInOrderAndWaitsForTheBox) {
    CUpdateDlg& dlg = Make();
    UpdateDialogCore& core = dlg.Core();
    std::vector<int> positions;
    QObject::connect(dlg.ProgressBar(), &QProgressBar::valueChanged,
                     [&](int value) { positions.push_back(value); });
    // Written by the worker and read on the UI thread.
    std::atomic<int> step{0};
    std::thread worker([&] {
        core.EnableUpdateButton(false);
        step = 1;
        core.SetUpdateProgress(10);
        core.SetUpdateProgress(57);
        core.SetUpdateProgress(138);
        step = 2;
        core.SetUpdateProgress(0);
        core.ShowUpdateMessage(u"更新成功!");
        step = 3;
        core.ShowSuccessText(true);
        step = 4;
    });
    bool inspected = false;
    AnswerBoxWhenShown(QStringLiteral("updateMessage"), QMessageBox::Ok, [&](QMessageBox* box) {
        inspected = true;
        EXPECT_EQ(step.load(), 2);  // still waiting for the box
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Tevoro Update v2.16"));
        EXPECT_EQ(box->text(), QStringLiteral("更新成功!"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->parentWidget(), &dlg);
        EXPECT_TRUE(dlg.SuccessTextLabel()->isHidden());
        // The 0 was sent before the message, so it must already show while the box is open.
        EXPECT_EQ(dlg.ProgressBar()->value(), 0);
    });
    // The wait comes before join(): the worker cannot finish until this thread has run its calls
    // and answered the box, so joining first would block both.
    EXPECT_TRUE(test::WaitUntil([&] { return step.load() == 4; }, 10000));
    worker.join();
    EXPECT_TRUE(inspected);
    // 138 is limited to 100. The closing 0 appears because valueChanged reports a change from 100.
    EXPECT_EQ(positions, (std::vector<int>{10, 57, 100, 0}));
    EXPECT_FALSE(dlg.UpdateButton()->isEnabled());
    EXPECT_FALSE(dlg.SuccessTextLabel()->isHidden());
}

TEST_F(DialogTest, FeedbackOnTheUiThreadActsAtOnce) {
    CUpdateDlg& dlg = Make();
    UpdateDialogCore& core = dlg.Core();
    // 4000000000 does not fit in an int, so it has to be limited while still unsigned; as a 32-bit
    // int it would turn into -294967296. The checks follow with no wait in between, since calls on
    // the UI thread take effect before they return.
    core.SetUpdateProgress(4000000000u);
    EXPECT_EQ(dlg.ProgressBar()->value(), 100);
    core.EnableUpdateButton(false);
    EXPECT_FALSE(dlg.UpdateButton()->isEnabled());
    core.ShowSuccessText(true);
    EXPECT_FALSE(dlg.SuccessTextLabel()->isHidden());
    dlg.setWindowTitle(QStringLiteral("something else"));
    core.RestoreWindowTitle();
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tevoro Update v2.16"));
}

TEST_F(DialogTest, UnplugAndReplugThroughTheEventSource) {
    CUpdateDlg& dlg = Make();
    // A foreign title, so that the check below proves that the removal restored the proper one.
    dlg.setWindowTitle(QStringLiteral("changed"));
    controller.SetPresent(false);
    // The same two events in the same order as an hidraw "remove" gives.
    events.sink->OnDeviceEvent(DeviceChange::RemoveComplete);
    events.sink->OnDeviceEvent(DeviceChange::NodesChanged);
    EXPECT_TRUE(test::WaitUntil([&] { return !dlg.UpdateButton()->isEnabled(); }, 5000));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tevoro Update v2.16"));

    controller.SetPresent(true);
    // Clears what the start and the removal have counted, so the ten type commands belong to the
    // arrival.
    controller.ResetCounts();
    events.sink->OnDeviceEvent(DeviceChange::Arrival);
    EXPECT_TRUE(test::WaitUntil([&] { return dlg.UpdateButton()->isEnabled(); }, 5000));
    EXPECT_EQ(controller.Sent(CMD_GAMEPAD_TYPE), 10u);
    // The button enabled again has the keyboard focus, and the style is told to show it.
    EXPECT_EQ(dlg.focusWidget(), dlg.UpdateButton());
    EXPECT_TRUE(dlg.testAttribute(Qt::WA_KeyboardFocusChange));
}

TEST_F(DialogTest, PressingTheButtonHidesSuccessAndOffersDatFilesFromTheWorkingDirectory) {
    const struct {
        uint16_t id;
        std::u16string filter;
    } cases[] = {{0x0409, u"File type(*.dat)"}, {0x0804, u"文件类型中显示的内容(*.dat)"}};
    for (const auto& c : cases) {
        language.id = c.id;
        CUpdateDlg& dlg = Make();
        // Shown by hand, as after a successful update, so that the press has something to hide.
        dlg.SuccessTextLabel()->show();
        // No answer means cancelled: the request is still recorded, but no worker starts and no
        // log is written.
        picker.answer.reset();
        dlg.UpdateButton()->click();
        EXPECT_TRUE(dlg.SuccessTextLabel()->isHidden());
        EXPECT_EQ(picker.lastOwner, &dlg);
        EXPECT_EQ(picker.lastRequest.filterDescription, c.filter);
        EXPECT_EQ(picker.lastRequest.pattern, u"*.dat");
        EXPECT_EQ(picker.lastRequest.startDirectory, std::filesystem::current_path());
        EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
        EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
        dialog.reset();
    }
}

TEST_F(DialogTest, ATooShortImageShowsOneMismatchBoxInEveryLanguage) {
    // The language is English, yet the expected text is Chinese: this message does not follow the
    // language.
    language.id = 0x0409;
    CUpdateDlg& dlg = Make();
    picker.answer = WriteFile("short.dat", std::vector<uint8_t>(27, 0x15));
    int boxes = 0;
    AnswerBoxWhenShown(QStringLiteral("updateMessage"), QMessageBox::Ok, [&](QMessageBox* box) {
        ++boxes;
        EXPECT_EQ(box->text(), QStringLiteral("文件不匹配"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Tevoro Update v2.16"));
    });
    // Returns after the box has been answered, so the count can be checked without waiting. The
    // file is refused before a worker starts, but its path is kept.
    dlg.UpdateButton()->click();
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(FindBox(QStringLiteral("updateMessage")), nullptr);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_EQ(dlg.FirmwarePath(), dir / "short.dat");
}

TEST_F(DialogTest, ClosingDuringAnUpdateAsksAndStopsOnYes) {
    CUpdateDlg& dlg = Make();
    QSignalSpy finished(&dlg, &QDialog::finished);
    // The worker hangs in its read for the whole first half, so the update cannot end by itself
    // and close the question.
    StartHangingUpdate(dlg);

    bool asked = false;
    AnswerBoxWhenShown(QStringLiteral("stopQuestion"), QMessageBox::No, [&](QMessageBox* box) {
        asked = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Tevoro Update v2.16"));
        EXPECT_EQ(box->text(), QStringLiteral("The new firmware is updating,and it is turned off"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    });
    // Returns when the question has been answered. No leaves both the worker and the dialog as
    // they were.
    dlg.reject();
    EXPECT_TRUE(asked);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dlg.Updater().IsWorkerRunning());

    // Yes asks the worker to stop, but it still hangs in its read, so the dialog cannot end before
    // controller.Release() lets it go on.
    AnswerBoxWhenShown(QStringLiteral("stopQuestion"), QMessageBox::Yes);
    dlg.reject();
    // The dialog waits for the worker without blocking the UI thread.
    EXPECT_EQ(finished.count(), 0);
    // No answer is armed for this one: a question here would keep the test inside its modal loop.
    dlg.reject();  // a second close while waiting asks nothing
    controller.Release();
    EXPECT_TRUE(test::WaitUntil([&] { return finished.count() == 1; }, 5000));
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

TEST_F(DialogTest, AHeldEnterDoesNotEndTheDialogOrPressTheButton) {
    CUpdateDlg& dlg = Make();
    QSignalSpy finished(&dlg, &QDialog::finished);
    for (QWidget* target :
         {static_cast<QWidget*>(&dlg), static_cast<QWidget*>(dlg.UpdateButton())}) {
        // The first round sends the keys to the dialog, the second to the focused button, as Enter
        // takes a different path in each case.
        if (target == dlg.UpdateButton()) {
            dlg.UpdateButton()->setFocus();
        }
        for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
            // The last argument marks the event as an auto-repeat, which is what a held key sends.
            // Return and the keypad's Enter are separate keys, so both are tried.
            QKeyEvent repeated(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral("\r"), true);
            QApplication::sendEvent(target, &repeated);
        }
    }
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(picker.calls, 0);
}

TEST_F(DialogTest, TheCloseQuestionClosesItselfWhenTheUpdateEnds) {
    CUpdateDlg& dlg = Make();
    QSignalSpy finished(&dlg, &QDialog::finished);
    StartHangingUpdate(dlg);
    // Left open by the user; the run then fails on its own.
    bool questionShown = false;
    auto* watch = new QTimer(&dlg);
    QObject::connect(watch, &QTimer::timeout, [&] {
        if (FindBox(QStringLiteral("stopQuestion")) != nullptr) {
            // Stopped before the release, so this runs once. The worker then fails while the
            // question is still open, and the dialog has to close the question by itself.
            watch->stop();
            questionShown = true;
            controller.Release();
        }
    });
    watch->start(2);
    bool failureBox = false;
    // Armed before reject(), because the question closes and the failure box opens and is answered
    // before that call returns.
    AnswerBoxWhenShown(QStringLiteral("updateMessage"), QMessageBox::Ok, [&](QMessageBox* box) {
        failureBox = true;
        // The log is in the test's folder, not beside the program: the box says where.
        EXPECT_EQ(box->text(),
                  QStringLiteral("Firmware update failure\n\nThe update log 1.txt is in ") +
                      QString::fromStdU16String(dir.u16string()));
        EXPECT_EQ(FindBox(QStringLiteral("stopQuestion")), nullptr);  // not under the box
    });
    dlg.reject();
    EXPECT_TRUE(questionShown);
    EXPECT_TRUE(failureBox);
    EXPECT_EQ(FindBox(QStringLiteral("stopQuestion")), nullptr);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    // The user gave no answer, so the close is dropped and the dialog stays open.
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(DialogTest, SigtermStopsTheUpdateAndEndsTheDialogWithoutAsking) {
    CUpdateDlg& dlg = Make();
    QSignalSpy finished(&dlg, &QDialog::finished);
    SignalWatch watch([&dlg](int) { dlg.Core().StopAndQuit(); });
    // Checked before the signal is raised: without a handler, SIGTERM would end the test program.
    ASSERT_TRUE(watch.IsActive());
    StartHangingUpdate(dlg);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    // The handler's news reaches the dialog through the event loop, so nothing has happened yet
    // when raise() returns. From here the dialog waits for the worker, which still hangs.
    EXPECT_TRUE(test::WaitUntil([&] { return dlg.Core().IsClosingAfterWorker(); }, 5000));
    EXPECT_EQ(finished.count(), 0);  // not before the worker has ended
    controller.Release();
    EXPECT_TRUE(test::WaitUntil([&] { return finished.count() == 1; }, 5000));
    EXPECT_EQ(FindBox(QStringLiteral("stopQuestion")), nullptr);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
}

// A signal ignored when the dialog starts (nohup) stays ignored, also once the watch is gone; the
// others still reach the dialog.
TEST_F(DialogTest, ASignalIgnoredAtStartStaysIgnored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Keeps the disposition the test program had, which the last line puts back for later tests.
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    // A null new action makes sigaction() read the current one without changing it.
    const auto hupIgnored = [] {
        struct sigaction now {};
        return sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
    };
    std::vector<int> seen;
    {
        // The inner scope ends the watch, so the check after it sees what its destructor leaves
        // behind.
        SignalWatch watch([&seen](int signal) { seen.push_back(signal); });
        ASSERT_TRUE(watch.IsActive());
        EXPECT_TRUE(hupIgnored());
        // Ignored, so it must leave no trace. SIGQUIT follows as the marker: once it has arrived,
        // an earlier SIGHUP would have arrived too.
        ASSERT_EQ(std::raise(SIGHUP), 0);
        ASSERT_EQ(std::raise(SIGQUIT), 0);
        // Both would be in the pipe together: whatever is read with SIGQUIT is all there is.
        EXPECT_TRUE(test::WaitUntil([&] { return !seen.empty(); }, 5000));
        EXPECT_EQ(seen, std::vector<int>{SIGQUIT});
    }
    EXPECT_TRUE(hupIgnored());
    sigaction(SIGHUP, &before, nullptr);
}

// SIGTERM while Qt's file dialog is open, a file already selected in it: the file dialog closes,
// the dialog ends, and nothing is opened or written.
TEST_F(DialogTest, SigtermWithTheFileDialogOpenEndsTheDialogAndStartsNothing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's file dialog gathers file information on a thread of its own, handed over "
                    "with locking ThreadSanitizer cannot see; the default and ASan runs cover it";
#endif
    // A complete image for this controller, so choosing it after the signal would really open it
    // and write a log; the checks at the end would see that.
    const std::filesystem::path image = GoodImage();
    WithQtPicker run(*this);
    ASSERT_TRUE(run.watch.IsActive());
    CUpdateDlg& dlg = run.dlg;
    QSignalSpy& finished = run.finished;
    bool pickerShown = false;
    bool pickedAfterTheSignal = false;
    auto* timer = new QTimer(&dlg);
    // The button's click stays inside the file dialog's modal loop, so the timer does the work
    // from within it. The first tick that finds the dialog selects the file and raises the signal;
    // later ticks wait for the end and look whether the file dialog is still there.
    QObject::connect(timer, &QTimer::timeout, [&] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!pickerShown) {
            if (shown == nullptr || !shown->isVisible()) {
                return;
            }
            pickerShown = true;
            shown->selectFile(QString::fromStdString(image.string()));
            ASSERT_EQ(std::raise(SIGTERM), 0);
            return;
        }
        // Once the dialog has taken the signal in: a file dialog still open gets its file chosen,
        // as a user would (the dialog would then open the image and write the log).
        if (finished.count() == 0) {
            return;
        }
        // Reached once the main dialog has reported its end. A file dialog still open is accepted,
        // so the click below can return and the test fails instead of hanging.
        timer->stop();
        if (shown != nullptr && shown->isVisible()) {
            pickedAfterTheSignal = true;
            QMetaObject::invokeMethod(shown, "accept");
        }
    });
    timer->start(2);
    dlg.UpdateButton()->click();  // returns once the file dialog has closed
    EXPECT_TRUE(pickerShown);
    EXPECT_TRUE(test::WaitUntil([&] { return finished.count() == 1; }, 5000));
    EXPECT_FALSE(pickedAfterTheSignal) << "the file dialog stayed open after the signal";
    EXPECT_EQ(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()), nullptr);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_FALSE(dlg.Updater().ImageIsOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
}

// SIGTERM while the file dialog shows a box of its own (Qt's "File not found" after a name that
// does not exist): the box goes with the file dialog and the dialog, so the process can end and
// let its single-instance lock go; nothing is started.
TEST_F(DialogTest, SigtermWithABoxOfTheFileDialogsOwnOpenClosesItToo) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's file dialog gathers file information on a thread of its own, handed over "
                    "with locking ThreadSanitizer cannot see; the default and ASan runs cover it";
#endif
    WithQtPicker run(*this);
    ASSERT_TRUE(run.watch.IsActive());
    CUpdateDlg& dlg = run.dlg;
    QSignalSpy& finished = run.finished;
    // Both pointers turn null when their object is destroyed, so a later tick can test them
    // without touching a dialog or box that is gone.
    QPointer<QFileDialog> fileDialog;
    QPointer<QMessageBox> box;  // Qt's box lives on the stack of the file dialog's accept
    bool boxShown = false;
    bool leftOpen = false;
    auto* timer = new QTimer(&dlg);
    // Goes through three phases, one or more ticks each: type a missing name into the file dialog,
    // raise the signal once its box shows, then see what is still open after the signal has been
    // taken in.
    QObject::connect(timer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (fileDialog == nullptr) {
            auto* shown = qobject_cast<QFileDialog*>(modal);
            if (shown != nullptr && shown->isVisible()) {
                fileDialog = shown;
                // As typed into the name field (selectFile leaves a focused field alone).
                auto* name = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(name, nullptr);
                name->setText(QStringLiteral("no-such-firmware.dat"));
                // Queued because accept does not return until its box has been answered; called
                // directly, it would keep this timer handler from finishing.
                QMetaObject::invokeMethod(fileDialog, "accept", Qt::QueuedConnection);
            }
            return;
        }
        if (!boxShown) {
            auto* shown = qobject_cast<QMessageBox*>(modal);
            // The parent tells the file dialog's own box from one of the update dialog's.
            if (shown != nullptr && shown->isVisible() && shown->parentWidget() == fileDialog) {
                box = shown;
                boxShown = true;
                ASSERT_EQ(std::raise(SIGTERM), 0);
            }
            return;
        }
        // The wait ends as soon as the file dialog is gone or the main dialog has reported its
        // end, whichever is seen first.
        if (fileDialog != nullptr && fileDialog->isVisible() && finished.count() == 0) {
            return;  // the signal is not taken in yet
        }
        timer->stop();
        // A box left open keeps the process alive until someone answers it: as a user would.
        if (box != nullptr && box->isVisible()) {
            leftOpen = true;
            // Ends the box so that the click below can return; leftOpen then fails the test.
            box->done(QMessageBox::Ok);
        }
    });
    timer->start(2);
    dlg.UpdateButton()->click();  // returns once the file dialog has closed
    EXPECT_TRUE(boxShown) << "the file dialog showed no box of its own";
    EXPECT_FALSE(leftOpen) << "the file dialog's box stayed open after the signal";
    EXPECT_TRUE(test::WaitUntil([&] { return finished.count() == 1; }, 5000));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(dlg.Updater().IsWorkerRunning());
    EXPECT_FALSE(std::filesystem::exists(dir / "1.txt"));
}

TEST(UdevMonitor, HidrawActionsBecomeDeviceEvents) {
    // The order is part of the check: the specific event comes first, then the general one. Other
    // actions, and an empty one, give no events.
    EXPECT_EQ(DeviceEventsForAction("add"),
              (std::vector<DeviceChange>{DeviceChange::Arrival, DeviceChange::NodesChanged}));
    EXPECT_EQ(
        DeviceEventsForAction("remove"),
        (std::vector<DeviceChange>{DeviceChange::RemoveComplete, DeviceChange::NodesChanged}));
    for (const char* other : {"change", "bind", "unbind", "move", ""}) {
        EXPECT_TRUE(DeviceEventsForAction(other).empty()) << other;
    }
}

}  // namespace
// One dialog per user: a second instance finds the first, asks it to come forward and is told
// to end; once the first has gone, the next one is the first again.
TEST(SingleInstanceTest, ASecondInstanceAsksTheFirstToComeForward) {
    // The process id keeps the name apart from a real dialog's and from another test run's.
    const QString name =
        QStringLiteral("tevoro-update-test-") + QString::number(QCoreApplication::applicationPid());
    int raised = 0;
    // On the heap, so that the test can destroy it, and with it the claim, while the test goes on.
    auto first = std::make_unique<SingleInstance>(name);
    ASSERT_TRUE(first->Claim([&] { ++raised; }));
    {
        SingleInstance second(name);
        EXPECT_FALSE(second.Claim([] { ADD_FAILURE() << "the second instance was raised"; }));
    }
    // The request to come forward reaches the first instance through the event loop, after the
    // second has already been refused and destroyed.
    EXPECT_TRUE(test::WaitUntil([&] { return raised == 1; })) << raised;
    // Gives the name up; the third claim then succeeds in the same process.
    first.reset();
    SingleInstance third(name);
    EXPECT_TRUE(third.Claim([] {}));
}

// A lock that cannot be made (here its folder is a file; a read-only runtime folder does the
// same) is held by no one: the dialog starts, and says it runs without the lock, not that
// another one runs.
TEST(SingleInstanceTest, ALockThatCannotBeMadeDoesNotKeepTheDialogFromStarting) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("tevoro-instance-" + std::to_string(QCoreApplication::applicationPid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "not-a-folder") << "x";
    // The path leads through a regular file, so nothing can be created below it, whatever rights
    // the test runs with.
    const QString name = QString::fromStdString((dir / "not-a-folder" / "tevoro-update").string());
    // Static, because the hook is a lambda without captures and can reach it just that way. It
    // outlives the test body, so it is cleared first.
    static std::string said;
    said.clear();
    SetDebugOutputHook([](std::string_view line) { said += line; });
    bool claimed = false;
    {
        // The instance ends inside this scope, while the hook is still set and the folder still
        // exists.
        SingleInstance instance(name);
        claimed = instance.Claim([] {});
    }
    SetDebugOutputHook(nullptr);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(claimed);
    // Claim() succeeds here as it does for a normal first instance, so the debug text is what
    // tells the two apart.
    EXPECT_NE(said.find("this dialog starts without it"), std::string::npos) << said;
    EXPECT_EQ(said.find("another Tevoro Update runs"), std::string::npos) << said;
}

}  // namespace tevoro
