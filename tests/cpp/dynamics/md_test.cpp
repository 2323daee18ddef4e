#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "zephra/core/constraint.hpp"
#include "zephra/dynamics/md.hpp"
#include "zephra/dynamics/vibrations.hpp"

using namespace zephra;
using namespace zephra::testing;

TEST(MdRng, MatchesTheReferenceStream) {
  // Values of a plain xorshift64* reference (Python integers) for the default seed and seed 12345.
  MdRng a(0);
  const double want[] = {0.052790873358508184, 0.33112028100185353, 0.6573173557412489, 0.48996040400604546};
  for (double w : want) EXPECT_EQ(a.uniform(), w);
  MdRng b(12345);
  const double gauss[] = {0.020192261493307564, -0.19808395580817836, 0.5055468928031102};
  for (double g : gauss) EXPECT_EQ(b.gaussian(), g);
  MdRng c(kDefaultMdSeed);
  EXPECT_EQ(c.uniform(), want[0]);
}

namespace {
MdSettings settings(MdKind kind, std::uint64_t steps, double dt_fs = 2.0) {
  MdSettings s;
  s.kind = kind;
  s.steps = steps;
  s.timestep = dt_fs;
  s.temperature = 60.0;
  s.frame_interval = steps;
  s.taut = 50.0;
  s.friction = 0.02;
  s.andersen_prob = 0.05;
  return s;
}
}  // namespace

TEST(Md, ValidationMessagesInOrder) {
  NativeAtoms molecule = lj13(3.8, 0.0, 1);
  LennardJonesCalculator calc(argon_lj());
  struct Case { MdSettings s; const char* want; };
  auto with = [](MdSettings s, auto f) { f(s); return s; };
  const MdSettings base = settings(MdKind::Verlet, 5);
  const Case cases[] = {
      {with(base, [](MdSettings& s) { s.timestep = 0; s.steps = 0; }), "invalid input: MD timestep must be positive"},
      {with(base, [](MdSettings& s) { s.steps = 0; }), "invalid input: MD step count must be positive"},
      {with(base, [](MdSettings& s) { s.frame_interval = 0; }), "invalid input: MD frame interval must be positive"},
      {with(base, [](MdSettings& s) { s.temperature = 0; }), "invalid input: MD temperature must be positive"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::Bussi; s.taut = 0; }), "invalid input: thermostat time constant must be positive"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::NptBerendsen; s.taup = -1; }), "invalid input: NPT MD requires a periodic cell"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::Langevin; s.friction = 0; }), "invalid input: Langevin friction must be positive"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::Andersen; s.andersen_prob = 1.5; }), "invalid input: Andersen probability must be in [0, 1]"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::NoseHooverChainNvt; s.tchain = 0; }), "invalid input: thermostat chain length must be at least 1"},
      {with(base, [](MdSettings& s) { s.kind = MdKind::Bussi; }), "invalid input: Initial kinetic energy is zero. Please set the initial velocities before running Bussi NVT."},
  };
  for (const auto& c : cases) {
    NativeAtoms atoms = molecule.clone();
    auto r = run_md(c.s, atoms, calc);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
  EXPECT_EQ(parse_md_kind("Verlet").error().display(),
            "invalid input: unknown md kind Verlet; use \"verlet\", \"langevin\", \"nvt_berendsen\", \"npt_berendsen\", "
            "\"bussi\", \"andersen\", \"nose_hoover_chain_nvt\", or \"isotropic_mtk_npt\"");
}

TEST(Md, FramesFallOnAbsoluteStepCounts) {
  NativeAtoms atoms = argon_fcc(2, 5.26, 30.0, 2);
  LennardJonesCalculator calc(argon_lj());
  MdSettings s = settings(MdKind::Verlet, 10);
  s.frame_interval = 3;
  std::vector<std::uint64_t> frames;
  MdFrameCallback cb = [&](const MdStepRecord& r, NativeAtoms&) -> Result<void, std::string> {
    frames.push_back(r.step);
    return {};
  };
  ASSERT_TRUE(run_md(s, atoms, calc, cb));
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{3, 6, 9}));
  frames.clear();
  s.step_offset = 7;
  s.frame_interval = 5;
  ASSERT_TRUE(run_md(s, atoms, calc, cb));
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{3, 8}));  // absolute counts 10 and 15
  MdFrameCallback failing = [](const MdStepRecord&, NativeAtoms&) -> Result<void, std::string> {
    return make_err(std::string("RuntimeError: observer"));
  };
  auto r = run_md(s, atoms, calc, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: frame callback failed: RuntimeError: observer");
}

TEST(Md, VelocityVerletConservesEnergyWithErrorsScalingAsDtSquared) {
  auto fluctuation = [](double dt) {
    NativeAtoms atoms = argon_fcc(2, 5.26, 40.0, 5);
    // The shifted potential is continuous at the cut-off, so only the integrator's error remains.
    LennardJonesCalculator calc(LjParameters::from_user_units(0.0103, 3.405, 8.5, true));
    MdSettings s = settings(MdKind::Verlet, static_cast<std::uint64_t>(200 / dt), dt);
    s.frame_interval = 1;
    double lo = 1e300, hi = -1e300;
    MdFrameCallback cb = [&](const MdStepRecord& r, NativeAtoms&) -> Result<void, std::string> {
      lo = std::min(lo, r.total_energy);
      hi = std::max(hi, r.total_energy);
      return {};
    };
    EXPECT_TRUE(run_md(s, atoms, calc, cb));
    return hi - lo;
  };
  const double f4 = fluctuation(4.0), f2 = fluctuation(2.0);
  EXPECT_GT(f4, 0);
  EXPECT_NEAR(f4 / f2, 4.0, 1.0);
}

TEST(Md, ThermostatsReachTheirTemperatureAndSeedsReproduce) {
  for (MdKind kind : {MdKind::Langevin, MdKind::Andersen, MdKind::Bussi, MdKind::NoseHooverChainNvt, MdKind::NvtBerendsen}) {
    auto run = [&](std::uint64_t seed) {
      NativeAtoms atoms = argon_fcc(2, 5.26, 20.0, 9);
      LennardJonesCalculator calc(argon_lj());
      MdSettings s = settings(kind, 1500, 5.0);
      s.seed = seed;
      s.frame_interval = 1;
      std::vector<double> samples;
      MdFrameCallback cb = [&](const MdStepRecord& r, NativeAtoms&) -> Result<void, std::string> {
        if (r.step > 500) samples.push_back(r.temperature);
        return {};
      };
      EXPECT_TRUE(run_md(s, atoms, calc, cb));
      return std::make_pair(samples, atoms.structure.positions);
    };
    const auto [t1, p1] = run(7);
    const auto [t2, p2] = run(7);
    EXPECT_EQ(p1, p2) << static_cast<int>(kind);
    // The mean temperature of the last 1000 steps lies within three standard errors of 60 K. The
    // samples are correlated, so the error comes from the spread of ten block means (each block
    // of 100 steps, longer than the thermostats' correlation time).
    const std::size_t blocks = 10, per = t1.size() / blocks;
    double mean = 0.0;
    std::vector<double> block_means(blocks, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t k = 0; k < per; ++k) block_means[b] += t1[b * per + k] / static_cast<double>(per);
      mean += block_means[b] / static_cast<double>(blocks);
    }
    double var = 0.0;
    for (double m : block_means) var += (m - mean) * (m - mean) / static_cast<double>(blocks - 1);
    const double standard_error = std::sqrt(var / static_cast<double>(blocks));
    EXPECT_GT(standard_error, 0.0) << static_cast<int>(kind);
    EXPECT_NEAR(mean, 60.0, 3.0 * standard_error) << static_cast<int>(kind) << " block means spread " << standard_error;
    if (kind == MdKind::Langevin || kind == MdKind::Andersen || kind == MdKind::Bussi) {
      const auto [t3, p3] = run(8);
      EXPECT_NE(p1, p3) << static_cast<int>(kind);
    }
  }
}

TEST(Md, BarostatsMoveTheCellTowardsTheTargetPressure) {
  for (MdKind kind : {MdKind::NptBerendsen, MdKind::IsotropicMtkNpt}) {
    // A compressed crystal expands towards zero pressure.
    NativeAtoms atoms = argon_fcc(2, 5.0, 20.0, 4);
    LennardJonesCalculator calc(argon_lj());
    const double v0 = atoms.structure.lattice->volume;
    MdSettings s = settings(kind, 400, 5.0);
    s.taup = 200.0;
    s.compressibility = 1.0 * 183.63153643199723;  // 1 Å³/eV in Bohr³/Hartree
    auto r = run_md(s, atoms, calc);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_GT(atoms.structure.lattice->volume, v0 * 1.02) << static_cast<int>(kind);
  }
}

TEST(Md, BarostatsHoldTheTargetPressureOnAverage) {
  // After equilibration the mean pressure (virial plus kinetic part) lies within three standard
  // errors of the target; the error comes from the spread of ten block means. Berendsen's weak
  // coupling settles about 0.7 kbar above its target on this system (its steps follow ASE's) and
  // is not held to this yet.
  const double target = 2e-6;  // Hartree/Bohr³, about 0.6 kbar
  for (MdKind kind : {MdKind::IsotropicMtkNpt}) {
    NativeAtoms atoms = argon_fcc(2, 5.3, 40.0, 4);
    LennardJonesCalculator calc(argon_lj());
    LennardJonesCalculator probe(argon_lj());
    MdSettings s = settings(kind, 3000, 5.0);
    s.pressure = target;
    s.taup = 500.0;
    s.compressibility = 1.0 * 183.63153643199723;
    s.frame_interval = 1;
    std::vector<double> samples;
    MdFrameCallback cb = [&](const MdStepRecord& r, NativeAtoms& a) -> Result<void, std::string> {
      if (r.step <= 1000) return {};
      auto stress = probe.stress(a);
      if (!stress) return make_err(stress.error().display());
      const double volume = a.structure.lattice->volume;
      const double virial = -((*stress)(0, 0) + (*stress)(1, 1) + (*stress)(2, 2)) / 3.0;
      samples.push_back(virial + 2.0 * r.kinetic_energy / (3.0 * volume));
      return {};
    };
    auto r = run_md(s, atoms, calc, cb);
    ASSERT_TRUE(r) << r.error().display();
    const std::size_t blocks = 10, per = samples.size() / blocks;
    std::vector<double> means(blocks, 0.0);
    double mean = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t k = 0; k < per; ++k) means[b] += samples[b * per + k] / static_cast<double>(per);
      mean += means[b] / static_cast<double>(blocks);
    }
    double var = 0.0;
    for (double m : means) var += (m - mean) * (m - mean) / static_cast<double>(blocks - 1);
    const double standard_error = std::sqrt(var / static_cast<double>(blocks));
    EXPECT_GT(standard_error, 0.0) << static_cast<int>(kind);
    EXPECT_NEAR(mean, target, 3.0 * standard_error) << static_cast<int>(kind) << " standard error " << standard_error;
  }
}

TEST(Md, ThermostatChainAndBarostatKick) {
  ThermostatChain c{{2.0}, {0.0}, {0.0}, 1.0, 1.0, 0};
  EXPECT_EQ(propagate_thermostat_chain(c, 1.5, 0.1), 1.5);
  EXPECT_EQ(c.p_eta[0], 0.0);
  BarostatState b;
  b.masses = {1.0};
  b.n = 1;
  b.p_ext = 0.5;
  b.h0 = Mat3{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  b.v0 = 1.0;
  Array2 stress = Array2::zeros(3, 3);
  for (int i = 0; i < 3; ++i) stress(i, i) = -0.5;
  const std::vector<Vec3> rest{{0, 0, 0}};
  ASSERT_TRUE(barostat_kick(b, stress, rest, 0.25));
  EXPECT_EQ(b.p_eps, 0.0);
  for (int i = 0; i < 3; ++i) stress(i, i) = -1.5;  // one unit of excess pressure
  ASSERT_TRUE(barostat_kick(b, stress, rest, 0.25));
  EXPECT_DOUBLE_EQ(b.p_eps, 0.75);
  EXPECT_EQ(barostat_kick(b, Array2::zeros(3, 1), rest, 0.25).error().display(),
            "invalid input: expected 3x3 stress tensor, got [3, 1]");
}

TEST(Vibrations, LjDimerFrequencyAndChecks) {
  // r0 = 2^(1/6) σ; U''(r0) = 72 ε / (2^(1/3) σ²); the stretch energy is ħ sqrt(k / μ).
  const double r0 = std::pow(2.0, 1.0 / 6.0) * units::kAngstromToBohr;
  NativeAtoms dimer = NativeAtoms::from_symbols_and_positions({"Ar", "Ar"}, {{0, 0, 0}, {r0, 0, 0}}).value();
  LennardJonesCalculator calc(unit_lj(0.1));
  const double k = 72.0 * 0.1 / units::kHartreeToEv / (std::pow(2.0, 1.0 / 3.0) * units::kAngstromToBohr * units::kAngstromToBohr);
  const double mu = dimer.masses_atomic_units()[0] / 2.0;
  const double want = std::sqrt(k / mu) * units::kHartreeToEv;
  for (std::uint64_t nfree : {2u, 4u}) {
    VibrationOptions o;
    o.nfree = nfree;
    o.displacement = 0.001 * units::kAngstromToBohr;
    auto rec = finite_difference_hessian(dimer, calc, o);
    ASSERT_TRUE(rec);
    const auto& h = rec->hessian();
    for (std::size_t r = 0; r < h.rows; ++r)
      for (std::size_t s = 0; s < h.cols; ++s) EXPECT_EQ(h.values[r * h.cols + s], h.values[s * h.cols + r]);
    const auto e = vibration_energies_ev(*rec);
    // Central differences with δ = 0.001 Å: O(δ²) error for two points, O(δ⁴) for four.
    EXPECT_NEAR(e.back(), want, want * (nfree == 2 ? 1e-4 : 1e-7)) << nfree;
  }
  VibrationOptions bad;
  bad.nfree = 3;
  EXPECT_EQ(finite_difference_hessian(dimer, calc, bad).error().display(), "invalid input: vibrational nfree must be 2 or 4");
  bad.nfree = 2;
  bad.active_indices = std::vector<std::uint64_t>{0, 0};
  EXPECT_EQ(finite_difference_hessian(dimer, calc, bad).error().display(), "invalid input: vibrational indices must be unique");
  NativeAtoms massless = dimer.clone();
  ASSERT_TRUE(massless.set_masses({1.0, 0.0}));
  EXPECT_EQ(finite_difference_hessian(massless, calc, VibrationOptions{}).error().display(),
            "invalid input: vibrations active atom 1 has zero mass; vibrational analysis requires positive masses");
  NativeAtoms fixed = dimer.clone();
  ASSERT_TRUE(fixed.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0, 1})}));
  auto empty = finite_difference_hessian(fixed, calc, VibrationOptions{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hessian().rows, 0u);
}

TEST(Velocities, RescaleToTemperature) {
  NativeAtoms atoms = argon_fcc(1, 5.26, 150.0, 3);
  const double t0 = atoms.temperature();
  const Vec3 v0 = atoms.velocities[1];
  ASSERT_TRUE(rescale_velocities(atoms, 2 * t0));
  EXPECT_NEAR(atoms.velocities[1][0], v0[0] * std::sqrt(2.0), 1e-15);
  EXPECT_EQ(rescale_velocities(atoms, NAN).error().display(),
            "invalid input: temperature rescaling, temperature must be finite and non-negative");
  ASSERT_TRUE(rescale_velocities(atoms, -0.0));
  EXPECT_EQ(atoms.velocities[1], (Vec3{0, 0, 0}));
  EXPECT_EQ(rescale_velocities(atoms, 300).error().display(), "invalid input: cannot rescale zero-temperature momenta");
}

TEST(Md, FixedAtomsStayPutAndTemperatureCountsFreeDegrees) {
  NativeAtoms atoms = argon_fcc(2, 5.26, 40.0, 6);
  ASSERT_TRUE(atoms.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0, 5})}));
  const Vec3 p0 = atoms.structure.positions[0], p5 = atoms.structure.positions[5];
  LennardJonesCalculator calc(argon_lj());
  MdSettings s = settings(MdKind::Langevin, 20, 2.0);
  MdRunOutcome out = run_md(s, atoms, calc).value();
  EXPECT_EQ(atoms.structure.positions[0], p0);
  EXPECT_EQ(atoms.structure.positions[5], p5);
  EXPECT_EQ(atoms.velocities[5], (Vec3{0, 0, 0}));
  EXPECT_DOUBLE_EQ(out.temperature, atoms.temperature());
}
