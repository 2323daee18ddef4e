// Settings records read from and written to Python objects: the SCF controls (`Scf`), k-point
// meshes (`KMesh`) and DFT+U selections (`DftU`). Every failure to read is a ValueError
// "<label>: <reason>" whose reason names the key and the value; see py_settings.cpp.
#pragma once

#include "binding.hpp"
#include "zephra/settings/dft_u.hpp"
#include "zephra/settings/kmesh.hpp"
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
// A KMesh object's record, or a dict read and dimension-checked; TypeError otherwise.
PyResult<KMeshSpec> extract_kmesh_spec(PyObject* obj);

PyResult<PyRef> dft_u_to_dict(const DftU& map);
// Reads the mapping (errors "DftU: {}"); validation is separate.
PyResult<DftU> read_dft_u(PyObject* obj);

}  // namespace zephra::py
