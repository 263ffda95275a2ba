// SPDX-License-Identifier: Apache-2.0
// One communication cycle (ComCommunication + DataCom with a good reply made
// in advance), host value access and the CRC, in process. The same
// workloads are counted in instructions by scripts/instructions.
#include "bench/cycle_cases.h"

#include <benchmark/benchmark.h>

namespace {

using namespace cycle_cases;

// Runs the case's step per iteration; a step the driver refuses ends the
// benchmark with an error instead of timing the wrong path.
template <class C>
void run(benchmark::State &state, C &c) {
    for (auto _ : state) {
        if (!c.step()) {
            state.SkipWithError("the driver did not take the step");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadCycle32Words(benchmark::State &state) {
    ReadCycle c("D", 0, 32);
    run(state, c);
}
BENCHMARK(BM_ReadCycle32Words);

void BM_ReadCycle256Coils(benchmark::State &state) {
    ReadCycle c("M", 0, 32);  // 32 groups of 8 coils
    run(state, c);
}
BENCHMARK(BM_ReadCycle256Coils);

void BM_WriteCycle(benchmark::State &state) {
    WriteCycle c("D", 200, static_cast<int32_t>(state.range(0)));
    run(state, c);
}
BENCHMARK(BM_WriteCycle)->ArgName("words")->Arg(1)->Arg(32);

void BM_GetRegisterData(benchmark::State &state) {
    AreaRead c(static_cast<int32_t>(state.range(0)));
    run(state, c);
}
BENCHMARK(BM_GetRegisterData)->ArgName("words")->Arg(1)->Arg(32);

void BM_GetRegisterDataPerStation(benchmark::State &state) {
    StationRead c(static_cast<int32_t>(state.range(0)));
    run(state, c);
    state.counters["records"] = c.recordCount();
}
BENCHMARK(BM_GetRegisterDataPerStation)->ArgName("records")->Arg(100)->Arg(100000);

void BM_Crc16(benchmark::State &state) {
    Crc c(static_cast<int>(state.range(0)));
    run(state, c);
    benchmark::DoNotOptimize(c.value());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->ArgName("bytes")->Arg(8)->Arg(256);

}  // namespace
