#include "dialog_qt/UpdateDlg.h"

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
#include <QTimer>
#include <algorithm>
#include <optional>
#include <system_error>

#include "dialog/StatusQuery.h"
#include "texts/Texts.h"

namespace tevoro {

CUpdateDlg* g_pUpdateDlg = nullptr;
QPushButton* g_pUpdateButton = nullptr;
QProgressBar* g_pProgressBar = nullptr;
QLabel* g_pSuccessText = nullptr;
QLabel* g_pInstructionText = nullptr;

namespace {

const QEvent::Type kRunCallsEvent = static_cast<QEvent::Type>(QEvent::User + 1);
constexpr int kCloseWatchIntervalMs = 20;

// The template asks for 9 pt SimSun; where it is missing, a CJK font that Debian ships.
QFont DialogFont() {
    const QStringList installed = QFontDatabase::families();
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
    units.x = std::max(1, (letters / 26 + 1) / 2);
    units.y = std::max(1, metrics.height());
    return units;
}

QRect ToPixels(const DialogBaseUnits& units, const DluRect& r) {
    return {units.ToPixelsX(r.x), units.ToPixelsY(r.y), units.ToPixelsX(r.width),
            units.ToPixelsY(r.height)};
}

}  // namespace

int DialogBaseUnits::ToPixelsX(int dlu) const {
    return (dlu * x + 2) / 4;
}
int DialogBaseUnits::ToPixelsY(int dlu) const {
    return (dlu * y + 4) / 8;
}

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
      m_Hid(services.backend, services.events),
      m_hIcon(QStringLiteral(":/icons/tevoro-update-128.png")),
      m_Updater(CUpdater::Services{m_Hid, services.clock, *this, services.language}) {
    g_pUpdateDlg = this;

    // The controls of template 102, in template (and tab) order.
    const QFont font = DialogFont();
    setFont(font);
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
    m_Button->setAutoDefault(false);
    m_Button->setDefault(false);
    connect(m_Button, &QPushButton::clicked, this, [this] { OnBnClickedUsbUpdate(); });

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

    OnInitDialog();
}

CUpdateDlg::~CUpdateDlg() {
    {
        // From here on, calls from other threads return at once and nobody waits for the UI.
        const std::lock_guard lock(m_CallLock);
        m_Closing = true;
        m_Calls.clear();
    }
    m_CallDone.notify_all();
    if (m_Updater.IsWorkerRunning()) {
        m_Updater.RequestStop();
    }
    m_Updater.WaitForWorker();
    m_Hid.SetEventSink(nullptr);
}

bool CUpdateDlg::OnInitDialog() {
    const UiLanguage& language = m_Services.language;

    setWindowIcon(m_hIcon);

    g_pUpdateButton = m_Button;
    g_pProgressBar = m_Progress;
    g_pSuccessText = m_SuccessText;
    g_pInstructionText = m_Instruction;

    if (!language.IsSimplifiedChinese()) {
        m_Instruction->setText(ToDisplayText(INSTRUCTION_TEXT_ENGLISH));
    }
    if (language.IsSimplifiedChinese()) {
        m_SuccessText->setText(ToDisplayText(SUCCESS_TEXT_CHINESE));
    }
    m_SuccessText->hide();

    m_Progress->setRange(0, 100);
    m_Progress->setValue(0);

    // Before the first OpenController, which registers for device events with this sink.
    m_Hid.SetEventSink(this);
    if (m_Hid.OpenController() != 0) {
        QueryDeviceStatus();
    } else {
        EnableUpdateButton(false);
    }

    setWindowTitle(ToDisplayText(LoadLocalizedText(TEXT_TITLE, language)));
    return true;
}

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
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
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

void CUpdateDlg::done(int result) {
    if (m_CloseWatch != nullptr) {
        return;  // already waiting for the worker to stop
    }
    if (!m_Updater.IsWorkerRunning()) {
        QDialog::done(result);
        return;
    }
    const UiLanguage& language = m_Services.language;
    QMessageBox box(QMessageBox::NoIcon, ToDisplayText(LoadLocalizedText(TEXT_TITLE, language)),
                    ToDisplayText(LoadLocalizedText(TEXT_STOP_QUESTION, language)),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("stopQuestion"));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) {
        return;
    }
    FinishAfterWorker(result);
}

void CUpdateDlg::FinishAfterWorker(int result) {
    if (!m_Updater.IsWorkerRunning()) {
        QDialog::done(result);
        return;
    }
    // The worker may be waiting on this thread (a progress step, a box), so the UI keeps
    // running and polls for the end instead of blocking on it.
    m_Updater.RequestStop();
    m_CloseResult = result;
    m_CloseWatch = new QTimer(this);
    m_CloseWatch->setInterval(kCloseWatchIntervalMs);
    connect(m_CloseWatch, &QTimer::timeout, this, [this] {
        if (m_Updater.IsWorkerRunning()) {
            return;
        }
        m_CloseWatch->stop();
        m_CloseWatch->deleteLater();
        m_CloseWatch = nullptr;
        QDialog::done(m_CloseResult);
    });
    m_CloseWatch->start();
}

void CUpdateDlg::RunOnUiThread(std::function<void()> fn, bool wait) {
    if (wait && QThread::currentThread() == thread()) {
        fn();
        return;
    }
    bool finished = false;
    std::unique_lock lock(m_CallLock);
    if (m_Closing) {
        return;
    }
    m_Calls.push_back(Call{std::move(fn), wait ? &finished : nullptr});
    // Posted under the lock so the destructor cannot come between the check and the post.
    QCoreApplication::postEvent(this, new QEvent(kRunCallsEvent));
    if (wait) {
        m_CallDone.wait(lock, [&] { return finished || m_Closing; });
    }
}

void CUpdateDlg::customEvent(QEvent* event) {
    if (event->type() == kRunCallsEvent) {
        RunQueuedCalls();
        return;
    }
    QDialog::customEvent(event);
}

void CUpdateDlg::RunQueuedCalls() {
    for (;;) {
        Call call;
        {
            const std::lock_guard lock(m_CallLock);
            if (m_Calls.empty()) {
                return;
            }
            call = std::move(m_Calls.front());
            m_Calls.pop_front();
        }
        // May run a nested event loop (a message box) that handles later calls meanwhile.
        call.fn();
        if (call.finished != nullptr) {
            {
                const std::lock_guard lock(m_CallLock);
                if (!m_Closing) {
                    *call.finished = true;
                }
            }
            m_CallDone.notify_all();
        }
    }
}

void CUpdateDlg::EnableUpdateButton(bool enable) {
    RunOnUiThread([this, enable] { m_Button->setEnabled(enable); }, true);
}

void CUpdateDlg::SetUpdateProgress(uint32_t percent) {
    // The bar keeps its position inside 0..100: above 100 shows full.
    const int position = static_cast<int>(std::min<uint32_t>(percent, 100));
    RunOnUiThread([this, position] { m_Progress->setValue(position); }, true);
}

void CUpdateDlg::ShowSuccessText(bool show) {
    RunOnUiThread([this, show] { m_SuccessText->setVisible(show); }, true);
}

void CUpdateDlg::ShowUpdateMessage(std::u16string_view text) {
    RunOnUiThread(
        [this, message = ToDisplayText(text)] {
            QMessageBox box(QMessageBox::NoIcon,
                            ToDisplayText(LoadLocalizedText(TEXT_TITLE, m_Services.language)),
                            message, QMessageBox::Ok, this);
            box.setObjectName(QStringLiteral("updateMessage"));
            box.setTextFormat(Qt::PlainText);
            box.exec();
        },
        true);
}

void CUpdateDlg::RestoreWindowTitle() {
    RunOnUiThread(
        [this] {
            setWindowTitle(ToDisplayText(LoadLocalizedText(TEXT_TITLE, m_Services.language)));
        },
        true);
}

void CUpdateDlg::OnDeviceEvent(uint32_t eventCode) {
    // Always queued, also on the UI thread, so events keep their order and never run inside the
    // search that registered for them.
    RunOnUiThread([this, eventCode] { OnDeviceChange(eventCode); }, false);
}

bool CUpdateDlg::OnDeviceChange(uint32_t eventCode) {
    DeviceChangeContext context{
        m_Hid,
        *this,
        [this] { return m_Updater.IsWorkerRunning(); },
        [this] { QueryDeviceStatus(); },
        [this] { return LoadLocalizedText(TEXT_TITLE, m_Services.language); },
    };
    return tevoro::OnDeviceChange(context, eventCode);
}

void CUpdateDlg::QueryDeviceStatus() {
    tevoro::QueryDeviceStatus(m_Hid, m_Services.clock, *this);
}

void CUpdateDlg::OnBnClickedUsbUpdate() {
    FilePickRequest request;
    request.filterDescription = ImageFilterDescription(m_Services.language);
    request.pattern = std::u16string(IMAGE_FILTER_PATTERN);
    ShowSuccessText(false);
    std::error_code error;
    request.startDirectory = std::filesystem::current_path(error);

    const std::optional<std::filesystem::path> chosen = m_Services.picker.PickFile(this, request);
    if (!chosen) {
        return;
    }
    m_FirmwarePath = *chosen;
    // The updater logs each step and shows the box for an image too short for its header.
    m_Updater.StartUpdate(m_FirmwarePath);
}

}  // namespace tevoro
