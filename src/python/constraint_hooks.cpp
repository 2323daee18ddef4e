// Constraint services of the Atoms class: native constraints from descriptions, constraint
// objects restricted to a selection of atoms, and fixed atoms repeated over the images of
// `repeat`.
#include "constraint_hooks.hpp"

#include "py_constraints.hpp"
#include "zephra/constraints/constraint_build.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

CalcResult<SharedConstraint> native_constraint_from_spec(const ConstraintSpec& spec, std::uint64_t n_atoms) {
  return build_constraint(spec, n_atoms);
}

namespace {

// The record of `obj` when it is an instance of R's class.
template <class R>
const R* record_of(PyObject* obj) {
  PyTypeObject* type = RecordClass<R>::type;
  if (type == nullptr || !PyObject_TypeCheck(obj, type)) return nullptr;
  return &reinterpret_cast<Instance<R>*>(obj)->record;
}

struct Renumber {
  const std::vector<std::int64_t>& new_index;
  // The new position of old atom i, or nothing when it is not selected.
  std::optional<std::uint64_t> operator()(std::uint64_t i) const {
    if (i >= new_index.size() || new_index[i] < 0) return std::nullopt;
    return static_cast<std::uint64_t>(new_index[i]);
  }
  // The selected members of a list, renumbered, in the order of the list.
  IndexList list(const IndexList& old) const {
    IndexList kept;
    for (std::uint64_t i : old) {
      if (auto k = (*this)(i)) kept.push_back(*k);
    }
    return kept;
  }
};

using Sliced = PyResult<std::optional<PyRef>>;

template <class R>
Sliced instance_or_drop(bool keep, R record) {
  if (!keep) return std::optional<PyRef>();
  return std::optional<PyRef>(ZTRY(new_instance<R>(std::move(record))));
}

// Kinds with one index list and settings that are copied unchanged.
template <class R>
Sliced slice_listed(const R& source, const Renumber& renumber) {
  R copy = source;
  copy.index = renumber.list(source.index);
  const bool keep = !copy.index.empty();
  return instance_or_drop(keep, std::move(copy));
}

// Pair kinds: kept, renumbered, only when both atoms are selected.
template <class R>
Sliced slice_pair(const R& source, const Renumber& renumber) {
  const auto a = renumber(source.a1), b = renumber(source.a2);
  R copy = source;
  if (a && b) {
    copy.a1 = *a;
    copy.a2 = *b;
  }
  return instance_or_drop(a && b, std::move(copy));
}

}  // namespace

PyResult<std::optional<PyRef>> slice_constraint(PyObject* constraint, const std::vector<std::int64_t>& new_index) {
  const Renumber renumber{new_index};
  if (auto* r = record_of<FixAtomsRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<FixBondLengthRecord>(constraint)) return slice_pair(*r, renumber);
  if (auto* r = record_of<FixBondLengthsRecord>(constraint)) {
    FixBondLengthsRecord copy;
    for (const auto& [a, b] : r->pairs) {
      const auto x = renumber(a), y = renumber(b);
      if (x && y) copy.pairs.emplace_back(*x, *y);
    }
    const bool keep = !copy.pairs.empty();
    return instance_or_drop(keep, std::move(copy));
  }
  if (auto* r = record_of<FixLinearTriatomicRecord>(constraint)) {
    FixLinearTriatomicRecord copy;
    for (const auto& t : r->triples) {
      const auto x = renumber(t[0]), y = renumber(t[1]), z = renumber(t[2]);
      if (x && y && z) copy.triples.push_back({*x, *y, *z});
    }
    const bool keep = !copy.triples.empty();
    return instance_or_drop(keep, std::move(copy));
  }
  if (auto* r = record_of<HookeanRecord>(constraint)) return slice_pair(*r, renumber);
  if (record_of<FixComRecord>(constraint)) return instance_or_drop(true, FixComRecord{});
  if (auto* r = record_of<FixSubsetComRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<FixCartesianRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<FixScaledRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<FixedPlaneRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<FixedLineRecord>(constraint)) return slice_listed(*r, renumber);
  if (auto* r = record_of<ExternalForceRecord>(constraint)) return slice_pair(*r, renumber);
  return make_err(PyError::not_implemented(fmt("cannot slice unsupported constraint {}", type_name(constraint))));
}

PyResult<std::optional<PyRef>> repeat_fix_atoms(PyObject* constraint, std::uint64_t n_atoms, std::uint64_t images) {
  const auto* source = record_of<FixAtomsRecord>(constraint);
  if (source == nullptr) return std::optional<PyRef>();
  FixAtomsRecord repeated;
  repeated.index.reserve(source->index.size() * images);
  for (std::uint64_t j = 0; j < images; ++j) {
    for (std::uint64_t i : source->index) repeated.index.push_back(i + j * n_atoms);
  }
  return std::optional<PyRef>(ZTRY(new_instance<FixAtomsRecord>(std::move(repeated))));
}

}  // namespace zephra::py
