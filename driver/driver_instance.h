// The driver instance behind the exports. Tests construct fresh instances;
// the library holds exactly one (driver/exports.cpp).
#ifndef BRANNOC_DRIVER_INSTANCE_H
#define BRANNOC_DRIVER_INSTANCE_H

#include "driver/Brannoc_WQ_Series.h"
#include "comm/frame_queue.h"
#include "image/value_store.h"

#include "driver/driver_mutex.h"

#include <QtCore/QVector>

#include <atomic>
#include <memory>

class Brannoc_WQ_Series {
public:
    // Lists the scheduler takes the frame in flight from.
    enum Source : int32_t { FromReadList = 0, FromWriteList = 1, FromOnceReadList = 2, NoSource = 100 };
    static constexpr int kListLimit = 1024;  // write and one-shot lists

    BRANNOC_EXPORT Brannoc_WQ_Series();
    ~Brannoc_WQ_Series();
    Brannoc_WQ_Series(const Brannoc_WQ_Series &) = delete;
    Brannoc_WQ_Series &operator=(const Brannoc_WQ_Series &) = delete;

    // Host interface (driver/driver_instance.cpp)
    void setComInfo(ComInfo *info);
    void flashLocalRegister(int32_t a, int32_t b, int32_t c);
    void registCallBack(HostCallback callback, int32_t extra);

    // Variable lists (lists/var_lists.cpp, lists/read_list_rebuild.cpp)
    int32_t addListReadVar(const VarItem &item);
    int32_t addListWriteVar(const VarItem &item);
    int32_t addListOnceReadVar(VarItem &item);
    int32_t reCreatReadVarList(const QList<ReadVarInfo> &vars);

    // Communication cycle (comm/scheduler.cpp, comm/reply_handler.cpp)
    ComFrame *comCommunication();
    int32_t dataCom(const QByteArray &reply);

    // Host access to values (image/host_values.cpp)
    int32_t getRegisterData(const QString &familyName, int32_t address, int32_t station, QByteArray *out,
                            int32_t count);
    int32_t setRegisterData(const QString &familyName, int32_t address, int32_t station, const QByteArray *value,
                            int32_t count);

    // Snapshots for tests and diagnostics; each takes the lock it needs.
    QList<VarItem> readVarListSnapshot() const;
    QList<VarItem> writeVarListSnapshot() const;
    QList<VarItem> onceReadVarListSnapshot() const;
    int frameQueueSize() const { return frameQueue.size(); }
    bool commFaultSet() const { return commFault.load() != 0; }
    int32_t goodReplyStreakValue() const;
    int32_t currentSourceValue() const { return currentSource; }
    int32_t writeStreakValue() const;
    int32_t onceReadStreakValue() const;
    int stationRecordCount() const;
    brannoc::StationRecord stationRecord(int i) const;

private:
    // The block size in force; a setting below 1 counts as 1.
    int32_t blockSize(const ComInfo &info) const { return info.blockSize < 1 ? 1 : info.blockSize; }
    VarItem makeItem(const ComInfo &info) const;

    // Scheduler and reply handling helpers (call with listMutex held).
    bool frameItem(const VarItem &item, bool write, ComInfo &info);
    void dropUnframeable(int32_t source);
    void notifyItemDone(int32_t source, int32_t status);
    int checkReply(const QByteArray &reply, const ComFrame &frame);
    void listStep();
    void applyWrite(const VarItem &item, const ComInfo &info);

    std::atomic<int32_t> hostValues[3] = {0, 0, 0};
    std::atomic<ComInfo *> settings{nullptr};
    QList<VarItem> readVarList;
    QList<VarItem> writeVarList;
    QList<VarItem> onceReadVarList;
    // Key and reference of variables of which a part was given up while a
    // later part still waited (write and one-shot lists).
    struct KeyRef {
        int32_t key, ref;
        bool operator==(const KeyRef &o) const { return key == o.key && ref == o.ref; }
    };
    QVector<KeyRef> lostWriteParts;
    QVector<KeyRef> lostOnceReadParts;
    brannoc::FrameQueue frameQueue;
    mutable brannoc::DriverMutex listMutex;
    mutable brannoc::DriverMutex imageMutex;
    int32_t currentSource = NoSource;
    int32_t writeStreak = 0;
    int32_t onceReadStreak = 0;
    int32_t goodReplyStreak = 0;
    std::atomic<uint8_t> commFault{0};
    std::atomic<HostCallback> hostCallback{nullptr};
    std::atomic<int32_t> callbackExtra{0};
    // The register image and the station value list, guarded by imageMutex.
    std::unique_ptr<brannoc::ValueStore> values;
};

#endif  // BRANNOC_DRIVER_INSTANCE_H
