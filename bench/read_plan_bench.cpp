// SPDX-License-Identifier: Apache-2.0
// Rebuilding the cyclic read list from scattered host variables, against a
// baseline that only stable-sorts as many (family, address) keys: the ratio
// shows what planning costs beyond the sort.
#include "cycle_cases.h"
#include "driver/driver_instance.h"
#include "lists/read_planner.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// The same scattered host list as the cycle workloads (fixed seed).
using cycle_cases::hostList;
using cycle_cases::Scatter;
using cycle_cases::scatter;

void BM_ReCreatReadVarList(benchmark::State &state) {
    const QList<ReadVarInfo> vars = hostList(scatter(static_cast<int>(state.range(0))));
    ComInfo info;
    info.blockSize = 32;
    Brannoc_WQ_Series driver;
    driver.setComInfo(&info);
    int32_t blocks = 0;
    for (auto _ : state) {
        blocks = driver.reCreatReadVarList(vars);
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["blocks"] = blocks;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReCreatReadVarList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_PlanReadBlocks(benchmark::State &state) {
    const QList<ReadVarInfo> vars = hostList(scatter(static_cast<int>(state.range(0))));
    ComInfo info;
    info.blockSize = 32;
    for (auto _ : state) {
        QList<VarItem> plan = brannoc::planReadBlocks(vars, info);
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanReadBlocks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Baseline: a stable sort of the same number of (family, address) keys.
void BM_StableSortKeysBaseline(benchmark::State &state) {
    const std::vector<Scatter> vars = scatter(static_cast<int>(state.range(0)));
    std::vector<std::pair<int, int32_t>> source;
    source.reserve(vars.size());
    for (const Scatter &s : vars) source.emplace_back(s.family, s.address);
    std::vector<std::pair<int, int32_t>> keys;
    for (auto _ : state) {
        keys = source;
        std::stable_sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StableSortKeysBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
