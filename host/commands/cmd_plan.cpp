// SPDX-License-Identifier: Apache-2.0
// brannoc-host plan: the driver's read plan of a project and what a cycle
// of it costs on the line, as a table, csv (or the same with tabs) or JSON.
#include "host/commands/command_line.h"
#include "host/commands/commands.h"
#include "host/commands/plan_cycles.h"
#include "host/line/line_timing.h"
#include "host/project/families.h"
#include "host/run/host_run.h"
#include "host/run/line_options.h"
#include "host/run/slow_reads.h"
#include "host/project/project_file.h"
#include "host/project/read_plan.h"
#include "host/run/value_output.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVector>

#include <cstdio>

namespace host::cli {

namespace {

// Plans the reads of a project with the driver and works out what they cost on the line.
// planCommand settles the options, loads the driver and the project, fixes the block size through
// planCycles, and only then cuts the final blocks and sums their load. Each block becomes one Row
// at the same index, and csv, JSON and the table all print from these rows, so the two lists must
// stay in step. With --map the command ends earlier and prints the wire windows of the families,
// with neither project nor driver.
struct Row {
    // address is the planned item's own number, while function and wire are read back from the
    // bytes of the request, so they show what would go out on the line.
    int station, address, function, wire, replyLength, units;
    qint64 everyMs;
    // count is the wording for the table, such as "16 bits" or "1 word"; csv and JSON give units
    // and the unit's name apart.
    QString family, count, request, cut;
    QString addresses;  // the first and the last, as written: D100-D131, X0-X17
    bool bits;
};

// "0x" and the upper-case hex digits, at least width of them.
QString hex(int value, int width) {
    // The width is a minimum: hex(3, 2) gives 0x03 and hex(255, 4) gives 0x00FF, while a value
    // with more digits is kept whole.
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

// One header line, one line a block, then the totals as key/value lines
// after a "#" so that a reader can take the blocks alone.
void printDelimited(const QVector<Row> &rows, const QVector<PlannedBlock> &blocks, const LineLoad &load, int baud,
                    int silenceUs, char sep) {
    const PlanTotals &t = load.cycle;
    // The header is written with commas and then switched to the separator, so no column name may
    // contain a comma itself. Its order must match the list of fields in the loop below.
    QByteArray out = QByteArray("block,station,family,address,unit,units,function,wire,reply_bytes,request_bytes,"
                                "every_ms,cut,request,addresses\n")
                         .replace(',', sep);
    for (int i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The size of the request comes from blocks, the rest from rows, which is why both lists
        // need the same order and length. Of these fields only the cut note is passed through
        // csvField.
        out += QStringList{QString::number(i + 1), QString::number(r.station), r.family, QString::number(r.address),
                           r.bits ? QStringLiteral("bit") : QStringLiteral("word"), QString::number(r.units),
                           hex(r.function, 2), hex(r.wire, 4),
                           QString::number(r.replyLength), QString::number(blocks[i].request.size()),
                           QString::number(r.everyMs), csvField(r.cut, sep), r.request, r.addresses}
                   .join(QLatin1Char(sep))
                   .toUtf8();
        out += '\n';
    }
    // Each total is a line of its own with the key right behind the "#", for example "#baud,9600"
    // in csv; the tabbed form differs only in the separator.
    const auto total = [&out, sep](const char *key, const QString &value) {
        out += '#';
        out += key;
        out += sep;
        out += value.toUtf8();
        out += '\n';
    };
    // The request, byte and time totals cover the blocks read every cycle. Slow blocks are not in
    // them and have their own slow_ lines; busy_share comes last.
    total("requests", QString::number(t.requests));
    total("request_bytes", QString::number(t.requestBytes));
    total("reply_bytes", QString::number(t.replyBytes));
    total("baud", QString::number(baud));
    total("silence_us", QString::number(silenceUs));
    total("line_ms", QString::number(t.lineTimeMs, 'f', 3));
    total("silence_ms", QString::number(t.silenceTimeMs, 'f', 3));
    total("cycle_ms", QString::number(t.cycleTimeMs(), 'f', 3));
    total("slow_requests", QString::number(load.slowBlocks));
    total("slow_requests_per_s", QString::number(load.slowRequestsPerSecond, 'f', 3));
    total("slow_share", QString::number(load.slowShare, 'f', 4));
    total("busy_share", QString::number(load.busyShare, 'f', 4));
    // The whole text goes out in one write with its byte count, after all rows and totals have
    // been built.
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
}

// "line busy 62 % at 9600 baud (fast cycle 38.2 ms; slow blocks 2.0 % of
// the line)", and what falls behind when the line cannot keep up.
QString busyLine(const LineLoad &load, int baud) {
    const double cycleMs = load.cycle.cycleTimeMs();
    // The shares are fractions of the line's time, so 0.62 is shown as 62 %.
    QString line = QStringLiteral("line busy %1 % at %2 baud (").arg(100 * load.busyShare, 0, 'f', 0).arg(baud);
    // Without a block that is read every cycle there is no cycle time to name, so the text says
    // that instead of printing a figure.
    line += load.cycle.requests > 0 ? QStringLiteral("fast cycle %1 ms").arg(cycleMs, 0, 'f', 1)
                                    : QStringLiteral("no block read every cycle");
    if (load.slowBlocks > 0) line += QStringLiteral("; slow blocks %1 % of the line").arg(100 * load.slowShare, 0, 'f', 1);
    line += QLatin1Char(')');
    // This case must be tested first: the other branch divides by 1 - slowShare, which is zero or
    // negative once the slow blocks take the whole line.
    if (load.slowShare >= 1) {
        line += QStringLiteral(": the slow blocks need more than the line has, and are read less often than asked");
    } else if (load.cycle.requests > 0 && load.slowBlocks > 0) {
        // Between two cycles (back to back, each lengthened by the slow
        // reads in its turn) at most SlowReads::kFramesAtOnce go out.
        const double duePerCycle = load.slowRequestsPerSecond * cycleMs / (1 - load.slowShare) / 1000;
        // For example, 10 slow requests a second, a 40 ms cycle and a slowShare of 0.2 stretch the
        // cycle to 40 / 0.8 = 50 ms, in which 10 * 50 / 1000 = 0.5 requests fall due. Only a
        // figure above the limit adds the warning; one equal to it still fits.
        if (duePerCycle > SlowReads::kFramesAtOnce)
            line += QStringLiteral(": %1 slow requests fall due per cycle and at most %2 go between two cycles, so "
                                   "they are read less often than asked")
                        .arg(duePerCycle, 0, 'f', 1)
                        .arg(SlowReads::kFramesAtOnce);
    }
    return line;
}

// The family addresses of every wire window and where they go: the
// Modbus space, the wire addresses and the functions, from the protocol's
// one table (protocol/families.h).
int printModbusMap(OutputFormat output) {
    const QVector<WireWindowRow> rows = wireWindowRows();
    // Inside this lambda hex is the flag, which hides the hex() function above; the digits come
    // from wireHex.
    const auto range = [](int first, int last, bool hex) {
        return hex ? QStringLiteral("%1-%2").arg(wireHex(first), wireHex(last))
                   : QStringLiteral("%1-%2").arg(first).arg(last);
    };
    QByteArray out;
    if (output == OutputFormat::Csv || output == OutputFormat::Tsv) {
        const char sep = fieldSeparator(output);
        // As in the plan's csv, the header is switched to the separator, so its names must stay
        // free of commas and in the order of the fields below.
        out = QByteArray("family,first,last,space,wire_first,wire_last,read,write\n").replace(',', sep);
        for (const WireWindowRow &r : rows) {
            const QString name = QLatin1String(r.family->name);
            // A family that cannot be written leaves the last field empty, so every row keeps its
            // eight columns. The write functions go through csvField because their text may name
            // more than one.
            out += QStringList{name, name + addressText(*r.family, r.first), name + addressText(*r.family, r.last),
                               modbusSpaceName(*r.family), wireHex(r.wireFirst), wireHex(r.wireLast),
                               functionText(r.functions.read),
                               r.family->writable ? csvField(writeFunctionsText(r.functions), sep) : QString()}
                       .join(QLatin1Char(sep))
                       .toUtf8() +
                   '\n';
        }
    } else if (output == OutputFormat::Json) {
        QJsonArray list;
        for (const WireWindowRow &r : rows) {
            QJsonObject o;
            const QString name = QLatin1String(r.family->name);
            o.insert(QStringLiteral("family"), name);
            o.insert(QStringLiteral("first"), name + addressText(*r.family, r.first));
            o.insert(QStringLiteral("last"), name + addressText(*r.family, r.last));
            o.insert(QStringLiteral("space"), modbusSpaceName(*r.family));
            // JSON carries the wire addresses as plain numbers, where csv has them as hex text.
            o.insert(QStringLiteral("wire_first"), r.wireFirst);
            o.insert(QStringLiteral("wire_last"), r.wireLast);
            o.insert(QStringLiteral("read"), r.functions.read);
            // The write entry is an array in every case: empty for a family that is only read,
            // with one function if writeMany is 0, and with two otherwise.
            QJsonArray writes;
            if (r.family->writable) {
                writes.append(r.functions.writeOne);
                if (r.functions.writeMany) writes.append(r.functions.writeMany);
            }
            o.insert(QStringLiteral("write"), writes);
            list.append(o);
        }
        out = QJsonDocument(QJsonObject{{QStringLiteral("windows"), list}}).toJson(QJsonDocument::Indented);
    } else {
        // The heading and the rows go through the same lambda, so their columns line up. A
        // negative width pads on the right; it is a minimum, so a longer text is not cut but
        // pushes the rest of its line along.
        const auto line = [&out](const QString &family, const QString &addresses, const QString &space,
                                 const QString &hex, const QString &decimal, const QString &read,
                                 const QString &write) {
            out += QStringLiteral("%1  %2  %3  %4  %5  %6  %7")
                       .arg(family, -6).arg(addresses, -14).arg(space, -17).arg(hex, -13).arg(decimal, -11)
                       .arg(read, -4).arg(write)
                       .toUtf8() +
                   '\n';
        };
        line(QStringLiteral("family"), QStringLiteral("addresses"), QStringLiteral("Modbus space"),
             QStringLiteral("wire (hex)"), QStringLiteral("(decimal)"), QStringLiteral("read"),
             QStringLiteral("write"));
        // addressRangeText wants a first address and a count, and both ends of the window belong
        // to it, hence the + 1: 0 to 1023 is 1024 addresses.
        for (const WireWindowRow &r : rows)
            line(QLatin1String(r.family->name), addressRangeText(*r.family, r.first, r.last - r.first + 1),
                 modbusSpaceName(*r.family), range(r.wireFirst, r.wireLast, true),
                 range(r.wireFirst, r.wireLast, false), functionText(r.functions.read),
                 r.family->writable ? writeFunctionsText(r.functions) : QStringLiteral("-"));
        // The closing text takes its example from this family, and x is dereferenced without a
        // test, so the family table has to keep an entry named X.
        const Family *x = findFamily(QStringLiteral("X"));
        // The example passes 15 because octal 17 is 1 * 8 + 7 = 15; the text and that number must
        // be changed together.
        out += QStringLiteral("\nA family address goes to its window's first wire address plus its distance\n"
                              "from the window's first address; no request crosses a window's end. Wire\n"
                              "addresses are the protocol's, from 0 (a master that counts from 1 adds 1).\n"
                              "X and Y addresses are written in octal: X17 is %1. The driver's editor\n"
                              "takes fewer addresses in some families: brannoc-host check FAMILY TEXT says,\n"
                              "with the wire address.\n")
                   .arg(wireRangeText(*x, 15, 1))
                   .toUtf8();
    }
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return kExitOk;
}

}  // namespace

// Returns the exit code of the run. The steps build on one another: settings before the project,
// since it needs the default station, and the final block size before the blocks that are printed.
int planCommand(const QStringList &args) {
    QCommandLineParser p;
    p.addOptions({{QStringLiteral("project"), QStringLiteral("Project file (required; '-': standard input)."),
                   QStringLiteral("file")},
                  libraryOptionDefinition(),
                  {QStringLiteral("output"), withDefault("table, csv or json.", "table"), QStringLiteral("kind"),
                   QStringLiteral("table")},
                  {QStringLiteral("map"),
                   QStringLiteral("Instead of a plan: every family's addresses and the Modbus function and wire "
                                  "addresses they go to (no project, no driver).")}});
    p.addOptions(driverOptionDefinitions());
    const int early = parseCommand(p, args, QStringLiteral("plan"), QStringLiteral("--project FILE [options]"),
                                   QStringLiteral("Prints the driver's read plan for a project."));
    // Anything from 0 up is a finished run's exit code and is handed straight back; a negative
    // value lets the plan go on.
    if (early >= 0) return early;
    QString error;
    DriverSettings d;
    // The driver settings are read before --map is looked at, so a bad driver option ends a map
    // run too.
    if (!readDriverSettings(p, &d, &error)) return badArguments(error);
    OutputFormat output = OutputFormat::Table;
    if (!parseOutputFormat(p.value(QStringLiteral("output")), &output)) return badArguments(outputFormatError());
    // The map leaves here, before the library is loaded, and so works on a machine without the
    // driver. A project given with it is refused, not dropped.
    if (p.isSet(QStringLiteral("map"))) {
        if (p.isSet(QStringLiteral("project"))) return badArguments(QStringLiteral("--map takes no project"));
        return printModbusMap(output);
    }
    if (!p.isSet(QStringLiteral("project"))) return badArguments(QStringLiteral("--project (or --map) is required"));

    DriverLibrary library;
    if (!loadDriver(p, &library)) return kExitLibraryFailed;
    const DriverApi &api = library.api();
    ProjectOptions po;
    // The parser gets the same station settings as the driver's record below. If the two differed,
    // variables could be parsed for one station and planned for another.
    po.perStation = d.perStation;
    po.defaultStation = d.station;
    po.language = d.language;
    QVector<ProjectVar> vars;
    // Unlike the check command, which lists bad lines, this one gives a single message and stops.
    if (!loadProject(p.value(QStringLiteral("project")), api, po, &stopRequested, &vars, &error)) {
        printError(error);
        return kExitBadProject;
    }

    // A settings record of its own: the driver instance is fresh and never
    // talks to a line here.
    ComInfo info;
    // The record is filled before the driver gets it. Its block size is the one asked for and may
    // still be replaced once the cycles are compared.
    info.blockSize = d.blockSize;
    info.defaultStation = d.station;
    info.perItemStation = d.perStation ? 1 : 0;
    api.setComInfo(&info);
    // A negative silence stands for "not given" and is derived from the baud rate; an explicit 0
    // is kept as it is.
    const int silenceUs = d.silenceUs >= 0 ? d.silenceUs : defaultSilenceUs(d.baud);
    // The cycle at every block size and of the best cut; --block-size auto
    // plans at the fastest size.
    const PlanCycles cycles = planCycles(api, &info, vars, d.perStation, d.baud, silenceUs, d.blockSize, d.blockSizeAuto);
    // The chosen size goes back into both records: planReads cuts by info, while the note and the
    // printed figures use d. With only one of them updated, the output would name a block size
    // that its blocks were not cut with.
    d.blockSize = info.blockSize = cycles.blockSize;
    const QVector<PlannedBlock> blocks = planReads(api, &info, vars, d.perStation);
    // On stderr, whatever the output: csv and json stay as they parse.
    const QString apart = readApartNote(vars, valuesReadApart(vars, d.blockSize), d.blockSize, d.perStation);
    if (!apart.isEmpty()) printError(apart);
    // The load is summed from the final blocks, so the totals describe the very requests listed in
    // the output.
    const LineLoad load = lineLoad(blocks, d.baud, silenceUs);
    const PlanTotals &t = load.cycle;

    QVector<Row> rows;
    for (int i = 0; i < blocks.size(); ++i) {
        const PlannedBlock &b = blocks[i];
        const Family *f = findFamily(b.item.familyName);
        // A family name that the host's table does not know counts as words here, and its address
        // is written in the plain form further down.
        const bool bits = f && f->bit;
        const QByteArray &r = b.request;
        Row row;
        row.station = b.item.station;
        row.family = b.item.familyName;
        row.address = b.item.address;
        row.bits = bits;
        row.units = blockUnits(b.item);
        row.everyMs = b.everyMs;
        row.count = bits ? QStringLiteral("%1 bits").arg(row.units)
                         : QStringLiteral("%1 word%2").arg(row.units).arg(row.units == 1 ? QString() : QStringLiteral("s"));
        // The first byte of a request is the station and the second the function. The cast matters
        // where char is signed, as a byte from 0x80 up would otherwise turn negative. A request
        // too short to hold the field shows 0.
        row.function = r.size() >= 2 ? static_cast<uint8_t>(r[1]) : 0;
        // The wire address is sent high byte first: a request that begins 01 03 10 64 gives
        // function 3 and wire (0x10 << 8) | 0x64 = 0x1064.
        row.wire = r.size() >= 4 ? (static_cast<uint8_t>(r[2]) << 8) | static_cast<uint8_t>(r[3]) : 0;
        row.replyLength = b.replyLength;
        // The bytes are shown in the order they are sent, as upper-case pairs with a space
        // between, such as "01 03 10 64".
        row.request = QString::fromLatin1(r.toHex(' ').toUpper());
        row.cut = cutNote(blocks, i);
        // Without a known family there is no rule for writing its addresses, so the name is simply
        // followed by the decimal number of the first one.
        row.addresses = f ? addressRangeText(*f, row.address, row.units) : row.family + QString::number(row.address);
        rows.append(row);
    }

    if (output == OutputFormat::Csv || output == OutputFormat::Tsv) {
        printDelimited(rows, blocks, load, d.baud, silenceUs, fieldSeparator(output));
        // The cycle comparison follows the totals with the same separator. Both go through
        // stdout's one buffer, so they come out in this order.
        std::fputs(planCyclesLines(cycles, fieldSeparator(output)).constData(), stdout);
        return kExitOk;
    }
    if (output == OutputFormat::Json) {
        QJsonArray list;
        for (int i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            QJsonObject o;
            o.insert(QStringLiteral("station"), r.station);
            o.insert(QStringLiteral("family"), r.family);
            o.insert(QStringLiteral("address"), r.address);
            o.insert(QStringLiteral("unit"), r.bits ? QStringLiteral("bit") : QStringLiteral("word"));
            o.insert(QStringLiteral("units"), r.units);
            // function and wire are numbers here, not the 0x texts of the csv; the request stays
            // text in hex.
            o.insert(QStringLiteral("function"), r.function);
            o.insert(QStringLiteral("wire"), r.wire);
            o.insert(QStringLiteral("reply_bytes"), r.replyLength);
            o.insert(QStringLiteral("request_bytes"), blocks[i].request.size());
            // The 64-bit figures are handed over as double, the number type of JSON; whole numbers
            // up to 2^53 stay exact.
            o.insert(QStringLiteral("every_ms"), static_cast<double>(r.everyMs));
            o.insert(QStringLiteral("cut"), r.cut);
            o.insert(QStringLiteral("request"), r.request);
            o.insert(QStringLiteral("addresses"), r.addresses);
            list.append(o);
        }
        QJsonObject root;
        root.insert(QStringLiteral("variables"), vars.size());
        // This is the size the plan was really cut with, which under --block-size auto is the
        // chosen one.
        root.insert(QStringLiteral("block_size"), d.blockSize);
        root.insert(QStringLiteral("blocks"), list);
        root.insert(QStringLiteral("requests"), t.requests);
        root.insert(QStringLiteral("request_bytes"), static_cast<double>(t.requestBytes));
        root.insert(QStringLiteral("reply_bytes"), static_cast<double>(t.replyBytes));
        root.insert(QStringLiteral("baud"), d.baud);
        root.insert(QStringLiteral("silence_us"), silenceUs);
        root.insert(QStringLiteral("line_ms"), t.lineTimeMs);
        root.insert(QStringLiteral("silence_ms"), t.silenceTimeMs);
        root.insert(QStringLiteral("cycle_ms"), t.cycleTimeMs());
        root.insert(QStringLiteral("slow_requests"), load.slowBlocks);
        root.insert(QStringLiteral("slow_requests_per_s"), load.slowRequestsPerSecond);
        root.insert(QStringLiteral("slow_share"), load.slowShare);
        root.insert(QStringLiteral("busy_share"), load.busyShare);
        // The cycle comparison adds its keys to the same root object, so it has to come before the
        // document is made from it.
        insertPlanCycles(&root, cycles);
        std::printf("%s", QJsonDocument(root).toJson(QJsonDocument::Indented).constData());
        return kExitOk;
    }

    // A word of block size stands for 8 bits in a bit read, so 32 words are shown as 256 bits. The
    // split into fast and slow blocks appears only if there are slow ones.
    std::printf("%d variables, block size %d words (%d bits): %d read blocks%s\n", vars.size(), d.blockSize,
                8 * d.blockSize, blocks.size(),
                load.slowBlocks > 0 ? QStringLiteral(" (%1 every cycle, %2 slow)")
                                          .arg(t.requests)
                                          .arg(load.slowBlocks)
                                          .toUtf8()
                                          .constData()
                                    : "");
    std::printf("%-4s %-7s %-6s %-13s %-10s %-12s %-8s %-8s %-7s %s\n", "#", "station", "family", "addresses",
                "count", "rate", "function", "wire", "reply", "request");
    for (int i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The widths repeat those of the heading. The two hex columns are padded by hand: 0x03 and
        // five spaces fill 9 places, as do 0x1064 and three, which equals the heading's 8 and its
        // space. A change to one format needs the same change in the other.
        std::printf("%-4d %-7d %-6s %-13s %-10s %-12s 0x%02X     0x%04X   %-7d %s%s\n", i + 1, r.station,
                    r.family.toUtf8().constData(), r.addresses.toUtf8().constData(), r.count.toUtf8().constData(),
                    rateText(r.everyMs).toUtf8().constData(), r.function, r.wire,
                    r.replyLength, r.request.toUtf8().constData(),
                    r.cut.isEmpty() ? "" : QStringLiteral("  (%1)").arg(r.cut).toUtf8().constData());
    }
    // The casts make the byte totals fit %lld whatever 64-bit type they have.
    std::printf("per cycle: %d requests, %lld request bytes, %lld reply bytes\n", t.requests,
                static_cast<long long>(t.requestBytes), static_cast<long long>(t.replyBytes));
    if (load.slowBlocks > 0)
        std::printf("slow blocks: %d requests, %.2f a second, between the cycles\n", load.slowBlocks,
                    load.slowRequestsPerSecond);
    // The cycle time is the sum of the two parts in brackets. At 11 bits a byte and 9600 baud a
    // byte takes 11 / 9600 s, about 1.15 ms, so 100 bytes need about 115 ms before any silence is
    // added.
    std::printf("estimated cycle time at %d baud: %.2f ms (%.2f ms on the line at 11 bits a byte + %.2f ms of "
                "%d us silences)\n",
                d.baud, t.cycleTimeMs(), t.lineTimeMs, t.silenceTimeMs, silenceUs);
    // A line that cannot keep up is reported in this text only; the exit code is still kExitOk.
    std::printf("%s\n", busyLine(load, d.baud).toUtf8().constData());
    // fputs adds no line end, so the table has to bring its own.
    std::fputs(planCyclesTable(cycles, d.baud).constData(), stdout);
    return kExitOk;
}

}  // namespace host::cli
