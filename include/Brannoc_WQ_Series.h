// SPDX-License-Identifier: Apache-2.0
// Brannoc_WQ_Series: Modbus RTU driver for the Brannoc WQ controller family.
//
// This is the header an HMI host program includes. It declares the records
// that cross the library boundary, the completion callback and the exported
// functions. All exports have C linkage and work on the one driver instance
// that exists while the library is loaded.
//
// Calling order
//   1. Load the library (the driver instance is constructed).
//   2. SetComInfo(&info) and RegistCallBackFuncIntf(cb, 0) before the first
//      ComCommunication(). The ComInfo record stays owned by the host and must
//      outlive every call; the driver reads and writes some of its fields.
//   3. Fill the lists at any time: ReCreatReadVarList / AddListReadVar (cyclic
//      reads), AddListOnceReadVar (one-shot reads), SetRegisterData /
//      AddListWriteVar (writes).
//   4. On one thread, loop:
//        ComFrame *f = ComCommunication();
//        if (f) { send f->requestBytes (f->requestLength bytes);
//                 collect up to f->replyLength bytes or time out;
//                 DataCom(&reply); }      // exactly once per frame sent
//   5. Read values with GetRegisterData from any thread.
//
// Ownership: list functions copy the host's records. A ComFrame returned by
// ComCommunication belongs to the driver and stays valid until the DataCom
// call that answers it; the host must not free or change it.
//
// Threads: ComCommunication and DataCom belong to one communication thread.
// The list and value functions may be called from any thread.
//
// Callback rule: the HostCallback runs while the driver's list lock is held:
// on the communication thread inside DataCom (an item answered or given up)
// or inside ComCommunication (an item that cannot be framed, given up before
// anything is sent), and on the calling thread inside SetRegisterData or
// AddListOnceReadVar (a write or read that does not fit its list, or a write
// no window of its family maps, given up before anything is queued). It must
// not call AddListReadVar, AddListWriteVar, AddListOnceReadVar,
// ReCreatReadVarList or SetRegisterData (they take that lock and would
// deadlock); record the event and act on it afterwards.
//
// Result codes of DataCom: 1 good reply; 0 bad reply, the same frame will be
// sent again; 11..22 given up after CRC/mismatch failures, 41..52 after no
// reply, 71..82 after a wrong reply length, an exception reply among them
// (base + hostKey when hostKey is 0..11, the bare base otherwise).
//
// Value formats (GetRegisterData / SetRegisterData): bit families one byte per
// bit (1 = ON); word families two bytes per word, low byte first.
#ifndef BRANNOC_WQ_SERIES_H
#define BRANNOC_WQ_SERIES_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <cstdint>

#if defined(BRANNOC_BUILDING_LIBRARY)
#define BRANNOC_EXPORT __attribute__((visibility("default")))
#else
#define BRANNOC_EXPORT
#endif

// One variable or read block (60 bytes on a 32-bit host).
struct VarItem {
    int32_t hostKey = 0;     // +0  returned in the callback; read blocks carry 0
    int32_t hostRef = 0;     // +4  returned in the callback; read blocks carry -1
    int32_t operation = 0;   // +8  0 read, 1 write
    int32_t hostValueA = 0;  // +12 copied from ComInfo::hostValueA
    int32_t hostValueB = 0;  // +16 copied from ComInfo::hostValueB
    int32_t reserved20 = 0;  // +20
    QString familyName;      // +24 "X" "Y" "M" "S" "T" "C" "D" "TD" "CD" "ED" "FD"
    QString label;           // +28 host text carried along
    int32_t reserved32 = 0;  // +32
    int32_t address = 0;     // +36 family address (X/Y: value of the octal text)
    int32_t station = 0;     // +40 Modbus station; 0 = broadcast, no reply
    int32_t count = 0;       // +44 words; 8-bit groups for planned bit reads
    int32_t reserved48 = 0;  // +48
    int32_t reserved52 = 0;  // +52
    QByteArray value;        // +56 write value bytes; empty for reads
};

// The host's settings record. Fields not named here belong to the host.
struct ComInfo {
    int32_t hostHeader[4] = {0, 0, 0, 0};  // +0..+12 host's own
    int32_t blockSize = 32;       // +16 words per request (8x as many bits)
    int32_t hostField20 = 0;      // +20 host's own
    int32_t defaultStation = 1;   // +24
    int32_t retryLimit = 3;       // +28 resends allowed after a bad reply
    int32_t failCount = 0;        // +32 bad replies towards the retry limit
    int32_t perItemStation = 0;   // +36 0: one station; else per-item stations
    int32_t cleared40 = 0;        // +40 set to 0 by SetComInfo
    int32_t framesExpected = 0;   // +44
    int32_t framesAnswered = 0;   // +48
    int32_t cleared52 = 0;        // +52 set to 0 by SetComInfo
    int32_t hostValueA = 0;       // +56 copied into items the driver makes
    int32_t hostValueB = 0;       // +60 copied into items the driver makes
    int32_t mode = 2;             // +64 2 = online (writes are queued)
    int32_t cycleComplete = 0;    // +68 1 when a pass over the cyclic list finished
    int32_t hostTag = 0;          // +72 first argument of every callback
};

// One request frame (92 bytes on a 32-bit host), owned by the driver.
struct ComFrame {
    QByteArray requestBytes;        // +0  complete request, CRC included
    int32_t requestLength = 0;      // +4
    int32_t replyLength = 0;        // +8  expected reply length; 0 = no reply
    int32_t replyHeaderLength = 0;  // +12 3 for reads, 0 for writes
    int32_t replyDataLength = 0;    // +16 data bytes of a read reply
    VarItem item;                   // +20 the item the frame was built from
    int32_t reserved[3] = {0, 0, 0};  // +80
};

// The host's record of one variable to read cyclically (32 bytes on 32-bit).
struct ReadVarInfo {
    QString hostText0;                   // +0  host's own
    uint8_t hostBytes[4] = {0, 0, 0, 0};  // +4  host's own
    QString hostText8;                   // +8  host's own
    QString label;                       // +12 copied into the block's label
    QString familyName;                  // +16
    int32_t count = 0;                   // +20 bits or words
    int32_t hostValue24 = 0;             // +24 host's own
    int32_t address = 0;                 // +28 bit or word address
};

// Completion callback: status 1 finished, 2 given up. Once per variable (same
// key and reference): 2 when any of its items was given up.
typedef void (*HostCallback)(int32_t hostTag, int32_t hostKey, int32_t hostRef, int32_t status);

// Names for the numbers that cross the boundary.
namespace brannoc_wq {

// VarItem::operation
enum Operation : int32_t { OperationRead = 0, OperationWrite = 1 };
// ComInfo::mode: online queues writes for the line; any other value is
// offline (writes go into the register image only).
enum Mode : int32_t { ModeOnline = 2 };
// The status argument of the HostCallback.
enum CallbackStatus : int32_t { StatusDone = 1, StatusGivenUp = 2 };
// DataCom's results: 0 retry (the same frame comes again), 1 good; a
// give-up is a base plus the item's hostKey when that is 0..11, else the
// bare base.
enum Result : int32_t {
    ResultRetry = 0,
    ResultGood = 1,
    ResultRejectedBase = 11,     // CRC failed, or not an answer to this request
    ResultNoReplyBase = 41,      // no reply
    ResultWrongLengthBase = 71,  // a reply of the wrong length (an exception reply is one)
};
constexpr int32_t kHighestKeyInResult = 11;

// One outcome vocabulary: a reply's verdict (Good, Rejected, NoReply,
// WrongLength, Exception), a DataCom result (Retry or Good, or a give-up of
// the Rejected, NoReply or WrongLength kind) and resultMeaning's answer.
// Rejected: the driver did not take the reply (CRC failed, or not an answer
// to this request). Exception is a controller's exception reply (function
// | 0x80, an exception code, CRC): DataCom gives it the wrong-length code,
// as a reply shorter than the request's answer, so no code says Exception
// and resultMeaning never returns it; a host that names exceptions reads
// them from the reply it handed over. Unknown: a code not listed above.
enum class ResultKind { Retry, Good, Rejected, NoReply, WrongLength, Unknown, Exception };
struct ResultMeaning {
    ResultKind kind;
    int32_t key;  // for a give-up: the key added to its base (0 also for keys outside 0..11)
};

// What a DataCom result code says: the kind of its range (71..82, an
// exception reply's code too, is WrongLength), and a give-up's key. The
// driver makes each code from its verdict with the one inverse mapping:
// reading a code and making it again gives the same code.
constexpr ResultMeaning resultMeaning(int32_t code) {
    if (code == ResultRetry) return {ResultKind::Retry, 0};
    if (code == ResultGood) return {ResultKind::Good, 0};
    const auto within = [](int32_t c, int32_t base) { return c >= base && c <= base + kHighestKeyInResult; };
    if (within(code, ResultRejectedBase)) return {ResultKind::Rejected, code - ResultRejectedBase};
    if (within(code, ResultNoReplyBase)) return {ResultKind::NoReply, code - ResultNoReplyBase};
    if (within(code, ResultWrongLengthBase)) return {ResultKind::WrongLength, code - ResultWrongLengthBase};
    return {ResultKind::Unknown, 0};
}

}  // namespace brannoc_wq

// Pointer types of the exports, for hosts that resolve them by name.
typedef void (*SetComInfoFn)(ComInfo *);
typedef void (*FlashLocalRegisterFn)(int32_t, int32_t, int32_t);
typedef void (*RegistCallBackFuncIntfFn)(HostCallback, int32_t);
typedef int32_t (*AddListVarFn)(VarItem *);
typedef int32_t (*ReCreatReadVarListFn)(QList<ReadVarInfo> *);
typedef ComFrame *(*ComCommunicationFn)();
typedef int32_t (*DataComFn)(QByteArray *);
typedef int32_t (*RegisterDataFn)(QString *, int32_t, int32_t, QByteArray *, int32_t);
typedef int32_t (*AddrStringToIntFn)(const QString &, const QString &);
typedef QString (*CheckAddrCorrectFn)(const QString &, const QString &, int32_t *, int32_t, int32_t, int32_t);
typedef QString (*AddrMutilCopyFn)(const QString &, int32_t, int32_t, int32_t, QList<QString> *, QVector<int> *,
                                   int32_t);

extern "C" {

// Stores the pointer to the host's settings record; clears its +40 and +52.
BRANNOC_EXPORT void SetComInfo(ComInfo *info);
// Stores three host values; the driver never reads them.
BRANNOC_EXPORT void FlashLocalRegister(int32_t a, int32_t b, int32_t c);
// Stores the completion callback (the extra value has no effect).
BRANNOC_EXPORT void RegistCallBackFuncIntf(HostCallback callback, int32_t extra);

// Appends a copy to the cyclic read list; returns its size.
BRANNOC_EXPORT int32_t AddListReadVar(VarItem *item);
// Appends a copy to the write list (at most 1024 items); returns its size.
BRANNOC_EXPORT int32_t AddListWriteVar(VarItem *item);
// Prepares *item in place and queues it in blocks on the one-shot list, all
// or none; returns the list size, or 0 for a negative address or a read
// that does not fit the list (then given up: callback status 2).
BRANNOC_EXPORT int32_t AddListOnceReadVar(VarItem *item);
// Replaces the cyclic read list with merged read blocks; returns their number.
BRANNOC_EXPORT int32_t ReCreatReadVarList(QList<ReadVarInfo> *vars);

// The next frame to send, or null when there is nothing to send now.
BRANNOC_EXPORT ComFrame *ComCommunication();
// Hands over the reply to the frame last returned (empty on time-out).
BRANNOC_EXPORT int32_t DataCom(QByteArray *reply);

// Copies count units starting at address out of the register image. *out
// then holds exactly count units (one byte a bit, two a word; an unknown
// family counts in words), or nothing for a count below 1. Returns 1 when
// they are the image's values (0 outside the family's area), 0 when there
// was nothing to read them from: zeros for an unknown family or before
// SetComInfo, nothing for a count over 16,777,216.
BRANNOC_EXPORT int32_t GetRegisterData(QString *familyName, int32_t address, int32_t station, QByteArray *out,
                                       int32_t count);
// Writes count units: queued when online, into the image only when offline.
// Online it returns the write list's size, or 0 when nothing was queued (a
// family that is not known or not writable, a count below 1, or a write
// whose items do not all fit the list or of which no unit lies in a window
// of its family: then given up, callback status 2); offline 1, or 0 for a
// family that is not known. Online the image takes a write when its request
// is framed (while communication is faulted also when it is queued), and
// nothing of a write that cannot be sent.
BRANNOC_EXPORT int32_t SetRegisterData(QString *familyName, int32_t address, int32_t station, QByteArray *value,
                                       int32_t count);

// Editor support; pure and thread-safe, usable before SetComInfo.
BRANNOC_EXPORT int32_t AddrStringToInt(const QString &familyName, const QString &text);
BRANNOC_EXPORT QString CheckAddrCorrect(const QString &familyName, const QString &text, int32_t *address,
                                        int32_t extent, int32_t language, int32_t addrKind);
BRANNOC_EXPORT QString AddrMutilCopy(const QString &familyName, int32_t start, int32_t copies, int32_t step,
                                     QList<QString> *texts, QVector<int> *values, int32_t language);
}

#endif  // BRANNOC_WQ_SERIES_H
