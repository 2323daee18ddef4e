// Seeded mutation loop over every reader: truncated, bit-flipped and oversized-count inputs must
// come back as errors (or as valid results), never as crashes, hangs or out-of-bounds reads.
// Bounded in time so that it also fits a sanitizer build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
  switch (rng() % 6) {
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
    default: {  // a chunk duplicated
      const std::size_t a = pick(s.size()), n = pick(std::min<std::size_t>(64, s.size() - a) + 1);
      s.insert(pick(s.size()), s.substr(a, n));
    }
  }
}

}  // namespace

TEST(Mutation, ReadersFailCleanlyOnDamagedInput) {
  std::mt19937_64 rng(20261217);
  const std::string traj = sample_trajectory();
  ASSERT_TRUE(read_trajectory(traj));
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::seconds(8);
  std::size_t runs = 0, accepted = 0;
  while (std::chrono::steady_clock::now() - start < budget && runs < 200000) {
    std::string t = traj;
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < rounds; ++k) mutate(t, rng);
    if (read_trajectory(std::move(t))) ++accepted;
    const std::size_t which = rng() % std::size(kTexts);
    std::string text = kTexts[which];
    for (int k = 0; k < rounds; ++k) mutate(text, rng);
    for (StructureFormat f : {StructureFormat::Xyz, StructureFormat::Extxyz, StructureFormat::Cif,
                              StructureFormat::Poscar, StructureFormat::Json}) {
      if (read_frames_from_text(text, f)) ++accepted;
    }
    ++runs;
  }
  EXPECT_GT(runs, 100u);
  RecordProperty("runs", static_cast<int>(runs));
  RecordProperty("accepted", static_cast<int>(accepted));
}
