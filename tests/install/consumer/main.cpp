// Smallest useful host: one cyclic read of "D" 0, ten words, station 1.
// Prints the first request frame and the reply length the driver expects:
//   01 03 00 00 00 0A C5 CD
//   reply 25
#include <Brannoc_WQ_Series.h>

#include <cstdio>

namespace {
void onDone(int32_t, int32_t, int32_t, int32_t) {}
}  // namespace

int main() {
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
    return 0;
}
