#include "dialog_qt/Boxes.h"

#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>

namespace tevoro {

namespace {

// A title bar's icon and its minimize, maximize and close buttons, with their padding: about
// eight lines of the title font across, whichever window manager draws them.
constexpr int kDecorationLines = 8;
constexpr int kTitleFontSlackDivisor = 4;

}  // namespace

int CaptionWidth(const QString& caption, const QFont& font) {
    QFont titleFont(font);
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    // The window manager draws the caption in a font of its own, which may run wider than ours
    // (a CJK font's Latin letters are narrow): a quarter more.
    const int text = metrics.horizontalAdvance(caption);
    return text + text / kTitleFontSlackDivisor + kDecorationLines * metrics.height();
}

void FitBoxToCaption(QMessageBox& box) {
    int width = CaptionWidth(box.windowTitle(), box.font());
    if (const QScreen* screen = box.screen()) {
        width = std::min(width, screen->availableGeometry().width());
    }
    // QMessageBox fixes its size from its layout's minimum width whenever it is shown, so a
    // minimum width on the box itself is overwritten; a spacer across the layout's first row
    // (sharing the row with the text, so it adds no height) raises that minimum instead.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        box.setMinimumWidth(width);
        return;
    }
    const QMargins margins = grid->contentsMargins();
    const int inner = std::max(0, width - margins.left() - margins.right());
    grid->addItem(new QSpacerItem(inner, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 0, 1,
                  grid->columnCount());
}

void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text,
                    const QString& objectName) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty()) {
        box.setObjectName(objectName);
    }
    FitBoxToCaption(box);
    box.exec();
}

bool AskYesNo(QWidget* parent, const QString& caption, const QString& text, bool defaultNo,
              const QString& objectName) {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty()) {
        box.setObjectName(objectName);
    }
    box.setDefaultButton(defaultNo ? QMessageBox::No : QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    FitBoxToCaption(box);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace tevoro
