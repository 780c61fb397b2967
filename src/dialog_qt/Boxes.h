#pragma once
// The program's message boxes: plain text, no icon, the program's title as caption, and always
// wide enough for a window manager's title bar to show that caption whole. (QMessageBox sizes
// itself from its text and buttons; with a short text it comes out narrower than its caption.)

#include <QString>

class QFont;
class QMessageBox;
class QWidget;

namespace tevoro {

// Width a top-level window needs so its title bar shows caption in full: the caption in a bold
// version of font (window managers draw titles bold) plus room for the bar's icon and buttons.
int CaptionWidth(const QString& caption, const QFont& font);

// Makes box at least CaptionWidth(box's title) wide, never wider than its screen's free area.
// Call once the box is complete and before it is shown: QMessageBox rebuilds its layout when its
// icon, informative or detailed text, or check box change, which drops the widening.
void FitBoxToCaption(QMessageBox& box);

// A modal box over parent with one OK button. objectName names the box for tests and
// accessibility; it may be empty.
void ShowMessageBox(QWidget* parent, const QString& caption, const QString& text,
                    const QString& objectName = {});

// A modal Yes/No question over parent; true when the user answers Yes. The default button (the
// one Enter presses, and which has the focus) is No when defaultNo, else Yes. Escape and the
// close box answer No.
bool AskYesNo(QWidget* parent, const QString& caption, const QString& text, bool defaultNo,
              const QString& objectName = {});

}  // namespace tevoro
