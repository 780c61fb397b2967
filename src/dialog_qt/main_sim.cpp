// tevoro-update-sim [SCENARIO.json]: the dialog on the simulated controller, attached at start.
// Ctrl+U unplugs it, Ctrl+P plugs it in again.
#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <cstdio>
#include <optional>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "base/StandardStreams.h"
#include "dialog_qt/CommandLine.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/QtTranslations.h"
#include "dialog_qt/SignalWatch.h"
#include "dialog_qt/UpdateDlg.h"
#include "sim/Scenario.h"
#include "sim/SimController.h"
#include "texts/LocaleUiLanguage.h"

int main(int argc, char** argv) {
    // Before anything is opened: a log must never become standard error.
    tevoro::EnsureStandardStreams();
    if (const auto code = tevoro::AnswerHelpOrVersion(
            argc, argv,
            {QStringLiteral("tevoro-update-sim"),
             QStringLiteral("The Tevoro Update dialog on a simulated controller. "
                            "Ctrl+U unplugs it, Ctrl+P plugs it in again."),
             QStringLiteral("SCENARIO.json"),
             QStringLiteral("How the simulated controller behaves (default: a healthy one).")})) {
        return *code;
    }
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() > 2) {
        std::fprintf(stderr, "usage: tevoro-update-sim [--help] [--version] [SCENARIO.json]\n");
        return 2;
    }
    std::optional<tevoro::sim::Scenario> scenario;
    try {
        scenario = args.size() == 2 ? tevoro::sim::LoadScenario(args.at(1).toStdString())
                                    : tevoro::sim::DefaultScenario();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tevoro-update-sim: %s\n", error.what());
        return 2;
    }

    tevoro::SystemClock& clock = tevoro::SystemClock::Instance();
    tevoro::sim::SimController controller(std::move(*scenario), clock);
    if (!controller.IsPlugged()) {
        controller.Plug();
    }
    tevoro::LocaleUiLanguage language;
    tevoro::InstallQtTranslations(application, language);
    tevoro::QtFilePicker picker;
    tevoro::CUpdateDlg dialog(
        {controller.Backend(), &controller.Events(), clock, language, picker, nullptr, true});
    if (args.size() == 2) {
        tevoro::RunFiles files;
        files.Add(args.at(1).toStdString(), "the scenario");
        dialog.Updater().SetRunFiles(std::move(files));
    }
    QShortcut unplug(QKeySequence(QStringLiteral("Ctrl+U")), &dialog);
    QObject::connect(&unplug, &QShortcut::activated, &dialog,
                     [&controller] { controller.Unplug(); });
    QShortcut plug(QKeySequence(QStringLiteral("Ctrl+P")), &dialog);
    QObject::connect(&plug, &QShortcut::activated, &dialog, [&controller] { controller.Plug(); });
    tevoro::SignalWatch signalWatch([&dialog](int) { dialog.Core().StopAndQuit(); });
    dialog.exec();
    return 0;
}
