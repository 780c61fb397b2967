#include "dialog_qt/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <string>

#include "base/Diagnostics.h"
#include "texts/UiLanguage.h"

namespace tevoro {

namespace {

// Qt Base holds every text the program's windows show (QFileDialog, QMessageBox, the platform's
// standard buttons); the other modules' catalogues have nothing of ours.
constexpr char kChineseCatalogue[] = "qtbase_zh_CN";

}  // namespace

QTranslator* InstallQtTranslations(QCoreApplication& app, const UiLanguage& language) {
    if (!language.IsSimplifiedChinese()) {
        return nullptr;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);
    if (!translator->load(QString::fromLatin1(kChineseCatalogue), folder)) {
        delete translator;
        DebugOutput("tevoro-update: Qt's Chinese texts (" + std::string(kChineseCatalogue) +
                    ".qm) are not in " + folder.toStdString() +
                    "; the file dialog and the boxes' buttons stay in English (Debian package "
                    "qt6-translations-l10n)\n");
        return nullptr;
    }
    app.installTranslator(translator);
    return translator;
}

}  // namespace tevoro
