// The HDF5 restart file written by h5py: the fields read back exactly (an integer dataset widened
// to doubles), and each variant that breaks one rule refused naming its dataset.
#include <gtest/gtest.h>

#include <string>

#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {
namespace {

std::string fixture(const std::string& name) { return std::string(ZEPHRA_TB_DATA) + "/restart/" + name; }

// The fixture script's value for field number f at channel-first row-major index i.
double value(std::size_t f, std::size_t i) { return 1000.0 * static_cast<double>(f) + 0.5 * static_cast<double>(i) + 0.25; }

TEST(NativeWavefunction, ReadsTheH5pyFile) {
  auto w = read_native_wavefunction(fixture("water_wavefunction.h5"));
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->nspin, 1u);
  EXPECT_EQ(w->kt, 9.5e-4);
  EXPECT_EQ(w->nocc, 8.0);
  EXPECT_EQ(w->nel, (std::vector<double>{4.0, 4.0}));
  ASSERT_EQ(w->n0at.size(), 3u);
  EXPECT_EQ(w->n0at[2], value(2, 2));
  ASSERT_EQ(w->density.size(), 1u);
  ASSERT_EQ(w->density[0].size(), 6u);
  // Row-major with the channel first: density[k][r][c] is the stored value at (k, r, c).
  EXPECT_EQ(w->density[0][1][4], value(4, 1 * 6 + 4));
  EXPECT_EQ(w->qpat[0][5][2], value(11, 5 * 3 + 2));
  EXPECT_EQ(w->focc[1][0], value(7, 6));
  EXPECT_EQ(w->qsh[0], (std::vector<double>{-2.0, -1.0, 0.0, 1.0}));
  auto rebuilt = rebuild_matrix_channels(w->dpat);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE((*rebuilt)[0].has_shape(3, 3));
}

TEST(NativeWavefunction, RefusedVariants) {
  struct Case {
    const char* file;
    const char* dataset;
    const char* detail;
  };
  const Case cases[] = {
      {"water_wavefunction_schema2.h5", "tb/schema_version", "is 2, supported version is 1"},
      {"water_wavefunction_format.h5", "tb/format", "is 'other-wavefunction', expected 'ctb-wavefunction'"},
      {"water_wavefunction_fixedstr.h5", "tb/format",
       "failed to read string data: HDF5 format error: type mismatch: expected variable-length string, got String"},
      {"water_wavefunction_nocc.h5", "tb/wavefunction/nocc", "is 9.5, inconsistent with electron counts totaling 8"},
      {"water_wavefunction_rank.h5", "tb/wavefunction/density", "has rank 2, expected 3"},
      {"water_wavefunction_qpat.h5", "tb/wavefunction/qpat", "has shape [1, 5, 3], expected [1, 6, 3]"},
  };
  for (const Case& c : cases) {
    const std::string path = fixture(c.file);
    auto w = read_native_wavefunction(path);
    ASSERT_FALSE(w) << c.file;
    EXPECT_EQ(w.error().display(),
              std::string("I/O error: native HDF5 wavefunction '") + path + "' dataset '" + c.dataset + "' " + c.detail)
        << c.file;
  }
  auto junk = read_native_wavefunction_bytes({1, 2, 3, 4}, "junk.h5");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().display().starts_with("I/O error: failed to open native HDF5 wavefunction 'junk.h5': "));
}

}  // namespace
}  // namespace zephra::tb
