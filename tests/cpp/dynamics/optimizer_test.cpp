#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.hpp"
#include "zephra/dynamics/optimizer.hpp"

using namespace zephra;
using namespace zephra::testing;

namespace {

OptimizerRun lj_run(NativeAtoms& atoms, Calculator& calc, const std::string& kind) {
  OptimizerRun run;
  run.atoms = &atoms;
  run.calculator = &calc;
  run.kind = kind;
  run.fmax = 1e-5;
  run.max_steps = 2000;
  run.maxstep = 0.2;
  return run;
}

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("zephra_" + name + "_" + std::to_string(::getpid()))).string();
}

}  // namespace

TEST(Optimizer, EveryKindRelaxesTheLj13Icosahedron) {
  // ε = 0.1 eV keeps the stiffest mode of the cluster inside MDMin's fixed time step.
  const double eps = 0.1;
  for (const std::string kind : {"bfgs", "lbfgs", "lbfgs_linesearch", "fire", "fire2", "abcfire", "mdmin"}) {
    NativeAtoms atoms = lj13(1.12, 0.08, 7);
    LennardJonesCalculator calc(unit_lj(eps));
    std::uint64_t callbacks = 0;
    OptimizerRun run = lj_run(atoms, calc, kind);
    run.callback = [&](std::uint64_t step, NativeAtoms&, double, double) -> Result<void, std::string> {
      EXPECT_EQ(step, ++callbacks);
      return {};
    };
    auto out = run_optimizer(run);
    ASSERT_TRUE(out) << kind << ": " << out.error().display();
    EXPECT_TRUE(out->converged) << kind;
    EXPECT_EQ(out->steps, callbacks) << kind;
    EXPECT_NEAR(out->final_energy * units::kHartreeToEv / eps, -44.326801, 1e-5) << kind << " in " << out->steps;
  }
}

TEST(Optimizer, ValidationAndKindMessages) {
  NativeAtoms atoms = lj13(1.12, 0.05, 1);
  LennardJonesCalculator calc(unit_lj());
  struct Case { std::string kind; double fmax; std::uint64_t steps; double maxstep; std::optional<double> alpha; const char* want; };
  const Case cases[] = {
      {"BFGS", 0.05, 10, 0.2, {}, "invalid input: unknown optimizer kind \"BFGS\"; use \"bfgs\", \"lbfgs\", \"lbfgs_linesearch\", \"fire\", \"fire2\", \"abcfire\", or \"mdmin\""},
      {" bfgs", 0.05, 10, 0.2, {}, "invalid input: unknown optimizer kind \" bfgs\"; use \"bfgs\", \"lbfgs\", \"lbfgs_linesearch\", \"fire\", \"fire2\", \"abcfire\", or \"mdmin\""},
      {"bfgs", 0.05, 0, 0.2, {}, "invalid input: BFGS max_steps must be positive"},
      {"bfgs", 0.0, 10, 0.2, {}, "invalid input: BFGS fmax must be positive"},
      {"bfgs", 0.05, 10, 0.2, -1.0, "invalid input: BFGS alpha must be positive"},
      {"lbfgs", 0.05, 10, -0.2, {}, "invalid input: LBFGS maxstep must be positive"},
      {"lbfgs_linesearch", NAN, 10, 0.2, {}, "invalid input: LBFGS fmax must be positive"},
      {"fire", 0.05, 10, NAN, {}, "invalid input: optimizer maxstep must be positive"},
      {"mdmin", 0.05, 0, 0.2, {}, "invalid input: optimizer max_steps must be positive"},
  };
  for (const auto& c : cases) {
    OptimizerRun run = lj_run(atoms, calc, c.kind);
    run.fmax = c.fmax;
    run.max_steps = c.steps;
    run.maxstep = c.maxstep;
    run.alpha = c.alpha;
    auto out = run_optimizer(run);
    ASSERT_FALSE(out) << c.kind;
    EXPECT_EQ(out.error().display(), c.want);
  }
}

TEST(Optimizer, ConvergedStartTakesNoStepAndBudgetIsReported) {
  NativeAtoms atoms = lj13(1.12, 0.05, 3);
  LennardJonesCalculator calc(unit_lj());
  OptimizerRun run = lj_run(atoms, calc, "fire");
  run.fmax = 1e6;
  int calls = 0;
  run.callback = [&](std::uint64_t, NativeAtoms&, double, double) -> Result<void, std::string> { ++calls; return {}; };
  auto out = run_optimizer(run);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->converged);
  EXPECT_EQ(out->steps, 0u);
  EXPECT_EQ(calls, 0);

  run.fmax = 1e-9;
  run.max_steps = 3;
  out = run_optimizer(run);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->converged);
  EXPECT_EQ(out->steps, 3u);
  EXPECT_EQ(calls, 3);

  run.callback = [](std::uint64_t, NativeAtoms&, double, double) -> Result<void, std::string> {
    return make_err(std::string("ValueError: stop"));
  };
  out = run_optimizer(run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "invalid input: step callback failed: ValueError: stop");
}

// A calculator whose forces are NaN: the run must stop, never report convergence.
class NanForces final : public Calculator {
 public:
  std::string_view name() const override { return "NanForces"; }
  std::vector<std::string> implemented_properties() const override { return {"energy", "forces"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string>) override {
    CalcResults r;
    r.energy = 0.0;
    r.forces = Array2::zeros(atoms.atom_count(), 3);
    for (double& f : r.forces->data) f = NAN;
    return r;
  }
};

TEST(Optimizer, NanForcesNeverConverge) {
  NativeAtoms atoms = lj13(1.12, 0.05, 3);
  NanForces calc;
  for (const std::string kind : {"bfgs", "fire", "lbfgs"}) {
    OptimizerRun run = lj_run(atoms, calc, kind);
    auto out = run_optimizer(run);
    ASSERT_FALSE(out) << kind;
    EXPECT_NE(out.error().display().find("not finite"), std::string::npos);
  }
}

TEST(Optimizer, CapAtomStep) {
  std::vector<double> s{0.1, 0, 0, 0, 0.4, 0};
  cap_atom_step(s, 0.2);
  EXPECT_DOUBLE_EQ(s[1 + 3], 0.2);
  EXPECT_DOUBLE_EQ(s[0], 0.05);
  std::vector<double> e{0.2, 0, 0};
  cap_atom_step(e, 0.2);
  EXPECT_EQ(e[0], 0.2);
}

TEST(LineSearch, FirstCallChecksAndCap) {
  const std::vector<double> d05{0.5, 0, 0};
  LineSearch a(0.2);
  EXPECT_DOUBLE_EQ(a.step(d05, 1.0, 0.0, -1.0), 0.4);
  EXPECT_EQ(a.task, "FG");
  LineSearch b(0.2);
  const std::vector<double> d01{0.1, 0, 0};
  EXPECT_DOUBLE_EQ(b.step(d01, 1.0, 0.0, -1.0), 1.0);
  LineSearch c(0.2);
  EXPECT_EQ(c.step(d01, 60.0, 0.0, 1.0), 60.0);
  EXPECT_EQ(c.task, "ERROR: INITIAL G >= 0");
  LineSearch e(0.2);
  const std::vector<double> short_dir{5.0, 5.0};
  EXPECT_EQ(e.step(short_dir, 1.0, 0.0, -1.0), 1.0);  // fewer than three values: never capped
}

TEST(LineSearch, FindsTheMinimumOfAParabola) {
  // f(s) = (s - 2)², g = f'(s); the search must end with the curvature conditions met.
  const std::vector<double> dir{0.01, 0, 0};
  LineSearch ls(10.0);
  double stp = ls.step(dir, 1.0, 4.0, -4.0);
  for (int i = 0; i < 30 && ls.task == "FG"; ++i) {
    ls.last_step = stp;
    stp = ls.step(dir, stp, (stp - 2) * (stp - 2), 2 * (stp - 2));
  }
  EXPECT_EQ(ls.task, "CONVERGENCE");
  EXPECT_NEAR(stp, 2.0, 0.5);
}

TEST(BfgsRestart, MalformedFilesGiveTheirMessages) {
  const std::string path = temp_path("restart_bad");
  struct Case { std::string text; const char* want; };
  const std::string head = "orvel-bfgs-restart-v1\nmax_steps 5\nfmax 0.1\nmaxstep_bohr 0.3\nalpha 0.7\n";
  const Case cases[] = {
      {"", "invalid input: missing BFGS restart header line"},
      {"orvel-bfgs-restart-v2\n", "invalid input: invalid BFGS restart header: orvel-bfgs-restart-v2"},
      {head, "invalid input: missing pos0 line"},
      {"orvel-bfgs-restart-v1\nmax_steps -1\n", "invalid input: max_steps: invalid digit found in string"},
      {"orvel-bfgs-restart-v1\nmax_steps 5\nfmax 0.1 0.2\n", "invalid input: invalid fmax line: fmax 0.1 0.2"},
      {head + "pos0 none x\n", "invalid input: pos0: invalid digit found in string"},
      {head + "pos0 3 1 2\n", "invalid input: pos0 length mismatch: got 2, expected 3"},
      {head + "pos0 none\nforces0 none\nhessian 2\n", "invalid input: invalid hessian restart line: hessian 2"},
      {head + "pos0 none\nforces0 none\nhessian 99999999999 3\n", "invalid input: missing hessian row line"},
      {head + "pos0 none\nforces0 none\nhessian 1 2\n1 2 3\n", "invalid input: hessian row length mismatch: got 3, expected 2"},
      {head + "pos0 none\nforces0 none\nhessian 1 1\nabc\n", "invalid input: hessian value: invalid float literal"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << c.text;
    auto r = read_bfgs_restart(path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.want) << c.text;
  }
  std::remove(path.c_str());
}

TEST(BfgsRestart, RoundTripKeepsEveryValue) {
  const std::string path = temp_path("restart_rt");
  BfgsState s;
  s.max_steps = 7;
  s.fmax = 0.1;
  s.maxstep_bohr = 0.37794522491301236;
  s.alpha = 0.720360082422666;
  s.pos0 = std::vector<double>{1e-20, -0.0, 3.141592653589793};
  s.forces0 = std::vector<double>{};
  s.hessian = ColumnMatrix{2, 3, {1, 2, 3, 4, 5, 6.5e-19}};
  ASSERT_TRUE(write_bfgs_restart(path, s));
  auto r = read_bfgs_restart(path);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->pos0, s.pos0);
  EXPECT_EQ(r->forces0, s.forces0);
  EXPECT_EQ(r->hessian, s.hessian);
  EXPECT_EQ(r->alpha, s.alpha);
  EXPECT_EQ(r->fmax, s.fmax);
  std::remove(path.c_str());
  EXPECT_EQ(format_restart_values(std::vector<double>{0.1, -0.0, 1e-18})[0], "0.10000000000000001");
  EXPECT_EQ(format_restart_values(std::vector<double>{-0.0})[0], "-0.00000000000000000");
}

TEST(BfgsRestart, RunResumesAndRefusesAnotherSystem) {
  const std::string path = temp_path("restart_run");
  std::remove(path.c_str());
  NativeAtoms atoms = lj13(1.12, 0.08, 11);
  LennardJonesCalculator calc(unit_lj());
  OptimizerRun run = lj_run(atoms, calc, "bfgs");
  run.restart = path;
  run.max_steps = 5;
  auto first = run_optimizer(run);
  ASSERT_TRUE(first);
  auto saved = read_bfgs_restart(path);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->hessian);
  EXPECT_EQ(saved->hessian->rows, 39u);
  run.max_steps = 2000;
  auto second = run_optimizer(run);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->converged);
  EXPECT_NEAR(second->final_energy * units::kHartreeToEv, -44.326801, 1e-5);

  NativeAtoms dimer = NativeAtoms::from_symbols_and_positions({"Ar", "Ar"}, {{0, 0, 0}, {2.5, 0, 0}}).value();
  OptimizerRun other = lj_run(dimer, calc, "bfgs");
  other.restart = path;
  auto refused = run_optimizer(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: BFGS restart pos0 has 39 values, but the atoms need 6");
  std::remove(path.c_str());
}
