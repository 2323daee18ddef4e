// The errors of machine-learned-potential evaluation below the calculator layer: the model
// runtime's checks of tensors, configuration, layout and species (`MlipModelError`), and the
// building and joining of atom graphs (`GraphBatchError`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zephra/checkpoint/context_error.hpp"

namespace zephra::mlip {

// The tensor layout of a model; display and debug are the variant name.
enum class LayoutBackend : std::uint8_t { NequixE3nn, Unknown };
std::string_view display(LayoutBackend layout);

struct GraphBatchError {
  enum class Kind : std::uint8_t {
    EmptyBatch, MixedPeriodicity, EdgeGraphCountMismatch, NodeCountMismatch, NodeCountOverflow,
    SpeciesCountMismatch, EdgeCountMismatch, EdgeCountOverflow, ReceiverCountMismatch, ShiftCountMismatch,
    EdgeIndexOutOfBounds, CellCountMismatch, EnergyCountMismatch, ForceCountMismatch, StressCountMismatch,
    NodeOffsetOverflow, EmptyAtoms, AtomsCountMismatch, PbcRequiresCell, DegeneratePeriodicCell,
    PeriodicImageIndexOverflow, PeriodicImageEnumerationTooLarge, UnknownAtomicNumber, InvalidCutoff,
  };
  Kind kind = Kind::EmptyBatch;
  // expected/found of the count mismatches; edge, sender, receiver, node_count of
  // EdgeIndexOutOfBounds (in a, b, c, d); limit of PeriodicImageEnumerationTooLarge (in b).
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  unsigned __int128 candidates = 0;  // PeriodicImageEnumerationTooLarge
  std::uint32_t atomic_number = 0;   // UnknownAtomicNumber
  double cutoff = 0.0;               // InvalidCutoff

  static GraphBatchError of(Kind k, std::uint64_t expected = 0, std::uint64_t found = 0) {
    GraphBatchError e;
    e.kind = k;
    e.a = expected;
    e.b = found;
    return e;
  }
  static GraphBatchError edge_index_out_of_bounds(std::uint64_t edge, std::uint64_t sender, std::uint64_t receiver,
                                                  std::uint64_t node_count) {
    GraphBatchError e = of(Kind::EdgeIndexOutOfBounds, edge, sender);
    e.c = receiver;
    e.d = node_count;
    return e;
  }
  static GraphBatchError enumeration_too_large(unsigned __int128 candidates, std::uint64_t limit) {
    GraphBatchError e = of(Kind::PeriodicImageEnumerationTooLarge, 0, limit);
    e.candidates = candidates;
    return e;
  }
  static GraphBatchError unknown_atomic_number(std::uint32_t z) {
    GraphBatchError e = of(Kind::UnknownAtomicNumber);
    e.atomic_number = z;
    return e;
  }
  static GraphBatchError invalid_cutoff(double cutoff) {
    GraphBatchError e = of(Kind::InvalidCutoff);
    e.cutoff = cutoff;
    return e;
  }
  std::string display() const;
  // Variant name with its fields, e.g. `NodeCountMismatch { expected: 3, found: 2 }`.
  std::string debug() const;
  friend bool operator==(const GraphBatchError&, const GraphBatchError&) = default;
};

struct MlipModelError {
  struct Io { checkpoint::ContextError error; };
  struct Graph { GraphBatchError error; };
  struct UnsupportedLayout { LayoutBackend layout; };
  struct UnsupportedConfig { std::string message; };
  struct InvalidTensor { std::uint64_t index; std::string expected; std::string found; };
  struct InvalidSpecies { std::uint64_t node_idx; std::uint64_t species_idx; std::uint64_t n_species; };
  std::variant<Io, Graph, UnsupportedLayout, UnsupportedConfig, InvalidTensor, InvalidSpecies> payload;

  std::string display() const;
  std::string debug() const;
  // The underlying cause: for Io the wrapped error's own cause, otherwise none.
  std::optional<checkpoint::ContextError> source() const;
};

}  // namespace zephra::mlip
