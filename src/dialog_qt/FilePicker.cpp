#include "dialog_qt/FilePicker.h"

#include <QFileDialog>
#include <QString>

namespace tevoro {

std::optional<std::filesystem::path> QtFilePicker::PickFile(QWidget* owner,
                                                            const FilePickRequest& request) {
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDirectory(QString::fromStdString(request.startDirectory.string()));
    // Qt reads the pattern from the parentheses at the end, so the description stays as written.
    dialog.setNameFilter(QString::fromStdU16String(request.filterDescription));
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(files.first().toStdString());
}

}  // namespace tevoro
