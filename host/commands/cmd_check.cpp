// SPDX-License-Identifier: Apache-2.0
// brannoc-host check: an address text with the driver's editor and the
// family's wire window, or every line of a project file.
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/project/families.h"
#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/run/option_values.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"

#include <QtCore/QVector>

#include <cstdio>

namespace host::cli {

// Judges address texts by the driver's own check, either one FAMILY TEXT pair or a whole project
// file. Both ways share the option reading at the top, which comes before the driver is loaded, so
// that a bad option is reported without it. With --project the parser collects the bad lines and
// the run ends in an error summary or a count of variables; otherwise the text must pass the
// driver's check first and the family's wire window second. The exit code tells a bad command
// line, a library that did not load, a bad project and an invalid address apart by name.
int checkCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({
        {QStringLiteral("extent"), withDefault("Units beyond the first address.", "0"), QStringLiteral("n"),
         QStringLiteral("0")},
        {QStringLiteral("kind"), withDefault("bit or word.", "from the family"), QStringLiteral("k")},
        {QStringLiteral("project"),
         QStringLiteral("Check every line of this project file instead ('-': standard input)."),
         QStringLiteral("file")},
        {QStringLiteral("per-station"), QStringLiteral("With --project: each variable names its station (@N).")},
        {QLatin1String(kBlockSizeOption.name),
         withDefault("With --project: words per request, as the run takes them (1 to 123, or auto).", "32"),
         QStringLiteral("n|auto"), QString::number(kBlockSizeOption.fallback)},
        languageOptionDefinition(),
        libraryOptionDefinition(),
    });
    p.addPositionalArgument(QStringLiteral("FAMILY"), familyNames());
    p.addPositionalArgument(QStringLiteral("TEXT"), QStringLiteral("The address text."));
    const int early = parseCommand(p, args, QStringLiteral("check"), QStringLiteral("FAMILY TEXT | --project FILE [options]"),
                            QStringLiteral("Checks an address text with the driver's CheckAddrCorrect and the "
                                           "family's wire window, or every line of a project file."));
    // A result of 0 or more is already the exit code of the run; only a negative one means that
    // the command goes on.
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    QString error;
    // The extent counts units beyond the first address, so 0 is a single unit and 65535 spans
    // 65536. The calls further down that want a length therefore pass extent + 1.
    constexpr IntOption kExtent{"extent", 0, 65535, 0};
    int extent = kExtent.fallback, language = 1, blockSize = kBlockSizeOption.fallback;
    bool blockSizeAuto = false;
    // The reads stop at the first one that fails, so error holds the message of that option alone.
    if (!readIntOption(p, kExtent, &extent, &error) || !readBlockSize(p, &blockSize, &blockSizeAuto, &error) ||
        !readLanguage(p, &language, &error))
        return badArguments(error);
    // The choice never takes a size that reads a 32-bit value apart which
    // another size reads whole, and every size from 2 on reads apart the
    // same ones (those across 8000): the largest size's note is the run's.
    if (blockSizeAuto) blockSize = kBlockSizeOption.high;
    if (p.isSet(QStringLiteral("project"))) {
        // A FAMILY TEXT beside --project is refused rather than ignored, so that nobody takes it
        // for checked.
        if (!pos.isEmpty()) return badArguments(QStringLiteral("check takes FAMILY TEXT or --project FILE, not both"));
        DriverLibrary library;
        if (!loadDriver(p, &library)) return kExitLibraryFailed;
        ProjectOptions po;
        po.perStation = p.isSet(QStringLiteral("per-station"));
        po.language = language;
        QVector<ProjectVar> vars;
        QString text, name;
        if (!readProjectText(p.value(QStringLiteral("project")), &stopRequested, &text, &name, &error)) {
            printError(error);
            return kExitBadProject;
        }
        // Every bad line in one run, up to a screenful.
        constexpr int kShownLines = 20;
        QStringList errors;
        int more = 0;
        if (!parseProject(text, name, library.api(), po, &vars, &errors, kShownLines, &more)) {
            for (const QString &e : errors) printError(e);
            // errors holds the lines that are shown and more counts those beyond kShownLines. With
            // 23 bad lines, errors has 20 and more is 3, so bad is 23 and the summary says that
            // the first 20 are shown.
            const int bad = errors.size() + more;
            if (more > 0)
                printError(
                    QStringLiteral("%1: %2 bad lines, the first %3 shown").arg(name).arg(bad).arg(errors.size()));
            else
                printError(QStringLiteral("%1: %2 bad line%3")
                               .arg(name)
                               .arg(bad)
                               .arg(bad == 1 ? QString() : QStringLiteral("s")));
            return kExitBadProject;
        }
        std::printf("valid: %s, %d variables\n", name.toUtf8().constData(), vars.size());
        // Values that the block size splits over two requests give a note only: the project stays
        // valid and the exit code stays kExitOk. An empty note prints nothing.
        const QString apart = readApartNote(vars, valuesReadApart(vars, blockSize), blockSize, po.perStation);
        if (!apart.isEmpty()) std::printf("%s\n", apart.toUtf8().constData());
        return kExitOk;
    }
    if (pos.size() != 2) return badArguments(QStringLiteral("check takes FAMILY TEXT"));
    // The family decides between bit and word unless --kind overrides it below, where bit is 0 and
    // word is 1.
    int kind = addressKindOf(pos[0]);
    if (p.isSet(QStringLiteral("kind"))) {
        const QString k = p.value(QStringLiteral("kind"));
        // The comparison is exact, so "Bit" or an empty value is refused.
        if (k != QLatin1String("bit") && k != QLatin1String("word"))
            return badArguments(QStringLiteral("--kind must be bit or word"));
        kind = k == QLatin1String("bit") ? 0 : 1;
    }
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    const Family *family = findFamily(pos[0]);
    // The driver's check fills this in through the pointer; the window test and the valid line use
    // it only after the check has raised no message.
    int address = -1;
    // An unknown family gets its message from the other branch. That message must not be empty,
    // because an empty one sends the code on to dereference family.
    QString message = family ? editorMessage(*family, library.api().checkAddrCorrect(pos[0], pos[1], &address,
                                                                                      extent, language, kind))
                             : unknownFamilyMessage(library.api(), pos[0], pos[1], language);
    // The editor takes it; the wire window must hold it too.
    if (message.isEmpty()) message = windowError(*family, pos[1], address, extent + 1);
    // Refusals by the editor and by the wire window both end here. The verdict goes to stdout, as
    // the valid one does, and the exit code marks the difference.
    if (!message.isEmpty()) {
        std::printf("invalid: %s\n", message.toUtf8().constData());
        return kExitFailed;
    }
    // As written (X and Y in octal), and where it is on the wire.
    std::printf("valid: %s%s = %s\n", addressRangeText(*family, address, extent + 1).toUtf8().constData(),
                writtenInOctal(*family) ? " (octal)" : "",
                wireRangeText(*family, address, extent + 1).toUtf8().constData());
    return kExitOk;
}

}  // namespace host::cli
