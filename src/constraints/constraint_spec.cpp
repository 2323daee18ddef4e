// Reading ConstraintSpec records from JSON text.
//
// The text is read with nlohmann-json's event (SAX) interface, so that duplicate keys, the
// nesting depth and the reader's position are all visible to us: a DOM reader would merge
// duplicate members and forget where it stopped. Reading has two stages, as for any internally
// tagged record: the tag stage runs while the text is read (it finds "kind" and buffers every
// other member as a generic value), the field stage runs on the buffered values once the
// top-level value is complete.
#include "zephra/constraints/constraint_spec.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "zephra/support/format.hpp"

namespace zephra {
namespace {

constexpr std::size_t kMaxDepth = 128;

struct VariantName {
  std::string_view kind;
  std::string_view name;
  std::size_t field_count;
};

constexpr std::array<VariantName, 13> kVariants{{
    {"fix_atoms", "FixAtoms", 1},
    {"fix_bond_length", "FixBondLength", 3},
    {"fix_bond_lengths", "FixBondLengths", 1},
    {"fix_linear_triatomic", "FixLinearTriatomic", 1},
    {"hookean", "Hookean", 4},
    {"fix_com", "FixCom", 0},
    {"fix_subset_com", "FixSubsetCom", 1},
    {"fix_cartesian", "FixCartesian", 2},
    {"fix_scaled", "FixScaled", 2},
    {"fixed_plane", "FixedPlane", 2},
    {"fixed_line", "FixedLine", 2},
    {"fixed_mode", "FixedMode", 1},
    {"external_force", "ExternalForce", 3},
}};

std::string unknown_variant_message(std::string_view found) {
  std::string text = fmt("unknown variant `{}`, expected one of ", found);
  for (std::size_t i = 0; i < kVariants.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt("`{}`", kVariants[i].kind);
  }
  return text;
}

// A buffered JSON value; objects keep every member in document order, duplicates included.
struct Node {
  enum class Type { Null, Bool, NegativeInt, UnsignedInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_value = 0;
  double number = 0.0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// What was found, in the words of the type messages: `integer `5``, `map`, ...
std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return "unit value";
    case Node::Type::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::NegativeInt: return fmt("integer `{}`", node.negative);
    case Node::Type::UnsignedInt: return fmt("integer `{}`", node.unsigned_value);
    case Node::Type::Float: {
      std::string digits = format_f64(node.number);
      if (std::isfinite(node.number) && digits.find('.') == std::string::npos) digits += ".0";
      return fmt("floating point `{}`", digits);
    }
    case Node::Type::String: return "string " + quote(node.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "unit value";
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt("invalid type: {}, expected {}", describe(node), expected);
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence") : fmt("{} elements in sequence", count);
}

// ---- field stage: typed readers over buffered values -------------------------------------

using ReadResult = Result<Unit, std::string>;

ReadResult read_index(const Node& node, spec::AtomIndex& out) {
  if (node.type == Node::Type::UnsignedInt) {
    out = node.unsigned_value;
    return unit;
  }
  if (node.type == Node::Type::NegativeInt) {
    return make_err(fmt("invalid value: integer `{}`, expected usize", node.negative));
  }
  return make_err(invalid_type(node, "usize"));
}

ReadResult read_f64(const Node& node, double& out) {
  switch (node.type) {
    case Node::Type::UnsignedInt: out = static_cast<double>(node.unsigned_value); return unit;
    case Node::Type::NegativeInt: out = static_cast<double>(node.negative); return unit;
    case Node::Type::Float: out = node.number; return unit;
    default: return make_err(invalid_type(node, "f64"));
  }
}

ReadResult read_optional_f64(const Node& node, std::optional<double>& out) {
  if (node.type == Node::Type::Null) {
    out.reset();
    return unit;
  }
  double value = 0.0;
  ZTRY(read_f64(node, value));
  out = value;
  return unit;
}

ReadResult read_bool(const Node& node, bool& out) {
  if (node.type != Node::Type::Bool) return make_err(invalid_type(node, "a boolean"));
  out = node.boolean;
  return unit;
}

// A fixed-size array: elements are read in order, then the count is checked, so an element of
// the wrong type among the first N is reported before a wrong length.
template <class T, std::size_t N, class ReadElement>
ReadResult read_fixed(const Node& node, std::array<T, N>& out, std::string_view expecting,
                      ReadElement read_element) {
  if (node.type != Node::Type::Array) return make_err(invalid_type(node, expecting));
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= node.items.size()) return make_err(fmt("invalid length {}, expected {}", i, expecting));
    ZTRY(read_element(node.items[i], out[i]));
  }
  if (node.items.size() > N) {
    return make_err(fmt("invalid length {}, expected {}", node.items.size(), elements_in_sequence(N)));
  }
  return unit;
}

ReadResult read_vector3(const Node& node, spec::Vector3& out) {
  return read_fixed(node, out, "an array of length 3", read_f64);
}

ReadResult read_mask(const Node& node, std::array<bool, 3>& out) {
  return read_fixed(node, out, "an array of length 3", read_bool);
}

ReadResult read_triple(const Node& node, std::array<spec::AtomIndex, 3>& out) {
  return read_fixed(node, out, "an array of length 3", read_index);
}

ReadResult read_pair(const Node& node, std::pair<spec::AtomIndex, spec::AtomIndex>& out) {
  std::array<spec::AtomIndex, 2> both{};
  ZTRY(read_fixed(node, both, "a tuple of size 2", read_index));
  out = {both[0], both[1]};
  return unit;
}

template <class T, class ReadElement>
ReadResult read_sequence(const Node& node, std::vector<T>& out, ReadElement read_element) {
  if (node.type != Node::Type::Array) return make_err(invalid_type(node, "a sequence"));
  out.clear();
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    T value{};
    ZTRY(read_element(item, value));
    out.push_back(std::move(value));
  }
  return unit;
}

ReadResult read_indices(const Node& node, std::vector<spec::AtomIndex>& out) {
  return read_sequence(node, out, read_index);
}

// One field of a variant: its name, whether it may be absent, and how to read it.
struct Field {
  std::string_view name;
  bool optional;
  std::function<ReadResult(const Node&)> read;
};

// Fills the fields from the buffered members (object form) or elements (array form).
ReadResult read_fields(const VariantName& variant, bool object_form, const std::vector<Node>& elements,
                       const std::vector<std::pair<std::string, Node>>& members,
                       const std::vector<Field>& fields) {
  if (object_form) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : members) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (key != fields[f].name) continue;
        if (seen[f]) return make_err(fmt("duplicate field `{}`", key));
        seen[f] = true;
        ZTRY(fields[f].read(value));
        break;
      }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!seen[f] && !fields[f].optional) return make_err(fmt("missing field `{}`", fields[f].name));
    }
    return unit;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f >= elements.size()) {
      return make_err(fmt("invalid length {}, expected struct variant ConstraintSpec::{} with {}", f,
                          variant.name,
                          variant.field_count == 1 ? std::string("1 element")
                                                   : fmt("{} elements", variant.field_count)));
    }
    ZTRY(fields[f].read(elements[f]));
  }
  if (elements.size() > fields.size()) {
    return make_err(fmt("invalid length {}, expected {}", elements.size(), elements_in_sequence(fields.size())));
  }
  return unit;
}

Result<ConstraintSpec, std::string> build_variant(std::size_t which, bool object_form,
                                                  const std::vector<Node>& elements,
                                                  const std::vector<std::pair<std::string, Node>>& members) {
  const VariantName& variant = kVariants[which];
  auto run = [&](std::vector<Field> fields) { return read_fields(variant, object_form, elements, members, fields); };
  auto indices_field = [](std::vector<spec::AtomIndex>& target) {
    return Field{"indices", false, [&target](const Node& n) { return read_indices(n, target); }};
  };
  auto index_field = [](std::string_view name, spec::AtomIndex& target) {
    return Field{name, false, [&target](const Node& n) { return read_index(n, target); }};
  };
  auto f64_field = [](std::string_view name, double& target) {
    return Field{name, false, [&target](const Node& n) { return read_f64(n, target); }};
  };
  auto mask_field = [](std::array<bool, 3>& target) {
    return Field{"mask", false, [&target](const Node& n) { return read_mask(n, target); }};
  };
  auto vector_field = [](std::string_view name, spec::Vector3& target) {
    return Field{name, false, [&target](const Node& n) { return read_vector3(n, target); }};
  };

  switch (which) {
    case 0: {
      spec::FixAtoms r;
      ZTRY(run({indices_field(r.indices)}));
      return ConstraintSpec(std::move(r));
    }
    case 1: {
      spec::FixBondLength r;
      // In the array form the optional length must still be present (null allowed).
      ZTRY(run({index_field("a", r.a), index_field("b", r.b),
                Field{"length_angstrom", object_form,
                      [&r](const Node& n) { return read_optional_f64(n, r.length_angstrom); }}}));
      return ConstraintSpec(std::move(r));
    }
    case 2: {
      spec::FixBondLengths r;
      ZTRY(run({Field{"pairs", false, [&r](const Node& n) { return read_sequence(n, r.pairs, read_pair); }}}));
      return ConstraintSpec(std::move(r));
    }
    case 3: {
      spec::FixLinearTriatomic r;
      ZTRY(run({Field{"triples", false,
                      [&r](const Node& n) { return read_sequence(n, r.triples, read_triple); }}}));
      return ConstraintSpec(std::move(r));
    }
    case 4: {
      spec::Hookean r;
      ZTRY(run({index_field("a", r.a), index_field("b", r.b), f64_field("threshold_angstrom", r.threshold_angstrom),
                f64_field("spring_ev_per_angstrom2", r.spring_ev_per_angstrom2)}));
      return ConstraintSpec(std::move(r));
    }
    case 5: {
      ZTRY(run({}));
      return ConstraintSpec(spec::FixCom{});
    }
    case 6: {
      spec::FixSubsetCom r;
      ZTRY(run({indices_field(r.indices)}));
      return ConstraintSpec(std::move(r));
    }
    case 7: {
      spec::FixCartesian r;
      ZTRY(run({indices_field(r.indices), mask_field(r.mask)}));
      return ConstraintSpec(std::move(r));
    }
    case 8: {
      spec::FixScaled r;
      ZTRY(run({indices_field(r.indices), mask_field(r.mask)}));
      return ConstraintSpec(std::move(r));
    }
    case 9: {
      spec::FixedPlane r;
      ZTRY(run({indices_field(r.indices), vector_field("normal", r.normal)}));
      return ConstraintSpec(std::move(r));
    }
    case 10: {
      spec::FixedLine r;
      ZTRY(run({indices_field(r.indices), vector_field("direction", r.direction)}));
      return ConstraintSpec(std::move(r));
    }
    case 11: {
      spec::FixedMode r;
      ZTRY(run({Field{"mode", false, [&r](const Node& n) { return read_sequence(n, r.mode, read_vector3); }}}));
      return ConstraintSpec(std::move(r));
    }
    default: {
      spec::ExternalForce r;
      ZTRY(run({index_field("a", r.a), index_field("b", r.b), f64_field("force_ev_per_angstrom", r.force_ev_per_angstrom)}));
      return ConstraintSpec(std::move(r));
    }
  }
}

// ---- tag stage: the event handler ---------------------------------------------------------

// An input iterator over the text that records how many bytes the reader has taken, so that an
// error can name the line and column where reading stopped.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& x, const CountingIterator& y) { return x.p_ == y.p_; }
  friend bool operator!=(const CountingIterator& x, const CountingIterator& y) { return x.p_ != y.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

class SpecReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit SpecReader(std::string_view text) : text_(text) {}

  std::size_t* consumed() { return &consumed_; }
  const std::optional<ConstraintSpec>& result() const { return result_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = value;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t value) {
    Node n;
    if (value >= 0) {
      n.type = Node::Type::UnsignedInt;
      n.unsigned_value = static_cast<std::uint64_t>(value);
    } else {
      n.type = Node::Type::NegativeInt;
      n.negative = value;
    }
    return number(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) {
    Node n;
    n.type = Node::Type::UnsignedInt;
    n.unsigned_value = value;
    return number(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) {
    Node n;
    n.type = Node::Type::Float;
    n.number = value;
    return number(std::move(n));
  }
  bool string(string_t& value) {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(value);
    return scalar(std::move(n));
  }
  bool binary(binary_t&) { return fail_here("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool key(string_t& name) {
    if (stack_.size() == 1 && stack_.back()->type == Node::Type::Object && name == "kind") {
      if (tag_.has_value() || expecting_tag_) return fail_here("duplicate field `kind`");
      expecting_tag_ = true;
      return true;
    }
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    std::string reason;
    if (finished_) {
      reason = "trailing characters";
    } else if (const std::string what = ex.what(); consumed_ >= text_.size() &&
                                                   (what.find("end of input") != std::string::npos ||
                                                    what.find("missing closing quote") != std::string::npos)) {
      reason = what.find("missing closing quote") != std::string::npos ? "EOF while parsing a string"
               : stack_.empty()                                        ? "EOF while parsing a value"
               : stack_.back()->type == Node::Type::Object             ? "EOF while parsing an object"
                                                                       : "EOF while parsing a list";
    } else {
      // The reader's own wording, without its "[json.exception...] parse error at ...: " head.
      reason = ex.what();
      const std::size_t colon = reason.find(": ");
      if (colon != std::string::npos) reason.erase(0, colon + 2);
    }
    error_ = reason + position();
    return false;
  }

 private:
  std::string position() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(consumed_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt(" at line {} column {}", line, end - line_start);
  }

  bool fail_here(std::string message) {
    error_ = std::move(message) + position();
    return false;
  }
  bool fail_plain(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The tag itself: a string naming one of the thirteen variants.
  bool take_tag(const Node& node) {
    if (node.type != Node::Type::String) return fail_here(invalid_type(node, "variant identifier"));
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
      if (kVariants[i].kind == node.text) {
        tag_ = i;
        return true;
      }
    }
    return fail_here(unknown_variant_message(node.text));
  }

  // Whether the value that starts now is the tag (object member "kind" or first array element).
  bool next_value_is_tag() const {
    if (stack_.size() != 1) return false;
    if (stack_.back()->type == Node::Type::Object) return expecting_tag_;
    return !tag_.has_value();
  }

  void attach(Node node) {
    Node& parent = *stack_.back();
    if (parent.type == Node::Type::Object) {
      parent.members.emplace_back(std::move(pending_key_), std::move(node));
      pending_key_.clear();
    } else {
      parent.items.push_back(std::move(node));
    }
  }

  // The reader recognises the end of a number by taking the character after it; a position
  // reported for the number itself stops before that character.
  bool number(Node node) {
    const bool took_next = consumed_ > 0 && consumed_ <= text_.size() &&
                           std::string_view("0123456789.eE+-").find(text_[consumed_ - 1]) == std::string_view::npos;
    if (took_next) --consumed_;
    const bool ok = scalar(std::move(node));
    if (took_next) ++consumed_;
    return ok;
  }

  bool scalar(Node node) {
    if (stack_.empty()) return fail_here(invalid_type(node, "internally tagged enum ConstraintSpec"));
    if (next_value_is_tag()) {
      expecting_tag_ = false;
      return take_tag(node);
    }
    attach(std::move(node));
    return true;
  }

  bool open(Node::Type type) {
    if (stack_.size() >= kMaxDepth) return fail_here("recursion limit exceeded");
    if (next_value_is_tag()) {
      Node found;
      found.type = type;
      return fail_here(invalid_type(found, "variant identifier"));
    }
    if (stack_.empty()) {
      root_.type = type;
      stack_.push_back(&root_);
      return true;
    }
    Node child;
    child.type = type;
    attach(std::move(child));
    Node& parent = *stack_.back();
    stack_.push_back(parent.type == Node::Type::Object ? &parent.members.back().second : &parent.items.back());
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (!stack_.empty()) return true;
    if (!tag_.has_value()) return fail_here("missing field `kind`");
    auto built = build_variant(*tag_, root_.type == Node::Type::Object, root_.items, root_.members);
    if (!built) return fail_plain(std::move(built).error());
    result_ = std::move(built).value();
    finished_ = true;
    return true;
  }

  std::string_view text_;
  std::size_t consumed_ = 0;
  Node root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  bool expecting_tag_ = false;
  std::optional<std::size_t> tag_;
  bool finished_ = false;
  std::optional<ConstraintSpec> result_;
  std::string error_;
};

}  // namespace

std::string_view constraint_spec_kind(const ConstraintSpec& spec) { return kVariants[spec.index()].kind; }

Result<ConstraintSpec, std::string> parse_constraint_spec(std::string_view text) {
  SpecReader reader(text);
  CountingIterator first(text.data(), reader.consumed());
  CountingIterator last(text.data() + text.size(), nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.result().has_value()) {
    if (!reader.error().empty()) return make_err(reader.error());
    return make_err(std::string("expected value at line 1 column 0"));
  }
  return *reader.result();
}

}  // namespace zephra
