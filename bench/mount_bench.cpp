#include <benchmark/benchmark.h>

#include <string.h>

#include <cstdint>
#include <string>

#include "host/mount_table.h"
#include "mounter/unit_name.h"

namespace {

// A table of 10,000 kubelet-style mounts; the one looked for comes last, so a
// lookup that misses early pays for the whole scan.
std::string make_table(int lines, const std::string& last) {
  std::string table;
  for (int i = 0; i < lines - 1; ++i) {
    table += std::to_string(100 + i) + " 30 0:" + std::to_string(50 + i) +
             " / /var/lib/kubelet/pods/pod-" + std::to_string(i) +
             "/volumes/kubernetes.io~csi/pv\\040" + std::to_string(i) +
             "/mount rw,nosuid,nodev,relatime shared:1 - fuse.orvex orvex rw,user_id=0,group_id=0\n";
  }
  table += "99999 30 0:9 / " + last + " rw,nosuid,nodev,relatime shared:1 - fuse.orvex orvex rw,user_id=0,group_id=0\n";
  return table;
}

const std::string target = "/var/lib/kubelet/pods/1f0e6c1a-7b9e-4c8e-9a53-2f0a8d4c6b21/volumes/kubernetes.io~csi/pv-data/mount";

void BM_IsMountedLastOf10000(benchmark::State& state) {
  const std::string table = make_table(10000, target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex::host::is_mounted(table, target));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(table.size()));
}
BENCHMARK(BM_IsMountedLastOf10000);

// The floor: a plain search for the target's bytes through the same table.
void BM_MemmemLastOf10000(benchmark::State& state) {
  const std::string table = make_table(10000, target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::memmem(table.data(), table.size(), target.data(), target.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(table.size()));
}
BENCHMARK(BM_MemmemLastOf10000);

void BM_UnitNameKubeletPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex::mounter::unit_name(target));
  }
}
BENCHMARK(BM_UnitNameKubeletPath);

}  // namespace
