#include <gtest/gtest.h>

#include <cstring>

#include "zephra/io/ulm.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

std::int64_t i64_at(const std::string& b, std::size_t pos) {
  std::int64_t v;
  std::memcpy(&v, b.data() + pos, 8);
  return v;
}

void put_i64(std::string& b, std::size_t pos, std::int64_t v) { std::memcpy(b.data() + pos, &v, 8); }

std::string le64(std::int64_t v) {
  std::string s(8, '\0');
  put_i64(s, 0, v);
  return s;
}

// A container with the given items (JSON texts) laid out directly after the header and a
// table of `n` entries; payload bytes may follow.
std::string container(const std::vector<std::string>& items, const std::string& tag = "ASE-Trajectory  ",
                      const std::string& payload = "") {
  std::string b = "- of Ulm" + tag + le64(3) + le64(static_cast<std::int64_t>(items.size())) + le64(48);
  const std::size_t table = b.size();
  b += std::string(8 * items.size(), '\0');
  b += payload;
  for (std::size_t k = 0; k < items.size(); ++k) {
    put_i64(b, table + 8 * k, static_cast<std::int64_t>(b.size()));
    b += le64(static_cast<std::int64_t>(items[k].size())) + items[k];
  }
  return b;
}

std::string error_text(const CalcError& e) { return e.display(); }

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : error_text(r.error());
}

}  // namespace

TEST(UlmWriter, EmptyContainerIs56Bytes) {
  auto w = UlmWriter::create(UlmSink::memory(), "ASE-Trajectory");
  auto sink = w.close();
  ASSERT_TRUE(sink);
  const std::string& b = sink->buffer();
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(b.substr(0, 24), "- of UlmASE-Trajectory  ");
  EXPECT_EQ(i64_at(b, 24), 3);
  EXPECT_EQ(i64_at(b, 32), 0);
  EXPECT_EQ(i64_at(b, 40), 48);
  EXPECT_EQ(i64_at(b, 48), -1);
  auto f = UlmFile::parse(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->item_count(), 0u);
  EXPECT_EQ(f->tag(), "ASE-Trajectory");
}

TEST(UlmWriter, FirstItemLayoutAndTableGrowth) {
  auto w = UlmWriter::create(UlmSink::memory(), "ASE-Trajectory");
  const std::uint64_t shape[] = {2};
  const double values[] = {1.5, -2.0};
  ASSERT_TRUE(w.add_float_array("x", shape, values));
  ASSERT_TRUE(w.sync());
  {
    const std::string& b = w.sink().buffer();
    EXPECT_EQ(i64_at(b, 32), 1);
    EXPECT_EQ(i64_at(b, 48), 72);  // payload 56..71, item length field at 72
    double v0;
    std::memcpy(&v0, b.data() + 56, 8);
    EXPECT_EQ(v0, 1.5);
    const std::string json = R"({"x.":{"ndarray":[[2],"float64",56]}})";
    EXPECT_EQ(i64_at(b, 72), static_cast<std::int64_t>(json.size()));
    EXPECT_EQ(b.substr(80), json);
  }
  ASSERT_TRUE(w.set("version", 1));
  ASSERT_TRUE(w.set("pbc", Json::array({true, false, true})));
  ASSERT_TRUE(w.set("cell", Json::array({0.5, 1.0, 1e-7})));
  ASSERT_TRUE(w.sync());
  auto sink = w.close();
  ASSERT_TRUE(sink);
  const std::string& b = sink->buffer();
  const std::string json1 = R"({"x.":{"ndarray":[[2],"float64",56]}})";
  const std::size_t item2 = 80 + json1.size();
  const std::string json2 = R"({"cell":[0.5,1.0,1e-7],"pbc":[true,false,true],"version":1})";
  EXPECT_EQ(b.substr(item2 + 8, json2.size()), json2);
  const std::size_t end2 = item2 + 8 + json2.size();
  const std::size_t table = (end2 + 7) / 8 * 8;
  EXPECT_EQ(b.substr(end2, table - end2), std::string(table - end2, '#'));
  EXPECT_EQ(i64_at(b, 40), static_cast<std::int64_t>(table));
  EXPECT_EQ(b.size(), table + 42 * 8);
  EXPECT_EQ(i64_at(b, table), 72);
  EXPECT_EQ(i64_at(b, table + 8), static_cast<std::int64_t>(item2));
  for (std::size_t k = 2; k < 42; ++k) EXPECT_EQ(i64_at(b, table + 8 * k), 0);
  EXPECT_EQ(i64_at(b, 48), 72);  // the dead first table keeps its entry
  EXPECT_EQ(i64_at(b, 32), 2);
}

TEST(UlmWriter, PayloadsAreAlignedWithHashBytes) {
  auto w = UlmWriter::create(UlmSink::memory(), "T");
  ASSERT_TRUE(w.set("k", "abc"));
  ASSERT_TRUE(w.sync());  // 56 + 8 + len({"k":"abc"}) = 56 + 8 + 11 = 75
  ASSERT_EQ(w.sink().position(), 75u);
  const std::uint64_t shape[] = {1};
  const std::int64_t values[] = {7};
  ASSERT_TRUE(w.add_int_array("n", shape, values));
  const std::string& b = w.sink().buffer();
  // The table moved at the second sync only; here the payload starts at 80 after "#####".
  EXPECT_EQ(b.substr(75, 5), "#####");
  EXPECT_EQ(i64_at(b, 80), 7);
}

TEST(UlmWriter, MisuseFailsAndWritesNothing) {
  auto w = UlmWriter::create(UlmSink::memory(), "ASE-Trajectory");
  ASSERT_TRUE(w.begin_child("calculator"));
  const std::uint64_t size_before = w.sink().position();
  EXPECT_EQ(outcome(w.sync()), "invalid input: ULM sync with an unclosed child dictionary");
  ASSERT_TRUE(w.end_child());
  EXPECT_EQ(outcome(w.end_child()), "invalid input: ULM end_child without a matching begin_child");
  const std::uint64_t shape[] = {2, 3};
  const double five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(outcome(w.add_float_array("forces", shape, five)),
            "invalid input: ULM array \"forces\" has shape [2, 3] (6 elements) but 5 values");
  EXPECT_EQ(w.sink().position(), size_before);
  const double nan[] = {std::nan("")};
  const std::uint64_t one[] = {1};
  ASSERT_TRUE(w.set("e", nan[0]));
  EXPECT_EQ(outcome(w.sync()), "invalid input: cannot encode ULM item JSON: non-finite float NaN has no JSON form");
  (void)one;
}

TEST(UlmWriter, KeysSortedAndChildrenNested) {
  auto w = UlmWriter::create(UlmSink::memory(), "ASE-Trajectory");
  ASSERT_TRUE(w.set("version", 1));
  ASSERT_TRUE(w.set("pbc", Json::array({false, false, false})));
  ASSERT_TRUE(w.begin_child("calculator"));
  ASSERT_TRUE(w.set("name", "lj"));
  ASSERT_TRUE(w.set("energy", -1.25));
  ASSERT_TRUE(w.end_child());
  ASSERT_TRUE(w.set("cell", Json::array()));
  ASSERT_TRUE(w.sync());
  auto f = UlmFile::parse(w.sink().buffer());
  ASSERT_TRUE(f);
  auto item = f->item(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(compact_json_text(item->dict()),
            R"({"calculator.":{"energy":-1.25,"name":"lj"},"cell":[],"pbc":[false,false,false],"version":1})");
  auto calc = item->child("calculator");
  ASSERT_TRUE(calc && *calc);
  EXPECT_EQ((*calc)->get("name")->get<std::string>(), "lj");
}

TEST(UlmWriter, ResumeContinuesAcrossTableGrowth) {
  // 42 items written by one writer, then 3 more by a resumed one: the table must grow at
  // item 43 exactly as if one writer had written all 45.
  auto w = UlmWriter::create(UlmSink::memory(), "ASE-Trajectory");
  for (int k = 0; k < 42; ++k) {
    ASSERT_TRUE(w.set("k", k));
    ASSERT_TRUE(w.sync());
  }
  auto sink = w.close();
  ASSERT_TRUE(sink);
  std::string bytes = sink->buffer();
  auto f = UlmFile::parse(bytes);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->item_count(), 42u);
  auto mem = UlmSink::memory();
  ASSERT_TRUE(mem.write(bytes));
  auto r = UlmWriter::resume(std::move(mem), 42, static_cast<std::uint64_t>(i64_at(bytes, 40)), f->positions());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->capacity(), 42u);
  for (int k = 42; k < 45; ++k) {
    ASSERT_TRUE(r->set("k", k));
    ASSERT_TRUE(r->sync());
  }
  EXPECT_EQ(r->capacity(), 1764u);
  auto out = r->close();
  ASSERT_TRUE(out);
  auto g = UlmFile::parse(out->buffer());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->item_count(), 45u);
  for (int k = 0; k < 45; ++k) EXPECT_EQ(g->item(static_cast<std::size_t>(k))->get("k")->get<int>(), k);
}

TEST(UlmReader, HeaderChecks) {
  const std::string ok = container({});
  struct Case { std::string bytes; std::string expected; };
  std::string bad_magic = ok;
  bad_magic[0] = 'X';
  std::string old_magic = ok;
  std::memcpy(old_magic.data(), "AFFormat", 8);
  std::string bad_tag = ok;
  bad_tag[10] = '\xff';
  std::string neg = ok;
  put_i64(neg, 32, -1);
  std::string huge = ok;
  put_i64(huge, 32, std::int64_t(1) << 40);
  std::string overflow = container({"{}"});
  put_i64(overflow, 40, INT64_MAX - 3);
  std::string unrecorded = container({"{}"});
  put_i64(unrecorded, 48, -1);
  const Case cases[] = {
      {ok.substr(0, 47), "invalid input: not an ULM file: shorter than the 48-byte container header"},
      {ok.substr(0, 48), "ok"},
      {bad_magic, "invalid input: not an ULM file: bad magic prefix"},
      {old_magic, "ok"},
      {bad_tag, "invalid input: ULM tag is not valid ASCII"},
      {neg, "invalid input: corrupt ULM header: negative item count or offset"},
      {huge, "invalid input: truncated ULM file: integer read past end of file"},
      {overflow, "invalid input: truncated ULM file: integer read past end of file"},
      {unrecorded, "invalid input: corrupt ULM offset table: item 0 has no recorded position"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(UlmFile::parse(c.bytes)), c.expected) << c.expected;
}

TEST(UlmReader, TagPadding) {
  struct Case { std::string tag; std::string parsed; };
  const Case cases[] = {
      {"ASE-Trajectory  ", "ASE-Trajectory"},
      {"ASE-Trajectory\t\n", "ASE-Trajectory"},
      {std::string("ASE-Trajectory\0\0", 16), std::string("ASE-Trajectory\0\0", 16)},
      {"  lead          ", "  lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(UlmFile::parse(container({}, c.tag))->tag(), c.parsed);
}

TEST(UlmReader, ItemChecks) {
  struct Case { std::string bytes; std::size_t index; std::string expected; };
  std::string neg_len = container({"{}"});
  put_i64(neg_len, 56, -5);
  std::string long_len = container({"{}"});
  put_i64(long_len, 56, 100);
  std::string huge_len = container({"{}"});
  put_i64(huge_len, 56, INT64_MAX);
  std::string past_end = container({"{}"});
  put_i64(past_end, 48, 1000);
  std::string deep(200, '[');
  const Case cases[] = {
      {container({"{}"}), 1, "invalid input: ULM item 1 is out of range: the file holds 1 item(s)"},
      {neg_len, 0, "invalid input: corrupt ULM item: negative JSON length"},
      {long_len, 0, "invalid input: truncated ULM file: item JSON runs past end of file"},
      {huge_len, 0, "invalid input: truncated ULM file: item JSON runs past end of file"},
      {past_end, 0, "invalid input: truncated ULM file: integer read past end of file"},
      {container({"{\"a\":\"\xff\"}"}), 0, "invalid input: ULM item JSON is not valid UTF-8"},
      {container({" {\"a\":1} \n"}), 0, "ok"},
      {container({"[1]"}), 0, "invalid input: bad ULM item JSON: expected a JSON object at line 1 column 1"},
      {container({"{\"a\":" + deep}), 0,
       "invalid input: bad ULM item JSON: lists and objects nest deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    auto f = UlmFile::parse(c.bytes);
    ASSERT_TRUE(f) << c.expected;
    EXPECT_EQ(outcome(f->item(c.index)), c.expected);
  }
  auto f = UlmFile::parse(container({"{\"a\":1} x"}));
  auto r = f->item(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("invalid input: bad ULM item JSON: ", 0), 0u);
  // Depth 127 (the item itself counts) is still accepted.
  std::string nested = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(UlmFile::parse(container({nested}))->item(0));
  // A later duplicate key wins; numbers keep their kind.
  auto d = UlmFile::parse(container({R"({"a":1,"a":-2,"b":3.0})"}))->item(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get("a")->get<std::int64_t>(), -2);
  EXPECT_TRUE(d->get("b")->is_number_float());
}

TEST(UlmReader, ArraysDecodeEveryDtypeAndByteOrder) {
  auto item_with = [](const std::string& entry, const std::string& payload, const std::string& extra = "") {
    // Payload sits right after the 56-byte header + table at offset 56.
    std::string json = "{" + extra + "\"a.\":{\"ndarray\":" + entry + "}}";
    return container({json}, "ASE-Trajectory  ", payload);
  };
  struct Case { std::string entry; std::string payload; std::string extra; std::string floats; std::string ints; };
  const std::string be_one("\x3f\xf0\0\0\0\0\0\0", 8);
  const Case cases[] = {
      {R"([[1],"int8",56])", "\xff", "", "-1", "-1"},
      {R"([[1],"uint8",56])", "\xff", "", "255", "255"},
      {R"([[1],"bool",56])", "\xff", "", "255", "255"},
      {R"([[1],"float64",56])", be_one, "\"_little_endian\":false,", "1", "invalid input: ULM array \"a\" is float64 but an integer array was expected"},
      {R"([[1],"float64",56])", be_one, "", "3.03865e-319", "invalid input: ULM array \"a\" is float64 but an integer array was expected"},
      {R"([[2],"int16",56])", std::string("\x01\x00\xff\xff", 4), "", "1 -1", "1 -1"},
      {R"([[2],"int16",56])", std::string("\x01\x00\xff\xfe", 4), "\"_little_endian\":false,", "256 -2", "256 -2"},
      {R"([[1],"uint64",56])", std::string(8, '\xff'), "", "-1", "-1"},
      {R"([[1],"float32",56])", std::string("\0\0\xc0\x3f", 4), "", "1.5", "invalid input: ULM array \"a\" is float32 but an integer array was expected"},
      {R"([[],"int32",56])", std::string("\x05\0\0\0", 4), "", "5", "5"},
      {R"([[0,3],"float64",56])", "", "", "", "invalid input: ULM array \"a\" is float64 but an integer array was expected"},
      {R"([[0],"int32",99999])", "", "", "invalid input: truncated ULM file: ndarray runs past end of file", "invalid input: truncated ULM file: ndarray runs past end of file"},
      {R"([[2],"float64",1000000])", std::string(8, '\0'), "", "invalid input: truncated ULM file: ndarray runs past end of file", "invalid input: ULM array \"a\" is float64 but an integer array was expected"},
      {R"([[4294967296,4294967296,8],"int64",56])", "", "", "invalid input: ULM ndarray extent overflow", "invalid input: ULM ndarray extent overflow"},
      {R"([[1],"complex128",56])", "", "", "invalid input: unsupported ULM ndarray dtype complex128", "invalid input: unsupported ULM ndarray dtype complex128"},
      {R"([[3.0],"int8",56])", "", "", "invalid input: ULM ndarray shape must hold non-negative integers", "invalid input: ULM ndarray shape must hold non-negative integers"},
      {R"([[-1],"int8",56])", "", "", "invalid input: ULM ndarray shape must hold non-negative integers", "invalid input: ULM ndarray shape must hold non-negative integers"},
      {R"(["x","int8",56])", "", "", "invalid input: ULM ndarray shape must be a list", "invalid input: ULM ndarray shape must be a list"},
      {R"([[1],8,56])", "", "", "invalid input: ULM ndarray dtype must be a string", "invalid input: ULM ndarray dtype must be a string"},
      {R"([[1],"int8",-56])", "", "", "invalid input: ULM ndarray offset must be a non-negative integer", "invalid input: ULM ndarray offset must be a non-negative integer"},
      {R"([[1],"int8",56,0])", "", "", "invalid input: ULM ndarray entry must be [shape, dtype, offset]", "invalid input: ULM ndarray entry must be [shape, dtype, offset]"},
  };
  auto show = [](const auto& r) -> std::string {
    if (!r) return r.error().display();
    std::string s;
    char buf[64];
    for (auto v : **r) {
      if (!s.empty()) s += ' ';
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
      s += buf;
    }
    return s;
  };
  for (const auto& c : cases) {
    auto f = UlmFile::parse(item_with(c.entry, c.payload, c.extra));
    ASSERT_TRUE(f) << c.entry;
    auto item = f->item(0);
    ASSERT_TRUE(item) << c.entry;
    EXPECT_EQ(show(item->read_float_array("a")), c.floats) << c.entry << c.extra;
    EXPECT_EQ(show(item->read_int_array("a")), c.ints) << c.entry << c.extra;
  }
}

TEST(UlmReader, Vec3ShapesAndChildren) {
  auto f = UlmFile::parse(container({R"({"p.":{"ndarray":[[4,2],"float64",0]},"q.":{"ndarray":[[2,3,1],"float64",0]},"calculator.":{"ndarray":[[0],"int8",0]},"c.":5,"plain":{"ndarray":1}})"}));
  auto item = f->item(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(outcome(item->read_vec3_array("p")), "invalid input: ULM array \"p\" has shape [4, 2] but (n, 3) was expected");
  EXPECT_EQ(outcome(item->read_vec3_array("q")), "invalid input: ULM array \"q\" has shape [2, 3, 1] but (n, 3) was expected");
  auto calc = item->child("calculator");
  ASSERT_TRUE(calc);
  EXPECT_FALSE(calc->has_value());
  EXPECT_EQ(outcome(item->child("c")), "invalid input: ULM child \"c\" is not a dictionary");
  auto missing = item->read_float_array("nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto plain = item->read_float_array("plain");  // no trailing dot: not an array entry
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
}
