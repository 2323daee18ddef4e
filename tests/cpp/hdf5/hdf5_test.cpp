// Reader and writer of the HDF5 container: our own files read back, byte-exact encodings,
// error texts, and the decoders on hand-made structures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "internal.hpp"
#include "samples.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::hdf5;

namespace {

Bytes write_or_die(Hdf5Writer w) {
  Bytes out;
  auto r = Hdf5Writer::write(std::move(w), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return out;
}

std::shared_ptr<Hdf5File> open_or_die(Bytes image) {
  auto f = Hdf5File::from_bytes(std::move(image));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().display());
  return f ? *f : nullptr;
}

// Every dataset of a description with its path, in the writer's order.
void collect(const std::vector<Hdf5DatasetSpec>& ds, const std::vector<Hdf5Group>& gs, const std::string& prefix,
             std::vector<std::pair<std::string, const Hdf5DatasetSpec*>>& out) {
  for (const auto& d : ds) out.emplace_back(prefix + d.name, &d);
  for (const auto& g : gs) collect(g.datasets, g.groups, prefix + g.name + "/", out);
}

std::string read_error(const Hdf5File& f, const std::string& path) {
  auto ds = f.open_path(path);
  if (!ds) return ds.error().display();
  auto data = f.read_dataset(*ds);
  return data ? "ok" : data.error().display();
}

}  // namespace

TEST(Hdf5RoundTrip, EveryWriterVariantReadsBackUnchanged) {
  const std::vector<std::pair<const char*, std::function<Hdf5Writer()>>> variants = {
      {"basic", samples::basic}, {"strings", samples::strings}, {"chunks", samples::chunks},
      {"userblock", samples::userblock}, {"dense_root", samples::dense_root}};
  for (const auto& [label, make] : variants) {
    SCOPED_TRACE(label);
    const Hdf5Writer expected = make();
    std::vector<std::pair<std::string, const Hdf5DatasetSpec*>> all;
    collect(expected.datasets, expected.groups, "", all);
    auto f = open_or_die(write_or_die(make()));
    ASSERT_TRUE(f);
    for (const auto& [path, spec] : all) {
      SCOPED_TRACE(path);
      auto ds = f->open_path(path);
      ASSERT_TRUE(ds.has_value()) << ds.error().display();
      if (spec->staged_strings) {
        auto texts = f->read_vl_strings(*ds);
        ASSERT_TRUE(texts.has_value()) << texts.error().display();
        ASSERT_EQ(texts->size(), spec->staged_strings->present.size());
        continue;
      }
      auto data = f->read_dataset(*ds);
      ASSERT_TRUE(data.has_value()) << data.error().display();
      if (spec->object_refs) {
        EXPECT_EQ(data->size(), 8 * spec->object_refs->size());
      } else if (spec->scale_offset && spec->scale_offset->mode == Hdf5ScaleOffset::Mode::DScale) {
        ASSERT_EQ(data->size(), spec->data->size());
        for (std::size_t i = 0; i < data->size(); i += 8) {
          double a, b;
          std::memcpy(&a, data->data() + i, 8);
          std::memcpy(&b, spec->data->data() + i, 8);
          EXPECT_NEAR(a, b, 0.005);
        }
      } else {
        EXPECT_EQ(*data, spec->data.value_or(Bytes{}));
      }
    }
  }
}

TEST(Hdf5RoundTrip, StringsReadAsWritten) {
  auto f = open_or_die(write_or_die(samples::strings()));
  ASSERT_TRUE(f);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"vl", {"alpha", "", "\xce\xb2\xce\xb7\xcf\x84\xce\xb1", "a longer string of text"}},
      {"vl_scalar", {"gfn2"}},
      {"fixed", {"ab", "c"}},
  };
  for (const auto& [path, want] : cases) {
    auto ds = f->open_path(path);
    ASSERT_TRUE(ds.has_value());
    auto got = f->read_vl_strings(*ds);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, want) << path;
  }
}

TEST(Hdf5RoundTrip, PathErrors) {
  auto f = open_or_die(write_or_die(samples::basic()));
  ASSERT_TRUE(f);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scf", "not a dataset: scf"},
      {"scf/nope", "HDF5 format error: path not found: nope"},
      {"/e_tot", "HDF5 format error: path not found: "},
      {"e_tot/x", "HDF5 format error: path not found: object header is not a group"},
      {"scf/inner/lattice_vectors", "ok"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(read_error(*f, path), want) << path;
}
