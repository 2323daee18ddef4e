// Structure texts: XYZ, extended XYZ, CIF, POSCAR/CONTCAR and JSON atoms, and the dispatch by
// format. Readers take the whole text and return every frame or one error; writers build the
// text in memory. Files carry Å; the atoms records carry Bohr, converted with the one exactly
// reciprocal factor pair of zephra::units.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/core/native_atoms.hpp"
#include "zephra/io/extxyz.hpp"
#include "zephra/io/structure_format.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::io {

// ASE's momentum unit per (amu × Bohr per atomic time unit): momentum = velocity × mass × this.
// ASE's trajectories and extended XYZ files carry momenta, zephra's atoms velocities.
inline constexpr double kAseMomentumPerAuVelocityAmu = 222.71803317697103;

// One structure as read or to be written: the atoms, one symbol text per atom (the canonical
// element symbol, or "X" for a dummy-atom placeholder stored as hydrogen) and typed information.
struct StructureFrame {
  NativeAtoms atoms;
  std::vector<std::string> symbols;
  InfoMap info;
};

// ---- XYZ and extended XYZ ---------------------------------------------------------------------
CalcResult<std::vector<StructureFrame>> read_xyz_frames(std::string_view text, bool extended);
// "X" is a dummy atom (hydrogen placeholder, symbol text "X"); anything else is an element symbol
// in any letter case, returned in canonical form.
CalcResult<std::pair<std::uint8_t, std::string_view>> parse_atom_symbol(std::string_view text);
// One extended XYZ frame from its comment line and atom lines.
CalcResult<StructureFrame> parse_extxyz_frame(std::string_view comment, std::span<const std::string_view> atom_lines);
// Count line, a fixed comment line, element symbols and aligned coordinates (Å, 14 decimals).
void write_xyz_frame(std::string& out, const AtomicStructure& structure);
// Count line, an empty comment line, then the given symbols and coordinates (Å, 16 decimals).
void write_xyz_frame_with_symbols(std::string& out, const AtomicStructure& structure,
                                  std::span<const std::string> symbols);
CalcResult<void> write_extxyz_frame(std::string& out, const NativeAtoms& atoms, std::span<const std::string> symbols,
                                    const InfoMap& info);
// True when a text field must be quoted: white space, quotes, backslash or "=".
bool extxyz_text_needs_quotes(std::string_view text);

// ---- CIF and POSCAR -----------------------------------------------------------------------------
StructureResult<NativeAtoms> read_cif(std::string_view text);
CalcResult<void> write_cif(std::string& out, const AtomicStructure& structure);
StructureResult<NativeAtoms> read_poscar(std::string_view text);
CalcResult<void> write_poscar(std::string& out, const AtomicStructure& structure);

// ---- JSON atoms ---------------------------------------------------------------------------------
CalcResult<std::vector<NativeAtoms>> read_json_atoms(std::string_view text);
// One pretty-printed object, its members starting (level + 1) × 2 spaces in.
CalcResult<void> write_json_atoms(std::string& out, const NativeAtoms& atoms, int level = 0);

// ---- dispatch -----------------------------------------------------------------------------------
CalcResult<std::vector<StructureFrame>> read_frames_from_text(std::string_view text, StructureFormat format);
// Frames with the element symbols of their atomic numbers and no information.
std::vector<StructureFrame> frames_from_structures(std::vector<NativeAtoms> structures);
// Symbols must match the atoms' elements, "X" standing in for hydrogen placeholders.
CalcResult<void> check_symbol_override(const NativeAtoms& atoms, std::span<const std::string> symbols);
// One frame as text; `symbols` (when not null) is used by xyz and extxyz only.
CalcResult<std::string> write_frame_text(const NativeAtoms& atoms, const std::vector<std::string>* symbols,
                                         const InfoMap& info, StructureFormat format);
// The text of several frames: xyz and extxyz concatenate, poscar and cif take exactly one,
// json writes an array; a dummy atom ("X" symbol) in any frame is refused for every format but
// xyz and extxyz ("dummy atoms (X, atomic number 0) cannot be written as {}", no prefix).
CalcResult<std::string> write_frames_text(std::span<const StructureFrame> frames, StructureFormat format);

// Frames to a text file. Appending: xyz and extxyz add their frames at the end; json keeps one
// valid array (the existing records stay as they are, the new ones join them, and the file is
// replaced as a whole); poscar and cif hold one structure and refuse to append ("cannot append
// to a {} file: the format holds one structure"). Without append the file is replaced.
CalcResult<void> write_structure_file(const std::string& path, std::span<const StructureFrame> frames,
                                      StructureFormat format, bool append);

}  // namespace zephra::io
