// SPDX-License-Identifier: Apache-2.0
// Smallest useful host: one cyclic read of "D" 0, ten words, station 1.
//
//   consumer          prints the first request frame and the reply length
//                     the driver expects:
//                       01 03 00 00 00 0A C5 CD
//                       reply 25
//   consumer PORT     also sends the request on the serial device PORT
//                     (115200 baud, 8N1), hands the reply to the driver and
//                     prints DataCom's result and the ten words read:
//                       DataCom 1
//                       D0-D9 1234 0 0 0 0 0 0 0 0 4321
//   consumer --german loads the installed German translation with a
//                     QTranslator and prints the driver's answer to the
//                     address check of the unknown family "Q":
//                       Dieses Register gibt es nicht!
//                     (BRANNOC_TRANSLATIONS_DIR: the directory the CMake
//                     package or the pkg-config file names.)
#include <Brannoc_WQ_Series.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
void onDone(int32_t, int32_t, int32_t, int32_t) {}

int openLine(const char *path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to want bytes; gives up after five seconds without a byte.
QByteArray readReply(int fd, int want) {
    QByteArray reply;
    char buffer[256];
    while (reply.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<int>(n));
    }
    return reply;
}
}  // namespace

int printGermanMessage(int argc, char **argv) {
#ifdef BRANNOC_TRANSLATIONS_DIR
    QCoreApplication app(argc, argv);
    QTranslator driverMessages;
    if (!driverMessages.load(QLocale(QLocale::German), QStringLiteral("Brannoc_WQ_Series"), QStringLiteral("_"),
                             QStringLiteral(BRANNOC_TRANSLATIONS_DIR)) ||
        !QCoreApplication::installTranslator(&driverMessages)) {
        std::fprintf(stderr, "no German translation in %s\n", BRANNOC_TRANSLATIONS_DIR);
        return 1;
    }
    int32_t address = 0;
    const QString message = CheckAddrCorrect(QStringLiteral("Q"), QStringLiteral("5"), &address, 0, 1, 1);
    std::printf("%s\n", message.toUtf8().constData());
    return 0;
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "built without BRANNOC_TRANSLATIONS_DIR\n");
    return 1;
#endif
}

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--german") == 0) return printGermanMessage(argc, argv);

    static ComInfo info;  // default station 1, 32 words per request
    SetComInfo(&info);
    RegistCallBackFuncIntf(onDone, 0);

    ReadVarInfo d0;
    d0.familyName = QStringLiteral("D");
    d0.address = 0;
    d0.count = 10;
    QList<ReadVarInfo> vars{d0};
    const int32_t blocks = ReCreatReadVarList(&vars);
    if (blocks != 1) {
        std::fprintf(stderr, "ReCreatReadVarList gave %d blocks, expected 1\n", static_cast<int>(blocks));
        return 1;
    }

    const ComFrame *frame = ComCommunication();
    if (!frame) {
        std::fprintf(stderr, "ComCommunication gave no frame\n");
        return 1;
    }
    if (frame->requestLength != frame->requestBytes.size()) {
        std::fprintf(stderr, "requestLength %d but %d bytes\n", static_cast<int>(frame->requestLength),
                     static_cast<int>(frame->requestBytes.size()));
        return 1;
    }
    for (int i = 0; i < frame->requestBytes.size(); ++i)
        std::printf("%s%02X", i ? " " : "", static_cast<unsigned>(static_cast<uint8_t>(frame->requestBytes[i])));
    std::printf("\nreply %d\n", static_cast<int>(frame->replyLength));
    if (argc < 2) return 0;

    const int fd = openLine(argv[1]);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const QByteArray request = frame->requestBytes;
    if (::write(fd, request.constData(), static_cast<size_t>(request.size())) != request.size()) {
        std::fprintf(stderr, "write to %s failed\n", argv[1]);
        ::close(fd);
        return 1;
    }
    QByteArray reply = readReply(fd, frame->replyLength);
    ::close(fd);
    const int32_t result = DataCom(&reply);
    std::printf("DataCom %d\n", static_cast<int>(result));

    QString family = QStringLiteral("D");
    QByteArray words;
    GetRegisterData(&family, 0, 1, &words, 10);
    std::printf("D0-D9");
    for (int i = 0; i + 1 < words.size(); i += 2)
        std::printf(" %u", static_cast<unsigned>(static_cast<uint8_t>(words[i])) |
                               static_cast<unsigned>(static_cast<uint8_t>(words[i + 1])) << 8);
    std::printf("\n");
    return result == 1 ? 0 : 1;
}
