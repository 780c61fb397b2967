// tevoro-update-sim [SCENARIO.json | replay:TRACE]: the dialog on the simulated controller,
// attached at start, or on a recorded run played back. Ctrl+U unplugs it, Ctrl+P plugs it in again.
#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/RunFiles.h"
#include "base/StandardStreams.h"
#include "dialog_qt/CommandLine.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/QtTranslations.h"
#include "dialog_qt/SignalWatch.h"
#include "dialog_qt/UpdateDlg.h"
#include "sim/Simulation.h"
#include "texts/LocaleUiLanguage.h"

// Runs the update dialog on a simulated controller or a recorded trace. The arguments are dealt
// with first; a surplus argument or a simulation that cannot be made ends the program with 2. The
// dialog then works on references to the simulation, clock, language and picker, which are
// declared before it so that they outlive it. The shortcuts and the signal watch act on the
// simulation and the dialog while exec() runs.
int main(int argc, char** argv) {
    // Before anything is opened: a log must never become standard error.
    tevoro::EnsureStandardStreams();
    // Comes before QApplication, whose constructor ends the program when no display can be
    // reached.
    if (const auto code = tevoro::AnswerHelpOrVersion(
            argc, argv,
            {QStringLiteral("tevoro-update-sim"),
             QStringLiteral("The Tevoro Update dialog on a simulated controller. "
                            "Ctrl+U unplugs it, Ctrl+P plugs it in again."),
             QStringLiteral("SCENARIO.json|replay:TRACE"),
             QStringLiteral("How the simulated controller behaves (default: a healthy one), or "
                            "a trace recorded with --trace to play back.")})) {
        return *code;
    }
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments();
    // The list starts with the program's name and no longer holds the options Qt took for itself,
    // so a size of 2 means one argument of ours.
    if (args.size() > 2) {
        std::fprintf(stderr,
                     "usage: tevoro-update-sim [--help] [--version] "
                     "[SCENARIO.json|replay:TRACE]\n");
        return 2;
    }
    tevoro::SystemClock& clock = tevoro::SystemClock::Instance();
    tevoro::RunFiles files;
    std::string error;
    const std::unique_ptr<tevoro::sim::Simulation> simulation = tevoro::sim::MakeSimulation(
        args.size() == 2 ? args.at(1).toStdString() : std::string(), clock, {}, &files, error);
    if (!simulation) {
        std::fprintf(stderr, "tevoro-update-sim: %s\n", error.c_str());
        return 2;
    }
    // Plugged in before the dialog is built, because its constructor already checks for the
    // controller. The null test covers a simulation without a controller object.
    if (simulation->Controller() != nullptr && !simulation->Controller()->IsPlugged()) {
        simulation->Plug();
    }
    tevoro::LocaleUiLanguage language;
    tevoro::InstallQtTranslations(application, language);
    tevoro::QtFilePicker picker;
    tevoro::CUpdateDlg dialog(
        {simulation->Backend(), &simulation->Events(), clock, language, picker, nullptr, true});
    dialog.Updater().SetRunFiles(std::move(files));
    // Both shortcuts have the dialog as parent but live on the stack. Declared after it, they are
    // destroyed first and leave its list of children; in the other order the dialog would delete
    // them itself.
    QShortcut unplug(QKeySequence(QStringLiteral("Ctrl+U")), &dialog);
    QObject::connect(&unplug, &QShortcut::activated, &dialog,
                     [&simulation] { simulation->Unplug(); });
    QShortcut plug(QKeySequence(QStringLiteral("Ctrl+P")), &dialog);
    QObject::connect(&plug, &QShortcut::activated, &dialog, [&simulation] { simulation->Plug(); });
    tevoro::SignalWatch signalWatch([&dialog](int) { dialog.Core().StopAndQuit(); });
    dialog.exec();
    return 0;
}
