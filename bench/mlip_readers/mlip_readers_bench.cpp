// Times the model-file readers on the files torch_reference.py writes and times: reading and
// materialising every tensor of a PyTorch checkpoint, and reading a Nequix file. Median of 5.
//
//   mlip_readers_bench [checkpoint=/tmp/mlip_bench.pt] [nqx=tests/data/mlip/nequix-mp-1.nqx]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zephra/mlip/equiformer_checkpoint.hpp"
#include "zephra/mlip/model_archive.hpp"
#include "zephra/mlip/nqx_file.hpp"

using namespace zephra;
using namespace zephra::mlip;

namespace {

double median_ms(const std::function<bool()>& action) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!action()) return -1.0;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

// Opens the checkpoint, runs its pickle and materialises every state-dict tensor, reading each
// storage entry once.
bool read_checkpoint(const std::string& path, std::size_t& count) {
  auto archive = open_model_archive(path);
  if (!archive) return std::fprintf(stderr, "%s\n", archive.error().full().c_str()), false;
  const std::string root = *find_checkpoint_root(*archive);
  auto top = checkpoint::run_pickle_machine(*read_checkpoint_bytes(*archive, root, "data.pkl"),
                                            checkpoint::PickleEdition::MlipCheckpoint);
  if (!top) return std::fprintf(stderr, "%s\n", top.error().full().c_str()), false;
  StateDictRefs refs;
  if (!collect_state_dict(*top->find("state_dict"), refs)) return false;
  std::map<std::string, std::vector<std::pair<std::string, const checkpoint::TensorRef*>>> by_storage;
  for (const auto& [name, ref] : refs) by_storage[ref.storage.key].emplace_back(name, &ref);
  StateDictTensors tensors;
  for (const auto& [key, group] : by_storage) {
    auto bytes = read_checkpoint_bytes(*archive, root, checkpoint_storage_name(key));
    if (!bytes) return false;
    for (const auto& [name, ref] : group) {
      auto t = materialize_checkpoint_tensor(name, *ref, *bytes);
      if (!t) return std::fprintf(stderr, "%s\n", t.error().full().c_str()), false;
      tensors.emplace(name, std::move(t).value());
    }
  }
  count = tensors.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string checkpoint = argc > 1 ? argv[1] : "/tmp/mlip_bench.pt";
  const std::string nqx = argc > 2 ? argv[2] : "tests/data/mlip/nequix-mp-1.nqx";
  std::size_t count = 0;
  const double ckpt_ms = median_ms([&] { return read_checkpoint(checkpoint, count); });
  std::printf("checkpoint %s: %zu tensors, read and materialised in median %.1f ms\n", checkpoint.c_str(), count, ckpt_ms);
  std::size_t arrays = 0;
  const double nqx_ms = median_ms([&] {
    auto file = read_nqx_file(nqx);
    if (!file) return std::fprintf(stderr, "%s\n", file.error().full().c_str()), false;
    arrays = file->arrays.size();
    return true;
  });
  std::printf("nqx %s: %zu arrays read in median %.2f ms\n", nqx.c_str(), arrays, nqx_ms);
  return ckpt_ms < 0 || nqx_ms < 0;
}
