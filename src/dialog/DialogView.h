#pragma once
// What the dialog core needs of a toolkit: the window with its progress bar, instruction text,
// hidden success text and "USB_Update" button, the modal boxes, the file-open dialog, and a way to
// run the core's queued calls on the UI thread. A Qt view and a Win32 view implement it; tests use
// a recording view whose "UI thread" is the test thread.
//
// Every member except WakeUiThread() and IsUiThread() is called on the UI thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevoro {

// The file-open dialog behind the update button: one filter entry, open mode, an existing file.
struct FilePickRequest {
    std::u16string filterDescription;  // e.g. "File type(*.dat)": text 3 followed by "(*.dat)"
    std::u16string pattern;            // "*.dat"
    std::filesystem::path startDirectory;
};

enum class StopAnswer {
    Yes,
    No,
    Dismissed,  // closed by DismissStopQuestion(), not by the user
};

// How the dialog ended, for the toolkit's own result code.
enum class DialogResult { Accepted, Rejected };

class DialogView {
public:
    virtual ~DialogView() = default;

    // Texts. "\r\n" in a text is a line break.
    virtual void SetWindowTitle(std::u16string_view title) = 0;
    virtual void SetInstructionText(std::u16string_view text) = 0;
    virtual void SetSuccessText(std::u16string_view text) = 0;

    virtual void EnableUpdateButton(bool enable) = 0;
    virtual void SetProgressRange(int minimum, int maximum) = 0;
    virtual void SetProgress(int position) = 0;  // already inside the range
    virtual void ShowSuccessText(bool show) = 0;
    // A line of ours across the window, below the instruction text, that says why the button is
    // off (another program holds the controller); empty hides it. Hidden at start.
    virtual void ShowNotice(std::u16string_view text) = 0;

    // A modal box owned by the dialog: caption, text, one OK button, no icon. Returns once the
    // user has closed it; the UI thread keeps running (WakeUiThread() is served) meanwhile.
    virtual void ShowMessageBox(std::u16string_view caption, std::u16string_view text) = 0;
    // Closes the box that ShowMessageBox() shows, as if OK had been pressed (quitting on a
    // termination signal must not wait for the user).
    virtual void DismissMessageBox() = 0;

    // The Yes/No question before closing during an update, default No, modal like the box above.
    // Returns the user's answer, or Dismissed once DismissStopQuestion() was called while it was
    // open (the core calls that from a queued call run inside the question's own wait).
    virtual StopAnswer AskStopQuestion(std::u16string_view caption, std::u16string_view text) = 0;
    virtual void DismissStopQuestion() = 0;

    // The file-open dialog, modal. The full path chosen, or nullopt when the user cancelled.
    virtual std::optional<std::filesystem::path> PickFile(const FilePickRequest& request) = 0;

    // Ends the dialog now (the core has already decided: no question, no waiting).
    virtual void CloseDialog(DialogResult result) = 0;
    virtual void FocusUpdateButton() = 0;

    // From any thread: have the UI thread call UpdateDialogCore::RunQueuedCalls() soon, also when
    // it is inside one of the modal waits above. Each wake-up may be merged with earlier ones.
    virtual void WakeUiThread() = 0;
    // From any thread: whether the caller is the UI thread.
    virtual bool IsUiThread() const = 0;
};

}  // namespace tevoro
