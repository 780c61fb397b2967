#pragma once
// Qt's own texts (the file dialog's labels and column headers, the boxes' standard buttons) in the
// program's language. Our texts choose their language themselves; Qt's come from its catalogues.

class QCoreApplication;
class QTranslator;

namespace tevoro {

class UiLanguage;

// In a Simplified Chinese UI, loads Qt's Chinese catalogue (qtbase_zh_CN.qm from Qt's
// translations folder) into app, before any dialog is built; in any other UI it does nothing, so
// Qt keeps its English. The translator belongs to app. Returns it, or null when none is
// installed; a missing catalogue is reported on the debug output and leaves Qt's English.
QTranslator* InstallQtTranslations(QCoreApplication& app, const UiLanguage& language);

}  // namespace tevoro
