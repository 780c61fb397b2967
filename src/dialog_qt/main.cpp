// tevoro-update: the dialog on the real controller (hidraw, udev hotplug).
#include <QApplication>

#include "base/Clock.h"
#include "base/StandardStreams.h"
#include "device/PlatformHidBackend.h"
#include "dialog/DialogTrace.h"
#include "dialog_qt/CommandLine.h"
#include "dialog_qt/FilePicker.h"
#include "dialog_qt/QtTranslations.h"
#include "dialog_qt/SingleInstance.h"
#include "dialog_qt/UdevMonitor.h"
#include "dialog_qt/UpdateApp.h"
#include "texts/LocaleUiLanguage.h"
#include "update/PlatformSleepInhibitor.h"

int main(int argc, char** argv) {
    // Before anything is opened: a log must never become standard error.
    tevoro::EnsureStandardStreams();
    // The dialog reads no other argument.
    if (const auto code = tevoro::AnswerHelpOrVersion(
            argc, argv,
            {QStringLiteral("tevoro-update"),
             QStringLiteral("Updates the firmware of the Tevoro game controller (USB 1209:3208) "
                            "from a *.dat image."),
             {},
             {}})) {
        return *code;
    }
    QApplication application(argc, argv);
    // One dialog per user: a second start brings the first one forward.
    tevoro::SingleInstance instance(tevoro::SingleInstance::DefaultName());
    if (!instance.Claim()) {
        return 0;
    }
    const std::unique_ptr<tevoro::HidBackend> platform = tevoro::MakePlatformHidBackend();
    // Every report and device event is recorded; a session with an update keeps its trace.
    tevoro::DialogTrace trace(*platform, tevoro::SystemClock::Instance());
    tevoro::UdevMonitor udev;
    const std::unique_ptr<tevoro::DeviceEventSource> events = trace.TraceEvents(udev);
    tevoro::LocaleUiLanguage language;
    tevoro::InstallQtTranslations(application, language);
    tevoro::QtFilePicker picker;
    const std::unique_ptr<tevoro::SleepInhibitor> inhibitor = tevoro::MakePlatformSleepInhibitor();
    tevoro::CUpdateApp app({trace.Backend(), events.get(), tevoro::SystemClock::Instance(),
                            language, picker, inhibitor.get(), false, trace.UpdateStarting()});
    app.InitInstance();
    return 0;
}
