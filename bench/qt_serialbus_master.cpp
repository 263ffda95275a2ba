// SPDX-License-Identifier: Apache-2.0
// A Qt SerialBus RTU master (QModbusRtuSerialMaster) that reads a fixed list
// of blocks over and over, as a yardstick for brannoc-host on the same line
// and the same read plan (scripts/bench).
//
//   qt_serialbus_master --port DEV --blocks FILE [--baud 115200] [--station 1]
//                       [--cycles N | --seconds S] [--timeout-ms 300]
//                       [--silence-us US] [--timer-slack-ns 1]
//
// The block file is the one libmodbus_master reads: "FUNC WIRE_ADDRESS
// QUANTITY" a line. One request is in flight at a time, sent when the
// previous reply has finished, as a polling master does. Qt keeps its own
// silence before each request, counted from the end of the last reply, in
// whole milliseconds: 3.5 characters rounded up below 19200 baud, 2 ms at
// 19200 baud and above (Qt SerialBus 5.15 rounds the 1750 us up). --silence-us
// asks for more (QModbusRtuSerialMaster::setInterFrameDelay, which rounds it
// up to whole milliseconds and never goes below the figure above); the
// silence Qt keeps is printed as silence_us. --timer-slack-ns sets the
// process's timer slack as libmodbus_master's does (default 1 ns,
// brannoc-host's own; 0 keeps the kernel's 50 us), so that the event loop's
// timed waits end on time.
//
// Prints the same key=value lines as libmodbus_master and silence_us; the
// same exit codes.
#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtSerialBus/QModbusDataUnit>
#include <QtSerialBus/QModbusReply>
#include <QtSerialBus/QModbusRtuSerialMaster>
#include <QtSerialPort/QSerialPort>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <utility>

namespace {

struct Block {
    QModbusDataUnit::RegisterType type;
    int address;
    int quantity;
};

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool readBlocks(const QString &path, QVector<Block> *blocks) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "qt_serialbus_master: cannot open %s\n", qPrintable(path));
        return false;
    }
    int lineNumber = 0;
    while (!f.atEnd()) {
        ++lineNumber;
        QString line = QString::fromLatin1(f.readLine());
        line = line.left(line.indexOf(QLatin1Char('#'))).simplified();
        if (line.isEmpty()) continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        bool ok[3] = {false, false, false};
        int numbers[3] = {0, 0, 0};
        if (fields.size() == 3)
            for (int i = 0; i < 3; ++i) numbers[i] = fields[i].toInt(&ok[i], 0);
        static const QModbusDataUnit::RegisterType types[] = {
            QModbusDataUnit::Coils, QModbusDataUnit::DiscreteInputs, QModbusDataUnit::HoldingRegisters,
            QModbusDataUnit::InputRegisters};
        const int function = numbers[0];
        const int limit = function <= 2 ? 2000 : 125;
        if (!ok[0] || !ok[1] || !ok[2] || function < 1 || function > 4 || numbers[1] < 0 || numbers[2] < 1 ||
            numbers[2] > limit || numbers[1] + numbers[2] > 0x10000) {
            std::fprintf(stderr, "qt_serialbus_master: %s:%d: expected FUNC(1..4) WIRE_ADDRESS QUANTITY\n",
                         qPrintable(path), lineNumber);
            return false;
        }
        blocks->append({types[function - 1], numbers[1], numbers[2]});
    }
    if (blocks->isEmpty()) std::fprintf(stderr, "qt_serialbus_master: %s holds no block\n", qPrintable(path));
    return !blocks->isEmpty();
}

class Reader : public QObject {
public:
    Reader(QModbusRtuSerialMaster *master, QVector<Block> blocks, int station, long cycles, double seconds)
        : master_(master), blocks_(std::move(blocks)), station_(station), cycles_(cycles), seconds_(seconds) {}

    void start() {
        cpuStart_ = cpuSeconds();
        clock_.start();
        next();
    }

private:
    void next() {
        if (index_ == blocks_.size()) {
            index_ = 0;
            ++done_;
            if ((cycles_ > 0 && done_ >= cycles_) ||
                (seconds_ > 0 && static_cast<double>(clock_.nsecsElapsed()) / 1e9 >= seconds_)) {
                finish();
                return;
            }
        }
        const Block &b = blocks_[index_++];
        QModbusReply *reply = master_->sendReadRequest(QModbusDataUnit(b.type, b.address, static_cast<quint16>(b.quantity)),
                                                       station_);
        if (!reply) {
            ++errors_;
            // Not queued (the device went away): go on from the event loop.
            QTimer::singleShot(0, this, [this] { next(); });
            return;
        }
        if (reply->isFinished()) {
            handle(reply);
            return;
        }
        connect(reply, &QModbusReply::finished, this, [this, reply] { handle(reply); });
    }

    void handle(QModbusReply *reply) {
        if (reply->error() != QModbusDevice::NoError) ++errors_;
        reply->deleteLater();
        next();
    }

    void finish() {
        const double elapsed = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
        const double cpu = cpuSeconds() - cpuStart_;
        std::printf("cycles=%ld\nerrors=%ld\nseconds=%.6f\ncycles_per_second=%.2f\ncpu_us_per_cycle=%.2f\nsilence_us=%d\n",
                    done_, errors_, elapsed, static_cast<double>(done_) / elapsed,
                    cpu * 1e6 / static_cast<double>(done_), master_->interFrameDelay());
        std::fflush(stdout);
        master_->disconnectDevice();
        QCoreApplication::exit(errors_ == 0 ? 0 : 1);
    }

    QModbusRtuSerialMaster *master_;
    QVector<Block> blocks_;
    int station_;
    long cycles_;
    double seconds_;
    int index_ = 0;
    long done_ = 0;
    long errors_ = 0;
    double cpuStart_ = 0;
    QElapsedTimer clock_;
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port("port", "Serial device.", "DEV");
    const QCommandLineOption blocks("blocks", "Block file: FUNC WIRE_ADDRESS QUANTITY a line.", "FILE");
    const QCommandLineOption baud("baud", "Line speed.", "N", "115200");
    const QCommandLineOption station("station", "Modbus station.", "N", "1");
    const QCommandLineOption cycles("cycles", "Stop after N cycles.", "N", "0");
    const QCommandLineOption seconds("seconds", "Stop after S seconds.", "S", "0");
    const QCommandLineOption timeoutMs("timeout-ms", "Reply time-out.", "MS", "300");
    const QCommandLineOption silence("silence-us", "Silence before a request, at least Qt's own.", "US", "-1");
    const QCommandLineOption slack("timer-slack-ns", "Timer slack of the process (0: the kernel's default).", "NS",
                                   "1");
    parser.addOptions({port, blocks, baud, station, cycles, seconds, timeoutMs, silence, slack});
    parser.addHelpOption();
    parser.process(app);

    bool ok[7];
    const int baudValue = parser.value(baud).toInt(&ok[0]);
    const int stationValue = parser.value(station).toInt(&ok[1]);
    const long cycleCount = parser.value(cycles).toLong(&ok[2]);
    const double secondCount = parser.value(seconds).toDouble(&ok[3]);
    const int timeoutValue = parser.value(timeoutMs).toInt(&ok[4]);
    const long slackValue = parser.value(slack).toLong(&ok[5]);
    const int silenceValue = parser.value(silence).toInt(&ok[6]);
    if (!parser.isSet(port) || !parser.isSet(blocks) || !ok[0] || !ok[1] || !ok[2] || !ok[3] || !ok[4] || !ok[5] ||
        !ok[6] || silenceValue < -1 || silenceValue > 1000000 || slackValue < 0 ||
        baudValue <= 0 || stationValue < 1 || stationValue > 247 || timeoutValue < 1 || cycleCount < 0 ||
        secondCount < 0 || (cycleCount == 0 && secondCount == 0)) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }
    if (slackValue > 0 && prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slackValue), 0UL, 0UL, 0UL) != 0) {
        std::perror("qt_serialbus_master: cannot set the timer slack");
        return 2;
    }
    QVector<Block> blockList;
    if (!readBlocks(parser.value(blocks), &blockList)) return 2;

    QModbusRtuSerialMaster master;
    master.setConnectionParameter(QModbusDevice::SerialPortNameParameter, parser.value(port));
    master.setConnectionParameter(QModbusDevice::SerialBaudRateParameter, baudValue);
    master.setConnectionParameter(QModbusDevice::SerialParityParameter, QSerialPort::NoParity);
    master.setConnectionParameter(QModbusDevice::SerialDataBitsParameter, QSerialPort::Data8);
    master.setConnectionParameter(QModbusDevice::SerialStopBitsParameter, QSerialPort::OneStop);
    master.setTimeout(timeoutValue);
    master.setNumberOfRetries(0);
    // -1 leaves Qt's own; Qt settles the figure when the device opens.
    master.setInterFrameDelay(silenceValue);
    if (!master.connectDevice() || master.state() != QModbusDevice::ConnectedState) {
        std::fprintf(stderr, "qt_serialbus_master: cannot open %s: %s\n", qPrintable(parser.value(port)),
                     qPrintable(master.errorString()));
        return 3;
    }

    Reader reader(&master, blockList, stationValue, cycleCount, secondCount);
    QTimer::singleShot(0, &reader, [&reader] { reader.start(); });
    return app.exec();
}
