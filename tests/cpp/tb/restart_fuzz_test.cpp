// A bounded fuzz loop over the restart readers: the NumPy-written archive and the h5py-written
// wavefunction file are truncated, bit-flipped and given hostile 16- and 32-bit fields, and the
// readers must
// answer with a value (data or an error), never a crash or an unbounded allocation. Runs for
// ZEPHRA_FUZZ_SECONDS (default 3) seconds; `scripts/test --sanitize` runs it under
// AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const char* name) {
  std::ifstream in(std::string(ZEPHRA_TB_DATA) + "/restart/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void read_all(const Bytes& archive, const std::vector<std::string>& variables) {
  auto buffers = load_npz_buffers_from_bytes(archive, "fuzz.npz", variables);
  if (!buffers) return;
  for (std::size_t i = 0; i < buffers->size(); ++i) {
    (void)read_restart_vector("fuzz.npz", "f", (*buffers)[i]);
    (void)read_restart_vector_channels("fuzz.npz", "f", (*buffers)[i]);
    (void)read_restart_matrix_channels("fuzz.npz", "f", (*buffers)[i]);
  }
}

TEST(RestartFuzz, MutatedArchivesAnswerWithValues) {
  const Bytes base = fixture("water_restart.npz");
  const Bytes h5 = fixture("water_wavefunction.h5");
  ASSERT_GT(base.size(), 1000u);
  ASSERT_GT(h5.size(), 1000u);
  ASSERT_TRUE(read_native_wavefunction_bytes(h5, "fuzz.h5"));
  std::vector<std::string> variables;
  for (const char* f : kRestartFields) variables.push_back(restart_variable_name(f));
  read_all(base, variables);

  const char* env = std::getenv("ZEPHRA_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 3.0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::mt19937_64 rng(20261218);
  std::size_t rounds = 0;
  while (std::chrono::steady_clock::now() < stop) {
    const bool archive = rounds % 2 == 0;
    Bytes b = archive ? base : h5;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b.resize(rng() % b.size() + 1); break;
        case 2:  // a hostile 32-bit field
          for (std::size_t k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(rng() % 2 ? 0xFF : rng());
          break;
        default:  // a hostile 16-bit field
          for (std::size_t k = 0; k < 2 && at + k < b.size(); ++k) b[at + k] = 0xFF;
          break;
      }
      if (b.empty()) b.push_back(0);
    }
    if (archive) read_all(b, variables);
    else (void)read_native_wavefunction_bytes(std::move(b), "fuzz.h5");
    ++rounds;
  }
  EXPECT_GT(rounds, 0u);
}

}  // namespace
}  // namespace zephra::tb
