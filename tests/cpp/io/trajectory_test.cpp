#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zephra/constraints/constraints.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/trajectory.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

NativeAtoms water(bool cell) {
  auto s = AtomicStructure::from_numbers_and_positions({8, 1, 1}, {Vec3{0, 0, 0}, Vec3{0, 0, 1.8}, Vec3{1.7, 0, -0.5}});
  NativeAtoms a = NativeAtoms::from_structure(std::move(*s));
  if (cell) a.set_cell(Mat3{Vec3{10, 0, 0}, Vec3{0, 11, 0}, Vec3{1, 0, 12}}, Pbc{true, true, false});
  return a;
}

TrajFrame frame_of(NativeAtoms atoms) {
  TrajFrame f;
  f.atoms = std::move(atoms);
  return f;
}

std::string write_memory(std::span<const TrajFrame> frames, std::vector<std::string>* warnings = nullptr) {
  UlmWriter w = UlmWriter::create(UlmSink::memory(), kTrajectoryTag);
  TrajWriterState state;
  std::vector<std::string> local;
  auto r = write_traj_frames(w, frames, state, warnings ? *warnings : local);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  auto sink = w.close();
  return sink->take_buffer();
}

// Keys of item k, comma-separated in file order (which is byte order).
std::string keys_of(const std::string& bytes, std::size_t k) {
  auto f = UlmFile::parse(bytes);
  auto item = f->item(k);
  std::string s;
  for (auto it = item->dict().begin(); it != item->dict().end(); ++it) s += (s.empty() ? "" : ",") + it.key();
  return s;
}

// A trajectory whose items are given as JSON texts (arrays written as needed by the caller).
std::string traj_from_items(const std::vector<Json>& items, std::string_view tag = kTrajectoryTag) {
  UlmWriter w = UlmWriter::create(UlmSink::memory(), tag);
  for (const auto& item : items) {
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (it.key() == "numbers" && it->is_array()) {
        std::vector<std::int64_t> z = it->get<std::vector<std::int64_t>>();
        const std::uint64_t shape[] = {z.size()};
        EXPECT_TRUE(w.add_int_array("numbers", shape, z));
      } else if (it.key() == "positions" && it->is_array()) {
        std::vector<double> p;
        for (const auto& row : *it)
          for (const auto& c : row) p.push_back(c.get<double>());
        const std::uint64_t shape[] = {p.size() / 3, 3};
        EXPECT_TRUE(w.add_float_array("positions", shape, p));
      } else if (it.key() == "tags" && it->is_array()) {
        std::vector<std::int64_t> t = it->get<std::vector<std::int64_t>>();
        const std::uint64_t shape[] = {t.size()};
        EXPECT_TRUE(w.add_int_array("tags", shape, t));
      } else {
        EXPECT_TRUE(w.set(it.key(), *it));
      }
    }
    EXPECT_TRUE(w.sync());
  }
  return w.close()->take_buffer();
}

std::string read_outcome(std::string bytes) {
  auto r = read_trajectory(std::move(bytes));
  if (!r) return r.error().display();
  std::string s = std::to_string(r->size()) + " frames:";
  for (const auto& f : *r) {
    s += " [";
    for (auto z : f.atoms.structure.atomic_numbers) s += std::to_string(z) + ",";
    s += f.atoms.structure.lattice ? "cell" : "nocell";
    s += f.atoms.pbc[0] ? " T" : " F";
    if (f.constraints_json) s += " c=" + *f.constraints_json;
    if (f.energy) s += " e";
    if (f.stress) s += " s";
    s += "]";
  }
  return s;
}

}  // namespace

TEST(Trajectory, HeadersAreWrittenOnceUnlessTheyChange) {
  std::vector<TrajFrame> same;
  for (int k = 0; k < 3; ++k) same.push_back(frame_of(water(true)));
  const std::string b = write_memory(same);
  EXPECT_EQ(keys_of(b, 0), "ase_version,cell,numbers.,pbc,positions.,version");
  EXPECT_EQ(keys_of(b, 1), "cell,positions.");
  EXPECT_EQ(keys_of(b, 2), "cell,positions.");
  std::vector<TrajFrame> changing;
  changing.push_back(frame_of(water(true)));
  changing.push_back(frame_of(water(false)));
  changing.push_back(frame_of(water(true)));
  const std::string c = write_memory(changing);
  EXPECT_EQ(keys_of(c, 1), "cell,numbers.,pbc,positions.");
  EXPECT_EQ(keys_of(c, 2), "cell,numbers.,pbc,positions.");
  auto f = UlmFile::parse(c);
  EXPECT_EQ(compact_json_text(*f->item(1)->get("cell")), "[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]");
}

TEST(Trajectory, OptionalEntries) {
  struct Case { std::function<void(TrajFrame&)> change; std::string keys; std::string calculator; };
  const Case cases[] = {
      {[](TrajFrame&) {}, "ase_version,cell,numbers.,pbc,positions.,version", ""},
      {[](TrajFrame& f) { (void)f.atoms.set_tags({0, 2, 0}); }, "ase_version,cell,numbers.,pbc,positions.,tags.,version", ""},
      {[](TrajFrame& f) { (void)f.atoms.set_velocities({Vec3{}, Vec3{}, Vec3{}}); },
       "ase_version,cell,momenta.,numbers.,pbc,positions.,version", ""},
      {[](TrajFrame& f) { (void)f.atoms.set_initial_magnetic_moments({0, 1, 0}); (void)f.atoms.set_initial_charges({0, 0, -1}); },
       "ase_version,cell,charges.,magmoms.,numbers.,pbc,positions.,version", ""},
      {[](TrajFrame& f) { f.stress = std::array<double, 6>{1, 2, 3, 4, 5, 6}; },
       "ase_version,calculator.,cell,numbers.,pbc,positions.,version", "name,parameters,stress"},
      {[](TrajFrame& f) { f.energy = std::nan(""); f.calculator_name = "lj"; },
       "ase_version,calculator.,cell,numbers.,pbc,positions.,version", "energy,name,parameters"},
      {[](TrajFrame& f) { f.info = Json{{"step", 3}}; (void)f.atoms.set_masses({16, 2, 2}); },
       "ase_version,cell,info,masses.,numbers.,pbc,positions.,version", ""},
  };
  for (const auto& c : cases) {
    std::vector<TrajFrame> frames;
    frames.push_back(frame_of(water(true)));
    c.change(frames[0]);
    const std::string b = write_memory(frames);
    EXPECT_EQ(keys_of(b, 0), c.keys);
    auto item = UlmFile::parse(b)->item(0);
    if (auto calc = item->child("calculator"); calc && *calc) {
      std::string s;
      for (auto it = (*calc)->dict().begin(); it != (*calc)->dict().end(); ++it) s += (s.empty() ? "" : ",") + it.key();
      EXPECT_EQ(s, c.calculator);
      if (const Json* e = (*calc)->get("energy")) {
        EXPECT_TRUE(e->is_null());
      }
      if (const Json* n = (*calc)->get("name")) {
        EXPECT_TRUE(n->get<std::string>() == "unknown" || n->get<std::string>() == "lj");
      }
    }
  }
}

TEST(Trajectory, RoundTripKeepsEverythingWritten) {
  std::vector<TrajFrame> frames;
  for (int k = 0; k < 4; ++k) {
    TrajFrame f = frame_of(water(k != 2));
    ASSERT_TRUE(f.atoms.set_tags({1, -2, 2147483647}));
    ASSERT_TRUE(f.atoms.set_initial_charges({0.5, -0.25, 0}));
    ASSERT_TRUE(f.atoms.set_initial_magnetic_moments({0, 0, 1.5}));
    ASSERT_TRUE(f.atoms.set_velocities({Vec3{1e-3, 0, 0}, Vec3{0, -2e-3, 0}, Vec3{0, 0, 3e-4 * k}}));
    if (k == 3) {
      ASSERT_TRUE(f.atoms.set_masses({16, 2.014, 1.008}));
    }
    f.energy = -76.4 + k;
    f.free_energy = -76.5;
    f.forces = std::vector<Vec3>{Vec3{0.1, 0, 0}, Vec3{0, 0.2, 0}, Vec3{0, 0, -0.3}};
    f.stress = std::array<double, 6>{1e-4, 2e-4, 3e-4, 0, 0, -1e-5};
    f.calculator_name = "lj";
    f.constraints_json = R"([{"name": "FixAtoms", "kwargs": {"indices": [0]}}])";
    f.info = Json{{"k", k}, {"label", "x"}, {"nested", Json{{"a", Json::array({1, 2})}}}};
    frames.push_back(std::move(f));
  }
  auto back = read_trajectory(write_memory(frames));
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const TrajFrame& a = frames[k];
    const TrajFrame& b = (*back)[k];
    EXPECT_EQ(b.atoms.structure.atomic_numbers, a.atoms.structure.atomic_numbers);
    EXPECT_EQ(b.atoms.pbc, a.atoms.pbc);
    EXPECT_EQ(b.atoms.structure.lattice.has_value(), a.atoms.structure.lattice.has_value());
    EXPECT_EQ(b.atoms.tags, a.atoms.tags);
    EXPECT_EQ(b.atoms.initial_charges, a.atoms.initial_charges);
    EXPECT_EQ(b.atoms.initial_magnetic_moments, a.atoms.initial_magnetic_moments);
    EXPECT_EQ(b.atoms.masses_explicit, a.atoms.masses_explicit);
    EXPECT_TRUE(b.atoms.velocities_set);
    for (std::size_t i = 0; i < 3; ++i)
      for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(b.atoms.structure.positions[i][d], a.atoms.structure.positions[i][d], 1e-14);
        EXPECT_NEAR(b.atoms.velocities[i][d], a.atoms.velocities[i][d], 1e-17);
        EXPECT_NEAR((*b.forces)[i][d], (*a.forces)[i][d], 1e-15);
      }
    EXPECT_NEAR(*b.energy, *a.energy, 1e-12);
    EXPECT_NEAR(*b.free_energy, *a.free_energy, 1e-12);
    for (int s = 0; s < 6; ++s) EXPECT_NEAR((*b.stress)[s], (*a.stress)[s], 1e-18);
    EXPECT_EQ(b.calculator_name, a.calculator_name);
    EXPECT_EQ(b.constraints_json, a.constraints_json);
    EXPECT_EQ(b.info, a.info);
  }
}

TEST(Trajectory, NativeConstraintsExportedInAseFormOrLeftOutWithWarning) {
  TrajFrame f = frame_of(water(true));
  ASSERT_TRUE(f.atoms.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0, 2}),
                                       std::make_shared<FixCartesian>(AtomIndexList{1}, Mask3{true, false, true}),
                                       std::make_shared<FixCom>(),
                                       std::make_shared<FixedMode>(std::vector<Vec3>{Vec3{1, 0, 0}, Vec3{}, Vec3{}})}));
  std::vector<TrajFrame> frames;
  frames.push_back(std::move(f));
  std::vector<std::string> warnings;
  auto back = read_trajectory(write_memory(frames, &warnings));
  ASSERT_TRUE(back);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("has no ASE trajectory form and was left out"), std::string::npos) << warnings[0];
  EXPECT_EQ((*back)[0].constraints_json,
            R"([{"kwargs":{"indices":[0,2]},"name":"FixAtoms"},{"kwargs":{"a":[1],"mask":[true,false,true]},"name":"FixCartesian"},)"
            R"({"kwargs":{},"name":"FixCom"}])");
}

TEST(Trajectory, ForceRowsMustMatchAndEarlierItemsStay) {
  std::vector<TrajFrame> frames;
  frames.push_back(frame_of(water(true)));
  frames.push_back(frame_of(water(true)));
  frames[1].forces = std::vector<Vec3>{Vec3{}};
  UlmWriter w = UlmWriter::create(UlmSink::memory(), kTrajectoryTag);
  TrajWriterState state;
  std::vector<std::string> warnings;
  auto r = write_traj_frames(w, frames, state, warnings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: frame has 1 force rows but 3 atoms");
  EXPECT_EQ(read_outcome(w.sink().buffer()), "1 frames: [8,1,1,cell T]");
}

TEST(Trajectory, ReaderChecks) {
  const Json h = Json{{"pbc", Json::array({true, false, false})}, {"numbers", Json::array({1, 8})},
                      {"positions", Json::array({Json::array({0, 0, 0}), Json::array({0, 0, 1})})}};
  auto with = [&](Json extra) {
    Json j = h;
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = *it;
    return j;
  };
  auto without = [&](const char* key) {
    Json j = h;
    j.erase(key);
    return j;
  };
  const Json pos_only = Json{{"positions", h["positions"]}};
  struct Case { std::string bytes; std::string expected; };
  const Case cases[] = {
      {traj_from_items({}, "Other"), "invalid input: this is an ULM file tagged \"Other\", not an ASE trajectory (expected \"ASE-Trajectory\")"},
      {traj_from_items({}), "0 frames:"},
      {traj_from_items({h, pos_only, pos_only}), "3 frames: [1,8,nocell T] [1,8,nocell T] [1,8,nocell T]"},
      {traj_from_items({h, with({{"numbers", Json::array({6})}, {"positions", Json::array({Json::array({0, 0, 0})})}, {"pbc", Json::array({false, false, false})}}), pos_only}),
       "3 frames: [1,8,nocell T] [6,nocell F] [1,8,nocell T]"},
      {traj_from_items({without("pbc")}), "invalid input: trajectory image has no 'pbc' entry"},
      {traj_from_items({with({{"pbc", Json::array({1, 0, 0})}})}), "invalid input: trajectory 'pbc' must be a list of three booleans"},
      {traj_from_items({with({{"pbc", Json::array({true, false})}})}), "invalid input: trajectory 'pbc' must be a list of three booleans"},
      {traj_from_items({without("numbers")}), "invalid input: trajectory image has no 'numbers' array"},
      {traj_from_items({without("positions")}), "invalid input: trajectory image has no 'positions' array"},
      {traj_from_items({with({{"numbers", Json::array({1, 8, 8})}})}), "invalid input: trajectory image has 2 positions but 3 atomic numbers"},
      {traj_from_items({with({{"numbers", Json::array({1, 0})}})}),
       "invalid input: trajectory atom 1 has atomic number 0, which zephra's one-byte element table cannot represent (ASE dummy atoms are not supported by the .traj reader)"},
      {traj_from_items({with({{"numbers", Json::array({300, 1})}})}),
       "invalid input: trajectory atom 0 has atomic number 300, which zephra's one-byte element table cannot represent (ASE dummy atoms are not supported by the .traj reader)"},
      {traj_from_items({with({{"numbers", Json::array({119, 1})}})}), "Unknown element: Z=119"},
      {traj_from_items({with({{"cell", Json::array({Json::array({0, 0, 0}), Json::array({0, 0, 0}), Json::array({0, 0, 0})})}, {"pbc", Json::array({true, true, true})}})}),
       "1 frames: [1,8,nocell T]"},
      {traj_from_items({with({{"cell", Json::array({1, 2})}})}), "invalid input: trajectory 'cell' must be three lattice vectors"},
      {traj_from_items({with({{"cell", Json::array({Json::array({1, 0, 0}), Json::array({0, 1}), Json::array({0, 0, 1})})}})}),
       "invalid input: each trajectory lattice vector needs three components"},
      {traj_from_items({with({{"cell", Json::array({Json::array({1, 0, 0}), Json::array({0, 1, "x"}), Json::array({0, 0, 1})})}})}),
       "invalid input: trajectory cell components must be numbers"},
      {traj_from_items({with({{"constraints", "  [] "}})}), "1 frames: [1,8,nocell T]"},
      {traj_from_items({with({{"constraints", " [1] "}})}), "1 frames: [1,8,nocell T c= [1] ]"},
      {traj_from_items({with({{"tags", Json::array({2147483648LL, 0})}})}), "invalid input: tag 2147483648 does not fit in a 32-bit integer"},
      {traj_from_items({with({{"tags", Json::array({-2147483648LL, 0})}})}), "1 frames: [1,8,nocell T]"},
      {traj_from_items({with({{"calculator.", Json{{"stress", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9})}}}})}),
       "invalid input: trajectory stress has 9 components but Voigt order needs 6"},
      {traj_from_items({with({{"calculator.", Json{{"stress", Json::array()}}}})}), "invalid input: trajectory stress has 0 components but Voigt order needs 6"},
      {traj_from_items({with({{"calculator.", Json{{"stress", 5}}}})}), "invalid input: trajectory 'stress' must be a list"},
      {traj_from_items({with({{"calculator.", Json{{"stress", Json::array({1, 2, 3, 4, 5, "x"})}}}})}), "invalid input: trajectory stress components must be numbers"},
      {traj_from_items({with({{"calculator.", Json{{"energy", nullptr}, {"stress", Json::array({1, 2, 3, 4, 5, 6})}}}})}), "1 frames: [1,8,nocell T s]"},
      {traj_from_items({with({{"calculator.", 3}})}), "invalid input: ULM child \"calculator\" is not a dictionary"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.bytes), c.expected);
}

namespace {
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zephra-io-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};
}  // namespace

TEST(TrajectoryFiles, AppendCrossesTableGrowthAndReplaceIsAtomic) {
  TempDir dir;
  const std::string p = (dir.path / "run.traj").string();
  std::vector<TrajFrame> first;
  for (int k = 0; k < 42; ++k) first.push_back(frame_of(water(true)));
  ASSERT_TRUE(write_trajectory_file(p, first));
  std::vector<TrajFrame> more;
  more.push_back(frame_of(water(false)));  // a new header from here on
  more.push_back(frame_of(water(true)));
  more.push_back(frame_of(water(true)));
  ASSERT_TRUE(append_trajectory_file(p, more));
  auto bytes = read_file_bytes(p);
  ASSERT_TRUE(bytes);
  auto back = read_trajectory(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->size(), 45u);
  EXPECT_FALSE((*back)[42].atoms.structure.lattice);
  EXPECT_EQ(keys_of(*bytes, 44), "cell,numbers.,pbc,positions.");
  // A failing rewrite leaves the old file as it was.
  std::vector<TrajFrame> bad;
  bad.push_back(frame_of(water(true)));
  bad[0].forces = std::vector<Vec3>{};
  EXPECT_FALSE(write_trajectory_file(p, bad));
  EXPECT_EQ(*read_file_bytes(p), *bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator{}), 1);
  // Appending nothing creates nothing; appending to an empty file starts a fresh container.
  const std::string q = (dir.path / "new.traj").string();
  ASSERT_TRUE(append_trajectory_file(q, {}));
  EXPECT_FALSE(std::filesystem::exists(q));
  std::ofstream(q).close();
  ASSERT_TRUE(append_trajectory_file(q, more));
  EXPECT_EQ(read_outcome(*read_file_bytes(q)).substr(0, 9), "3 frames:");
  // Appending to something that is not a trajectory fails with the reader's message.
  const std::string t = (dir.path / "x.traj").string();
  std::ofstream(t) << "not a container at all, but long enough to hold a header.......";
  auto r = append_trajectory_file(t, more);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: cannot append: not an ULM file");
  auto missing = read_file_bytes((dir.path / "none.traj").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(TextFiles, ReplaceAppendAndReadErrors) {
  TempDir dir;
  const std::string p = (dir.path / "a.xyz").string();
  ASSERT_TRUE(write_text_file(p, "one\n", false));
  ASSERT_TRUE(write_text_file(p, "two\n", true));
  EXPECT_EQ(*read_text_file(p), "one\ntwo\n");
  ASSERT_TRUE(write_text_file(p, "three\n", false));
  EXPECT_EQ(*read_text_file(p), "three\n");
  std::ofstream(p) << "\xff\xfe";
  EXPECT_EQ(read_text_file(p).error().display(), "cannot read " + p + ": stream did not contain valid UTF-8");
  const std::string missing = (dir.path / "no" / "b.xyz").string();
  EXPECT_EQ(write_text_file(missing, "x", false).error().display(),
            "cannot write " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(missing).error().display(), "cannot read " + missing + ": No such file or directory (os error 2)");
}
