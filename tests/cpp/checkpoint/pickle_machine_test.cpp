#include <gtest/gtest.h>

#include <functional>

#include "pickle_stream.hpp"
#include "zephra/checkpoint/pickle.hpp"

namespace zephra::checkpoint {
namespace {

using testing::PickleStream;
using PS = PickleStream;

constexpr auto kCkpt = PickleEdition::MlipCheckpoint;
constexpr auto kPkg = PickleEdition::MlipPackage;
constexpr auto kSkala = PickleEdition::Skala;

struct ValueCase {
  const char* label;
  std::vector<std::uint8_t> stream;
  PickleEdition edition;
  std::string debug;
};

void expect_values(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    auto r = run_pickle_machine(c.stream, c.edition);
    ASSERT_TRUE(r) << c.label << ": " << r.error().full();
    EXPECT_EQ(r->debug(c.edition), c.debug) << c.label;
  }
}

TEST(PickleMachine, DecodesScalarsAndContainers) {
  expect_values({
      {"PROTO NONE STOP, trailing bytes ignored", {0x80, 0x02, 0x4E, 0x2E, 0xFF, 0x00}, kCkpt, "None"},
      {"BININT FF FF FF FF", PS().integer(-1).stop().bytes, kCkpt, "Int(-1)"},
      {"BININT2 FF FF", {0x4D, 0xFF, 0xFF, 0x2E}, kCkpt, "Int(65535)"},
      {"BININT1 FF", {0x4B, 0xFF, 0x2E}, kCkpt, "Int(255)"},
      {"BINFLOAT big-endian 1.0", {0x47, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x2E}, kCkpt, "Float(1.0)"},
      {"BINBYTES keeps no payload", {0x42, 3, 0, 0, 0, 'a', 'b', 'c', 0x2E}, kCkpt, "Bytes"},
      {"GLOBAL", PS().global("torch", "FloatStorage").stop().bytes, kCkpt, "Global(\"torch FloatStorage\")"},
      {"GLOBAL keeps a carriage return", PS().global("torch\r", "FloatStorage").stop().bytes, kCkpt,
       "Global(\"torch\\r FloatStorage\")"},
      {"TUPLE1..3 in stream order", PS().integer(1).integer(2).integer(3).tuple3().integer(4).tuple2().tuple1().stop().bytes,
       kCkpt, "Tuple([Tuple([Tuple([Int(1), Int(2), Int(3)]), Int(4)])])"},
      {"MARK TUPLE", PS().mark().str("a").none().tuple().stop().bytes, kCkpt, "Tuple([String(\"a\"), None])"},
      {"APPEND and APPENDS", PS().empty_list().integer(1).append().mark().integer(2).integer(3).appends().stop().bytes,
       kCkpt, "List([Int(1), Int(2), Int(3)])"},
      {"NEWTRUE/NEWFALSE", PS().op(0x88).op(0x89).tuple2().stop().bytes, kCkpt, "Tuple([Bool(true), Bool(false)])"},
      {"valueless Bool in packages", PS().op(0x88).op(0x89).tuple2().stop().bytes, kPkg, "Tuple([Bool, Bool])"},
      {"SETITEM with an Int key changes nothing, even on a List",
       PS().empty_list().integer(3).str("v").setitem().stop().bytes, kCkpt, "List([])"},
      {"SETITEM replaces in place",
       PS().empty_dict().mark().str("a").integer(1).str("b").integer(2).setitems().str("a").integer(9).setitem().stop().bytes,
       kCkpt, "Dict([(\"a\", Int(9)), (\"b\", Int(2))])"},
      {"SETITEMS without values on a List", PS().empty_list().mark().setitems().stop().bytes, kCkpt, "List([])"},
      {"OrderedDict keeps equal keys",
       PS().global("collections", "OrderedDict").empty_list().str("k").integer(1).tuple2().append().str("k").integer(2).tuple2()
           .append().integer(7).integer(8).tuple2().append().tuple1().reduce().stop().bytes,
       kCkpt, "Dict([(\"k\", Int(1)), (\"k\", Int(2))])"},
      {"OrderedDict without arguments", PS().global("collections", "OrderedDict").empty_tuple().reduce().stop().bytes, kCkpt,
       "Dict([])"},
      {"builtins set without arguments", PS().global("builtins", "set").empty_tuple().reduce().stop().bytes, kCkpt, "List([])"},
      {"builtins set passes its argument", PS().global("builtins", "set").empty_list().integer(5).append().tuple1().reduce().stop().bytes,
       kCkpt, "List([Int(5)])"},
      {"storage from a persistent id", PS().storage("FloatStorage", "0", 6).stop().bytes, kCkpt,
       "Storage(StorageRef { dtype: F32, key: \"0\", numel: 6 })"},
      {"integer storage key", PS().mark().str("storage").global("torch", "LongStorage").integer(12).none().integer(3).tuple()
           .persid().stop().bytes,
       kCkpt, "Storage(StorageRef { dtype: I64, key: \"12\", numel: 3 })"},
      {"tensor rebuild with six arguments",
       PS().global("torch._utils", "_rebuild_tensor_v2").mark().storage("DoubleStorage", "3", 12).integer(2)
           .integer(2).integer(3).tuple2().integer(1).integer(2).tuple2().op(0x89).none().tuple().reduce().stop().bytes,
       kCkpt,
       "Tensor(TensorRef { storage: StorageRef { dtype: F64, key: \"3\", numel: 12 }, storage_offset: 2, shape: [2, 3], "
       "stride: [1, 2] })"},
      {"scalar tensor", PS().global("torch._utils", "_rebuild_tensor_v2").mark().storage("BoolStorage", "s", 1).integer(0)
           .empty_tuple().empty_tuple().op(0x89).tuple().reduce().stop().bytes,
       kCkpt,
       "Tensor(TensorRef { storage: StorageRef { dtype: Bool, key: \"s\", numel: 1 }, storage_offset: 0, shape: [], stride: [] })"},
      {"parameter rebuild passes its first argument",
       PS().global("torch._utils", "_rebuild_parameter").str("t").op(0x88).tuple2().reduce().stop().bytes, kCkpt, "String(\"t\")"},
      {"other globals become objects; BUILD sets the state",
       PS().global("m", "C").integer(1).tuple1().reduce().empty_dict().build().stop().bytes, kCkpt,
       "Object { _class: \"m C\", _args: [Int(1)], state: Some(Dict([])) }"},
      {"SKALA wording of objects", PS().global("m", "C").empty_tuple().reduce().stop().bytes, kSkala,
       "Object { class: \"m C\", args: [], state: None }"},
      {"NEWOBJ with a String class", PS().str("cls").integer(4).tuple1().op(0x81).stop().bytes, kCkpt,
       "Object { _class: \"cls\", _args: [Int(4)], state: None }"},
      {"BUILD on a Dict discards the state", PS().empty_dict().integer(1).build().stop().bytes, kCkpt, "Dict([])"},
      {"the memo keeps a copy",
       PS().empty_dict().binput(0).mark().str("a").integer(1).str("b").integer(2).setitems().binget(0).tuple2().stop().bytes,
       kCkpt, "Tuple([Dict([(\"a\", Int(1)), (\"b\", Int(2))]), Dict([])])"},
      {"memo keys near 2^32 stay sparse", PS().none().long_binput(0xFFFFFFF0u).long_binget(0xFFFFFFF0u).tuple2().stop().bytes,
       kCkpt, "Tuple([None, None])"},
  });
}

struct ErrorCase {
  const char* label;
  std::vector<std::uint8_t> stream;
  PickleEdition edition;
  std::string message;
  std::string cause = {};
};

TEST(PickleMachine, RefusesWithTheEditionsTexts) {
  const auto tensor_args = [](int n) {
    PS s;
    s.global("torch._utils", "_rebuild_tensor_v2").mark();
    for (int i = 0; i < n; ++i) s.integer(i);
    return s.tuple().reduce().stop().bytes;
  };
  const std::vector<ErrorCase> cases = {
      {"empty stream", {}, kCkpt, "unexpected end of pickle at byte 0"},
      {"a lone MARK", {0x28}, kCkpt, "unexpected end of pickle at byte 1"},
      {"FRAME", {0x80, 0x04, 0x95}, kCkpt, "unsupported pickle opcode 0x95 at byte 2"},
      {"LONG1 at 5", {0x80, 0x02, 0x4E, 0x4E, 0x4E, 0x8A}, kCkpt, "unsupported pickle opcode 0x8a at byte 5"},
      {"BININT short operand", {0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0x4A, 1, 2}, kCkpt,
       "unexpected end of pickle at byte 11"},
      {"BINUNICODE short payload", {0x58, 10, 0, 0, 0, 'a', 'b', 'c'}, kCkpt, "unexpected end of pickle at byte 5"},
      {"BINUNICODE not UTF-8", {0x58, 3, 0, 0, 0, 'a', 0xC3, 0x28, 0x2E}, kCkpt, "invalid BINUNICODE",
       "invalid utf-8 sequence at byte 1"},
      {"GLOBAL line not UTF-8", {0x63, 0xFF, '\n', 'x', '\n', 0x2E}, kCkpt, "pickle line is not UTF-8",
       "invalid utf-8 sequence at byte 0"},
      {"GLOBAL without newline", {0x4E, 0x63, 'a', '\n', 'b'}, kCkpt, "unterminated pickle line at byte 4"},
      {"STOP on a mark", {0x28, 0x2E}, kCkpt, "pickle stack expected value, found mark"},
      {"STOP on a mark, SKALA", {0x28, 0x2E}, kSkala, "pickle stack expected a value, found mark"},
      {"STOP on an empty stack", {0x2E}, kCkpt, "pickle stack underflow"},
      {"TUPLE without mark", PS().none().tuple().stop().bytes, kCkpt, "pickle mark not found"},
      {"BINGET unset", PS().none().binput(1).binget(0).stop().bytes, kCkpt, "pickle memo index 0 is unset"},
      {"LONG_BINGET unset", PS().long_binget(4000000000u).bytes, kCkpt, "pickle memo index 4000000000 is unset"},
      {"BINPUT on empty stack", PS().binput(0).bytes, kCkpt, "pickle memoize without stack value"},
      {"BINPUT on a mark", PS().mark().binput(0).bytes, kCkpt, "pickle memoize without stack value"},
      {"APPEND to a Dict", PS().empty_dict().none().append().bytes, kCkpt, "pickle APPEND target is not a list"},
      {"APPEND on nothing", PS().none().append().bytes, kCkpt, "pickle APPEND target is not a list"},
      {"APPENDS to a mark", PS().mark().mark().none().appends().bytes, kCkpt, "pickle APPENDS target is not a list"},
      {"SETITEMS without mark", PS().empty_dict().setitems().bytes, kCkpt, "pickle SETITEMS mark not found"},
      {"SETITEMS odd", PS().empty_dict().mark().str("a").none().str("b").setitems().bytes, kCkpt,
       "pickle SETITEMS got odd key/value count 3"},
      {"SETITEMS odd, SKALA", PS().empty_dict().mark().str("a").none().str("b").setitems().bytes, kSkala,
       "pickle SETITEMS has an odd key/value count"},
      {"SETITEMS without target", PS().mark().str("a").none().setitems().bytes, kCkpt, "pickle SETITEMS target missing"},
      {"SETITEM into a List", PS().empty_list().str("k").none().setitem().bytes, kCkpt,
       "pickle SETITEM target is not a dict: List([])"},
      {"SETITEM into a List, SKALA", PS().empty_list().str("k").none().setitem().bytes, kSkala,
       "pickle SETITEM target is not a dictionary"},
      {"SETITEM underflow", PS().str("k").none().setitem().bytes, kCkpt, "pickle stack underflow"},
      {"REDUCE args not a tuple", PS().global("a", "b").none().reduce().bytes, kCkpt, "pickle REDUCE args are not a tuple"},
      {"REDUCE args not a tuple, SKALA", PS().global("a", "b").none().reduce().bytes, kSkala,
       "pickle REDUCE arguments are not a tuple"},
      {"REDUCE callable not name-like", PS().integer(1).empty_tuple().reduce().bytes, kCkpt,
       "expected string pickle value, found Int(1)"},
      {"NEWOBJ args not a tuple", PS().str("c").none().op(0x81).bytes, kCkpt, "expected tuple pickle value, found None"},
      {"NEWOBJ class not name-like", PS().none().empty_tuple().op(0x81).bytes, kCkpt, "expected string pickle value, found None"},
      {"persistent id not a tuple", PS().str("x").persid().bytes, kCkpt, "expected tuple pickle value, found String(\"x\")"},
      {"persistent id of four", PS().mark().str("storage").str("a").str("b").str("c").tuple().persid().bytes, kCkpt,
       "torch storage persistent id expected 5 values, got 4"},
      {"persistent id of four, SKALA", PS().mark().str("storage").str("a").str("b").str("c").tuple().persid().bytes, kSkala,
       "unsupported torch persistent storage identifier"},
      {"persistent id kind", PS().mark().str("module").none().none().none().none().tuple().persid().bytes, kCkpt,
       "unsupported torch persistent id kind 'module'"},
      {"persistent id kind not name-like", PS().mark().integer(1).none().none().none().none().tuple().persid().bytes, kCkpt,
       "expected string pickle value, found Int(1)"},
      {"half storage", PS().storage("HalfStorage", "0", 1).bytes, kCkpt, "unsupported torch storage type 'torch HalfStorage'"},
      {"Global storage key", PS().mark().str("storage").global("torch", "FloatStorage").global("a", "b").none().integer(1).tuple()
           .persid().bytes,
       kCkpt, "unsupported torch storage key Global(\"a b\")"},
      {"negative element count", PS().storage("FloatStorage", "0", -3).bytes, kCkpt, "integer -3 does not fit usize"},
      {"element count not an Int", PS().mark().str("storage").global("torch", "FloatStorage").str("0").none().none().tuple()
           .persid().bytes,
       kCkpt, "expected integer pickle value, found None"},
      {"tensor rebuild with four args", tensor_args(4), kCkpt, "torch tensor rebuild expected at least 5 args, got 4"},
      {"tensor rebuild with four args, SKALA", tensor_args(4), kSkala, "torch tensor rebuild has 4 arguments, expected 5"},
      {"tensor rebuild without storage", tensor_args(5), kCkpt, "torch tensor rebuild first arg is not a storage reference"},
      {"tensor rebuild without storage, SKALA", tensor_args(5), kSkala, "torch tensor rebuild has no storage reference"},
      {"tensor shape with a negative extent",
       PS().global("torch._utils", "_rebuild_tensor_v2").mark().storage("FloatStorage", "0", 4).integer(0).integer(2)
           .integer(-2).tuple2().empty_tuple().op(0x89).tuple().reduce().bytes,
       kCkpt, "integer -2 does not fit usize"},
      {"parameter rebuild without arguments", PS().global("torch._utils", "_rebuild_parameter").empty_tuple().reduce().bytes,
       kCkpt, "torch parameter rebuild missing tensor argument"},
      {"parameter rebuild without arguments, SKALA",
       PS().global("torch._utils", "_rebuild_parameter").empty_tuple().reduce().bytes, kSkala,
       "torch parameter rebuild is missing its tensor"},
      {"OrderedDict item of three",
       PS().global("collections", "OrderedDict").empty_list().str("k").none().none().tuple3().append().tuple1().reduce().bytes,
       kCkpt, "OrderedDict item tuple has length 3"},
      {"OrderedDict item of three, SKALA",
       PS().global("collections", "OrderedDict").empty_list().str("k").none().none().tuple3().append().tuple1().reduce().bytes,
       kSkala, "OrderedDict item has 3 fields, expected 2"},
      {"OrderedDict item not a tuple",
       PS().global("collections", "OrderedDict").empty_list().none().append().tuple1().reduce().bytes, kCkpt,
       "expected tuple pickle value, found None"},
  };
  for (const ErrorCase& c : cases) {
    auto r = run_pickle_machine(c.stream, c.edition);
    ASSERT_FALSE(r) << c.label << " gave " << r->debug();
    const auto& chain = r.error().chain();
    ASSERT_GE(chain.size(), 1u) << c.label;
    EXPECT_EQ(chain[0], c.message) << c.label;
    if (!c.cause.empty()) {
      ASSERT_EQ(chain.size(), 2u) << c.label;
      EXPECT_EQ(chain[1], c.cause) << c.label;
    } else {
      EXPECT_EQ(chain.size(), 1u) << c.label;
    }
  }
}

// A list memoised, then a list of two copies of it memoised, and so on: each step doubles the
// tree a few bytes can describe.
TEST(PickleMachine, ExponentialMemoCopiesAreRefused) {
  PS s;
  s.empty_list().binput(0);
  for (int i = 0; i < 60; ++i) s.empty_list().binget(0).append().binget(0).append().binput(0);
  auto r = run_pickle_machine(s.stop().bytes, kCkpt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pickle value too large");
  EXPECT_LT(s.bytes.size(), 600u);
}

TEST(PickleMachine, DeepNestingIsRefusedAndShallowerTreesRelease) {
  const auto nested = [](std::size_t depth) {
    PS s;
    for (std::size_t i = 0; i < depth; ++i) s.empty_list();
    for (std::size_t i = 1; i < depth; ++i) s.append();
    return s.stop().bytes;
  };
  auto deep = run_pickle_machine(nested(kMaxPickleDepth + 1), kCkpt);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "pickle nesting too deep");
  auto ok = run_pickle_machine(nested(kMaxPickleDepth), kCkpt);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->depth(), kMaxPickleDepth);
  // Copying, comparing, rendering and releasing walk it without recursion.
  const PickleValue copy = *ok;
  EXPECT_EQ(copy, *ok);
  EXPECT_EQ(copy.debug().size(), 8 * kMaxPickleDepth);
}

}  // namespace
}  // namespace zephra::checkpoint
