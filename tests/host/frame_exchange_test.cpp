// SPDX-License-Identifier: Apache-2.0
// The one exchange and verdict of the run loop and scan, against a line
// that answers as each row says: what the host makes of the reply, and what
// the driver is handed. The CRCs of the frames are CRC-16/MODBUS computed
// apart from the host (the same as pymodbus's computeCRC).
#include "host/run/frame_exchange.h"

#include <gtest/gtest.h>

namespace {

using namespace host;

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// A line that ends every exchange as told, with the reply told.
class ScriptedLink final : public Link {
public:
    ExchangeEnd end = ExchangeEnd::Done;
    QByteArray answer;
    int sent = 0;
    ExchangeEnd exchange(const char *, int, int, QByteArray *reply) override {
        if (end != ExchangeEnd::Stopped) ++sent;
        *reply = end == ExchangeEnd::Stopped ? QByteArray() : answer;
        return end;
    }

private:
    bool openLink(QString *) override { return true; }
    void closeLink() override {}
};

// What the driver was handed at its last DataCom.
QByteArray g_handed;
int g_dataComs = 0;
int32_t recordDataCom(QByteArray *reply) {
    ++g_dataComs;
    g_handed = reply ? *reply : QByteArray("null");
    return brannoc_wq::ResultRetry;
}

TEST(FrameExchange, OneVerdictOnEveryReplyAndNoSuspectReplyReachesTheDriver) {
    const QByteArray request = hex("010300000001840A");  // station 1, read D0 x1
    const struct Row {
        const char *what;
        ExchangeEnd end;
        const char *reply;
        int exception;
        int gatewayException;
        bool answered;
        int refusal;
        const char *handed;
    } rows[] = {
        {"no reply", ExchangeEnd::Done, "", 0, 0, false, 0, ""},
        {"a good reply", ExchangeEnd::Done, "010302002A399B", 0, 0, true, 0, "010302002A399B"},
        {"the controller's refusal", ExchangeEnd::Done, "018302C0F1", 0x02, 0, true, 0x02, "018302C0F1"},
        {"busy", ExchangeEnd::Done, "018306C132", 0x06, 0, true, 0x06, "018306C132"},
        {"a gateway's target failed to respond", ExchangeEnd::Done, "01830B00F7", 0x0B, 0x0B, false, 0, "01830B00F7"},
        {"a gateway's path unavailable", ExchangeEnd::Done, "01830AC137", 0x0A, 0x0A, false, 0, "01830AC137"},
        {"an exception with its CRC spoilt", ExchangeEnd::Done, "018302C0F2", 0, 0, true, 0, "018302C0F2"},
        {"another station's exception", ExchangeEnd::Done, "02830230F1", 0, 0, true, 0, "02830230F1"},
        // Suspect: the line did not stay quiet after the reply. Nothing of
        // it is decoded and the driver gets no reply; a gateway's word is
        // still no answer of the station.
        {"a suspect good reply", ExchangeEnd::Suspect, "010302002A399B", 0, 0, true, 0, ""},
        {"a suspect refusal", ExchangeEnd::Suspect, "018302C0F1", 0, 0, true, 0, ""},
        {"a suspect gateway's word", ExchangeEnd::Suspect, "01830B00F7", 0, 0x0B, false, 0, ""},
    };
    DriverApi api;
    api.dataCom = &recordDataCom;
    FrameExchange exchange;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ScriptedLink link;
        link.end = r.end;
        link.answer = hex(r.reply);
        const ReplyVerdict v = exchange.exchange(link, request.constData(), request.size(), 7);
        ASSERT_TRUE(v.sent());
        EXPECT_EQ(v.suspect(), r.end == ExchangeEnd::Suspect);
        EXPECT_EQ(v.exception(), r.exception);
        EXPECT_EQ(v.gatewayException(), r.gatewayException);
        EXPECT_EQ(v.answered(), r.answered);
        EXPECT_EQ(v.refusal(), r.refusal);
        EXPECT_EQ(exchange.reply(), hex(r.reply));  // as heard, for the trace
        g_dataComs = 0;
        exchange.handOver(api, v);
        EXPECT_EQ(g_dataComs, 1);
        EXPECT_EQ(g_handed, hex(r.handed));
        EXPECT_EQ(exchange.handedBytes(v), hex(r.handed).size());
    }
}

TEST(FrameExchange, AStopBeforeTheRequestSendsNothing) {
    const QByteArray request = hex("010300000001840A");
    ScriptedLink link;
    link.end = ExchangeEnd::Stopped;
    FrameExchange exchange;
    EXPECT_FALSE(exchange.exchange(link, request.constData(), request.size(), 7).sent());
    EXPECT_EQ(link.sent, 0);
}

}  // namespace
