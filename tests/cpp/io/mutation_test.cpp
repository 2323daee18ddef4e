// Seeded mutation loop over every reader: truncated, bit-flipped, non-finite and oversized-count
// inputs (including counts that parse as integers but overflow a sum) must come back as errors or
// as valid results, never as crashes, hangs, out-of-bounds reads or atoms with non-finite
// coordinates. Each reader runs for ZEPHRA_FUZZ_SECONDS seconds (default 1.5); the sanitizer
// mode of scripts/test runs each for 60 s under AddressSanitizer and UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <random>

#include "zephra/io/structure_io.hpp"
#include "zephra/io/trajectory.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

std::string sample_trajectory() {
  std::vector<TrajFrame> frames;
  for (int k = 0; k < 3; ++k) {
    auto s = AtomicStructure::from_numbers_and_positions({8, 1, 1}, {Vec3{0, 0, 0}, Vec3{0, 0, 1.8}, Vec3{1.7, 0, k * 0.1}});
    TrajFrame f;
    f.atoms = NativeAtoms::from_structure(std::move(*s));
    if (k != 1) f.atoms.set_cell(Mat3{Vec3{10, 0, 0}, Vec3{0, 11, 0}, Vec3{0, 0, 12}}, Pbc{true, true, true});
    (void)f.atoms.set_tags({1, 0, k});
    (void)f.atoms.set_velocities({Vec3{1e-3, 0, 0}, Vec3{}, Vec3{}});
    f.energy = -1.0 * k;
    f.forces = std::vector<Vec3>(3, Vec3{0.1, 0.2, 0.3});
    f.stress = std::array<double, 6>{1, 2, 3, 4, 5, 6};
    f.info = Json{{"step", k}};
    f.constraints_json = "[]x";
    frames.push_back(std::move(f));
  }
  UlmWriter w = UlmWriter::create(UlmSink::memory(), kTrajectoryTag);
  TrajWriterState state;
  std::vector<std::string> warnings;
  EXPECT_TRUE(write_traj_frames(w, frames, state, warnings));
  return w.close()->take_buffer();
}

const char* const kTexts[] = {
    "2\nProperties=species:S:1:pos:R:3:masses:R:1:momenta:R:3 energy=-1.5 pbc=\"F F F\"\n"
    "H 0 0 0 1.008 0 0 0\nD 0 0 0.74 2.014 0.1 0 0\n",
    "2\nLattice=\"3 0 0 0 3 0 0 0 3\" Properties=species:S:1:pos:R:3:tags:I:1:v:R:3:s:S:1:ok:L:2 e=1.5 n=\"a b\" pbc=\"T T T\"\n"
    "Fe 0 0 0 1 1 2 3 \"x y\" T F\nX 1 1 1 0 0 0 0 z F T\n",
    "_cell_length_a 3\n_cell_length_b 3\n_cell_length_c 5\n_cell_angle_gamma 120\nloop_\n_atom_site_label\n"
    "_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\nFe 0 0 0\nO 0.5 0.5 0.5\n",
    "comment\n1.0\n4 0 0\n0 4 0\n0 0 4\nSi O\n1 2\nSelective dynamics\nDirect\n0 0 0 T T T\n0.5 0 0 F F F\n0 0.5 0\n",
    "[{\"symbols\": [\"H\", \"O\"], \"positions_angstrom\": [[0, 0, 0], [0, 0, 1]], \"cell_angstrom\": [[2,0,0],[0,2,0],[0,0,2]],"
    " \"pbc\": [true, true, true], \"tags\": [1, 2], \"labels\": [\"a\", null], \"site_arrays\": {\"q\": {\"RealVector\": [[1, 2], [3, 4]]}}}]",
};

void mutate(std::string& s, std::mt19937_64& rng) {
  if (s.empty()) {
    s.push_back(static_cast<char>(rng()));
    return;
  }
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  switch (rng() % 9) {
    case 0: s.resize(pick(s.size())); break;  // truncation
    case 1: {                                 // bit flips
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    }
    case 2: {  // an 8-byte field overwritten with a hostile count or offset
      if (s.size() < 8) break;
      static const std::int64_t values[] = {-1, 0, 1, 42, 43, 1764, INT64_MAX, INT64_MIN, std::int64_t(1) << 40, 0x7fffffff};
      std::int64_t v = values[rng() % std::size(values)];
      std::memcpy(s.data() + (pick(s.size() / 8)) * 8, &v, 8);
      break;
    }
    case 3: s.insert(pick(s.size()), std::string(1 + pick(16), static_cast<char>(rng()))); break;
    case 4: {  // a digit run replaced by a huge count
      const std::size_t at = pick(s.size());
      const std::size_t d = s.find_first_of("0123456789", at);
      if (d != std::string::npos) s.replace(d, 1, "99999999999999999999");
      break;
    }
    case 5: {  // a number replaced by a non-finite one
      static const char* const words[] = {"nan", "inf", "-inf", "NaN", "1e999", "-1e400"};
      const std::size_t d = s.find_first_of("0123456789", pick(s.size()));
      if (d != std::string::npos) s.replace(d, 1, words[rng() % std::size(words)]);
      break;
    }
    case 6: {  // an extxyz column count that parses but overflows the sum of counts
      static const char* const counts[] = {"18446744073709551615", "18446744073709551614", "9223372036854775808",
                                            "4294967297", "18446744073709551613"};
      const std::size_t at = s.find("R:", pick(s.size()));
      const std::size_t d = at == std::string::npos ? s.find(":3") : at + 1;
      if (d != std::string::npos && d + 1 < s.size()) s.replace(d + 1, 1, counts[rng() % std::size(counts)]);
      break;
    }
    case 7: {  // a digit run replaced by a count at an integer boundary
      static const char* const counts[] = {"18446744073709551616", "2147483648", "-1", "4294967296", "0"};
      const std::size_t d = s.find_first_of("0123456789", pick(s.size()));
      if (d != std::string::npos) s.replace(d, 1, counts[rng() % std::size(counts)]);
      break;
    }
    default: {  // a chunk duplicated
      const std::size_t a = pick(s.size()), n = pick(std::min<std::size_t>(64, s.size() - a) + 1);
      s.insert(pick(s.size()), s.substr(a, n));
    }
  }
}

bool finite_geometry(const NativeAtoms& a) { return a.check_input_geometry().has_value(); }

std::chrono::duration<double> budget() {
  const char* env = std::getenv("ZEPHRA_FUZZ_SECONDS");
  return std::chrono::duration<double>(env ? std::atof(env) : 1.5);
}

// Runs `read` on mutants of `seeds` for the budget; every accepted result must hold finite,
// non-singular geometry.
template <class Read>
void fuzz(const std::vector<std::string>& seeds, Read&& read) {
  std::mt19937_64 rng(20261217);
  const auto stop = std::chrono::steady_clock::now() + budget();
  std::size_t runs = 0, accepted = 0;
  do {
    std::string t = seeds[rng() % seeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < rounds; ++k) mutate(t, rng);
    if (read(std::move(t))) ++accepted;
    ++runs;
  } while (std::chrono::steady_clock::now() < stop);
  EXPECT_GT(runs, 10u);
  ::testing::Test::RecordProperty("runs", static_cast<int>(runs));
  ::testing::Test::RecordProperty("accepted", static_cast<int>(accepted));
}

class ReaderMutation : public ::testing::TestWithParam<StructureFormat> {};

}  // namespace

TEST(Mutation, TrajectoryReaderFailsCleanlyOnDamagedInput) {
  const std::string traj = sample_trajectory();
  ASSERT_TRUE(read_trajectory(traj));
  fuzz({traj}, [](std::string t) {
    auto frames = read_trajectory(std::move(t));
    if (!frames) return false;
    for (const auto& f : *frames) EXPECT_TRUE(finite_geometry(f.atoms));
    return true;
  });
}

TEST_P(ReaderMutation, TextReaderFailsCleanlyOnDamagedInput) {
  const std::vector<std::string> seeds(std::begin(kTexts), std::end(kTexts));
  fuzz(seeds, [](std::string t) {
    auto frames = read_frames_from_text(t, GetParam());
    if (!frames) return false;
    for (const auto& f : *frames) EXPECT_TRUE(finite_geometry(f.atoms)) << t;
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ReaderMutation,
                         ::testing::Values(StructureFormat::Xyz, StructureFormat::Extxyz, StructureFormat::Cif,
                                           StructureFormat::Poscar, StructureFormat::Json),
                         [](const auto& info) { return std::string(structure_format_name(info.param)); });
