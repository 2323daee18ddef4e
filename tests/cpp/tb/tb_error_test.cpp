// The tight-binding error value: display prefixes of every kind and the nesting of the layers
// it wraps.
#include <gtest/gtest.h>

#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {
namespace {

TEST(TbErrorTest, EveryTextKindDisplaysItsPrefix) {
  const struct {
    TbError error;
    const char* text;
  } cases[] = {
      {TbError::invalid_input("x"), "Invalid input: x"},
      {TbError::convergence("x"), "SCF did not converge: x"},
      {TbError::numerical("x"), "Numerical error: x"},
      {TbError::basis("x"), "Basis set error: x"},
      {TbError::integral("x"), "Integral error: x"},
      {TbError::scf_solver("x"), "SCF solver error: x"},
      {TbError::linalg("x"), "Linalg error: x"},
      {TbError::parameter("x"), "Parameter not found: x"},
      {TbError::io({"disk full", 28}), "I/O error: disk full"},
      {TbError::external("x"), "External library error: x"},
      {TbError::unsupported_property("x"), "Unsupported property: x"},
      {TbError::message("just this"), "just this"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(static_cast<int>(TbError::message("m").kind()), 14);
  EXPECT_EQ(TbError::invalid_input("a \"b\"").debug(), "InvalidInput(\"a \\\"b\\\"\")");
}

TEST(TbErrorTest, ShapeKindsNameTheirKindAndDescription) {
  EXPECT_EQ(TbError::shape(ShapeErrorKind::Overflow).display(), "Shape error: ShapeError/Overflow: arithmetic overflow");
  EXPECT_EQ(TbError::shape(ShapeErrorKind::IncompatibleShape).display(),
            "Shape error: ShapeError/IncompatibleShape: incompatible shapes");
  EXPECT_EQ(TbError::shape(ShapeErrorKind::OutOfBounds).debug(), "Shape(OutOfBounds)");
}

TEST(TbErrorTest, WrappedErrorsKeepTheirOwnPrefixes) {
  EXPECT_EQ(TbError::mctc(StructureError::invalid_input("no lattice")).display(), "MCTC error: Invalid input: no lattice");
  EXPECT_EQ(TbError::d3(dispersion::D3Error::input("s6 is NaN")).display(), "D3 input: s6 is NaN");
  EXPECT_EQ(TbError::from_linalg(linalg::LinalgError::invalid("potrf: bad")).display(),
            "Numerical error: Invalid input: potrf: bad");
  EXPECT_EQ(TbError::from_linalg(linalg::LinalgError::numerical("potrf: bad")).kind(), TbError::Kind::Numerical);
}

}  // namespace
}  // namespace zephra::tb
