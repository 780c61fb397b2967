/*
 * Lays out the dialog's widgets from template positions in dialog units and acts as the view of
 * m_Core. Clicks, close requests and wake-ups go into the core, which answers through the
 * DialogView methods. Closing takes two steps: done() only asks the core, and CloseDialog() really
 * ends the dialog. WakeUiThread posts an event that customEvent turns into RunQueuedCalls on the
 * dialog's thread. The box pointers are set only while a box's exec() runs, so that the Dismiss
 * methods can end it from inside its nested event loop.
 */
#include "dialog_qt/UpdateDlg.h"

#include "dialog_qt/Boxes.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <algorithm>

#include "texts/Texts.h"

namespace tevoro {

namespace {

// Posted by WakeUiThread and recognised in customEvent. Qt leaves the types from QEvent::User
// upwards to programs.
const QEvent::Type kRunCallsEvent = static_cast<QEvent::Type>(QEvent::User + 1);

// The template asks for 9 pt SimSun; where it is missing, a CJK font that Debian ships.
QFont DialogFont() {
    const QStringList installed = QFontDatabase::families();
    // The order is the preference: the first installed family wins. The same font can be listed
    // under its Chinese or its English name, so both are tried.
    for (const char* family : {"宋体", "SimSun", "NSimSun", "WenQuanYi Micro Hei",
                               "Noto Sans CJK SC", "Noto Serif CJK SC"}) {
        const QString name = QString::fromUtf8(family);
        if (installed.contains(name)) {
            QFont font(name);
            font.setPointSize(9);
            return font;
        }
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(9);
    return font;
}

// The way the platform's dialogs measure a font: the mean advance of the 52 Latin letters,
// rounded, and the line height.
DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogBaseUnits units;
    // Dividing by 26 instead of 52 gives twice the mean, so that adding 1 and halving rounds it. A
    // total of 390 pixels gives 15, then 8, for a mean of 7.5. The lower limit of 1 keeps the
    // layout from collapsing to zero size.
    units.x = std::max(1, (letters / 26 + 1) / 2);
    units.y = std::max(1, metrics.height());
    return units;
}

QRect ToPixels(const DialogBaseUnits& units, const DluRect& r) {
    return {units.ToPixelsX(r.x), units.ToPixelsY(r.y), units.ToPixelsX(r.width),
            units.ToPixelsY(r.height)};
}

}  // namespace

// Four horizontal dialog units make one base unit; adding 2 before the division rounds to the
// nearest pixel for sizes that are not negative. With x = 7, a width of 273 gives (1911 + 2) / 4 =
// 478.
int DialogBaseUnits::ToPixelsX(int dlu) const {
    return (dlu * x + 2) / 4;
}
// Eight vertical dialog units make one line height, hence the 4 for rounding. With y = 15, a
// height of 159 gives (2385 + 4) / 8 = 298.
int DialogBaseUnits::ToPixelsY(int dlu) const {
    return (dlu * y + 4) / 8;
}

// A client width of 478 and an icon of 32 give 447 / 2 = 223. A client smaller than the icon gives
// a negative origin: a width of 20 gives -11 / 2 = -5, and the icon is cut on both sides.
IconOrigin CenteredIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    return {(clientWidth - iconWidth + 1) / 2, (clientHeight - iconHeight + 1) / 2};
}

QString ToDisplayText(std::u16string_view text) {
    QString display = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    display.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return display;
}

CUpdateDlg::CUpdateDlg(Services services, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_Services(services),
      m_hIcon(QStringLiteral(":/icons/tevoro-update-128.png")),
      m_Core(UpdateDialogCore::Services{services.backend, services.events, services.clock,
                                        services.language, services.inhibitor, services.simulated,
                                        services.updateStarting},
             *this) {
    // The controls of template 102, in template (and tab) order.
    const QFont font = DialogFont();
    setFont(font);
    // Every position below is scaled by these units, so the font must be chosen first. The window
    // size is fixed, as nothing is laid out again later.
    m_BaseUnits = BaseUnitsOf(font);
    const QRect client = ToPixels(m_BaseUnits, DLG_SIZE);
    setFixedSize(client.size());
    setSizeGripEnabled(false);

    m_Progress = new QProgressBar(this);
    m_Progress->setObjectName(QStringLiteral("progress1003"));
    m_Progress->setGeometry(ToPixels(m_BaseUnits, DLG_PROGRESS));
    m_Progress->setTextVisible(false);

    m_Button = new QPushButton(QString::fromStdU16String(std::u16string(UPDATE_BUTTON_TEXT)), this);
    m_Button->setObjectName(QStringLiteral("button1009"));
    m_Button->setGeometry(ToPixels(m_BaseUnits, DLG_BUTTON));
    // QDialog would otherwise let Enter press this button wherever the focus is; keyPressEvent
    // relies on there being no default button.
    m_Button->setAutoDefault(false);
    m_Button->setDefault(false);
    connect(m_Button, &QPushButton::clicked, this, [this] { m_Core.OnUpdateButton(); });

    m_SuccessText = new QLabel(ToDisplayText(SUCCESS_TEXT_ENGLISH), this);
    m_SuccessText->setObjectName(QStringLiteral("successText"));
    m_SuccessText->setGeometry(ToPixels(m_BaseUnits, DLG_SUCCESS));
    m_SuccessText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_SuccessText->setTextFormat(Qt::PlainText);
    m_SuccessText->hide();

    m_Instruction = new QLabel(ToDisplayText(INSTRUCTION_TEXT_CHINESE), this);
    m_Instruction->setObjectName(QStringLiteral("instruction1016"));
    m_Instruction->setGeometry(ToPixels(m_BaseUnits, DLG_INSTRUCTION));
    m_Instruction->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_Instruction->setTextFormat(Qt::PlainText);
    m_Instruction->setWordWrap(true);

    m_Notice = new QLabel(this);
    m_Notice->setObjectName(QStringLiteral("notice"));
    m_Notice->setGeometry(ToPixels(m_BaseUnits, DLG_NOTICE));
    m_Notice->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_Notice->setTextFormat(Qt::PlainText);
    m_Notice->hide();

    setWindowIcon(m_hIcon);
    // Last, because the core may now call the DialogView methods, which use the widgets made above
    // without a null check.
    m_Core.Init();
}

CUpdateDlg::~CUpdateDlg() = default;

void CUpdateDlg::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const int size = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    const IconOrigin origin = CenteredIconOrigin(width(), height(), size, size);
    m_hIcon.paint(&painter, QRect(origin.x, origin.y, size, size));
}

void CUpdateDlg::keyPressEvent(QKeyEvent* event) {
    // The Enter key of the number pad arrives with KeypadModifier set and still counts as plain.
    // Enter with Shift, Ctrl or Alt goes on to QDialog.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // A held Enter that closed a box must not go on to press the button or end the dialog.
        if (event->isAutoRepeat()) {
            event->accept();
            return;
        }
        // The button is no default button: Enter presses it only when it has the focus, and
        // otherwise ends the dialog like OK.
        if (focusWidget() == m_Button && m_Button->isEnabled()) {
            m_Button->click();
        } else {
            accept();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

// QDialog's accept() and reject() both end up here. The base class is not called, so the dialog
// stays open until the core calls CloseDialog; any result other than Accepted counts as Rejected.
void CUpdateDlg::done(int result) {
    m_Core.RequestClose(result == QDialog::Accepted ? DialogResult::Accepted
                                                    : DialogResult::Rejected);
}

void CUpdateDlg::CloseDialog(DialogResult result) {
    // The qualified call skips the override above, which would only send the request back to the
    // core.
    QDialog::done(result == DialogResult::Accepted ? QDialog::Accepted : QDialog::Rejected);
}

void CUpdateDlg::customEvent(QEvent* event) {
    // Pairs with the count in WakeUiThread: the event was made on another thread and handed over
    // inside Qt, whose own locking ThreadSanitizer does not see.
    m_WakesPosted.load(std::memory_order_acquire);
    if (event->type() == kRunCallsEvent) {
        m_Core.RunQueuedCalls();
        return;
    }
    QDialog::customEvent(event);
}

void CUpdateDlg::WakeUiThread() {
    auto* event = new QEvent(kRunCallsEvent);
    // Counted after the event is built and before it is posted, so that the acquire load in
    // customEvent sees a finished event. From postEvent on, Qt owns the event and deletes it after
    // delivery.
    m_WakesPosted.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(this, event);
}

bool CUpdateDlg::IsUiThread() const {
    return QThread::currentThread() == thread();
}

void CUpdateDlg::SetWindowTitle(std::u16string_view title) {
    setWindowTitle(ToDisplayText(title));
}

void CUpdateDlg::SetInstructionText(std::u16string_view text) {
    m_Instruction->setText(ToDisplayText(text));
}

void CUpdateDlg::SetSuccessText(std::u16string_view text) {
    m_SuccessText->setText(ToDisplayText(text));
}

void CUpdateDlg::EnableUpdateButton(bool enable) {
    m_Button->setEnabled(enable);
}

void CUpdateDlg::SetProgressRange(int minimum, int maximum) {
    m_Progress->setRange(minimum, maximum);
}

void CUpdateDlg::SetProgress(int position) {
    m_Progress->setValue(position);
}

void CUpdateDlg::ShowSuccessText(bool show) {
    m_SuccessText->setVisible(show);
}

void CUpdateDlg::ShowNotice(std::u16string_view text) {
    m_Notice->setText(ToDisplayText(text));
    // An empty text hides the line, so no separate call is needed to remove a notice.
    m_Notice->setVisible(!text.empty());
}

void CUpdateDlg::ShowMessageBox(std::u16string_view caption, std::u16string_view text) {
    QMessageBox box(QMessageBox::NoIcon, ToDisplayText(caption), ToDisplayText(text),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("updateMessage"));
    box.setTextFormat(Qt::PlainText);
    FitBoxToCaption(box);
    // exec() runs a nested event loop, in which another box can be opened. Keeping the outer
    // pointer lets m_MessageBox name the innermost box and return to the outer one afterwards.
    QMessageBox* const outer = m_MessageBox;
    m_MessageBox = &box;
    box.exec();
    m_MessageBox = outer;
}

void CUpdateDlg::DismissMessageBox() {
    if (m_MessageBox != nullptr) {
        // This only makes exec() return; ShowMessageBox then restores the pointer itself, since
        // the box lives on its stack.
        m_MessageBox->done(QMessageBox::Ok);
    }
}

StopAnswer CUpdateDlg::AskStopQuestion(std::u16string_view caption, std::u16string_view text) {
    QMessageBox box(QMessageBox::NoIcon, ToDisplayText(caption), ToDisplayText(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("stopQuestion"));
    box.setTextFormat(Qt::PlainText);
    // Enter on the fresh question must not stop a running update, so No is the default.
    box.setDefaultButton(QMessageBox::No);
    FitBoxToCaption(box);
    m_StopQuestion = &box;
    m_StopQuestionDismissed = false;
    const int answer = box.exec();
    m_StopQuestion = nullptr;
    // A dismissed box also returns No from exec(), so the flag is what separates a withdrawn
    // question from the user's own No. It is cleared before each exec() to keep an earlier
    // dismissal out of this answer.
    if (m_StopQuestionDismissed) {
        return StopAnswer::Dismissed;
    }
    return answer == QMessageBox::Yes ? StopAnswer::Yes : StopAnswer::No;
}

void CUpdateDlg::DismissStopQuestion() {
    if (m_StopQuestion != nullptr) {
        m_StopQuestionDismissed = true;
        m_StopQuestion->done(QMessageBox::No);
    }
}

std::optional<std::filesystem::path> CUpdateDlg::PickFile(const FilePickRequest& request) {
    return m_Services.picker.PickFile(this, request);
}

void CUpdateDlg::DismissFilePicker() {
    m_Services.picker.Dismiss();
}

void CUpdateDlg::FocusUpdateButton() {
    if (m_Button->isEnabled()) {
        // As if tabbed to: the style draws the focus frame only after a keyboard focus change, and
        // the user should see where Space and Enter go.
        m_Button->setFocus(Qt::TabFocusReason);
        setAttribute(Qt::WA_KeyboardFocusChange);
        m_Button->update();
    }
}

}  // namespace tevoro
