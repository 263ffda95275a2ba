// SPDX-License-Identifier: Apache-2.0
// The files the host writes (the stats file, the write log). Both may be
// named in a directory that others can write to, so neither follows a
// symbolic link put in place of the file, nor writes to a FIFO, a device or
// a directory of that name.
#ifndef BRANNOC_HOST_RUN_OUTPUT_FILE_H
#define BRANNOC_HOST_RUN_OUTPUT_FILE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host {

// Whether path may be written: it does not exist yet (in a folder that
// does), or it is a regular file with one name. Else false with the reason in *error. The writers
// below check again when they write; this is for a refusal before a run.
bool outputPathUsable(const QString &path, QString *error);

// Replaces path with bytes as a whole: a new file next to it is written,
// flushed to disk and renamed over it, so that a reader (or a crash) sees
// the old file or the new one, never a part. A symbolic link at path is
// refused, not followed (and the rename would replace the link, not its
// target). The mode of a file replaced is kept; a new one gets 0666 less
// the umask.
bool replaceFile(const QString &path, const QByteArray &bytes, QString *error);

// A file appended to record by record, kept across runs: opened without
// following a symbolic link, only a regular file with one name, and each
// record handed to the kernel whole with one write before append() returns.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    bool open(const QString &path, QString *error);
    bool isOpen() const { return fd_ >= 0; }
    // The file's size now, or -1 when it is not open or cannot be asked.
    qint64 size() const;
    // Appends bytes; false with the reason in *error when not all of them
    // could be written, and then the part written is taken back.
    bool append(const QByteArray &bytes, QString *error);
    void close();

private:
    int fd_ = -1;
};

}  // namespace host

#endif  // BRANNOC_HOST_RUN_OUTPUT_FILE_H
