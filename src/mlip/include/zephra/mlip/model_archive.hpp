// PyTorch's ZIP containers as the model loader sees them: NequIP torch packages (one package
// root; YAML texts, a pickled eager model and ".data/{key}.storage" entries under "model/" and
// ".data/") and PyTorch checkpoints (one root; "data.pkl" and "data/{key}" storages). Both put
// every entry under a single root folder whose name is free; the two flavours differ only in the
// wording of their messages. Tensors viewed through strided references are copied out of their
// storage entries here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/checkpoint/context_error.hpp"
#include "zephra/checkpoint/pickle.hpp"
#include "zephra/support/zip_archive.hpp"

namespace zephra::mlip {

using checkpoint::CheckpointResult;
using checkpoint::ContextError;

using ModelArchive = ZipArchive;

enum class ArchiveFlavour : std::uint8_t { TorchPackage, Checkpoint };

// Opens the file ("failed to open {path}" over the system's error) and reads its ZIP directory
// ("failed to read {path}" over the ZIP reader's error).
CheckpointResult<ModelArchive> open_model_archive(const std::filesystem::path& path);

// The single root folder of every entry name.
CheckpointResult<std::string> find_package_root(const ModelArchive& archive);
CheckpointResult<std::string> find_checkpoint_root(const ModelArchive& archive);

struct PackageEntries {
  std::vector<std::string> model_entries;                               // under "model/", sorted
  std::vector<std::pair<std::string, std::uint64_t>> storage_entries;  // ".data/*.storage" with sizes, sorted
};
CheckpointResult<PackageEntries> list_package_entries(const ModelArchive& archive, std::string_view root);

// The content of "{root}/{name}"; `name` is what the messages show.
CheckpointResult<std::string> read_package_text(const ModelArchive& archive, std::string_view root, std::string_view name);
CheckpointResult<std::vector<std::uint8_t>> read_package_bytes(const ModelArchive& archive, std::string_view root,
                                                               std::string_view name);
CheckpointResult<std::vector<std::uint8_t>> read_checkpoint_bytes(const ModelArchive& archive, std::string_view root,
                                                                  std::string_view name);

// Storage entry names: ".data/{key}.storage" in packages, "data/{key}" in checkpoints.
std::string package_storage_name(std::string_view key);
std::string checkpoint_storage_name(std::string_view key);

// The storage element holding the element of row-major flat index `flat` of a strided tensor.
CheckpointResult<std::uint64_t> element_storage_offset(std::uint64_t flat, const std::vector<std::uint64_t>& shape,
                                                       const std::vector<std::uint64_t>& stride, std::uint64_t base);

// Copies the elements of `ref` out of the whole storage entry `storage`, in row-major order of
// its shape. Failures are framed by "failed to materialize tensor '{name}'".
CheckpointResult<checkpoint::CheckpointTensor> materialize_checkpoint_tensor(std::string_view name,
                                                                             const checkpoint::TensorRef& ref,
                                                                             std::span<const std::uint8_t> storage);

}  // namespace zephra::mlip
