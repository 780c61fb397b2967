#pragma once
// The file-open dialog behind the update button, as a seam: the program uses GetOpenFileNameW,
// tests "choose" a file without a dialog.

#include <filesystem>
#include <optional>

#include "dialog/DialogView.h"

#include <windows.h>

namespace tevoro {

class Win32FilePicker {
public:
    virtual ~Win32FilePicker() = default;
    // Modal, owned by owner. The full path chosen, or nullopt when the user cancelled.
    virtual std::optional<std::filesystem::path> PickFile(HWND owner,
                                                          const FilePickRequest& request) = 0;
    // Called inside PickFile's wait (the session ends, say): closes the file dialog as if
    // cancelled, so PickFile returns nullopt, whatever the user had chosen.
    virtual void Dismiss() {}
};

// The system's open dialog (GetOpenFileNameW, the Explorer style): one filter entry, starting in
// the request's folder, an existing file only.
class OpenFileDialog final : public Win32FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(HWND owner,
                                                  const FilePickRequest& request) override;
    // Cancels the open dialog: the dialog window of this thread that the owner owns.
    void Dismiss() override;

private:
    HWND m_Owner = nullptr;  // while PickFile waits
    bool m_Dismissed = false;
};

// The filter string of OPENFILENAMEW: "description\0pattern\0\0".
std::wstring FileDialogFilter(const FilePickRequest& request);

}  // namespace tevoro
