#include "zephra/mlip/model_archive.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/file_bytes.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::mlip {

using checkpoint::CheckpointTensor;
using checkpoint::StorageDtype;
using checkpoint::TensorRef;

namespace {

Err<ContextError> fail(std::string message) { return make_err(ContextError(std::move(message))); }
Err<ContextError> fail_over(std::string message, std::string cause) {
  return make_err(ContextError(std::move(message), ContextError(std::move(cause))));
}

struct Wording {
  const char* empty;
  const char* no_root;
  const char* empty_root;
  const char* two_roots;
  const char* missing;
  const char* unreadable;
};

constexpr Wording kPackage{"empty .nequip.zip package",
                           "zip entry '{}' does not use a torch package root directory",
                           "zip entry '{}' has an empty torch package root",
                           "zip has multiple torch package roots: '{}' and '{}'",
                           "missing package resource {}",
                           "failed to read package resource {}"};
constexpr Wording kCheckpoint{"empty PyTorch checkpoint",
                              "zip entry '{}' does not use a PyTorch root directory",
                              "zip entry '{}' has an empty root directory",
                              "zip has multiple roots: '{}' and '{}'",
                              "missing checkpoint resource {}",
                              "failed to read checkpoint resource {}"};

CheckpointResult<std::string> find_root(const ModelArchive& archive, const Wording& w) {
  std::optional<std::string> root;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto opened = archive.open_entry(i);
    if (!opened) return fail_over(fmt("failed to inspect zip entry {}", i), opened.error().message);
    const std::string& name = archive.entry(i).name;
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) return fail(fmt(w.no_root, name));
    if (slash == 0) return fail(fmt(w.empty_root, name));
    const std::string_view here(name.data(), slash);
    if (!root) {
      root = std::string(here);
    } else if (*root != here) {
      return fail(fmt(w.two_roots, *root, here));
    }
  }
  if (!root) return fail(w.empty);
  return *root;
}

CheckpointResult<std::vector<std::uint8_t>> read_resource(const ModelArchive& archive, std::string_view root,
                                                          std::string_view name, const Wording& w) {
  const std::string full = std::string(root) + "/" + std::string(name);
  const auto index = archive.find(full);
  if (!index) return fail_over(fmt(w.missing, name), fmt("no entry named '{}' in the ZIP archive", full));
  if (auto opened = archive.open_entry(*index); !opened) return fail_over(fmt(w.missing, name), opened.error().message);
  auto bytes = archive.read(*index);
  if (!bytes) return fail_over(fmt(w.unreadable, name), bytes.error().message);
  return std::move(bytes).value();
}

}  // namespace

CheckpointResult<ModelArchive> open_model_archive(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail_over(fmt("failed to open {}", path.string()), bytes.error().display());
  auto archive = ZipArchive::from_bytes(std::move(bytes).value());
  if (!archive) return fail_over(fmt("failed to read {}", path.string()), archive.error().message);
  return std::move(archive).value();
}

CheckpointResult<std::string> find_package_root(const ModelArchive& archive) { return find_root(archive, kPackage); }
CheckpointResult<std::string> find_checkpoint_root(const ModelArchive& archive) { return find_root(archive, kCheckpoint); }

CheckpointResult<PackageEntries> list_package_entries(const ModelArchive& archive, std::string_view root) {
  PackageEntries out;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto opened = archive.open_entry(i);
    if (!opened) return fail_over(fmt("failed to inspect zip entry {}", i), opened.error().message);
    const ZipEntry& e = archive.entry(i);
    const std::string_view name = std::string_view(e.name).substr(std::min(e.name.size(), root.size() + 1));
    if (name.starts_with("model/")) {
      out.model_entries.emplace_back(name);
    } else if (name.starts_with(".data/") && name.ends_with(".storage")) {
      out.storage_entries.emplace_back(std::string(name), e.uncompressed_size);
    }
  }
  std::stable_sort(out.model_entries.begin(), out.model_entries.end());
  std::stable_sort(out.storage_entries.begin(), out.storage_entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

CheckpointResult<std::string> read_package_text(const ModelArchive& archive, std::string_view root, std::string_view name) {
  auto bytes = ZTRY(read_resource(archive, root, name, kPackage));
  std::string text(bytes.begin(), bytes.end());
  if (!text::is_valid_utf8(text)) return fail_over(fmt(kPackage.unreadable, name), "stream did not contain valid UTF-8");
  return text;
}

CheckpointResult<std::vector<std::uint8_t>> read_package_bytes(const ModelArchive& archive, std::string_view root,
                                                               std::string_view name) {
  return read_resource(archive, root, name, kPackage);
}

CheckpointResult<std::vector<std::uint8_t>> read_checkpoint_bytes(const ModelArchive& archive, std::string_view root,
                                                                  std::string_view name) {
  return read_resource(archive, root, name, kCheckpoint);
}

std::string package_storage_name(std::string_view key) { return fmt(".data/{}.storage", key); }
std::string checkpoint_storage_name(std::string_view key) { return fmt("data/{}", key); }

CheckpointResult<std::uint64_t> element_storage_offset(std::uint64_t flat, const std::vector<std::uint64_t>& shape,
                                                       const std::vector<std::uint64_t>& stride, std::uint64_t base) {
  std::uint64_t offset = base, rest = flat;
  for (std::size_t d = shape.size(); d-- > 0;) {
    std::uint64_t index = 0;
    if (shape[d] != 0) {
      index = rest % shape[d];
      rest /= shape[d];
    }
    const auto step = checked_mul(index, stride[d]);
    if (!step) return fail("tensor storage stride multiplication overflow");
    const auto next = checked_add(offset, *step);
    if (!next) return fail("tensor storage index overflow");
    offset = *next;
  }
  return offset;
}

namespace {

// A view may broadcast (stride 0), but not to more than this many elements per stored one:
// a few bytes of pickle must not ask for terabytes.
constexpr std::uint64_t kMaxBroadcast = 16;

template <class T>
T element_at(std::span<const std::uint8_t> storage, std::uint64_t s) {
  if constexpr (std::is_same_v<T, bool>) {
    return storage[s] != 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(load_word<std::uint32_t>(storage.data() + s * 4, false));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(load_word<std::uint64_t>(storage.data() + s * 8, false));
  } else {
    return static_cast<std::int64_t>(load_word<std::uint64_t>(storage.data() + s * 8, false));
  }
}

// Bound check of storage element s, with the texts of each element type.
Result<Unit, ContextError> check_element(StorageDtype dtype, std::uint64_t s, std::uint64_t length) {
  switch (dtype) {
    case StorageDtype::F32:
      if (s >= (std::uint64_t{1} << 62)) return fail("tensor storage byte offset overflow");
      if (s * 4 + 4 > length) return fail(fmt("f32 storage index {} out of bounds", s));
      return unit;
    case StorageDtype::F64:
    case StorageDtype::I64:
      if (s >= (std::uint64_t{1} << 61)) return fail("tensor storage byte offset overflow");
      if (s * 8 + 8 > length) {
        return fail(fmt(dtype == StorageDtype::F64 ? "f64 storage index {} out of bounds" : "i64 storage index {} out of bounds", s));
      }
      return unit;
    case StorageDtype::Bool:
      if (s >= length) return fail(fmt("bool storage index {} out of bounds", s));
      return unit;
  }
  return unit;
}

template <class T>
CheckpointResult<std::vector<T>> gather(const TensorRef& ref, std::uint64_t n, std::span<const std::uint8_t> storage) {
  std::vector<T> out;
  if (n == 0) return out;
  const std::size_t rank = ref.shape.size();
  // The largest element offset the view reaches; when it lies inside the storage, no element
  // needs a check of its own. Otherwise the element-by-element route finds the first bad one.
  std::optional<std::uint64_t> last = ref.storage_offset;
  for (std::size_t d = 0; d < rank && last; ++d) {
    const auto step = checked_mul(ref.shape[d] - 1, ref.stride[d]);
    last = step ? checked_add(*last, *step) : std::nullopt;
  }
  if (!last || !check_element(ref.storage.dtype, *last, storage.size())) {
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t s = ZTRY(element_storage_offset(i, ref.shape, ref.stride, ref.storage_offset));
      ZTRY(check_element(ref.storage.dtype, s, storage.size()));
      out.push_back(element_at<T>(storage, s));
    }
    return out;
  }
  out.resize(static_cast<std::size_t>(n));
  bool contiguous = true;
  std::uint64_t expect = 1;
  for (std::size_t d = rank; d-- > 0;) {
    if (ref.shape[d] != 1 && ref.stride[d] != expect) contiguous = false;
    expect *= ref.shape[d];
  }
  if constexpr (!std::is_same_v<T, bool>) {
    if (contiguous && std::endian::native == std::endian::little) {
      std::memcpy(out.data(), storage.data() + ref.storage_offset * sizeof(T), static_cast<std::size_t>(n) * sizeof(T));
      return out;
    }
  }
  // Odometer over the indices, last dimension fastest.
  std::vector<std::uint64_t> index(rank, 0);
  std::uint64_t s = ref.storage_offset;
  for (std::uint64_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = element_at<T>(storage, s);
    for (std::size_t d = rank; d-- > 0;) {
      if (++index[d] < ref.shape[d]) {
        s += ref.stride[d];
        break;
      }
      s -= (ref.shape[d] - 1) * ref.stride[d];
      index[d] = 0;
    }
  }
  return out;
}

CheckpointResult<CheckpointTensor> materialize(const TensorRef& ref, std::span<const std::uint8_t> storage) {
  const std::uint64_t size = checkpoint::element_size(ref.storage.dtype);
  const auto expected = checked_mul<std::uint64_t>(ref.storage.numel, size);
  if (!expected) return fail(fmt("storage {} of {} elements overflows its byte size", ref.storage.key, ref.storage.numel));
  if (storage.size() != *expected) return fail(fmt("storage {} has {} bytes, expected {}", ref.storage.key, storage.size(), *expected));
  const auto n = checked_product<std::uint64_t>(ref.shape);
  if (!n) return fail("tensor element count overflows");
  if (ref.shape.size() != ref.stride.size()) {
    return fail(fmt("tensor shape rank {} does not match stride rank {}", ref.shape.size(), ref.stride.size()));
  }
  if (*n / kMaxBroadcast > ref.storage.numel) {
    return fail(fmt("tensor of {} elements over a storage of {} elements is refused", *n, ref.storage.numel));
  }
  CheckpointTensor t;
  t.shape = ref.shape;
  t.dtype = ref.storage.dtype;
  switch (ref.storage.dtype) {
    case StorageDtype::F32: t.data = ZTRY(gather<float>(ref, *n, storage)); break;
    case StorageDtype::F64: t.data = ZTRY(gather<double>(ref, *n, storage)); break;
    case StorageDtype::I64: t.data = ZTRY(gather<std::int64_t>(ref, *n, storage)); break;
    case StorageDtype::Bool: t.data = ZTRY(gather<bool>(ref, *n, storage)); break;
  }
  return t;
}

}  // namespace

CheckpointResult<CheckpointTensor> materialize_checkpoint_tensor(std::string_view name, const TensorRef& ref,
                                                                 std::span<const std::uint8_t> storage) {
  auto t = materialize(ref, storage);
  if (!t) return make_err(std::move(t).error().context(fmt("failed to materialize tensor '{}'", name)));
  return std::move(t).value();
}

}  // namespace zephra::mlip
