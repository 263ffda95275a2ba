// SPDX-License-Identifier: Apache-2.0
#include "host/line/port_hold.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Where udev names the USB serial adapters plugged in, by maker and serial
// number, so that a name stays with its adapter.
const char kSerialById[] = "/dev/serial/by-id";
// At most this many of its names are given.
constexpr int kNamesShown = 3;
// The search for a process that has the device open looks at no more
// descriptors than this (a machine with many processes answers in time).
constexpr int kMaxDescriptorsSeen = 200000;

struct Holder {
    qint64 pid = 0;
    QString program;
};

QString programOf(qint64 pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly)) return QString();
    return QString::fromLocal8Bit(comm.readLine(64)).trimmed();
}

// The process that holds an advisory lock of flock on the file: the
// kernel lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF").
qint64 lockHolder(const struct stat &st) {
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    char line[256];
    qint64 found = 0;
    while (!found && std::fgets(line, sizeof line, locks)) {
        char kind[16] = {};
        long long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        // Waiting locks ("1: -> FLOCK ...") do not match the pattern.
        if (std::sscanf(line, "%*d: %15s %*s %*s %lld %x:%x:%llu", kind, &pid, &maj, &min, &inode) != 5) continue;
        if (std::strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            inode == static_cast<unsigned long long>(st.st_ino))
            found = pid;
    }
    std::fclose(locks);
    return found;
}

// Another process that has the device open: only those whose descriptors
// this user may see (its own, or all for root).
qint64 openerOf(dev_t device) {
    DIR *proc = ::opendir("/proc");
    if (!proc) return 0;
    const qint64 self = ::getpid();
    qint64 found = 0;
    int seen = 0;
    while (const dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long long pid = std::strtoll(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const QByteArray fdDir = "/proc/" + QByteArray(e->d_name) + "/fd";
        DIR *fds = ::opendir(fdDir.constData());
        if (!fds) continue;
        while (const dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.' || ++seen > kMaxDescriptorsSeen) continue;
            struct stat st {};
            if (::stat((fdDir + '/' + f->d_name).constData(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
        if (found || seen > kMaxDescriptorsSeen) break;
    }
    ::closedir(proc);
    return found;
}

Holder holderOf(const QString &path) {
    Holder h;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return h;
    h.pid = lockHolder(st);
    if (h.pid == 0 && S_ISCHR(st.st_mode)) h.pid = openerOf(st.st_rdev);
    if (h.pid != 0) h.program = programOf(h.pid);
    return h;
}

QString userName() {
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("$USER");
}

// A device that is not there: the names of the adapters that are.
QString missingAdvice() {
    QStringList names;
    bool more = false;
    if (DIR *dir = ::opendir(kSerialById)) {
        while (const dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            if (names.size() == kNamesShown) {
                more = true;
                break;
            }
            names << QString::fromLocal8Bit(e->d_name);
        }
        ::closedir(dir);
    }
    if (names.isEmpty())
        return QStringLiteral("no USB serial adapter is plugged in (none is named in %1/)")
            .arg(QLatin1String(kSerialById));
    names.sort();
    return QStringLiteral("the USB serial adapters plugged in are %1/%2%3")
        .arg(QLatin1String(kSerialById), names.join(QStringLiteral(", %1/").arg(QLatin1String(kSerialById))),
             more ? QStringLiteral(", ...") : QString());
}

// A device this user may not open: the group that may.
QString accessAdvice(const QString &path) {
    struct stat st {};
    const group *g = nullptr;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        g = ::getgrgid(st.st_gid);
    const QString user = userName();
    if (g && std::strcmp(g->gr_name, "root") != 0)
        return QStringLiteral("add %1 to its group %2 (sudo usermod -aG %2 %1), then log in again")
            .arg(user, QString::fromLocal8Bit(g->gr_name));
    return QStringLiteral("the user %1 has no read and write access to it; serial ports mostly belong to the "
                          "group dialout (sudo usermod -aG dialout %1, then log in again)")
        .arg(user);
}

// What to say when no holder is found: unknown (nothing), or unknownTail.
QString inUse(const QString &portName, const QString &unknownTail) {
    const Holder h = holderOf(deviceLocation(portName));
    QString who = unknownTail;
    if (h.pid != 0)
        who = h.program.isEmpty() ? QStringLiteral(" (pid %1)").arg(h.pid)
                                  : QStringLiteral(" (pid %1, %2)").arg(h.pid).arg(h.program);
    return QStringLiteral("cannot open the port %1: in use by another program%2").arg(portName, who);
}

QString openFailure(const QString &portName, const QString &path, int errnoValue) {
    const QString head = QStringLiteral("cannot open the port %1: %2")
                             .arg(portName, QString::fromLocal8Bit(std::strerror(errnoValue)));
    switch (errnoValue) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return head + QStringLiteral("; ") + missingAdvice();
    case EACCES:
    case EPERM:
        return head + QStringLiteral("; ") + accessAdvice(path);
    case EBUSY:
        // The kernel's exclusive mode: a program holds it so, or one killed
        // while another kept the port open left it so.
        return inUse(portName, QStringLiteral(", or left in exclusive use by one that was killed while another "
                                              "keeps the port open (restart that one)"));
    default:
        return head;
    }
}

}  // namespace

QString deviceLocation(const QString &portName) {
    if (portName.startsWith(QLatin1Char('/')) || portName.startsWith(QLatin1String("./")) ||
        portName.startsWith(QLatin1String("../")))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

int holdPort(const QString &portName, QString *error) {
    const QString path = deviceLocation(portName);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = openFailure(portName, path, errno);
        return -1;
    }
    // A file system without advisory locks leaves the port unheld, not
    // unusable.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        *error = inUseMessage(portName);
        return -1;
    }
    return fd;
}

void leaveExclusiveMode(int fd) { ::ioctl(fd, TIOCNXCL); }

QString inUseMessage(const QString &portName) { return inUse(portName, QString()); }

}  // namespace host
