#pragma once
// The file-open dialog behind the update button, as a seam: the program uses Qt's own dialog,
// tests answer with a path of their choosing. The request (FilePickRequest) comes from the core.

#include <filesystem>
#include <optional>
#include <string>

#include <QMargins>
#include <QRect>
#include <QSize>
#include "dialog/DialogView.h"

class QFileDialog;
class QWidget;

namespace tevoro {

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Modal to owner. The full path chosen, or nullopt when the user cancelled.
    virtual std::optional<std::filesystem::path> PickFile(QWidget* owner,
                                                          const FilePickRequest& request) = 0;
    // Called inside PickFile's wait (a termination signal): closes the file dialog as if
    // cancelled, with any box or menu it has open, so PickFile returns nullopt, whatever the
    // user had chosen.
    virtual void Dismiss() {}
};

// Where a window whose contents want the size wanted goes on a screen whose free area is
// available, its window-manager frame being frame around the contents: no larger than the area,
// centred on centreOn (the owner's frame; an invalid rect centres on the area) and moved inside
// the area, frame included. Returns the contents' rectangle.
QRect FitWindowIntoArea(QSize wanted, const QRect& centreOn, const QRect& available,
                        const QMargins& frame);

// Qt's own file dialog (also where the platform offers a native one, so the language, the size and
// the "no state kept" rule are the same everywhere) in open mode, an existing file only. It fits
// the screen its owner is on, and it leaves no file behind: Qt's file dialog keeps its history
// and last folder in QtProject.conf, which the program, keeping no state, does not write.
class QtFilePicker final : public FilePicker {
public:
    std::optional<std::filesystem::path> PickFile(QWidget* owner,
                                                  const FilePickRequest& request) override;
    void Dismiss() override;

private:
    QFileDialog* m_Open = nullptr;  // while PickFile waits
    bool m_Dismissed = false;
};

}  // namespace tevoro
