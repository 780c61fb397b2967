#pragma once
// The file-open dialog behind the update button, as a seam: the program uses Qt's own dialog,
// tests answer with a path of their choosing. The request (FilePickRequest) comes from the core.

#include <filesystem>
#include <optional>
#include <string>

#include "dialog/DialogView.h"

class QWidget;

namespace tevoro {

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Modal to owner. The full path chosen, or nullopt when the user cancelled.
    virtual std::optional<std::filesystem::path> PickFile(QWidget* owner,
                                                          const FilePickRequest& request) = 0;
};

// QFileDialog in open mode, an existing file only.
class QtFilePicker final : public FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(QWidget* owner,
                                                  const FilePickRequest& request) override;
};

}  // namespace tevoro
