// SPDX-License-Identifier: Apache-2.0
#include "host/run/output_file.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The reason a file found at the path may not be written, or empty.
QString refusalOf(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a symbolic link (not followed)");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("it is not a regular file");
    if (st.st_nlink > 1) return QStringLiteral("it is a regular file with more than one name (a hard link)");
    return QString();
}

bool writeAll(int fd, const char *data, qint64 size, int *error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

bool outputPathUsable(const QString &path, QString *error) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0) {
        const int err = errno;
        // Not there yet: its folder must be.
        if (err == ENOENT && QFileInfo(QFileInfo(path).path()).isDir()) return true;
        *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText(err));
        return false;
    }
    const QString why = refusalOf(st);
    if (why.isEmpty()) return true;
    *error = QStringLiteral("cannot write %1: %2").arg(path, why);
    return false;
}

bool replaceFile(const QString &path, const QByteArray &bytes, QString *error) {
    const QByteArray name = QFile::encodeName(path);
    auto fail = [&](const QString &why) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    };
    mode_t mode = 0666 & ~currentUmask();
    struct stat st;
    if (::lstat(name.constData(), &st) == 0) {
        const QString why = refusalOf(st);
        if (!why.isEmpty()) return fail(why);
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(errnoText(errno));
    }
    // The new file is made next to the old one, under a name nobody can
    // have put there before (O_EXCL), so that the rename stays in one file
    // system. A link put at the path meanwhile is replaced, not followed.
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(errnoText(errno));
    int err = 0;
    bool ok = ::fchmod(fd, mode) == 0 || (err = errno, false);
    ok = ok && writeAll(fd, bytes.constData(), bytes.size(), &err);
    ok = ok && (::fsync(fd) == 0 || (err = errno, false));
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    ok = ok && (::rename(temp.constData(), name.constData()) == 0 || (err = errno, false));
    if (!ok) {
        ::unlink(temp.constData());
        return fail(errnoText(err));
    }
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const QString &path, QString *error) {
    close();
    if (!outputPathUsable(path, error)) return false;
    // O_NOFOLLOW: a link put at the path between the check and here is not
    // followed either. O_NONBLOCK: a FIFO put there does not block the open.
    const QByteArray name = QFile::encodeName(path);
    const int fd =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(path, err == ELOOP   ? QStringLiteral("it is a symbolic link (not followed)")
                                : err == ENXIO ? QStringLiteral("it is not a regular file")
                                               : errnoText(err));
        return false;
    }
    struct stat st;
    const QString why = ::fstat(fd, &st) == 0 ? refusalOf(st) : errnoText(errno);
    if (!why.isEmpty()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    return true;
}

bool AppendFile::append(const QByteArray &bytes, QString *error) {
    if (fd_ < 0) {
        *error = QStringLiteral("not open");
        return false;
    }
    struct stat before;
    const bool sized = ::fstat(fd_, &before) == 0;
    int err = 0;
    if (writeAll(fd_, bytes.constData(), bytes.size(), &err)) return true;
    // A record cut short (a full disk, a size limit) is taken back, so that
    // the file ends with a whole record.
    if (sized) (void)::ftruncate(fd_, before.st_size);
    *error = errnoText(err);
    return false;
}

qint64 AppendFile::size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<qint64>(st.st_size);
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace host
