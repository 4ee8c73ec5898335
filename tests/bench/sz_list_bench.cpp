// 1,000,000 appends to a string list against the same appends to a
// std::vector<std::string>, both starting empty, items of realistic lengths
// (volume and package names: 6 to 40 bytes, many past the small-string size).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "klibc.h"

namespace {

constexpr int kAppends = 1000000;

const std::vector<std::string> &Items()
{
	static const std::vector<std::string> items = [] {
		std::vector<std::string> out;
		out.reserve(kAppends);
		for (int i = 0; i < kAppends; i++)
			out.push_back("/volume" + std::to_string(i % 8) + "/" + std::string(static_cast<size_t>(i % 29), 'p') +
			              std::to_string(i));
		return out;
	}();
	return items;
}

void BM_SzListAppend(benchmark::State &state)
{
	const std::vector<std::string> &items = Items();
	for (auto _ : state) {
		SZ_LIST *list = KLIBCSzListAlloc(0);
		if (!list)
			abort();
		for (const std::string &item : items) {
			if (KLIBCSzListAppend(&list, item.c_str()) < 0)
				abort();
		}
		benchmark::DoNotOptimize(list->count);
		KLIBCSzListFree(list);
	}
	state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_SzListAppend)->Unit(benchmark::kMillisecond);

void BM_VectorStringAppend(benchmark::State &state)
{
	const std::vector<std::string> &items = Items();
	for (auto _ : state) {
		std::vector<std::string> list;
		for (const std::string &item : items)
			list.emplace_back(item.c_str());
		benchmark::DoNotOptimize(list.size());
	}
	state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_VectorStringAppend)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
