#pragma once
// The main dialog in Qt: progress bar, instruction text, hidden success text and the "USB_Update"
// button of template 102, its boxes and its file dialog. It is the view of UpdateDialogCore, which
// owns the controller connection and the updater and decides everything the dialog does.

#include <QDialog>
#include <QIcon>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/Clock.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "dialog/DialogView.h"
#include "dialog/UpdateDialogCore.h"
#include "dialog_qt/FilePicker.h"
#include "texts/UiLanguage.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace tevoro {

// Dialog template 102, in dialog units.
struct DluRect {
    int x, y, width, height;
};
inline constexpr DluRect DLG_SIZE{0, 0, 273, 159};
inline constexpr DluRect DLG_PROGRESS{7, 7, 259, 14};      // 1003
inline constexpr DluRect DLG_BUTTON{7, 128, 259, 23};      // 1009
inline constexpr DluRect DLG_SUCCESS{99, 113, 85, 12};     // -1
inline constexpr DluRect DLG_INSTRUCTION{7, 23, 259, 82};  // 1016
// Ours, not the template's: the line that says another program holds the controller, across the
// window where the success text would be (the two are never shown together).
inline constexpr DluRect DLG_NOTICE{7, 113, 259, 12};

// Dialog base units of a font: average width of the Latin letters, and line height, in pixels.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
    int ToPixelsX(int dlu) const;
    int ToPixelsY(int dlu) const;
};

// Where a minimized dialog draws its icon: centred, with the +1 before halving (signed, toward 0).
struct IconOrigin {
    int x, y;
};
IconOrigin CenteredIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

// Text for a Qt label: the "\r\n" of our texts becomes a plain line break.
QString ToDisplayText(std::u16string_view text);

class CUpdateDlg final : public QDialog, public DialogView {
public:
    struct Services {
        HidBackend& backend;
        DeviceEventSource* events;  // may be null: no hotplug
        Clock& clock;
        const UiLanguage& language;
        FilePicker& picker;
        SleepInhibitor* inhibitor = nullptr;  // may be null (the simulated controller's dialog)
        bool simulated = false;               // the simulator's controller: the title says so
        // Called as an update starts (UpdateDialogCore); may be empty.
        std::function<void()> updateStarting = {};
    };

    // Builds the controls of template 102 and runs the core's initialisation (controller check
    // included) before returning, so the dialog is ready to be shown.
    explicit CUpdateDlg(Services services, QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    UpdateDialogCore& Core() { return m_Core; }
    CUpdater& Updater() { return m_Core.Updater(); }
    const std::filesystem::path& FirmwarePath() const { return m_Core.FirmwarePath(); }
    const DialogBaseUnits& BaseUnits() const { return m_BaseUnits; }

    QPushButton* UpdateButton() const { return m_Button; }
    QProgressBar* ProgressBar() const { return m_Progress; }
    QLabel* SuccessTextLabel() const { return m_SuccessText; }
    QLabel* InstructionTextLabel() const { return m_Instruction; }
    QLabel* NoticeLabel() const { return m_Notice; }

    // Every way of closing (Enter, Escape, the close box, accept/reject) goes to the core, which
    // asks first while an update runs.
    void done(int result) override;

    // DialogView.
    void SetWindowTitle(std::u16string_view title) override;
    void SetInstructionText(std::u16string_view text) override;
    void SetSuccessText(std::u16string_view text) override;
    void EnableUpdateButton(bool enable) override;
    void SetProgressRange(int minimum, int maximum) override;
    void SetProgress(int position) override;
    void ShowSuccessText(bool show) override;
    void ShowNotice(std::u16string_view text) override;
    void ShowMessageBox(std::u16string_view caption, std::u16string_view text) override;
    StopAnswer AskStopQuestion(std::u16string_view caption, std::u16string_view text) override;
    void DismissMessageBox() override;
    void DismissStopQuestion() override;
    std::optional<std::filesystem::path> PickFile(const FilePickRequest& request) override;
    void DismissFilePicker() override;
    void CloseDialog(DialogResult result) override;
    void FocusUpdateButton() override;
    void WakeUiThread() override;
    bool IsUiThread() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    Services m_Services;
    QIcon m_hIcon;
    DialogBaseUnits m_BaseUnits;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_Button = nullptr;
    QLabel* m_SuccessText = nullptr;
    QLabel* m_Instruction = nullptr;
    QLabel* m_Notice = nullptr;
    QMessageBox* m_MessageBox = nullptr;     // while ShowMessageBox waits
    std::atomic<uint32_t> m_WakesPosted{0};  // counts wake-up events made on any thread
    QMessageBox* m_StopQuestion = nullptr;   // while AskStopQuestion waits
    bool m_StopQuestionDismissed = false;

    // Last: destroyed first, while the widgets it shows still exist.
    UpdateDialogCore m_Core;
};

}  // namespace tevoro
