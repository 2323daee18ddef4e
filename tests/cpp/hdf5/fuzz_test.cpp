// A bounded fuzz loop over every reader entry: images of our writer and of h5py are truncated,
// bit-flipped and given oversized counts, and every reader entry must answer with a value (data
// or an error), never a crash, a hang or an unbounded allocation. Runs for ZEPHRA_FUZZ_SECONDS
// (default 10) seconds; `scripts/test --sanitize` runs it under AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "byte_mutator.hpp"
#include "internal.hpp"
#include "samples.hpp"

using namespace zephra;
using namespace zephra::hdf5;

namespace {

Bytes load(const std::string& name) {
  std::ifstream in(std::string(ZEPHRA_HDF5_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes written(Hdf5Writer w) {
  Bytes out;
  (void)Hdf5Writer::write(std::move(w), out);
  return out;
}

// Visits every object reachable from the root (bounded) and reads every dataset both ways.
void exercise(const std::shared_ptr<Hdf5File>& f, const std::string& path, const ObjectHeader& header, int depth,
              int& budget) {
  if (depth > 6 || --budget < 0) return;
  auto members = f->list_group_members(header);
  if (!members) return;
  for (const auto& [name, address] : *members) {
    if (--budget < 0) return;
    const std::string child = path.empty() ? name : path + "/" + name;
    auto ds = f->open_path(child);
    if (ds) {
      (void)f->read_dataset(*ds);
      (void)f->read_dataset(*ds);  // the second read goes through the chunk cache
      (void)f->read_vl_strings(*ds);
      for (const auto& m : ds->header.messages) {
        (void)decode_datatype(m.payload);
        (void)decode_dataspace_message(m.payload, f->length_size());
        (void)decode_layout_message(m.payload, f->offset_size(), f->length_size());
        (void)decode_filter_pipeline_message(m.payload);
      }
      continue;
    }
    auto at = f->absolute(address);
    if (!at) continue;
    auto sub = f->parse_object_header(*at);
    if (sub) exercise(f, child, *sub, depth + 1, budget);
  }
}

void run_one(Bytes image) {
  auto f = Hdf5File::from_bytes(std::move(image));
  if (!f) return;
  (*f)->set_read_limit_bytes(std::uint64_t{1} << 24);
  auto root = (*f)->parse_object_header((*f)->root_address());
  if (!root) return;
  int budget = 200;
  exercise(*f, "", *root, 0, budget);
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) { return zephra::test_support::mutate_bytes(seed, rng); }

}  // namespace

TEST(Hdf5Fuzz, HostileImagesNeverCrash) {
  std::vector<Bytes> seeds = {
      load("h5py_earliest.h5"), load("h5py_v110.h5"), load("h5py_userblock_earliest.h5"),
      written(samples::basic()), written(samples::strings()), written(samples::chunks()), written(samples::dense_root()),
  };
  for (const auto& s : seeds) ASSERT_FALSE(s.empty());
  const char* env = std::getenv("ZEPHRA_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 10.0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::mt19937_64 rng(20261217);
  std::size_t runs = 0;
  for (const auto& s : seeds) run_one(s);
  while (std::chrono::steady_clock::now() < stop) {
    const Bytes& seed = seeds[rng() % seeds.size()];
    Bytes m = mutate(seed, rng);
    if (rng() % 3 == 0) m = mutate(m, rng);
    run_one(std::move(m));
    ++runs;
  }
  RecordProperty("mutants", static_cast<int>(runs));
  EXPECT_GT(runs, 0u);
}

TEST(Hdf5Fuzz, DecodersOnRandomBytes) {
  std::mt19937_64 rng(7);
  std::size_t decoded = 0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < stop) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Whatever decodes must encode again into something that decodes: a datatype into one of the
    // same class and encoded length (reserved class bits are not kept), a filter pipeline into the
    // same pipeline.
    if (auto t = decode_datatype(b)) {
      ++decoded;
      const Bytes again = encode_datatype(t->first);
      auto back = decode_datatype(again);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->first.cls, t->first.cls);
      EXPECT_EQ(back->second, again.size());
    }
    (void)decode_dataspace_message(b, 8);
    (void)decode_layout_message(b, 8, 8);
    if (auto p = decode_filter_pipeline_message(b)) {
      ++decoded;
      auto back = decode_filter_pipeline_message(encode_filter_pipeline_message(*p));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, *p);
    }
    std::vector<std::uint32_t> cd(rng() % 12);
    for (auto& v : cd) v = static_cast<std::uint32_t>(rng() % 4 == 0 ? rng() : rng() % 80);
    const std::vector<FilterDescription> p = {{static_cast<std::uint16_t>(rng() % 7), 0, std::nullopt, cd}};
    (void)decode_chunk_filters(b, p, 0, ElementDescriptor::of(Hdf5Datatype::fixed(1 + rng() % 8, false), {b.size() + 1}));
  }
  RecordProperty("decoded", static_cast<int>(decoded));
}
