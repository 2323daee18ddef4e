// The Atoms and ArraysDict classes, and how other binding files reach the native record of a
// Python Atoms object.
//
// An Atoms object holds its symbol list, the constraint objects, the info dict, its ArraysDict,
// an optional calculator and one shared handle to a NativeAtoms record (shared with its
// ArraysDict). Two borrow levels guard it: the object's own borrow (taken by every method) and
// the record's borrow cell (taken around the native operation only).
//
// From another binding file (calculators, constraints, io, drivers):
//
//   // a parameter of type AtomsRead / AtomsWrite in a bound callable converts and borrows an
//   // Atoms argument (TypeError for anything else, RuntimeError on a conflicting borrow); the
//   // borrow lasts for the call:
//   PyResult<PyRef> lj_calculate(Self<LjRecord> self, PyObject* atoms, ...);
//   ...
//   if (is_atoms(atoms)) {
//     AtomsRead a = ZTRY(borrow_atoms(atoms));          // shared borrow, thread-checked
//     NativeAtoms copy = a.native().clone();            // positions in Bohr
//     const std::vector<std::string>& symbols = a.symbols();   // "X" for dummy atoms
//   }
//   // build a new Python Atoms from a native record and its symbols:
//   PyRef obj = ZTRY(atoms_from_native(std::move(record), std::move(symbols)));
//
// Never hold an AtomsRead/AtomsWrite across a call into Python code that may touch the same
// object (the call would meet "Already borrowed").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "zephra/core/native_atoms.hpp"

namespace zephra::py {

// The shared record of an Atoms object and its ArraysDict, with its own borrow cell.
struct NativeCell {
  NativeAtoms atoms;
  BorrowFlag flag;
  explicit NativeCell(NativeAtoms a) : atoms(std::move(a)) {}
};
using NativeHandle = std::shared_ptr<NativeCell>;

struct AtomsRecord {
  std::vector<std::string> symbols;
  NativeHandle native;
  std::vector<PyRef> constraints;  // Python constraint objects, in attachment order
  PyRef info;                      // dict
  PyRef arrays;                    // ArraysDict over the same handle
  PyRef calc;                      // any object, or empty

  int traverse(visitproc visit, void* arg) const;
  void clear();
};

struct ArraysDictRecord {
  NativeHandle native;
};

bool is_atoms(PyObject* obj);

// An Atoms object held for reading: the object's shared borrow and the record's read borrow.
struct AtomsRead {
  PyObject* object = nullptr;  // borrowed: the argument keeps it alive for the call
  AtomsRecord* record = nullptr;
  SharedGuard object_guard;
  SharedGuard native_guard;

  const NativeAtoms& native() const { return record->native->atoms; }
  const std::vector<std::string>& symbols() const { return record->symbols; }
};
// An Atoms object held for writing: exclusive borrows of the object and of its record.
struct AtomsWrite {
  PyObject* object = nullptr;
  AtomsRecord* record = nullptr;
  ExclusiveGuard object_guard;
  ExclusiveGuard native_guard;

  NativeAtoms& native() const { return record->native->atoms; }
  std::vector<std::string>& symbols() const { return record->symbols; }
};

// "'{}' object cannot be converted to 'Atoms'", the thread check, then the borrows.
PyResult<AtomsRead> borrow_atoms(PyObject* obj);
PyResult<AtomsWrite> borrow_atoms_mut(PyObject* obj);

template <>
struct FromPy<AtomsRead> {
  static PyResult<AtomsRead> from(PyObject* o) { return borrow_atoms(o); }
};
template <>
struct FromPy<AtomsWrite> {
  static PyResult<AtomsWrite> from(PyObject* o) { return borrow_atoms_mut(o); }
};

// A list of Atoms objects (new references, no borrow) for the `images` arguments.
PyResult<std::vector<PyRef>> extract_atoms_images(PyObject* obj);

// A new Atoms object over a native record and its symbols. A symbol "X" gets the explicit mass
// 1.0 (every other atom its element's mass, made explicit too).
PyResult<PyRef> atoms_from_native(NativeAtoms native, std::vector<std::string> symbols);
// A new Atoms object over an existing handle (no mass handling).
PyResult<PyRef> wrap_native_atoms(NativeHandle native, std::vector<std::string> symbols);

// Native record and symbol list from the Atoms constructor's inputs (Å, optional cell in Å).
struct BuiltNative {
  NativeHandle native;
  std::vector<std::string> symbols;
};
PyResult<BuiltNative> build_native_atoms(std::vector<std::string> symbols, const std::vector<double>& positions_angstrom,
                                         const std::optional<std::array<double, 9>>& cell_angstrom, const Pbc& pbc,
                                         std::uint64_t unpaired, double charge);

// numbers of a symbol list ("X" → 0) as a NumPy int64 array.
PyResult<PyRef> atomic_numbers_from_symbols(const std::vector<std::string>& symbols);

}  // namespace zephra::py
