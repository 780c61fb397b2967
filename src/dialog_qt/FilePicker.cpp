#include "dialog_qt/FilePicker.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QString>
#include <algorithm>

namespace tevoro {

namespace {

// Qt's file dialog reads and, when it closes, writes its history, last folder and view settings
// through QSettings (QtProject.conf in the user's configuration folder). The program uses QSettings
// for nothing else, so the user scope is pointed below /dev/null, a path no one, root included,
// can create a file under: reading finds nothing and writing fails quietly.
void KeepNoQtSettings() {
    static const bool once = [] {
        const QString nowhere = QStringLiteral("/dev/null/tevoro-update");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
        return true;
    }();
    static_cast<void>(once);
}

// The frame the window manager puts around widget's window: what it has around the owner, the
// best guess for a new window of the same program. Empty before the owner is shown.
QMargins FrameOf(const QWidget* widget) {
    if (widget == nullptr) {
        return {};
    }
    const QWidget* window = widget->window();
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return {std::max(0, inner.left() - frame.left()), std::max(0, inner.top() - frame.top()),
            std::max(0, frame.right() - inner.right()),
            std::max(0, frame.bottom() - inner.bottom())};
}

void FitToScreen(QFileDialog& dialog, QWidget* owner) {
    QScreen* screen = owner != nullptr ? owner->window()->screen() : dialog.screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    const QRect centreOn = owner != nullptr ? owner->window()->frameGeometry() : QRect();
    const QRect area = screen->availableGeometry();
    const QRect fitted = FitWindowIntoArea(dialog.sizeHint().expandedTo(dialog.minimumSizeHint()),
                                           centreOn, area, FrameOf(owner));
    // The layout's minimum may be larger than the screen (large fonts, a high scale factor):
    // the screen wins, the dialog's contents get tighter.
    dialog.setMinimumSize(dialog.minimumSizeHint().boundedTo(fitted.size()));
    dialog.resize(fitted.size());
    // move() places the frame; without a known frame that is the contents' corner.
    const QMargins frame = FrameOf(owner);
    dialog.move(fitted.topLeft() - QPoint(frame.left(), frame.top()));
}

// Whether widget's window was opened over owner (owner is among its parents).
bool OwnedBy(const QWidget* widget, const QWidget* owner) {
    for (const QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (w == owner) {
            return true;
        }
    }
    return false;
}

}  // namespace

QRect FitWindowIntoArea(QSize wanted, const QRect& centreOn, const QRect& available,
                        const QMargins& frame) {
    const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    const QSize size = wanted.boundedTo(room).expandedTo(QSize(1, 1));
    const QSize outer = size.grownBy(frame);
    const QPoint centre = centreOn.isValid() ? centreOn.center() : available.center();
    QRect outerRect(QPoint(0, 0), outer);
    outerRect.moveCenter(centre);
    // Inside the area: the right/bottom edge first, then the left/top, which wins.
    const int x = std::max(available.left(),
                           std::min(outerRect.left(), available.right() - outer.width() + 1));
    const int y = std::max(available.top(),
                           std::min(outerRect.top(), available.bottom() - outer.height() + 1));
    return {QPoint(x + frame.left(), y + frame.top()), size};
}

std::optional<std::filesystem::path> QtFilePicker::PickFile(QWidget* owner,
                                                            const FilePickRequest& request) {
    KeepNoQtSettings();
    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDirectory(QString::fromStdString(request.startDirectory.string()));
    // Qt reads the pattern from the parentheses at the end, so the description stays as written.
    dialog.setNameFilter(QString::fromStdU16String(request.filterDescription));
    FitToScreen(dialog, owner);
    m_Open = &dialog;
    m_Dismissed = false;
    const int result = dialog.exec();
    m_Open = nullptr;
    if (result != QDialog::Accepted || m_Dismissed) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(files.first().toStdString());
}

void QtFilePicker::Dismiss() {
    if (m_Open == nullptr) {
        return;
    }
    m_Dismissed = true;
    // What the file dialog opened of its own (its "File not found" box, a question before a
    // delete, a context menu) runs a wait of its own inside the file dialog's: each is closed
    // too, innermost first, or the file dialog's wait could not end until the user answers it.
    for (int i = 0; i < 16 && QApplication::activePopupWidget() != nullptr; ++i) {
        QApplication::activePopupWidget()->close();
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QDialog*>(window);
        if (box != nullptr && box != m_Open && box->isVisible() && OwnedBy(box, m_Open)) {
            box->done(QDialog::Rejected);
        }
    }
    m_Open->reject();
}

}  // namespace tevoro
