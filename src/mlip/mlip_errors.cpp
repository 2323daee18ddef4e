#include "zephra/mlip/mlip_errors.hpp"

#include "zephra/support/format.hpp"

namespace zephra::mlip {

std::string_view display(LayoutBackend layout) { return layout == LayoutBackend::NequixE3nn ? "NequixE3nn" : "Unknown"; }

namespace {

using K = GraphBatchError::Kind;

struct GraphText {
  const char* name;
  const char* text;
  bool counts;  // payload is expected, found
};

// In the order of the kinds.
constexpr GraphText kGraphTexts[] = {
    {"EmptyBatch", "graph batch is empty", false},
    {"MixedPeriodicity", "cannot concatenate periodic and non-periodic graph batches", false},
    {"EdgeGraphCountMismatch", "graph count mismatch between n_node and n_edge: expected {}, found {}", true},
    {"NodeCountMismatch", "node count mismatch: expected {}, found {}", true},
    {"NodeCountOverflow", "logical node count overflows usize", false},
    {"SpeciesCountMismatch", "species count mismatch: expected {}, found {}", true},
    {"EdgeCountMismatch", "edge count mismatch: expected {}, found {}", true},
    {"EdgeCountOverflow", "logical edge count overflows usize", false},
    {"ReceiverCountMismatch", "receiver count mismatch: expected {}, found {}", true},
    {"ShiftCountMismatch", "shift count mismatch: expected {}, found {}", true},
    {"EdgeIndexOutOfBounds", "edge index out of bounds at edge {}: sender={}, receiver={}, node_count={}", false},
    {"CellCountMismatch", "cell count mismatch: expected {}, found {}", true},
    {"EnergyCountMismatch", "energy count mismatch: expected {}, found {}", true},
    {"ForceCountMismatch", "force count mismatch: expected {}, found {}", true},
    {"StressCountMismatch", "stress count mismatch: expected {}, found {}", true},
    {"NodeOffsetOverflow", "node index overflow while concatenating graph batches", false},
    {"EmptyAtoms", "atoms input is empty", false},
    {"AtomsCountMismatch", "atoms count mismatch: expected {}, found {}", true},
    {"PbcRequiresCell", "periodic boundary conditions require a cell matrix", false},
    {"DegeneratePeriodicCell", "periodic cell vectors are linearly dependent", false},
    {"PeriodicImageIndexOverflow", "periodic image coefficient cannot be represented safely", false},
    {"PeriodicImageEnumerationTooLarge", "periodic image candidate set is too large to enumerate safely: {} exceeds {}", false},
    {"UnknownAtomicNumber", "atomic number {} is not present in model atomic_numbers", false},
    {"InvalidCutoff", "neighbour-graph cut-off must be positive and finite, got {}", false},
};

std::string u128_decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

std::string GraphBatchError::display() const {
  const GraphText& t = kGraphTexts[static_cast<int>(kind)];
  if (t.counts) return fmt(t.text, a, b);
  switch (kind) {
    case K::EdgeIndexOutOfBounds: return fmt(t.text, a, b, c, d);
    case K::PeriodicImageEnumerationTooLarge: return fmt(t.text, u128_decimal(candidates), b);
    case K::UnknownAtomicNumber: return fmt(t.text, atomic_number);
    case K::InvalidCutoff: return fmt(t.text, cutoff);
    default: return t.text;
  }
}

std::string GraphBatchError::debug() const {
  const GraphText& t = kGraphTexts[static_cast<int>(kind)];
  if (t.counts) return fmt("{} { expected: {}, found: {} }", t.name, a, b);
  switch (kind) {
    case K::EdgeIndexOutOfBounds: return fmt("{} { edge: {}, sender: {}, receiver: {}, node_count: {} }", t.name, a, b, c, d);
    case K::PeriodicImageEnumerationTooLarge:
      return fmt("{} { candidates: {}, limit: {} }", t.name, u128_decimal(candidates), b);
    case K::UnknownAtomicNumber: return fmt("{}({})", t.name, atomic_number);
    case K::InvalidCutoff: return fmt("{}({:?})", t.name, cutoff);
    default: return t.name;
  }
}

std::string MlipModelError::display() const {
  struct V {
    std::string operator()(const Io& e) const { return e.error.display(); }
    std::string operator()(const Graph& e) const { return e.error.display(); }
    std::string operator()(const UnsupportedLayout& e) const { return fmt("unsupported checkpoint layout: {}", mlip::display(e.layout)); }
    std::string operator()(const UnsupportedConfig& e) const { return fmt("unsupported checkpoint config: {}", e.message); }
    std::string operator()(const InvalidTensor& e) const {
      return fmt("invalid checkpoint tensor at index {}: expected {}, found {}", e.index, e.expected, e.found);
    }
    std::string operator()(const InvalidSpecies& e) const {
      return fmt("invalid species index {} for node {}; expected < {}", e.species_idx, e.node_idx, e.n_species);
    }
  };
  return std::visit(V{}, payload);
}

std::string MlipModelError::debug() const {
  struct V {
    std::string operator()(const Io& e) const { return fmt("Io({})", quote(e.error.full())); }
    std::string operator()(const Graph& e) const { return fmt("Graph({})", e.error.debug()); }
    std::string operator()(const UnsupportedLayout& e) const { return fmt("UnsupportedLayout({})", mlip::display(e.layout)); }
    std::string operator()(const UnsupportedConfig& e) const { return fmt("UnsupportedConfig({})", quote(e.message)); }
    std::string operator()(const InvalidTensor& e) const {
      return fmt("InvalidTensor { index: {}, expected: {}, found: {} }", e.index, quote(e.expected), quote(e.found));
    }
    std::string operator()(const InvalidSpecies& e) const {
      return fmt("InvalidSpecies { node_idx: {}, species_idx: {}, n_species: {} }", e.node_idx, e.species_idx, e.n_species);
    }
  };
  return std::visit(V{}, payload);
}

std::optional<checkpoint::ContextError> MlipModelError::source() const {
  if (const Io* io = std::get_if<Io>(&payload)) return io->error.cause();
  return std::nullopt;
}

}  // namespace zephra::mlip
