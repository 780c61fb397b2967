#pragma once
// The main dialog: progress bar, instruction text, hidden success text and the "USB_Update"
// button. It owns the controller connection and the updater, shows what they report, and carries
// every call from the update worker over to the UI thread.

#include <QDialog>
#include <QIcon>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "dialog_qt/FilePicker.h"
#include "device/CHid.h"
#include "device/DeviceEvents.h"
#include "device/HidBackend.h"
#include "base/Clock.h"
#include "update/Feedback.h"
#include "texts/UiLanguage.h"
#include "update/Updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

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

class CUpdateDlg final : public QDialog, public Feedback, public DeviceEventSink {
public:
    struct Services {
        HidBackend& backend;
        DeviceEventSource* events;  // may be null: no hotplug
        Clock& clock;
        const UiLanguage& language;
        FilePicker& picker;
    };

    // Builds the controls of template 102 and runs the initialisation (controller check
    // included) before returning, so the dialog is ready to be shown.
    explicit CUpdateDlg(Services services, QWidget* parent = nullptr);
    ~CUpdateDlg() override;

    // Feedback: callable from the UI thread and from the worker.
    void EnableUpdateButton(bool enable) override;
    void SetUpdateProgress(uint32_t percent) override;
    void ShowSuccessText(bool show) override;
    void ShowUpdateMessage(std::u16string_view text) override;
    void RestoreWindowTitle() override;

    // DeviceEventSink: from any thread; handled on the UI thread in the order received.
    void OnDeviceEvent(uint32_t eventCode) override;

    // Handlers, on the UI thread.
    bool OnDeviceChange(uint32_t eventCode);
    void QueryDeviceStatus();
    void OnBnClickedUsbUpdate();

    CHid& Hid() { return m_Hid; }
    CUpdater& Updater() { return m_Updater; }
    const DialogBaseUnits& BaseUnits() const { return m_BaseUnits; }
    const std::filesystem::path& FirmwarePath() const { return m_FirmwarePath; }

    QPushButton* UpdateButton() const { return m_Button; }
    QProgressBar* ProgressBar() const { return m_Progress; }
    QLabel* SuccessTextLabel() const { return m_SuccessText; }
    QLabel* InstructionTextLabel() const { return m_Instruction; }

    // Closing: while an update runs the user is asked first; on yes the worker is asked to stop
    // and the dialog ends once it has.
    void done(int result) override;

protected:
    bool OnInitDialog();
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    struct Call {
        std::function<void()> fn;
        bool* finished = nullptr;  // null for calls nobody waits for
    };

    // Runs fn on the UI thread: at once there, else queued and, if wait, waited for.
    void RunOnUiThread(std::function<void()> fn, bool wait);
    void RunQueuedCalls();
    void FinishAfterWorker(int result);

    // First, so they outlive the members whose destruction may still see calls from other threads.
    std::mutex m_CallLock;
    std::condition_variable m_CallDone;
    std::deque<Call> m_Calls;
    bool m_Closing = false;  // guarded by m_CallLock: queued calls are dropped, waiters released

    Services m_Services;
    CHid m_Hid;
    QIcon m_hIcon;
    std::filesystem::path m_FirmwarePath;
    CUpdater m_Updater;

    DialogBaseUnits m_BaseUnits;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_Button = nullptr;
    QLabel* m_SuccessText = nullptr;
    QLabel* m_Instruction = nullptr;

    QTimer* m_CloseWatch = nullptr;
    int m_CloseResult = 0;
};

// Set by the dialog's constructor, never cleared.
extern CUpdateDlg* g_pUpdateDlg;
// The control references, set by the dialog's initialisation.
extern QPushButton* g_pUpdateButton;
extern QProgressBar* g_pProgressBar;
extern QLabel* g_pSuccessText;
extern QLabel* g_pInstructionText;

}  // namespace tevoro
