// SPDX-License-Identifier: Apache-2.0
// The project file: the variables the host reads cyclically and shows.
// Format (docs/project-file.md): one variable a line,
//   [@STATION] FAMILY ADDRESS-TEXT [COUNT] [LABEL] [FORMAT] [rw] [KEY=VALUE ...]
// '#' starts a comment. Addresses are checked and converted by the driver's
// own editor exports, so the host accepts exactly what the driver accepts.
#ifndef BRANNOC_HOST_PROJECT_PROJECT_FILE_H
#define BRANNOC_HOST_PROJECT_PROJECT_FILE_H

#include "host/project/driver_api.h"
#include "host/project/value_format.h"
#include "host/project/var_terms.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>

namespace host {

struct ProjectVar {
    int line = 0;
    int station = 1;
    QString family;
    QString addressText;
    int address = 0;     // family address as the driver converts it
    int valueCount = 1;  // values in the variable's format
    int units = 1;       // bits or words read: valueCount * units per value
    QString label;
    ValueFormat format = ValueFormat::U16;
    bool formatGiven = false;  // the project names the format
    // The project marks the variable writable (the word rw last): a front
    // end that takes writes from afar (the gateway) writes it, and no
    // other. The command line's typed writes do not look at it.
    bool writable = false;
    // The key=value words of its line: scale, unit, poll rate, ...
    VarTerms terms;
};

struct ProjectOptions {
    bool perStation = false;
    int defaultStation = 1;
    int language = 1;  // driver message language: 0 Chinese, 1 English
};

// Parses the text of a project file. On an error returns false with a message
// "NAME:LINE: ..." in *error; a line holding a NUL is refused. Besides the driver's editor checks, every
// variable must lie inside its family's wire window.
bool parseProject(const QString &text, const QString &name, const DriverApi &api, const ProjectOptions &options,
                  QVector<ProjectVar> *vars, QString *error);
// The same, going on after a bad line: the messages of the first `limit`
// bad lines go to *errors, *more counts the bad lines after them. A NUL
// ends the look (the rest of a damaged file is no project). False when
// any line is bad.
bool parseProject(const QString &text, const QString &name, const DriverApi &api, const ProjectOptions &options,
                  QVector<ProjectVar> *vars, QStringList *errors, int limit, int *more);
// The text of the project path names, bounded as the loaders below read
// it: "-" is standard input (*name "stdin"), else a regular file (*name
// the path).
bool readProjectText(const QString &path, const std::function<bool()> &stopped, QString *text, QString *name,
                     QString *error);
// Reads a regular file of at most kMaxProjectBytes (a device or a FIFO is
// refused, not read) and parses it.
bool loadProjectFile(const QString &path, const DriverApi &api, const ProjectOptions &options,
                     QVector<ProjectVar> *vars, QString *error);

// Checks a variable as a project line is checked (the driver's
// CheckAddrCorrect with the variable's extent, then the family's wire
// window), sets its units, address and default label; returns the message,
// or an empty string for a good one.
QString checkVariable(const DriverApi &api, const ProjectOptions &options, ProjectVar *var);

// FAMILY ADDRESS[:FORMAT], as writes and addresses on the command line name
// a place: the family (the leading letters), the address text and the
// format when one is named. False for an unknown format.
bool splitAddressTarget(const QString &target, QString *family, QString *addressText, ValueFormat *format,
                        bool *formatNamed, QString *error);

// A variable named on the command line, [@STATION:]FAMILY ADDRESS[+N][:FORMAT]
// (D100, D20:u32, M0+15: M0 and the 15 bits after it, D20+3:u32: two u32
// values in D20 to D23, @2:TD0:hex), checked as a project line is. Its label
// is the family and address text.
bool parseAddressArgument(const QString &text, const DriverApi &api, const ProjectOptions &options,
                          ProjectVar *var, QString *error);

// The project from standard input (--project -), bounded as a file is;
// messages name it "stdin". Gives up when stopped() turns true (checked
// every 100 ms while the input waits).
bool loadProjectStdin(const DriverApi &api, const ProjectOptions &options, const std::function<bool()> &stopped,
                      QVector<ProjectVar> *vars, QString *error);

// loadProjectStdin for "-", else loadProjectFile.
bool loadProject(const QString &path, const DriverApi &api, const ProjectOptions &options,
                 const std::function<bool()> &stopped, QVector<ProjectVar> *vars, QString *error);

// The driver's kind argument for a family: 0 bit, 1 word.
int addressKindOf(const QString &family);

// For a family name the driver does not know: a hint when only its case is
// wrong ("families are upper case: D"), else an empty string.
QString familyCaseHint(const QString &family);

// The message for a family the driver does not have, the same from every
// command: "Q 1: Didn't have this register! (the families: X Y M S T C D
// TD CD ED FD)" (the driver's word in the language asked for), or "d 1:
// families are upper case: D". addressText may be empty ("Q: ...").
QString unknownFamilyMessage(const DriverApi &api, const QString &family, const QString &addressText, int language);

// The largest project file the host reads.
constexpr qint64 kMaxProjectBytes = 16 * 1024 * 1024;

// The records ReCreatReadVarList takes, for the variables of one station
// (all of them when station is negative).
QList<ReadVarInfo> readVarInfos(const QVector<ProjectVar> &vars, int station = -1);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_PROJECT_FILE_H
