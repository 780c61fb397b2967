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
};

// The system's open dialog (GetOpenFileNameW, the Explorer style): one filter entry, starting in
// the request's folder, an existing file only.
class OpenFileDialog final : public Win32FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(HWND owner,
                                                  const FilePickRequest& request) override;
};

// The filter string of OPENFILENAMEW: "description\0pattern\0\0".
std::wstring FileDialogFilter(const FilePickRequest& request);

}  // namespace tevoro
