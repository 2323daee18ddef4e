// The pickle value tree. Trees from hostile streams can be deep, so releasing, copying,
// comparing and rendering walk them with explicit work lists instead of recursion.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "zephra/checkpoint/pickle.hpp"
#include "zephra/support/format.hpp"

namespace zephra::checkpoint {

std::string_view dtype_name(StorageDtype dtype) {
  switch (dtype) {
    case StorageDtype::F32: return "F32";
    case StorageDtype::F64: return "F64";
    case StorageDtype::I64: return "I64";
    case StorageDtype::Bool: return "Bool";
  }
  return "F32";
}

std::size_t element_size(StorageDtype dtype) {
  switch (dtype) {
    case StorageDtype::F32: return 4;
    case StorageDtype::F64: return 8;
    case StorageDtype::I64: return 8;
    case StorageDtype::Bool: return 1;
  }
  return 1;
}

struct PickleValue::KeyIndex {
  std::unordered_multimap<std::size_t, std::size_t> positions;  // key hash -> entry index
};

namespace {
// Dictionaries this large look keys up through a hash index.
constexpr std::size_t kIndexedDictSize = 32;
std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

PickleValue::~PickleValue() {
  if (items_.empty() && !state_) return;
  // Children are moved out into one flat list before their parent dies, so each destructor
  // sees a node without children.
  std::vector<PickleValue> work;
  auto detach = [&work](PickleValue& v) {
    for (PickleValue& child : v.items_) work.push_back(std::move(child));
    v.items_.clear();
    if (v.state_) {
      work.push_back(std::move(*v.state_));
      v.state_.reset();
    }
  };
  detach(*this);
  while (!work.empty()) {
    PickleValue last = std::move(work.back());
    work.pop_back();
    detach(last);
  }
}

PickleValue::PickleValue(PickleValue&& other) noexcept = default;
PickleValue& PickleValue::operator=(PickleValue&& other) noexcept = default;

PickleValue::PickleValue(const PickleValue& other) { copy_from(other); }

PickleValue& PickleValue::operator=(const PickleValue& other) {
  if (this != &other) {
    PickleValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PickleValue::copy_from(const PickleValue& other) {
  std::vector<std::pair<const PickleValue*, PickleValue*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->kind_ = src->kind_;
    dst->has_bool_ = src->has_bool_;
    dst->bool_ = src->bool_;
    dst->number_ = src->number_;
    dst->nodes_ = src->nodes_;
    dst->depth_ = src->depth_;
    dst->text_ = src->text_;
    dst->keys_ = src->keys_;
    if (src->ref_) dst->ref_ = std::make_unique<TensorRef>(*src->ref_);
    dst->items_.resize(src->items_.size());
    for (std::size_t i = 0; i < src->items_.size(); ++i) work.emplace_back(&src->items_[i], &dst->items_[i]);
    if (src->state_) {
      dst->state_ = std::make_unique<PickleValue>();
      work.emplace_back(src->state_.get(), dst->state_.get());
    }
  }
}

// A value of `kind` holding `text`, `number` and the elements `items`.
PickleValue PickleValue::make(PickleKind kind, std::string text, std::int64_t number, std::vector<PickleValue> items) {
  PickleValue v;
  v.kind_ = kind;
  v.text_ = std::move(text);
  v.number_ = number;
  for (PickleValue& item : items) v.push_item(std::move(item));
  return v;
}

PickleValue PickleValue::boolean(bool value) {
  PickleValue v = make(PickleKind::Bool);
  v.has_bool_ = true;
  v.bool_ = value;
  return v;
}

PickleValue PickleValue::valueless_bool() { return make(PickleKind::Bool); }
PickleValue PickleValue::integer(std::int64_t value) { return make(PickleKind::Int, {}, value); }
PickleValue PickleValue::real(double value) { return make(PickleKind::Float, {}, std::bit_cast<std::int64_t>(value)); }
PickleValue PickleValue::string(std::string text) { return make(PickleKind::String, std::move(text)); }
PickleValue PickleValue::bytes() { return make(PickleKind::Bytes); }
PickleValue PickleValue::list(std::vector<PickleValue> items) { return make(PickleKind::List, {}, 0, std::move(items)); }
PickleValue PickleValue::tuple(std::vector<PickleValue> items) { return make(PickleKind::Tuple, {}, 0, std::move(items)); }
PickleValue PickleValue::dict() { return make(PickleKind::Dict); }
PickleValue PickleValue::global(std::string text) { return make(PickleKind::Global, std::move(text)); }

PickleValue PickleValue::object(std::string class_text, std::vector<PickleValue> args) {
  return make(PickleKind::Object, std::move(class_text), 0, std::move(args));
}

PickleValue PickleValue::storage(StorageRef ref) {
  PickleValue v = make(PickleKind::Storage);
  v.ref_ = std::make_unique<TensorRef>();
  v.ref_->storage = std::move(ref);
  return v;
}

PickleValue PickleValue::tensor(TensorRef ref) {
  PickleValue v = make(PickleKind::Tensor);
  v.ref_ = std::make_unique<TensorRef>(std::move(ref));
  return v;
}

std::optional<bool> PickleValue::bool_value() const {
  if (kind_ != PickleKind::Bool || !has_bool_) return std::nullopt;
  return bool_;
}

std::optional<std::string_view> PickleValue::name_like() const {
  if (kind_ == PickleKind::String || kind_ == PickleKind::Global) return std::string_view(text_);
  return std::nullopt;
}

void PickleValue::adopt(const PickleValue& child) {
  nodes_ += child.nodes_;
  depth_ = std::max<std::uint32_t>(depth_, child.depth_ + 1);
}

void PickleValue::push_item(PickleValue value) {
  adopt(value);
  items_.push_back(std::move(value));
}

std::size_t PickleValue::find_index(std::string_view key) const {
  if (keys_.size() < kIndexedDictSize) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return keys_.size();
  }
  if (!index_) {
    index_ = std::make_shared<KeyIndex>();
    for (std::size_t i = 0; i < keys_.size(); ++i) index_->positions.emplace(key_hash(keys_[i]), i);
  }
  std::size_t best = keys_.size();
  auto [lo, hi] = index_->positions.equal_range(key_hash(key));
  for (auto it = lo; it != hi; ++it)
    if (it->second < best && keys_[it->second] == key) best = it->second;
  return best;
}

const PickleValue* PickleValue::find(std::string_view key) const {
  if (kind_ != PickleKind::Dict) return nullptr;
  const std::size_t i = find_index(key);
  return i < keys_.size() ? &items_[i] : nullptr;
}

void PickleValue::append_entry(std::string key, PickleValue value) {
  if (index_) index_->positions.emplace(key_hash(key), keys_.size());
  keys_.push_back(std::move(key));
  push_item(std::move(value));
}

void PickleValue::insert(std::string key, PickleValue value) {
  const std::size_t i = find_index(key);
  if (i == keys_.size()) {
    append_entry(std::move(key), std::move(value));
    return;
  }
  // The height is kept as an upper bound: it never shrinks when a deep value is replaced.
  nodes_ = nodes_ - items_[i].nodes_ + value.nodes_;
  depth_ = std::max<std::uint32_t>(depth_, value.depth_ + 1);
  items_[i] = std::move(value);
}

void PickleValue::set_state(PickleValue state) {
  if (state_) nodes_ -= state_->nodes_;
  adopt(state);
  state_ = std::make_unique<PickleValue>(std::move(state));
}

std::vector<PickleValue> PickleValue::release_items() {
  std::vector<PickleValue> out = std::move(items_);
  items_.clear();
  keys_.clear();
  index_.reset();
  nodes_ = 1 + (state_ ? state_->nodes_ : 0);
  depth_ = state_ ? state_->depth_ + 1 : 1;
  return out;
}

bool operator==(const PickleValue& a, const PickleValue& b) {
  std::vector<std::pair<const PickleValue*, const PickleValue*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_ || x->has_bool_ != y->has_bool_ || x->bool_ != y->bool_ || x->number_ != y->number_ || x->text_ != y->text_ ||
        x->keys_ != y->keys_ || x->items_.size() != y->items_.size() || bool(x->state_) != bool(y->state_) ||
        bool(x->ref_) != bool(y->ref_) || (x->ref_ && !(*x->ref_ == *y->ref_))) {
      return false;
    }
    for (std::size_t i = 0; i < x->items_.size(); ++i) work.emplace_back(&x->items_[i], &y->items_[i]);
    if (x->state_) work.emplace_back(x->state_.get(), y->state_.get());
  }
  return true;
}

namespace {

std::string u64_list(const std::vector<std::uint64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += fmt(i ? ", {}" : "{}", values[i]);
  return out + "]";
}

std::string storage_debug(const StorageRef& s) {
  return fmt("StorageRef { dtype: {}, key: {}, numel: {} }", dtype_name(s.dtype), quote(s.key), s.numel);
}

}  // namespace

std::string PickleValue::debug(PickleEdition edition) const {
  const bool skala = edition == PickleEdition::Skala;
  // Work items are either a value to render or a literal to append; pushed in reverse.
  struct Item {
    const PickleValue* value;
    std::string literal;
  };
  std::string out;
  std::vector<Item> work;
  work.push_back({this, {}});
  auto push_sequence = [&work](const std::vector<PickleValue>& items, const std::vector<std::string>* keys) {
    for (std::size_t i = items.size(); i-- > 0;) {
      if (keys) work.push_back({nullptr, ")"});
      work.push_back({&items[i], {}});
      if (keys) work.push_back({nullptr, "(" + quote((*keys)[i]) + ", "});
      if (i > 0) work.push_back({nullptr, ", "});
    }
  };
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (!item.value) {
      out += item.literal;
      continue;
    }
    const PickleValue& v = *item.value;
    switch (v.kind_) {
      case PickleKind::None: out += "None"; break;
      case PickleKind::Bool: out += v.has_bool_ ? (v.bool_ ? "Bool(true)" : "Bool(false)") : "Bool"; break;
      case PickleKind::Int: out += fmt("Int({})", v.number_); break;
      case PickleKind::Float: out += "Float(" + format_f64_debug(v.float_value()) + ")"; break;
      case PickleKind::String: out += "String(" + quote(v.text_) + ")"; break;
      case PickleKind::Bytes: out += "Bytes"; break;
      case PickleKind::Global: out += "Global(" + quote(v.text_) + ")"; break;
      case PickleKind::List:
      case PickleKind::Tuple:
        out += v.kind_ == PickleKind::List ? "List([" : "Tuple([";
        work.push_back({nullptr, "])"});
        push_sequence(v.items_, nullptr);
        break;
      case PickleKind::Dict:
        out += "Dict([";
        work.push_back({nullptr, "])"});
        push_sequence(v.items_, &v.keys_);
        break;
      case PickleKind::Object:
        out += fmt(skala ? "Object { class: {}, args: [" : "Object { _class: {}, _args: [", quote(v.text_));
        if (v.state_) {
          work.push_back({nullptr, ") }"});
          work.push_back({v.state_.get(), {}});
          work.push_back({nullptr, "], state: Some("});
        } else {
          work.push_back({nullptr, "], state: None }"});
        }
        push_sequence(v.items_, nullptr);
        break;
      case PickleKind::Storage: out += "Storage(" + storage_debug(v.ref_->storage) + ")"; break;
      case PickleKind::Tensor:
        out += fmt("Tensor(TensorRef { storage: {}, storage_offset: {}, shape: {}, stride: {} })",
                   storage_debug(v.ref_->storage), v.ref_->storage_offset, u64_list(v.ref_->shape),
                   u64_list(v.ref_->stride));
        break;
    }
  }
  return out;
}

}  // namespace zephra::checkpoint
