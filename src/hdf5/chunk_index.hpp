// Chunk index readers (private).
#pragma once

#include "internal.hpp"
#include "zephra/support/format.hpp"

namespace zephra::hdf5 {

struct ChunkGeometry {
  std::vector<std::uint64_t> dims;   // dataset extents
  std::vector<std::uint64_t> chunk;  // chunk extents (without the element dimension)
  std::uint32_t element_size = 0;
  unsigned offset_size = 8, length_size = 8;
  std::uint64_t unfiltered_size = 0;  // element size times the chunk's element count, saturating
  ChunkNumbering numbering;
  std::vector<std::uint64_t> offsets_of(std::uint64_t element_index) const;
  std::uint64_t chunk_count() const;
};

H5Result<std::vector<ChunkRecord>> read_chunk_btree_v1(const Hdf5File& f, std::uint64_t root, std::size_t dimensionality);
H5Result<std::vector<ChunkRecord>> implicit_chunk_records(const Hdf5File& f, std::uint64_t address, const ChunkGeometry& g);
H5Result<std::vector<ChunkRecord>> read_fixed_array_chunks(const Hdf5File& f, std::uint64_t address, const ChunkGeometry& g);
H5Result<std::vector<ChunkRecord>> read_extensible_array_chunks(const Hdf5File& f, std::uint64_t address,
                                                                 const ChunkGeometry& g);

}  // namespace zephra::hdf5
