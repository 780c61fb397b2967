// What Qt itself shows around the dialog: its own texts in the program's language, boxes wide
// enough for their caption, a file dialog that fits a HiDPI screen and leaves no settings file.
// The whole binary runs on an offscreen 1280x800 screen at scale factor 2 (640x400 logical), with
// HOME and XDG_CONFIG_HOME in a fresh folder.
#include <gtest/gtest.h>

#include "QtTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/Diagnostics.h"
#include "dialog_qt/Boxes.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/QtTranslations.h"
#include "texts/UiLanguage.h"

namespace tevoro {
namespace {

// The screen's real pixels. At scale factor 2 Qt's logical area is half of each, 640x400, and the
// file picker test asserts exactly that before it measures anything.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Before the QApplication: the screen, the scale factor and a home of our own.
class HiDpiHome final : public ::testing::Environment {
public:
    // QTemporaryDir has already made the folder when this body runs, so the path is known at once;
    // keeping it in a static lets tests read it without the environment object.
    HiDpiHome() { s_Home = m_Home.path(); }
    static QString Home() { return s_Home; }

    // Qt reads these variables while the application object is being built, so setting them any
    // later would have no effect on the run.
    void SetUp() override {
        ASSERT_TRUE(m_Home.isValid());
        // A folder other than $HOME/.config, so that the picker test can tell a file written
        // through XDG_CONFIG_HOME from one written to the default place.
        const QString config = m_Home.filePath(QStringLiteral("config"));
        ASSERT_TRUE(QDir().mkpath(config));
        qputenv("HOME", QFile::encodeName(m_Home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        // The screen is described only for the offscreen platform, named or by default. Any other
        // QT_QPA_PLATFORM from the caller is kept, and the sizes then come from that platform.
        if (platform.isEmpty() || platform == "offscreen") {
            const std::string screens =
                m_Home.filePath(QStringLiteral("screens.json")).toStdString();
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before Qt opens it. "dpr" stays 1 because the scaling comes from
            // QT_SCALE_FACTOR alone: 1 x 2 gives the ratio 2.0 checked later.
            std::ofstream(screens) << R"({"screens":[{"name":"hidpi","x":0,"y":0,"width":)"
                                   << kScreenWidth << R"(,"height":)" << kScreenHeight
                                   << R"(,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
            qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + screens.c_str());
        }
        qputenv("QT_SCALE_FACTOR", "2");
    }

private:
    static inline QString s_Home;
    // The folder and all in it are removed with this object, so it has to live as long as the
    // tests that use the path.
    QTemporaryDir m_Home;
};

// GoogleTest sets environments up in the order they were registered, and variables in one source
// file are initialised from top to bottom. This one must therefore stay above the Qt environment.
// GoogleTest owns both objects; the pointers exist only so that the registration runs.
[[maybe_unused]] ::testing::Environment* const g_HomeEnvironment =
    ::testing::AddGlobalTestEnvironment(new HiDpiHome);
[[maybe_unused]] ::testing::Environment* const g_QtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::QtEnvironment);

// Stands in for the system's language query, so each language can be tested whatever the machine
// is set to.
class FixedLanguage final : public UiLanguage {
public:
    explicit FixedLanguage(uint16_t id) : m_Id(id) {}
    uint16_t GetUserDefaultUILanguage() const override { return m_Id; }

private:
    uint16_t m_Id;
};

const QString kCaption = QStringLiteral("Tevoro Update v2.16");

// Runs act on the first visible modal window of type T once it shows; the caller then enters
// the modal loop that shows it.
template <typename T>
void WhenShown(std::function<void(T*)> act) {
    // On the heap and without a parent, because this function returns before the modal loop
    // starts; the timer first fires inside that loop and deletes itself there.
    auto* timer = new QTimer;
    timer->setInterval(2);
    // The timer and act are captured by copy since this frame is gone when the timer fires. The
    // callers' own lambdas capture locals by reference, which works because the modal call keeps
    // their frame alive until the window closes.
    QObject::connect(timer, &QTimer::timeout, [=] {
        // The cast gives null both when there is no modal window and when it is of another type;
        // either way the next tick looks again.
        auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
        if (window == nullptr || !window->isVisible()) {
            return;
        }
        // Stopped before act runs, so that events processed inside act cannot start it a second
        // time. deleteLater is needed because the timer is still in the middle of emitting its
        // signal.
        timer->stop();
        timer->deleteLater();
        act(window);
    });
    timer->start();
}

// ---- Qt's own texts

class QtTranslationsTest : public ::testing::TestWithParam<uint16_t> {
protected:
    // A translator applies to the whole application, so one left installed would turn the next
    // language's expected English into Chinese. This also runs after a failed ASSERT.
    void TearDown() override {
        if (m_Translator != nullptr) {
            QCoreApplication::removeTranslator(m_Translator);
            delete m_Translator;
        }
    }
    // Null when nothing was installed; otherwise the test owns it.
    QTranslator* m_Translator = nullptr;
};

TEST_P(QtTranslationsTest, OnlyAChineseUiGetsQtsChineseTexts) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's file dialog gathers file information on a thread of its own, handed over "
                    "with locking ThreadSanitizer cannot see; the default and ASan runs cover it";
#endif
    const bool chinese = GetParam() == LANG_ZH_CN;
    // Installed before the dialog and the box are built, so that both take their texts from it.
    m_Translator = InstallQtTranslations(*QCoreApplication::instance(), FixedLanguage(GetParam()));
    EXPECT_EQ(m_Translator != nullptr, chinese);

    // The file dialog's labels...
    QFileDialog dialog(nullptr);
    // The labels looked up by object name belong to Qt's own widgets; a native dialog would not
    // have them.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* lookIn = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    auto* fileName = dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"));
    ASSERT_NE(lookIn, nullptr);
    ASSERT_NE(fileName, nullptr);
    // ...and the boxes' standard buttons.
    QMessageBox box(QMessageBox::NoIcon, kCaption, QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok);
    // The '&' marks the shortcut letter and is dropped here, so "是(&Y)" compares as "是(Y)". The
    // file name label below is compared with its '&' still in place.
    const QString yes = box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&'));
    const QString ok = box.button(QMessageBox::Ok)->text().remove(QLatin1Char('&'));
    const QString cancel = dialog.findChild<QDialogButtonBox*>()
                               ->button(QDialogButtonBox::Cancel)
                               ->text()
                               .remove(QLatin1Char('&'));
    if (chinese) {
        EXPECT_EQ(lookIn->text(), QStringLiteral("查找范围："));
        EXPECT_EQ(fileName->text(), QStringLiteral("文件名称(&N)："));
        EXPECT_EQ(yes, QStringLiteral("是(Y)"));
        EXPECT_EQ(ok, QStringLiteral("确定"));
        EXPECT_EQ(cancel, QStringLiteral("取消"));
    } else {
        EXPECT_EQ(lookIn->text(), QStringLiteral("Look in:"));
        EXPECT_EQ(fileName->text(), QStringLiteral("File &name:"));
        EXPECT_EQ(yes, QStringLiteral("Yes"));
        EXPECT_EQ(ok, QStringLiteral("OK"));
        EXPECT_EQ(cancel, QStringLiteral("Cancel"));
    }
}

// Only the exact Chinese (PRC) identifier: Singapore, Taiwan and US English keep Qt's English.
INSTANTIATE_TEST_SUITE_P(Languages, QtTranslationsTest,
                         ::testing::Values(LANG_ZH_CN, 0x1004, 0x0404, 0x0409));

// ---- Boxes

// The box's size once shown, and its first standard button pressed.
QSize ShownSize(QMessageBox& box) {
    QSize size;
    // Has to be set up before exec(), which returns only once the box is closed. The size is read
    // while the box is still visible, then the click ends exec().
    WhenShown<QMessageBox>([&](QMessageBox* shown) {
        size = shown->size();
        shown->buttons().first()->click();
    });
    box.exec();
    return size;
}

// A type of its own rather than a bare pointer, so that the PrintTo below decides how GoogleTest
// prints a case. It is found by argument-dependent lookup and so must stay in this type's
// namespace.
struct BoxCase {
    const char* text;
};
void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.text;
}

class BoxWidthTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxWidthTest, ABoxIsAsWideAsItsCaptionNeeds) {
    const QString text = QString::fromUtf8(GetParam().text);
    const int needed = CaptionWidth(kCaption, QApplication::font());
    // The caption in bold plus room for the title bar's icon and buttons.
    QFont bold = QApplication::font();
    bold.setBold(true);
    // A lower bound computed here independently, so that CaptionWidth is not checked only against
    // itself.
    EXPECT_GE(needed, QFontMetrics(bold).horizontalAdvance(kCaption) + 60);

    QMessageBox plain(QMessageBox::NoIcon, kCaption, text, QMessageBox::Ok);
    const QSize plainSize = ShownSize(plain);
    // The control: if the unfitted box were already wide enough, the check on the fitted one would
    // pass without any fitting.
    ASSERT_LT(plainSize.width(), needed) << "the case no longer shows the narrow box";

    // Built exactly like the plain box, so any difference in size comes from FitBoxToCaption,
    // which is called before the box is shown.
    QMessageBox fitted(QMessageBox::NoIcon, kCaption, text, QMessageBox::Ok);
    FitBoxToCaption(fitted);
    const QSize fittedSize = ShownSize(fitted);
    EXPECT_GE(fittedSize.width(), needed);
    EXPECT_EQ(fittedSize.height(), plainSize.height()) << "widening must not add height";

    // The helpers do the same, with an OK box and a Yes/No box.
    QSize shown;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
        shown = box->size();
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->windowTitle(), kCaption);
        EXPECT_EQ(box->text(), text);
        // Plain text means Qt shows the message literally and never interprets it as rich text.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->objectName(), QStringLiteral("updateMessage"));
        ASSERT_EQ(box->buttons().size(), 1);
        box->button(QMessageBox::Ok)->click();
    });
    ShowMessageBox(nullptr, kCaption, text, QStringLiteral("updateMessage"));
    EXPECT_GE(shown.width(), needed);

    WhenShown<QMessageBox>([&](QMessageBox* box) {
        // Overwrites the size of the previous box, which has been checked by then.
        shown = box->size();
        box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(AskYesNo(nullptr, kCaption, text, true));
    EXPECT_GE(shown.width(), needed);
}

// The system's two boxes and the close question, in both languages.
INSTANTIATE_TEST_SUITE_P(Texts, BoxWidthTest,
                         ::testing::Values(BoxCase{"文件不匹配"}, BoxCase{"更新成功!"},
                                           BoxCase{"Updated successful!"}));

// Needs no parameter, so it is a plain TEST. The parameterised cases run under the name
// Texts/BoxWidthTest, which keeps the two suites apart.
TEST(BoxWidthTest, ALongTextStillWidensTheBox) {
    const QString text = QString(120, QLatin1Char('x'));
    QMessageBox plain(QMessageBox::NoIcon, kCaption, text, QMessageBox::Ok);
    const QSize plainSize = ShownSize(plain);
    QMessageBox fitted(QMessageBox::NoIcon, kCaption, text, QMessageBox::Ok);
    FitBoxToCaption(fitted);
    // The text already makes it wider than the caption: the fitting adds nothing. (The height of a
    // wrapped text may settle a line apart between two shows, so only "no taller" is asserted.)
    const QSize fittedSize = ShownSize(fitted);
    EXPECT_EQ(fittedSize.width(), plainSize.width());
    EXPECT_LE(fittedSize.height(), plainSize.height());
}

struct QuestionCase {
    // Passed to AskYesNo to choose the default button, which is the one Return presses.
    bool defaultNo;
    int key;  // the key the user presses; 0: the close box
    // True stands for Yes. Return follows the default, while Escape and the close box are expected
    // to give false even where Yes is the default.
    bool expected;
};
void PrintTo(const QuestionCase& c, std::ostream* os) {
    *os << (c.defaultNo ? "default No, " : "default Yes, ") << "key " << c.key;
}

class AskYesNoTest : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(AskYesNoTest, AnswersByTheKeyPressed) {
    const QuestionCase c = GetParam();
    WhenShown<QMessageBox>([&](QMessageBox* box) {
        const QMessageBox::StandardButton focused =
            c.defaultNo ? QMessageBox::No : QMessageBox::Yes;
        EXPECT_EQ(box->defaultButton(), box->button(focused));
        EXPECT_EQ(box->objectName(), QStringLiteral("stopQuestion"));
        if (c.key == 0) {
            box->close();
        } else {
            QTest::keyClick(box, static_cast<Qt::Key>(c.key));
        }
    });
    EXPECT_EQ(AskYesNo(nullptr, kCaption, QStringLiteral("正在更新固件,是否立即停止？"),
                       c.defaultNo, QStringLiteral("stopQuestion")),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, AskYesNoTest,
                         ::testing::Values(QuestionCase{true, Qt::Key_Return, false},
                                           QuestionCase{false, Qt::Key_Return, true},
                                           QuestionCase{false, Qt::Key_Escape, false},
                                           QuestionCase{false, 0, false}));

// ---- The file dialog on a HiDPI screen

struct FitCase {
    const char* name;
    QSize wanted;
    // A null rectangle means centring in the area itself: 624 wide in 640 gives x = (640 - 624) /
    // 2 = 8. With an owner at x 100 and 300 wide, a 200 wide window gets 100 + 150 - 100 = 150.
    QRect centreOn;
    QRect area;
    // Left, top, right, bottom. The frame uses up part of the area: with {2, 20, 2, 2} a height of
    // 400 leaves 400 - 20 - 2 = 378 for the contents, which start at y = 20.
    QMargins frame;
    // Near an edge, staying inside wins over centring: for the owner at x 500, 140 wide, the
    // framed width 302 would start at 570 - 151 = 419, is moved back to 640 - 302 = 338, and the
    // contents begin one pixel further, at 339.
    QRect expected;  // the contents' rectangle
};
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class FitWindowTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitWindowTest, TheWindowAndItsFrameStayInsideTheArea) {
    const FitCase& c = GetParam();
    const QRect got = FitWindowIntoArea(c.wanted, c.centreOn, c.area, c.frame);
    EXPECT_EQ(got, c.expected) << c.name;
    // Checks the rule itself, apart from the exact numbers: {8, 20, 624, 378} with its frame {2,
    // 20, 2, 2} grows to {6, 0, 628, 400}, which just fits 640x400.
    EXPECT_TRUE(c.area.contains(got.marginsAdded(c.frame))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitWindowTest,
    ::testing::Values(
        // The tester's case: 624x412 (1248x824 at scale 2) on 640x400.
        FitCase{"too tall", {624, 412}, {}, {0, 0, 640, 400}, {}, {8, 0, 624, 400}},
        FitCase{
            "frame taken off", {624, 412}, {}, {0, 0, 640, 400}, {2, 20, 2, 2}, {8, 20, 624, 378}},
        FitCase{"too wide and tall",
                {900, 900},
                {},
                {0, 0, 640, 400},
                {3, 10, 3, 3},
                {3, 10, 634, 387}},
        FitCase{"fits: centred on the owner",
                {200, 100},
                {100, 100, 300, 200},
                {0, 0, 640, 400},
                {},
                {150, 150, 200, 100}},
        FitCase{"owner near the right edge",
                {300, 100},
                {500, 0, 140, 80},
                {0, 0, 640, 400},
                {1, 1, 1, 1},
                {339, 1, 300, 100}},
        FitCase{"second screen, panel on top",
                {500, 500},
                {},
                {640, 30, 640, 370},
                {},
                {710, 30, 500, 370}}),
    [](const ::testing::TestParamInfo<FitCase>& param) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "too tall"
        // becomes "too_tall". Names must still differ from each other after this.
        std::string name = param.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// Every file under folder, relative to it.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    // Hidden is needed to see dot files. Only files are listed, so an empty subfolder does not
    // count as something written.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(folder).relativeFilePath(it.next());
    }
    return files;
}

TEST(QtFilePickerTest, FitsTheScreenAndLeavesNoSettingsBehind) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Qt's file dialog gathers file information on a thread of its own, handed over "
                    "with locking ThreadSanitizer cannot see; the default and ASan runs cover it";
#endif
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // This and the size check below guard the setup: on a larger logical screen the dialog would
    // fit without any effort and the test would prove nothing.
    ASSERT_EQ(screen->devicePixelRatio(), 2.0) << "QT_SCALE_FACTOR is not applied";
    const QRect area = screen->availableGeometry();
    ASSERT_EQ(area.size(), QSize(kScreenWidth / 2, kScreenHeight / 2));

    QTemporaryDir images;
    ASSERT_TRUE(images.isValid());
    const QString image = images.filePath(QStringLiteral("fw.dat"));
    // Written and closed within this statement, so the file exists before the dialog is asked to
    // select it.
    std::ofstream(image.toStdString()) << "image";

    QWidget owner;
    owner.resize(300, 200);
    owner.show();

    QRect shownGeometry;
    QSize minimum;
    WhenShown<QFileDialog>([&](QFileDialog* dialog) {
        // The frame is included, since a title bar outside the screen would be as bad as contents
        // outside it.
        shownGeometry = dialog->frameGeometry();
        // Read while the dialog exists and checked after it has closed. A minimum height above the
        // screen's would keep the window from shrinking to fit.
        minimum = dialog->minimumSize();
        dialog->selectFile(image);
        // As the Open button does (accept() is protected).
        QMetaObject::invokeMethod(dialog, "accept");
    });
    QtFilePicker picker;
    const auto picked =
        picker.PickFile(&owner, {u"File type(*.dat)", u"*.dat", images.path().toStdString()});
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(QString::fromStdString(picked->string()), image);
    EXPECT_TRUE(area.contains(shownGeometry))
        << "dialog at " << shownGeometry.x() << "," << shownGeometry.y() << " "
        << shownGeometry.width() << "x" << shownGeometry.height();
    EXPECT_LE(minimum.height(), area.height());

    // Qt's file dialog would have saved its history and last folder in
    // $XDG_CONFIG_HOME/QtProject.conf; the program keeps no state.
    const QStringList written = FilesUnder(HiDpiHome::Home() + QStringLiteral("/config"));
    EXPECT_TRUE(written.isEmpty()) << written.join(QStringLiteral(", ")).toStdString();
    // The place Qt falls back to when XDG_CONFIG_HOME is not set.
    EXPECT_FALSE(QFile::exists(HiDpiHome::Home() + QStringLiteral("/.config/QtProject.conf")));
}

}  // namespace
}  // namespace tevoro
