#include "dialog_qt/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#ifndef TEVORO_VERSION
#define TEVORO_VERSION "0.0.0"
#endif

namespace tevoro {

std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const DialogCommandLine& line) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    // "-reverse" and "-stylesheet" (Qt's own options) are words, not -r -e -v ... or -s -t ... -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(line.description);
    // Not addHelpOption(): its --help-all would list Qt's own options, which need a display.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    if (!line.positional.isEmpty()) {
        parser.addPositionalArgument(line.positional, line.positionalHelp,
                                     QStringLiteral("[%1]").arg(line.positional));
    }
    // Parse errors (an option Qt or the program reads later) are not ours to report.
    static_cast<void>(parser.parse(arguments));
    if (!parser.isSet(help) && !parser.isSet(version)) {
        return std::nullopt;
    }
    QString text;
    if (parser.isSet(help)) {
        // The usage line names the program as it was started, which the parser takes from the
        // application object; a core one needs no display.
        QCoreApplication application(argc, argv);
        text = parser.helpText();
    } else {
        text =
            line.program + QStringLiteral(" ") + QStringLiteral(TEVORO_VERSION) + QLatin1Char('\n');
    }
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tevoro
