// Bounded fuzz loops over the checkpoint and model-file readers: real files are truncated,
// bit-flipped and given oversized counts, and every reader must answer with a value or an
// error, never a crash, a hang or an unbounded allocation. Each loop runs for
// ZEPHRA_FUZZ_SECONDS seconds (default 2); `scripts/test --sanitize` runs them under
// AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "byte_mutator.hpp"
#include "pickle_stream.hpp"
#include "zephra/checkpoint/pickle.hpp"
#include "zephra/mlip/equiformer_checkpoint.hpp"
#include "zephra/mlip/model_archive.hpp"
#include "zephra/mlip/nequip_package.hpp"
#include "zephra/mlip/nqx_file.hpp"

namespace zephra::mlip {
namespace {

using Bytes = std::vector<std::uint8_t>;
using checkpoint::PickleEdition;
using checkpoint::PickleValue;

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes fixture(const std::string& name) { return load(std::string(ZEPHRA_MLIP_FIXTURES) + "/" + name); }

Bytes entry_of(const std::string& archive, const std::string& name) {
  auto zip = ZipArchive::from_bytes(fixture(archive));
  return *zip->read(std::string_view(name));
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) { return zephra::test_support::mutate_bytes(seed, rng); }

// Runs `target` on the seeds, then on mutants of them until the time is up.
void fuzz(const std::vector<Bytes>& seeds, std::uint64_t seed, const std::function<void(const Bytes&)>& target) {
  for (const Bytes& s : seeds) ASSERT_FALSE(s.empty());
  const char* env = std::getenv("ZEPHRA_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 2.0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::mt19937_64 rng(seed);
  for (const Bytes& s : seeds) target(s);
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < stop) {
    Bytes m = mutate(seeds[rng() % seeds.size()], rng);
    while (rng() % 3 == 0) m = mutate(m, rng);
    target(m);
    ++runs;
  }
  EXPECT_GT(runs, 0u);
}

TEST(ReaderFuzz, PickleMachine) {
  checkpoint::testing::PickleStream bomb;
  bomb.empty_list().binput(0);
  for (int i = 0; i < 40; ++i) bomb.empty_list().binget(0).append().binget(0).append().binput(0);
  const std::vector<Bytes> seeds = {entry_of("tiny_checkpoint.pt", "tiny_checkpoint/data.pkl"),
                                    entry_of("views.pt", "views/data.pkl"),
                                    entry_of("tiny.nequip.zip", "tiny.nequip/model/eager_model.pkl"), bomb.stop().bytes};
  fuzz(seeds, 1, [](const Bytes& b) {
    for (PickleEdition e : {PickleEdition::MlipCheckpoint, PickleEdition::MlipPackage, PickleEdition::Skala}) {
      auto v = checkpoint::run_pickle_machine(b, e);
      if (v && v->node_count() < 100000) (void)v->debug(e);
    }
  });
}

// Everything the loader does with a NequIP package or a checkpoint, from the archive's bytes.
void read_archive(const Bytes& bytes) {
  auto archive = ZipArchive::from_bytes(bytes);
  if (!archive) return;
  for (std::size_t i = 0; i < archive->entry_count() && i < 64; ++i) (void)archive->read(i);
  if (auto root = find_package_root(*archive)) {
    (void)list_package_entries(*archive, *root);
    if (auto text = read_package_text(*archive, *root, "model/package_metadata.txt")) (void)read_package_metadata(*text);
    if (auto text = read_package_text(*archive, *root, "model/config.yaml")) (void)scan_nequip_config(*text);
    if (auto pickle = read_package_bytes(*archive, *root, "model/eager_model.pkl")) {
      if (auto model = checkpoint::run_pickle_machine(*pickle, PickleEdition::MlipPackage)) {
        std::map<std::string, double> scalars;
        std::map<std::string, checkpoint::TensorRef> tensors;
        collect_module_scalars("", *model, scalars);
        collect_module_tensors("", *model, tensors);
        for (const auto& [name, ref] : tensors) {
          if (auto storage = read_package_bytes(*archive, *root, package_storage_name(ref.storage.key))) {
            (void)materialize_checkpoint_tensor(name, ref, *storage);
          }
        }
      }
    }
  }
  if (auto root = find_checkpoint_root(*archive)) {
    if (auto pickle = read_checkpoint_bytes(*archive, *root, "data.pkl")) {
      if (auto top = checkpoint::run_pickle_machine(*pickle, PickleEdition::MlipCheckpoint)) {
        (void)read_equiformer_config(*top);
        StateDictRefs refs;
        const PickleValue* dict = top->find("state_dict");
        (void)collect_state_dict(dict ? *dict : *top, refs);
        for (const auto& [name, ref] : refs) {
          if (auto storage = read_checkpoint_bytes(*archive, *root, checkpoint_storage_name(ref.storage.key))) {
            (void)materialize_checkpoint_tensor(name, ref, *storage);
          }
        }
      }
    }
  }
}

TEST(ReaderFuzz, ZipArchivesAndModelPackages) {
  fuzz({fixture("tiny.nequip.zip"), fixture("tiny_checkpoint.pt"), fixture("views.pt"),
        load(std::string(ZEPHRA_MLIP_FIXTURES) + "/../zip/python_zipfile.zip"),
        load(std::string(ZEPHRA_MLIP_FIXTURES) + "/../zip/python_zip64.zip")},
       2, read_archive);
}

TEST(ReaderFuzz, NumpyStreamsAndNequixFiles) {
  // The configuration line and the first arrays of the Nequix file keep each run short.
  const Bytes whole = fixture("nequix-mp-1.nqx");
  const Bytes head(whole.begin(), whole.begin() + std::min<std::size_t>(whole.size(), 24000));
  auto line_end = std::find(head.begin(), head.end(), '\n');
  fuzz({head, Bytes(line_end + 1, head.end())}, 3, [](const Bytes& b) {
    (void)read_nqx_bytes(b, "fuzz.nqx");
    (void)read_npy_stream(b);
  });
}

TEST(ReaderFuzz, PackageYaml) {
  const Bytes metadata = entry_of("tiny.nequip.zip", "tiny.nequip/model/package_metadata.txt");
  const Bytes config = entry_of("tiny.nequip.zip", "tiny.nequip/model/config.yaml");
  const std::string aliases = "a: &a [r_max, 1]\nb: &b [*a, *a, {r_max: 2}]\nc: [*b, *b]\n";
  fuzz({metadata, config, Bytes(aliases.begin(), aliases.end())}, 4, [](const Bytes& b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    (void)read_package_metadata(text);
    (void)scan_nequip_config(text);
  });
}

}  // namespace
}  // namespace zephra::mlip
