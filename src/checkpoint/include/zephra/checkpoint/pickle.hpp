// Checkpoint pickles without execution. PyTorch stores a model's object graph (configuration,
// module tree, state dict) as a Python pickle beside raw tensor storages; the pickle machine here
// interprets the 32 opcodes PyTorch writes and builds a plain owned tree of values from them.
// Nothing is imported or called: the tensor, parameter, ordered-dictionary and set rebuilders are
// recognised by name and replaced by plain values, persistent ids become storage references, and
// every other global becomes an inert object record.
//
// Hostile streams cost bounded memory and time: a run refuses trees of more than
// kMaxPickleNodes nodes created in total (memo copies included, so a few hundred bytes cannot
// build an exponential tree) or nested deeper than kMaxPickleDepth, and copying, releasing and
// rendering values never recurse.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zephra/checkpoint/context_error.hpp"
#include "zephra/support/result.hpp"

namespace zephra::checkpoint {

// Element type of a tensor storage; elements are little-endian.
enum class StorageDtype : std::uint8_t { F32, F64, I64, Bool };

// "F32", "F64", "I64", "Bool".
std::string_view dtype_name(StorageDtype dtype);
// 4, 8, 8 and 1 bytes.
std::size_t element_size(StorageDtype dtype);

// A storage named by a persistent id: its archive key (a decimal text when the stream gave an
// integer), element type and element count.
struct StorageRef {
  StorageDtype dtype = StorageDtype::F32;
  std::string key;
  std::uint64_t numel = 0;
  friend bool operator==(const StorageRef&, const StorageRef&) = default;
};

// A strided view into a storage, in elements. Shape and stride are not checked against each
// other or against the storage here; the readers of storages do that.
struct TensorRef {
  StorageRef storage;
  std::uint64_t storage_offset = 0;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> stride;
  friend bool operator==(const TensorRef&, const TensorRef&) = default;
};

// Elements of one tensor copied out of its storage.
using TensorData = std::variant<std::vector<float>, std::vector<double>, std::vector<std::int64_t>, std::vector<bool>>;

// One tensor in row-major order of its shape (last index fastest); empty shape for a scalar.
struct CheckpointTensor {
  TensorData data;
  std::vector<std::uint64_t> shape;
  StorageDtype dtype = StorageDtype::F32;
  friend bool operator==(const CheckpointTensor&, const CheckpointTensor&) = default;
};

// Who runs the machine: the wording of some messages, the field names of an object's debug form
// and, for model packages, whether booleans keep their value.
enum class PickleEdition : std::uint8_t { MlipCheckpoint, MlipPackage, Skala };

inline constexpr std::size_t kMaxPickleNodes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPickleDepth = 1000;

enum class PickleKind : std::uint8_t {
  None, Bool, Int, Float, String, Bytes, List, Tuple, Dict, Global, Object, Storage, Tensor
};

// One value of the tree. Every value owns its children; copies are deep.
class PickleValue {
 public:
  PickleValue() = default;
  ~PickleValue();
  PickleValue(const PickleValue& other);
  PickleValue& operator=(const PickleValue& other);
  PickleValue(PickleValue&& other) noexcept;
  PickleValue& operator=(PickleValue&& other) noexcept;

  static PickleValue none() { return PickleValue(); }
  static PickleValue boolean(bool value);
  static PickleValue valueless_bool();
  static PickleValue integer(std::int64_t value);
  static PickleValue real(double value);
  static PickleValue string(std::string text);
  static PickleValue bytes();
  static PickleValue list(std::vector<PickleValue> items = {});
  static PickleValue tuple(std::vector<PickleValue> items = {});
  static PickleValue dict();
  static PickleValue global(std::string text);
  static PickleValue object(std::string class_text, std::vector<PickleValue> args);
  static PickleValue storage(StorageRef ref);
  static PickleValue tensor(TensorRef ref);

  PickleKind kind() const { return kind_; }
  bool is(PickleKind k) const { return kind_ == k; }

  // Bool: the value, or nothing for a valueless Bool.
  std::optional<bool> bool_value() const;
  std::int64_t int_value() const { return kind_ == PickleKind::Int ? number_ : 0; }
  double float_value() const { return kind_ == PickleKind::Float ? std::bit_cast<double>(number_) : 0.0; }
  // String and Global: the text; Object: the class text.
  const std::string& text() const { return text_; }
  // The text of a String or Global, the names the machine and the readers compare.
  std::optional<std::string_view> name_like() const;
  // List, Tuple: the elements; Object: the arguments; Dict: the values in entry order.
  const std::vector<PickleValue>& items() const { return items_; }
  // Dict: the keys in entry order (items() holds the matching values).
  const std::vector<std::string>& keys() const { return keys_; }
  // Dict: the value of the first entry with this key.
  const PickleValue* find(std::string_view key) const;
  // Object: the state set by BUILD.
  const PickleValue* state() const { return state_.get(); }
  const StorageRef& storage_ref() const { return ref_->storage; }
  const TensorRef& tensor_ref() const { return *ref_; }

  // Nodes in this subtree, and its height (1 for a leaf). Kept up to date by the mutators.
  std::size_t node_count() const { return nodes_; }
  std::size_t depth() const { return depth_; }

  // Appends to a List (or a Tuple or an Object's arguments while they are built).
  void push_item(PickleValue value);
  // Dict: replaces the value of the first entry with `key` in place, or appends an entry.
  void insert(std::string key, PickleValue value);
  // Dict: appends an entry without looking for an equal key.
  void append_entry(std::string key, PickleValue value);
  // Object: sets the state, releasing any earlier one.
  void set_state(PickleValue state);
  // Moves the elements (or arguments, or dictionary values) out, leaving an empty container.
  std::vector<PickleValue> release_items();

  // The debug form in the wording of `edition`: Tuple([Int(1), String("a")]).
  std::string debug(PickleEdition edition = PickleEdition::MlipCheckpoint) const;

  friend bool operator==(const PickleValue& a, const PickleValue& b);

 private:
  static PickleValue make(PickleKind kind, std::string text = {}, std::int64_t number = 0,
                          std::vector<PickleValue> items = {});
  void adopt(const PickleValue& child);
  void copy_from(const PickleValue& other);
  std::size_t find_index(std::string_view key) const;

  PickleKind kind_ = PickleKind::None;
  bool has_bool_ = false;
  bool bool_ = false;
  std::uint32_t nodes_ = 1;  // bounded by kMaxPickleNodes in a run
  std::uint32_t depth_ = 1;
  std::int64_t number_ = 0;  // Int, or the bits of a Float
  std::string text_;
  std::vector<PickleValue> items_;
  std::vector<std::string> keys_;
  std::unique_ptr<PickleValue> state_;
  std::unique_ptr<TensorRef> ref_;
  // Large dictionaries keep a hash index of their keys so that filling one stays linear.
  struct KeyIndex;
  mutable std::shared_ptr<KeyIndex> index_;
};

// Runs `stream` from its first byte to STOP and returns STOP's value. Errors are plain messages
// (two carry the UTF-8 decoder's complaint as cause); callers add their own context.
Result<PickleValue, ContextError> run_pickle_machine(std::span<const std::uint8_t> stream, PickleEdition edition);

}  // namespace zephra::checkpoint
