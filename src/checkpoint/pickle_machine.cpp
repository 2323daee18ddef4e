// The checkpoint pickle machine: a stack machine over the opcodes PyTorch's pickler emits
// (protocols 2 to 4 without framing), with a memo of copies. See pickle.hpp for what it refuses.
#include <bit>
#include <cstring>
#include <unordered_map>

#include "zephra/checkpoint/pickle.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::checkpoint {

namespace {

// The texts in which the editions differ.
struct Wording {
  const char* mark_on_top;
  const char* length_overflow;
  bool setitem_target_with_debug;
  const char* setitem_target;
  const char* odd_count;  // with the count in the MLIP wording
  const char* reduce_args;
  const char* persid_length;  // with the element count in the MLIP wording
  const char* persid_kind;    // with the kind text in the MLIP wording
  const char* rebuild_count;
  const char* rebuild_storage;
  const char* parameter_missing;
  const char* ordered_item;
};

constexpr Wording kMlipWording{
    "pickle stack expected value, found mark",
    "pickle byte length overflow",
    true,
    "pickle SETITEM target is not a dict: {}",
    "pickle SETITEMS got odd key/value count {}",
    "pickle REDUCE args are not a tuple",
    "torch storage persistent id expected 5 values, got {}",
    "unsupported torch persistent id kind '{}'",
    "torch tensor rebuild expected at least 5 args, got {}",
    "torch tensor rebuild first arg is not a storage reference",
    "torch parameter rebuild missing tensor argument",
    "OrderedDict item tuple has length {}",
};

constexpr Wording kSkalaWording{
    "pickle stack expected a value, found mark",
    "pickle length overflow",
    false,
    "pickle SETITEM target is not a dictionary",
    "pickle SETITEMS has an odd key/value count",
    "pickle REDUCE arguments are not a tuple",
    "unsupported torch persistent storage identifier",
    "unsupported torch persistent storage identifier",
    "torch tensor rebuild has {} arguments, expected 5",
    "torch tensor rebuild has no storage reference",
    "torch parameter rebuild is missing its tensor",
    "OrderedDict item has {} fields, expected 2",
};

enum Opcode : std::uint8_t {
  MARK = 0x28, EMPTY_TUPLE = 0x29, STOP = 0x2E, BINBYTES = 0x42, BINFLOAT = 0x47, BININT = 0x4A,
  BININT1 = 0x4B, BININT2 = 0x4D, NONE = 0x4E, BINPERSID = 0x51, REDUCE = 0x52, BINUNICODE = 0x58,
  EMPTY_LIST = 0x5D, APPEND = 0x61, BUILD = 0x62, GLOBAL = 0x63, APPENDS = 0x65, BINGET = 0x68,
  LONG_BINGET = 0x6A, BINPUT = 0x71, LONG_BINPUT = 0x72, SETITEM = 0x73, TUPLE = 0x74, SETITEMS = 0x75,
  EMPTY_DICT = 0x7D, PROTO = 0x80, NEWOBJ = 0x81, TUPLE1 = 0x85, TUPLE2 = 0x86, TUPLE3 = 0x87,
  NEWTRUE = 0x88, NEWFALSE = 0x89,
};

// The decoder's complaint about text that is not UTF-8: where the first bad sequence starts.
std::string utf8_complaint(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len > text.size() || !text::is_valid_utf8(text.substr(i, len))) break;
    i += len;
  }
  return fmt("invalid utf-8 sequence at byte {}", i);
}

struct Entry {
  bool mark = false;
  PickleValue value;
};

class Machine {
 public:
  Machine(std::span<const std::uint8_t> in, PickleEdition edition)
      : in_(in), edition_(edition), w_(edition == PickleEdition::Skala ? kSkalaWording : kMlipWording) {}

  CheckpointResult<PickleValue> run();

 private:
  using Step = CheckpointResult<Unit>;

  static Err<ContextError> fail(std::string message) { return make_err(ContextError(std::move(message))); }
  std::string show(const PickleValue& v) const { return v.debug(edition_); }

  Result<std::span<const std::uint8_t>, ContextError> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return fail(fmt("unexpected end of pickle at byte {}", pos_));
    auto bytes = in_.subspan(pos_, n);
    pos_ += n;
    return bytes;
  }
  Result<std::uint32_t, ContextError> take_u32() {
    auto b = ZTRY(take(4));
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  // A length-prefixed payload: the length, then that many bytes.
  Result<std::span<const std::uint8_t>, ContextError> take_payload() {
    const std::uint32_t n = ZTRY(take_u32());
    if (!checked_add<std::uint64_t>(pos_, n)) return fail(w_.length_overflow);
    return take(n);
  }
  Result<std::string, ContextError> read_line() {
    const std::size_t start = pos_;
    const auto* begin = in_.data() + pos_;
    const void* nl = std::memchr(begin, '\n', in_.size() - pos_);
    if (nl == nullptr) return fail(fmt("unterminated pickle line at byte {}", start));
    const std::size_t len = static_cast<const std::uint8_t*>(nl) - begin;
    std::string line(reinterpret_cast<const char*>(begin), len);
    if (!text::is_valid_utf8(line)) return make_err(ContextError("pickle line is not UTF-8", ContextError(utf8_complaint(line))));
    pos_ += len + 1;
    return line;
  }

  // Counts nodes about to be created; the cap keeps memo copies from growing without bound.
  Step budget(std::size_t nodes) {
    if (nodes > kMaxPickleNodes - created_) return fail("pickle value too large");
    created_ += nodes;
    return unit;
  }
  Step push(PickleValue v) {
    stack_.push_back(Entry{false, std::move(v)});
    return unit;
  }
  Step push_new(PickleValue v) {
    ZTRY(budget(1));
    return push(std::move(v));
  }
  Result<PickleValue, ContextError> pop_value() {
    if (stack_.empty()) return fail("pickle stack underflow");
    if (stack_.back().mark) return fail(w_.mark_on_top);
    PickleValue v = std::move(stack_.back().value);
    stack_.pop_back();
    return v;
  }
  std::optional<std::size_t> topmost_mark() const {
    for (std::size_t i = stack_.size(); i-- > 0;)
      if (stack_[i].mark) return i;
    return std::nullopt;
  }
  std::vector<PickleValue> take_above(std::size_t mark) {
    std::vector<PickleValue> values;
    values.reserve(stack_.size() - mark - 1);
    for (std::size_t i = mark + 1; i < stack_.size(); ++i) values.push_back(std::move(stack_[i].value));
    stack_.resize(mark);
    return values;
  }
  Result<std::vector<PickleValue>, ContextError> pop_to_mark() {
    const auto mark = topmost_mark();
    if (!mark) return fail("pickle mark not found");
    return take_above(*mark);
  }
  // The List on top of the stack, for APPEND and APPENDS.
  PickleValue* list_on_top() {
    if (stack_.empty() || stack_.back().mark || !stack_.back().value.is(PickleKind::List)) return nullptr;
    return &stack_.back().value;
  }

  Step memoize_top(std::uint32_t key) {
    if (stack_.empty() || stack_.back().mark) return fail("pickle memoize without stack value");
    const PickleValue& top = stack_.back().value;
    ZTRY(budget(top.node_count()));
    memo_.insert_or_assign(key, top);
    return unit;
  }
  Step memo_get(std::uint32_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) return fail(fmt("pickle memo index {} is unset", key));
    ZTRY(budget(it->second.node_count()));
    return push(it->second);
  }

  Step insert_dict_entry(PickleValue& target, PickleValue key, PickleValue value) {
    if (!key.is(PickleKind::String)) return unit;
    if (!target.is(PickleKind::Dict)) {
      if (w_.setitem_target_with_debug) return fail(fmt(w_.setitem_target, show(target)));
      return fail(w_.setitem_target);
    }
    target.insert(std::string(key.text()), std::move(value));
    return unit;
  }

  Result<std::string, ContextError> name_of(const PickleValue& v) const {
    if (auto n = v.name_like()) return std::string(*n);
    return fail(fmt("expected string pickle value, found {}", show(v)));
  }
  Result<std::uint64_t, ContextError> usize_of(const PickleValue& v) const {
    if (!v.is(PickleKind::Int)) return fail(fmt("expected integer pickle value, found {}", show(v)));
    if (v.int_value() < 0) return fail(fmt("integer {} does not fit usize", v.int_value()));
    return static_cast<std::uint64_t>(v.int_value());
  }
  Result<std::vector<std::uint64_t>, ContextError> tuple_to_usizes(const PickleValue& v) const {
    if (!v.is(PickleKind::Tuple)) return fail(fmt("expected tuple pickle value, found {}", show(v)));
    std::vector<std::uint64_t> out;
    out.reserve(v.items().size());
    for (const PickleValue& e : v.items()) out.push_back(ZTRY(usize_of(e)));
    return out;
  }

  Result<PickleValue, ContextError> persistent_storage(const PickleValue& id) const;
  Result<PickleValue, ContextError> reduce(PickleValue callable, PickleValue args) const;
  Step check_top_depth() const {
    if (!stack_.empty() && !stack_.back().mark && stack_.back().value.depth() > kMaxPickleDepth) return fail("pickle nesting too deep");
    return unit;
  }
  Step step(std::uint8_t op, std::size_t at);

  std::span<const std::uint8_t> in_;
  PickleEdition edition_;
  const Wording& w_;
  std::size_t pos_ = 0;
  std::size_t created_ = 0;
  std::vector<Entry> stack_;
  // Sparse, so that a key near 2^32 costs one entry rather than a table of that size.
  std::unordered_map<std::uint32_t, PickleValue> memo_;
  std::optional<PickleValue> result_;
};

Result<PickleValue, ContextError> Machine::persistent_storage(const PickleValue& id) const {
  if (!id.is(PickleKind::Tuple)) return fail(fmt("expected tuple pickle value, found {}", show(id)));
  const auto& f = id.items();
  if (f.size() != 5) {
    return fail(edition_ == PickleEdition::Skala ? std::string(w_.persid_length) : fmt(w_.persid_length, f.size()));
  }
  const std::string kind = ZTRY(name_of(f[0]));
  if (kind != "storage") return fail(edition_ == PickleEdition::Skala ? std::string(w_.persid_kind) : fmt(w_.persid_kind, kind));
  const std::string type = ZTRY(name_of(f[1]));
  StorageRef ref;
  if (type == "torch FloatStorage") {
    ref.dtype = StorageDtype::F32;
  } else if (type == "torch DoubleStorage") {
    ref.dtype = StorageDtype::F64;
  } else if (type == "torch LongStorage") {
    ref.dtype = StorageDtype::I64;
  } else if (type == "torch BoolStorage") {
    ref.dtype = StorageDtype::Bool;
  } else {
    return fail(fmt("unsupported torch storage type '{}'", type));
  }
  if (f[2].is(PickleKind::Int)) {
    ref.key = fmt("{}", f[2].int_value());
  } else if (f[2].is(PickleKind::String)) {
    ref.key = f[2].text();
  } else {
    return fail(fmt("unsupported torch storage key {}", show(f[2])));
  }
  ref.numel = ZTRY(usize_of(f[4]));
  return PickleValue::storage(std::move(ref));
}

Result<PickleValue, ContextError> Machine::reduce(PickleValue callable, PickleValue args) const {
  if (!args.is(PickleKind::Tuple)) return fail(w_.reduce_args);
  const std::string name = ZTRY(name_of(callable));
  std::vector<PickleValue> a = args.release_items();
  if (name == "torch._utils _rebuild_tensor_v2") {
    if (a.size() < 5) return fail(fmt(w_.rebuild_count, a.size()));
    if (!a[0].is(PickleKind::Storage)) return fail(w_.rebuild_storage);
    TensorRef ref;
    ref.storage = a[0].storage_ref();
    ref.storage_offset = ZTRY(usize_of(a[1]));
    ref.shape = ZTRY(tuple_to_usizes(a[2]));
    ref.stride = ZTRY(tuple_to_usizes(a[3]));
    return PickleValue::tensor(std::move(ref));
  }
  if (name == "torch._utils _rebuild_parameter") {
    if (a.empty()) return fail(w_.parameter_missing);
    return std::move(a[0]);
  }
  if (name == "collections OrderedDict") {
    PickleValue dict = PickleValue::dict();
    if (!a.empty() && a[0].is(PickleKind::List)) {
      for (PickleValue& item : a[0].release_items()) {
        if (!item.is(PickleKind::Tuple)) return fail(fmt("expected tuple pickle value, found {}", show(item)));
        if (item.items().size() != 2) return fail(fmt(w_.ordered_item, item.items().size()));
        std::vector<PickleValue> pair = item.release_items();
        if (pair[0].is(PickleKind::String)) dict.append_entry(pair[0].text(), std::move(pair[1]));
      }
    }
    return dict;
  }
  if (name == "builtins set") {
    if (a.empty()) return PickleValue::list();
    return std::move(a[0]);
  }
  return PickleValue::object(name, std::move(a));
}

Machine::Step Machine::step(std::uint8_t op, std::size_t at) {
  switch (op) {
    case MARK:
      stack_.push_back(Entry{true, {}});
      return unit;
    case EMPTY_TUPLE: return push_new(PickleValue::tuple());
    case STOP: result_ = ZTRY(pop_value()); return unit;
    case BINBYTES:
      ZTRY(take_payload());
      return push_new(PickleValue::bytes());
    case BINFLOAT: {
      auto b = ZTRY(take(8));
      std::uint64_t bits = 0;
      for (std::uint8_t byte : b) bits = (bits << 8) | byte;  // big-endian, unlike every other operand
      return push_new(PickleValue::real(std::bit_cast<double>(bits)));
    }
    case BININT: return push_new(PickleValue::integer(static_cast<std::int32_t>(ZTRY(take_u32()))));
    case BININT1: return push_new(PickleValue::integer(ZTRY(take(1))[0]));
    case BININT2: {
      auto b = ZTRY(take(2));
      return push_new(PickleValue::integer(b[0] | (b[1] << 8)));
    }
    case NONE: return push_new(PickleValue::none());
    case BINPERSID: {
      const PickleValue id = ZTRY(pop_value());
      return push_new(ZTRY(persistent_storage(id)));
    }
    case REDUCE: {
      PickleValue args = ZTRY(pop_value());
      PickleValue callable = ZTRY(pop_value());
      return push_new(ZTRY(reduce(std::move(callable), std::move(args))));
    }
    case BINUNICODE: {
      auto b = ZTRY(take_payload());
      std::string text(reinterpret_cast<const char*>(b.data()), b.size());
      if (!text::is_valid_utf8(text)) return make_err(ContextError("invalid BINUNICODE", ContextError(utf8_complaint(text))));
      return push_new(PickleValue::string(std::move(text)));
    }
    case EMPTY_LIST: return push_new(PickleValue::list());
    case APPEND: {
      PickleValue v = ZTRY(pop_value());
      PickleValue* list = list_on_top();
      if (!list) return fail("pickle APPEND target is not a list");
      list->push_item(std::move(v));
      return unit;
    }
    case APPENDS: {
      std::vector<PickleValue> values = ZTRY(pop_to_mark());
      PickleValue* list = list_on_top();
      if (!list) return fail("pickle APPENDS target is not a list");
      for (PickleValue& v : values) list->push_item(std::move(v));
      return unit;
    }
    case BUILD: {
      PickleValue state = ZTRY(pop_value());
      PickleValue target = ZTRY(pop_value());
      if (target.is(PickleKind::Object)) target.set_state(std::move(state));
      return push(std::move(target));
    }
    case GLOBAL: {
      const std::string module = ZTRY(read_line());
      const std::string name = ZTRY(read_line());
      return push_new(PickleValue::global(module + " " + name));
    }
    case BINGET: return memo_get(ZTRY(take(1))[0]);
    case LONG_BINGET: return memo_get(ZTRY(take_u32()));
    case BINPUT: return memoize_top(ZTRY(take(1))[0]);
    case LONG_BINPUT: return memoize_top(ZTRY(take_u32()));
    case SETITEM: {
      PickleValue value = ZTRY(pop_value());
      PickleValue key = ZTRY(pop_value());
      PickleValue target = ZTRY(pop_value());
      ZTRY(insert_dict_entry(target, std::move(key), std::move(value)));
      return push(std::move(target));
    }
    case TUPLE: return push_new(PickleValue::tuple(ZTRY(pop_to_mark())));
    case SETITEMS: {
      const auto mark = topmost_mark();
      if (!mark) return fail("pickle SETITEMS mark not found");
      std::vector<PickleValue> values = take_above(*mark);
      if (values.size() % 2 != 0) {
        return fail(edition_ == PickleEdition::Skala ? std::string(w_.odd_count) : fmt(w_.odd_count, values.size()));
      }
      if (stack_.empty() || stack_.back().mark) return fail("pickle SETITEMS target missing");
      PickleValue& target = stack_.back().value;
      for (std::size_t i = 0; i < values.size(); i += 2) {
        ZTRY(insert_dict_entry(target, std::move(values[i]), std::move(values[i + 1])));
      }
      return unit;
    }
    case EMPTY_DICT: return push_new(PickleValue::dict());
    case PROTO: ZTRY(take(1)); return unit;
    case NEWOBJ: {
      PickleValue args = ZTRY(pop_value());
      PickleValue cls = ZTRY(pop_value());
      if (!args.is(PickleKind::Tuple)) return fail(fmt("expected tuple pickle value, found {}", show(args)));
      std::string name = ZTRY(name_of(cls));
      return push_new(PickleValue::object(std::move(name), args.release_items()));
    }
    case TUPLE1: {
      PickleValue a = ZTRY(pop_value());
      std::vector<PickleValue> items;
      items.push_back(std::move(a));
      return push_new(PickleValue::tuple(std::move(items)));
    }
    case TUPLE2:
    case TUPLE3: {
      const int n = op == TUPLE2 ? 2 : 3;
      std::vector<PickleValue> items(n);
      for (int i = n; i-- > 0;) items[i] = ZTRY(pop_value());
      return push_new(PickleValue::tuple(std::move(items)));
    }
    case NEWTRUE:
    case NEWFALSE:
      return push_new(edition_ == PickleEdition::MlipPackage ? PickleValue::valueless_bool() : PickleValue::boolean(op == NEWTRUE));
    default: {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", op);
      return fail(fmt("unsupported pickle opcode 0x{} at byte {}", std::string_view(hex, 2), at));
    }
  }
}

CheckpointResult<PickleValue> Machine::run() {
  while (!result_) {
    if (pos_ >= in_.size()) return fail(fmt("unexpected end of pickle at byte {}", pos_));
    const std::size_t at = pos_;
    const std::uint8_t op = in_[pos_++];
    ZTRY(step(op, at));
    ZTRY(check_top_depth());
  }
  return std::move(*result_);
}

}  // namespace

CheckpointResult<PickleValue> run_pickle_machine(std::span<const std::uint8_t> stream, PickleEdition edition) {
  return Machine(stream, edition).run();
}

}  // namespace zephra::checkpoint
