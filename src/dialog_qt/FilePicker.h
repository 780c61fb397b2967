#pragma once
// The file-open dialog behind the update button, as a seam: the program uses Qt's own dialog,
// tests answer with a path of their choosing.

#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace tevoro {

struct FilePickRequest {
    std::u16string filterDescription;  // e.g. "File type(*.dat)"
    std::u16string pattern;            // "*.dat"
    std::filesystem::path startDirectory;
};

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
