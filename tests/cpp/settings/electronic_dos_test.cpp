#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "zephra/calculators/calculator.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/electronic_dos.hpp"

namespace zephra {
namespace {

// Two k-points (weights 1/4, 3/4), four bands, restricted.
EigenSpectrum restricted_spectrum() {
  EigenSpectrum s;
  s.nspins = 1, s.nkpoints = 2, s.nbands = 4;
  s.eigenvalues_ev = {-5.0, -1.2, 0.3, 2.5, -4.7, -0.9, 0.8, 3.1};
  s.kpoint_weights = {0.25, 0.75};
  s.fermi_level_ev = -0.4;
  return s;
}

EigenSpectrum unrestricted_spectrum() {
  EigenSpectrum s;
  s.nspins = 2, s.nkpoints = 1, s.nbands = 2;
  s.eigenvalues_ev = {-3.0, 0.5, -2.5, 1.0};
  s.kpoint_weights = {1.0};
  s.fermi_level_ev = 0.1;
  return s;
}

// A calculator whose retained state is a fixed spectrum: the DOS is a function of the spectrum
// alone, whatever engine produced it.
class CannedSpectrumCalculator : public Calculator {
 public:
  explicit CannedSpectrumCalculator(EigenSpectrum s) : s_(std::move(s)) {}
  std::string_view name() const override { return "canned"; }
  std::vector<std::string> implemented_properties() const override { return {"energy"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms&, std::span<const std::string>) override { return CalcResults{}; }
  CalcResult<EigenSpectrum> electronic_spectrum(const NativeAtoms&) override { return s_; }

 private:
  EigenSpectrum s_;
};

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], rel * std::max(1e-12, std::abs(want[i]))) << i;
}

// Reference values: ase.dft.dos.DOS on the same spectra, windows, widths and point counts.
TEST(ElectronicDos, AgreesWithAseGaussianDos) {
  NativeAtoms atoms;
  CannedSpectrumCalculator calc(restricted_spectrum());
  EigenSpectrum s = calc.electronic_spectrum(atoms).value();
  DensityOfStates d = density_of_states(s, 0.2, std::array<double, 2>{-6.0, 4.0}, 11).value();
  expect_close(d.energies, {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4}, 1e-15);
  expect_close(d.dos,
               {7.394953699276633e-22, 0.02585397954303008, 0.4461626509035448, 1.894717501374735e-18,
                3.271626564816654e-16, 0.5270529376395658, 0.008175473875228772, 1.705315976856764,
                4.784479325655169e-07, 1.106646789533128, 0.008168565863925453},
               1e-12);
  for (std::size_t i = 0; i < d.dos.size(); ++i) EXPECT_DOUBLE_EQ(d.dos[i], 2.0 * d.spin_dos[0][i]);

  DensityOfStates u = density_of_states(unrestricted_spectrum(), 0.3, std::array<double, 2>{-4.0, 2.0}, 7).value();
  expect_close(u.dos,
               {0.00023208907505271813, 2.0007152450954404, 0.03444770115032598, 6.559752339731625e-10,
                0.3180839285298245, 1.7173083805756806, 2.7255610063700136e-06},
               1e-12);
  expect_close(u.spin_dos[0],
               {0.00023208841991124649, 1.6828634049855267, 2.725560172614832e-06, 6.551414716422924e-10,
                0.31785184010991324, 0.03444497559015342, 8.337551814702311e-13},
               1e-12);
}

TEST(ElectronicDos, GridRulesAndIntegral) {
  EigenSpectrum s = restricted_spectrum();
  // Default window: 5 widths beyond the lowest and highest level relative to the Fermi level.
  auto g = dos_energy_grid(s, std::nullopt, 3, 0.1).value();
  EXPECT_DOUBLE_EQ(g.front(), -5.0 + 0.4 - 0.5);
  EXPECT_DOUBLE_EQ(g.back(), 3.1 + 0.4 + 0.5);
  auto one = density_of_states(s, 0.1, std::nullopt, 1).value();
  EXPECT_EQ(one.energies, std::vector<double>{-5.0 + 0.4 - 0.5});
  EXPECT_EQ(one.integrated_dos, std::vector<double>{0.0});
  auto flat = dos_energy_grid(s, std::array<double, 2>{0.5, 0.5}, 4, 0.1).value();
  EXPECT_EQ(flat, std::vector<double>(4, 0.5));
  // Over a wide window the integral counts two electrons per band (k-weights sum to one).
  auto wide = density_of_states(s, 0.1, std::array<double, 2>{-10.0, 10.0}, 4001).value();
  EXPECT_NEAR(wide.integrated_dos.back(), 8.0, 1e-9);

  struct Case {
    double width;
    std::optional<std::array<double, 2>> window;
    std::uint64_t npts;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, std::nullopt, 0, "invalid input: DOS broadening width must be positive and finite"},
      {-0.1, std::nullopt, 5, "invalid input: DOS broadening width must be positive and finite"},
      {inf, std::nullopt, 5, "invalid input: DOS broadening width must be positive and finite"},
      {std::nan(""), std::nullopt, 5, "invalid input: DOS broadening width must be positive and finite"},
      {0.1, std::nullopt, 0, "invalid input: DOS grid requires at least one point"},
      {0.1, std::array<double, 2>{1.0, -1.0}, 5, "invalid input: DOS window requires finite emax >= emin"},
      {0.1, std::array<double, 2>{-inf, 1.0}, 5, "invalid input: DOS window requires finite emax >= emin"},
  };
  for (const Case& c : cases) EXPECT_EQ(dos_energy_grid(s, c.window, c.npts, c.width).error().display(), c.text);
}

// Two atoms with one s-like AO each plus a shared p-like AO, non-orthogonal overlap.
struct MolecularOrbitals {
  EigenSpectrum spectrum;
  Array2 overlap{3, 3, {1.0, 0.3, 0.1, 0.3, 1.0, 0.2, 0.1, 0.2, 1.0}};
  std::vector<Array2> coefficients;
};

MolecularOrbitals molecular_orbitals(std::uint64_t nspins) {
  MolecularOrbitals m;
  m.spectrum.nspins = nspins, m.spectrum.nkpoints = 1, m.spectrum.nbands = 3;
  m.spectrum.kpoint_weights = {1.0};
  m.spectrum.fermi_level_ev = -1.0;
  m.spectrum.eigenvalues_ev = {-7.0, -2.0, 1.5};
  Array2 c{3, 3, {0.6, 0.5, 0.1, 0.5, -0.6, 0.3, 0.2, 0.1, -0.9}};
  m.coefficients = {c};
  if (nspins == 2) {
    m.spectrum.eigenvalues_ev.insert(m.spectrum.eigenvalues_ev.end(), {-6.5, -1.5, 2.0});
    m.coefficients.push_back(Array2{3, 3, {0.7, 0.3, 0.0, 0.4, -0.8, 0.0, 0.1, 0.2, 0.0}});  // last band has zero norm
  }
  return m;
}

TEST(ElectronicDos, ProjectedRowsSumToTheDos) {
  for (std::uint64_t nspins : {1u, 2u}) {
    MolecularOrbitals m = molecular_orbitals(nspins);
    std::optional<std::array<double, 2>> window = std::array<double, 2>{-8.0, 4.0};
    auto p = mulliken_pdos_gamma(m.spectrum, m.overlap, m.coefficients, {0, 1, 1}, 2, 0.3, window, 121).value();
    ASSERT_EQ(p.projections.rows, 2u);
    for (std::size_t i = 0; i < 121; ++i) EXPECT_DOUBLE_EQ(p.dos[i], p.projections(0, i) + p.projections(1, i));
    DensityOfStates d = density_of_states(m.spectrum, 0.3, window, 121).value();
    if (nspins == 1) {
      for (std::size_t i = 0; i < 121; ++i) EXPECT_NEAR(p.dos[i], d.dos[i], 1e-12);
    } else {
      // The zero-norm band of the second channel adds nothing: the projected total is the DOS
      // without that level.
      EigenSpectrum lone = m.spectrum;
      lone.nspins = 1;
      lone.eigenvalues_ev.assign({2.0});
      lone.nbands = 1;
      DensityOfStates lone_level = density_of_states(lone, 0.3, window, 121).value();
      for (std::size_t i = 0; i < 121; ++i) EXPECT_NEAR(p.dos[i], d.dos[i] - lone_level.dos[i] / 2.0, 1e-12);
    }
  }
}

TEST(ElectronicDos, ProjectionRefusals) {
  MolecularOrbitals m = molecular_orbitals(1);
  std::optional<std::array<double, 2>> w;
  EXPECT_EQ(mulliken_pdos_gamma(m.spectrum, Array2{3, 4, std::vector<double>(12)}, m.coefficients, {0, 1, 1}, 2, 0.1, w, 5)
                .error().display(),
            "invalid input: PDOS overlap must be a non-empty square matrix, got (3, 4)");
  EXPECT_EQ(mulliken_pdos_gamma(m.spectrum, m.overlap, m.coefficients, {0, 1}, 2, 0.1, w, 5).error().display(),
            "invalid input: PDOS overlap shape (3, 3) does not match AO count 2");
  EXPECT_EQ(mulliken_pdos_gamma(m.spectrum, m.overlap, m.coefficients, {0, 1, 2}, 2, 0.1, w, 5).error().display(),
            "invalid input: PDOS projection mapping references a missing label");
  EXPECT_EQ(mulliken_pdos_gamma(m.spectrum, m.overlap, {}, {0, 1, 1}, 2, 0.1, w, 5).error().display(),
            "calculator did not return requested property: molecular-orbital coefficients");
  EXPECT_EQ(mulliken_pdos_gamma(m.spectrum, m.overlap, {Array2{3, 2, std::vector<double>(6)}}, {0, 1, 1}, 2, 0.1, w, 5)
                .error().display(),
            "invalid input: coefficient shape mismatch for spin 0: got (3, 2), expected (3, 3)");
  EigenSpectrum k2 = m.spectrum;
  k2.nkpoints = 2;
  EXPECT_EQ(mulliken_pdos_gamma(k2, m.overlap, m.coefficients, {0, 1, 1}, 2, 0.1, w, 5).error().display(),
            "invalid input: molecular-orbital PDOS is Gamma-only until k-resolved coefficients are available");
}


ComplexMatrix complex_of(const Array2& a, std::complex<double> phase = 1.0) {
  ComplexMatrix m{a.rows, a.cols, {}};
  for (double v : a.data) m.data.push_back(phase * v);
  return m;
}

// Two k-points (weights 0.3, 0.7), two AOs on two atoms, one band per k-point.
EigenSpectrum two_kpoint_spectrum() {
  EigenSpectrum s;
  s.nspins = 1, s.nkpoints = 2, s.nbands = 1;
  s.eigenvalues_ev = {-1.0, 0.5};
  s.kpoint_weights = {0.3, 0.7};
  s.fermi_level_ev = -0.2;
  return s;
}

TEST(ElectronicDos, KpointProjectionWeighsChargesPerKpoint) {
  const EigenSpectrum s = two_kpoint_spectrum();
  const std::optional<std::array<double, 2>> window = std::array<double, 2>{-3.0, 3.0};
  using C = std::complex<double>;
  const ComplexMatrix identity{2, 2, {1.0, 0.0, 0.0, 1.0}};
  // Orthonormal AOs: the charge of AO mu is |C_mu|^2 over the norm, phases play no role.
  const std::vector<std::vector<ComplexMatrix>> coefficients = {
      {ComplexMatrix{2, 1, {C(0.6, 0.0), C(0.0, 0.8)}}, ComplexMatrix{2, 1, {C(0.3, 0.4), C(-1.0, 0.0)}}}};
  auto p = mulliken_pdos_kpoints(s, {identity, identity}, coefficients, {0, 1}, 2, 0.25, window, 61).value();
  DensityOfStates d = density_of_states(s, 0.25, window, 61).value();
  for (std::size_t i = 0; i < 61; ++i) {
    const double e = p.energies[i];
    const double g0 = 2.0 * 0.3 * gaussian_broadening(e - (-1.0 + 0.2), 0.25);
    const double g1 = 2.0 * 0.7 * gaussian_broadening(e - (0.5 + 0.2), 0.25);
    EXPECT_NEAR(p.projections(0, i), 0.36 * g0 + 0.2 * g1, 1e-14) << i;
    EXPECT_NEAR(p.projections(1, i), 0.64 * g0 + 0.8 * g1, 1e-14) << i;
    EXPECT_NEAR(p.dos[i], d.dos[i], 1e-13) << i;
  }

  // A Hermitian overlap with complex coupling: the rows still sum to the DOS, and a global phase
  // of the coefficients changes nothing.
  const ComplexMatrix overlap{2, 2, {1.0, C(0.2, 0.1), C(0.2, -0.1), 1.0}};
  const C phase = std::polar(1.0, 0.7);
  std::vector<std::vector<ComplexMatrix>> turned = coefficients;
  for (auto& m : turned[0])
    for (auto& v : m.data) v *= phase;
  auto q = mulliken_pdos_kpoints(s, {overlap, overlap}, coefficients, {0, 1}, 2, 0.25, window, 61).value();
  auto r = mulliken_pdos_kpoints(s, {overlap, overlap}, turned, {0, 1}, 2, 0.25, window, 61).value();
  for (std::size_t i = 0; i < 61; ++i) {
    EXPECT_NEAR(q.dos[i], d.dos[i], 1e-13) << i;
    EXPECT_NEAR(q.projections(0, i), r.projections(0, i), 1e-14) << i;
  }
}

TEST(ElectronicDos, KpointProjectionAgreesWithGammaOnOneKpoint) {
  for (std::uint64_t nspins : {1u, 2u}) {
    MolecularOrbitals m = molecular_orbitals(nspins);
    const std::optional<std::array<double, 2>> window = std::array<double, 2>{-8.0, 4.0};
    std::vector<std::vector<ComplexMatrix>> coefficients;
    for (const Array2& c : m.coefficients) coefficients.push_back({complex_of(c, std::polar(1.0, 1.3))});
    auto g = mulliken_pdos_gamma(m.spectrum, m.overlap, m.coefficients, {0, 1, 1}, 2, 0.3, window, 121).value();
    auto k = mulliken_pdos_kpoints(m.spectrum, {complex_of(m.overlap)}, coefficients, {0, 1, 1}, 2, 0.3, window, 121).value();
    for (std::size_t l = 0; l < 2; ++l)
      for (std::size_t i = 0; i < 121; ++i) EXPECT_NEAR(k.projections(l, i), g.projections(l, i), 1e-13) << nspins << " " << l;
  }
}

TEST(ElectronicDos, KpointProjectionRefusals) {
  const EigenSpectrum s = two_kpoint_spectrum();
  const std::optional<std::array<double, 2>> w;
  const ComplexMatrix S{2, 2, {1.0, 0.0, 0.0, 1.0}};
  const ComplexMatrix c{2, 1, {1.0, 0.0}};
  struct Case {
    const char* what;
    std::vector<ComplexMatrix> overlaps;
    std::vector<std::vector<ComplexMatrix>> coefficients;
    std::vector<std::size_t> map;
    std::size_t labels;
    double width;
    const char* text;
  };
  const Case cases[] = {
      {"spin sets", {S, S}, {{c, c}, {c, c}}, {0, 1}, 2, 0.1, "invalid input: PDOS has 2 coefficient spin channels, expected 1"},
      {"overlap count", {S}, {{c, c}}, {0, 1}, 2, 0.1, "invalid input: PDOS requires 2 overlap matrices of shape (2, 2)"},
      {"overlap vs map", {S, S}, {{c, c}}, {0, 1, 1}, 2, 0.1, "invalid input: PDOS requires 2 overlap matrices of shape (3, 3)"},
      {"coefficient count", {S, S}, {{c}}, {0, 1}, 2, 0.1, "invalid input: PDOS coefficients must have logical shape (1, 2, 2, 1)"},
      {"coefficient shape", {S, S}, {{c, ComplexMatrix{2, 2, std::vector<std::complex<double>>(4)}}}, {0, 1}, 2, 0.1,
       "invalid input: PDOS coefficients must have logical shape (1, 2, 2, 1)"},
      {"no labels", {S, S}, {{c, c}}, {0, 0}, 0, 0.1, "invalid input: PDOS projection mapping references a missing label"},
      {"label out of range", {S, S}, {{c, c}}, {0, 2}, 2, 0.1, "invalid input: PDOS projection mapping references a missing label"},
      {"grid last", {S, S}, {{c, c}}, {0, 1}, 2, 0.0, "invalid input: DOS broadening width must be positive and finite"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(mulliken_pdos_kpoints(s, k.overlaps, k.coefficients, k.map, k.labels, k.width, w, 5).error().display(), k.text)
        << k.what;
}

}  // namespace
}  // namespace zephra
