#include <gtest/gtest.h>

#include <cerrno>

#include "zephra/support/errors.hpp"

using namespace zephra;

TEST(Errors, DisplayTexts) {
  struct Case { std::string got; const char* want; };
  const Case cases[] = {
      {StructureError::io("disk gone").display(), "I/O error: disk gone"},
      {StructureError::invalid_input("x").display(), "Invalid input: x"},
      {StructureError::unknown_element("Z=0").display(), "Unknown element: Z=0"},
      {StructureError::file_format("x").display(), "File format error: x"},
      {StructureError::numerical("x").display(), "Numerical error: x"},
      {StructureError::geometry("x").display(), "Geometry error: x"},
      {StructureError::invalid_input("a\"b").debug(), "InvalidInput(\"a\\\"b\")"},
      {CalcError::invalid_input("bad").display(), "invalid input: bad"},
      {CalcError::property_unavailable("stress").display(), "calculator did not return requested property: stress"},
      {CalcError::scf_not_converged(50, -1.25).display(), "SCF did not converge after 50 iterations; last energy -1.250000000000 Ha"},
      {CalcError::message("plain").display(), "plain"},
      {CalcError(StructureError::unknown_element("Xx")).display(), "Unknown element: Xx"},
      {CalcError::io("No such file or directory", 2).display(), "No such file or directory (os error 2)"},
      {CalcError::from_errno(ENOENT).display(), "No such file or directory (os error 2)"},
      {EngineError::backend_unavailable("xtb").display(), "backend unavailable: xtb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

namespace {
StructureResult<int> parse_positive(int x) {
  if (x <= 0) return make_err(StructureError::invalid_input("not positive"));
  return x;
}
CalcResult<int> doubled(int x) {
  int v = ZTRY(parse_positive(x));  // a StructureError converts into the calculator error
  return 2 * v;
}
}  // namespace

TEST(Errors, PropagationConvertsErrorTypes) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CalcError::Structure>());
  EXPECT_EQ(r.error().display(), "Invalid input: not positive");
}
