// SPDX-License-Identifier: Apache-2.0
// brannoc-host copy: the addresses of copies, as the driver's editor makes
// them.
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/project/families.h"
#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/run/option_values.h"
#include "host/project/project_file.h"

#include <QtCore/QVector>

#include <cstdio>

namespace host::cli {

// Prints the addresses that the driver makes when an address is copied a number of times with a
// fixed step. The numbers are checked before the driver is loaded, and the family after it,
// because the message for an unknown family is built with the driver's help. The driver fills two
// parallel lists, texts and values, which become one table row a copy.
int copyCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({languageOptionDefinition(), libraryOptionDefinition()});
    p.addPositionalArgument(QStringLiteral("FAMILY"), familyNames());
    p.addPositionalArgument(QStringLiteral("START"), QStringLiteral("First address, as a number (X/Y: its value)."));
    p.addPositionalArgument(QStringLiteral("COPIES"), QStringLiteral("Number of copies, 0 to 100000."));
    p.addPositionalArgument(QStringLiteral("STEP"), QStringLiteral("Address step between copies."));
    const int early = parseCommand(p, args, QStringLiteral("copy"), QStringLiteral("FAMILY START COPIES STEP [options]"),
                            QStringLiteral("Addresses of copies with the driver's AddrMutilCopy."));
    if (early >= 0) return early;
    const QStringList pos = p.positionalArguments();
    if (pos.size() != 4) return badArguments(QStringLiteral("copy takes FAMILY START COPIES STEP"));
    QString error;
    int language = 1;
    if (!readLanguage(p, &language, &error)) return badArguments(error);
    qint64 start = 0, copies = 0, step = 0;
    // The bounds keep START and STEP within an int, so the casts in the driver call below lose
    // nothing; -2147483648 itself is refused.
    if (!parseIntValue(pos[1], -2147483647LL, 2147483647LL, &start) || !parseIntValue(pos[2], 0, 100000, &copies) ||
        !parseIntValue(pos[3], -2147483647LL, 2147483647LL, &step))
        return badArguments(QStringLiteral("START, COPIES and STEP must be numbers (COPIES 0 to 100000)"));
    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    // The driver makes no copies of a family it does not have, and says nothing.
    if (!findFamily(pos[0])) {
        printError(unknownFamilyMessage(library.api(), pos[0], QString(), language));
        return kExitBadArguments;
    }
    QList<QString> texts;
    QVector<int> values;
    // The lists are filled by the call, while its return value is a text for the user, printed
    // after the table if there is one.
    const QString question = library.api().addrMutilCopy(pos[0], static_cast<int>(start), static_cast<int>(copies),
                                                         static_cast<int>(step), &texts, &values, language);
    std::printf("copy text value\n");
    // The texts set the number of rows, counted from 1. If values is the shorter list, the missing
    // ones print as 0 instead of being read past the end.
    for (int i = 0; i < texts.size(); ++i)
        std::printf("%d %s %d\n", i + 1, texts[i].toUtf8().constData(), i < values.size() ? values[i] : 0);
    // The driver's text does not change the exit code: the run still ends with kExitOk.
    if (!question.isEmpty()) std::printf("%s\n", question.toUtf8().constData());
    return kExitOk;
}

}  // namespace host::cli
