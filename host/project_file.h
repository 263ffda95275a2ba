// The project file: the variables the host reads cyclically and shows.
// Format (docs/project-file.md): one variable a line,
//   [@STATION] FAMILY ADDRESS-TEXT [COUNT] [LABEL] [FORMAT]
// '#' starts a comment. Addresses are checked and converted by the driver's
// own editor exports, so the host accepts exactly what the driver accepts.
#ifndef BRANNOC_HOST_PROJECT_FILE_H
#define BRANNOC_HOST_PROJECT_FILE_H

#include "host/driver_api.h"
#include "host/value_format.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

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
};

struct ProjectOptions {
    bool perStation = false;
    int defaultStation = 1;
    int language = 1;  // driver message language: 0 Chinese, 1 English
};

// Parses the text of a project file. On an error returns false with a message
// "NAME:LINE: ..." in *error.
bool parseProject(const QString &text, const QString &name, const DriverApi &api, const ProjectOptions &options,
                  QVector<ProjectVar> *vars, QString *error);
bool loadProjectFile(const QString &path, const DriverApi &api, const ProjectOptions &options,
                     QVector<ProjectVar> *vars, QString *error);

// The driver's kind argument for a family: 0 bit, 1 word.
int addressKindOf(const QString &family);

// The records ReCreatReadVarList takes, for the variables of one station
// (all of them when station is negative).
QList<ReadVarInfo> readVarInfos(const QVector<ProjectVar> &vars, int station = -1);

}  // namespace host

#endif  // BRANNOC_HOST_PROJECT_FILE_H
