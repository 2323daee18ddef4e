// Settings records read from and written to Python objects: the SCF controls (`Scf`), k-point
// meshes (`KMesh`), DFT+U selections (`DftU`) and the periodic QC settings. Every failure to read
// is a ValueError "<label>: <reason>" whose reason names the key and the value; see py_settings.cpp.
#pragma once

#include "binding.hpp"
#include "zephra/settings/dft_u.hpp"
#include "zephra/settings/kmesh.hpp"
#include "zephra/settings/qc_periodic_settings.hpp"
#include "zephra/settings/scf_settings.hpp"

namespace zephra::py {

// An object of one of the package's own settings classes stands where its dict is expected:
// a value whose type's __module__ begins with "zephra." and that has to_dict() is replaced by
// the result of to_dict(); anything else passes unchanged.
PyResult<PyRef> settings_value_to_py(PyObject* value);

PyResult<PyRef> scf_settings_to_dict(const ScfSettings& s);
// Reads a mapping; failures are ValueError "Scf: {}".
PyResult<ScfSettings> read_scf_settings(PyObject* mapping);
// The base written out, the overrides laid over it key by key, the result read back.
PyResult<ScfSettings> merge_scf_settings(const ScfSettings& base, PyObject* overrides);
// An `Scf` object's record, or nothing for any other object.
const ScfSettings* scf_of(PyObject* obj);

PyResult<PyRef> kmesh_spec_to_dict(const KMeshSpec& k);
PyResult<KMeshSpec> read_kmesh_spec(PyObject* mapping);
// A `KMesh` object's record, or nothing for any other object.
const KMeshSpec* kmesh_of(PyObject* obj);
// A KMesh object's record, or a dict read and dimension-checked; TypeError otherwise.
PyResult<KMeshSpec> extract_kmesh_spec(PyObject* obj);

PyResult<PyRef> dft_u_to_dict(const DftU& map);
// Reads the mapping (errors "DftU: {}"); validation is separate.
PyResult<DftU> read_dft_u(PyObject* obj);

// The periodic QC settings as a new dict, keys in declaration order, absent optional fields left
// out; the Python layer's own failure as it is.
PyResult<PyRef> write_qc_settings(const QcPeriodicSettings& s);
// The same with failures as ValueError "QC settings: {}".
PyResult<PyRef> qc_settings_to_dict(const QcPeriodicSettings& s);
// Reads a complete record from a mapping; failures are ValueError "QC settings: {}".
PyResult<QcPeriodicSettings> read_qc_settings(PyObject* mapping);
// The base written out, the overrides laid over it key by key (settings objects replaced by their
// to_dict(), whose own exception passes unchanged), the result read back. Nothing is validated.
PyResult<QcPeriodicSettings> merge_qc_settings(const QcPeriodicSettings& base, PyObject* overrides);
// A failure that concerns the k-point sampling's form becomes the explanation of its two forms.
PyError explain_kpoints_error(PyError error);

}  // namespace zephra::py
