// ASE trajectory files: a ULM container tagged "ASE-Trajectory" holding one item per image.
// Inside zephra lengths, energies, forces, stresses and velocities are atomic units; in the file
// they are Å, eV, eV/Å, eV/Å³ and ASE momenta (amu · Å / ASE time unit).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/core/native_atoms.hpp"
#include "zephra/io/json_text.hpp"
#include "zephra/io/ulm.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::io {

inline constexpr std::string_view kTrajectoryTag = "ASE-Trajectory";
// The ASE version this writer's items correspond to.
inline constexpr std::string_view kTrajectoryAseVersion = "3.29.0";

// One image.
struct TrajFrame {
  NativeAtoms atoms;
  std::optional<double> energy;       // Hartree
  std::optional<double> free_energy;  // Hartree
  std::optional<std::vector<Vec3>> forces;        // Hartree/Bohr
  std::optional<std::array<double, 6>> stress;    // Hartree/Bohr³, Voigt order xx yy zz yz xz xy
  std::optional<std::string> calculator_name;
  // ASE's JSON encoding of the image's constraints, kept verbatim.
  std::optional<std::string> constraints_json;
  Json info = Json::object();
};

// The part of an image written only into the first item and into items whose header differs.
struct TrajHeader {
  Pbc pbc{false, false, false};
  std::vector<std::int64_t> numbers;
  std::optional<std::vector<double>> masses;
  std::optional<std::string> constraints;
};
bool operator==(const TrajHeader& a, const TrajHeader& b);

struct TrajWriterState {
  std::optional<TrajHeader> stored;
  bool multiple_headers = false;
};

// ---- reading ------------------------------------------------------------------------------------
CalcResult<std::vector<TrajFrame>> read_trajectory(std::string bytes);
CalcResult<TrajHeader> read_traj_header(const UlmItem& item);
CalcResult<TrajFrame> read_traj_frame(const UlmItem& item, const TrajHeader& first_header);

// ---- writing ------------------------------------------------------------------------------------
TrajHeader traj_header_of(const TrajFrame& frame);
TrajWriterState scan_traj_headers(std::span<const TrajFrame> frames);
// ASE's JSON form of the atoms' native constraints (FixAtoms, FixCartesian, FixScaled, FixedLine,
// FixedPlane, FixCom, bond lengths, FixLinearTriatomic, Hookean between two atoms and
// ExternalForce, as ASE's {"name": ..., "kwargs": ...} dictionaries in eV and Å);
// kinds ASE cannot read with the same meaning are left out and named in `warnings`.
// Nothing when no constraint is left.
std::optional<std::string> ase_constraints_json(const NativeAtoms& atoms, std::vector<std::string>& warnings);
// Writes the frames as items; frames whose atoms carry native constraints and no
// constraints_json get ASE's form of them (see ase_constraints_json).
CalcResult<void> write_traj_frames(UlmWriter& writer, std::span<const TrajFrame> frames, TrajWriterState& state,
                                   std::vector<std::string>& warnings);

// ---- files ----------------------------------------------------------------------------------------
// The whole file; failures carry the system's text and error number, "{} (os error {})".
CalcResult<std::string> read_file_bytes(const std::string& path);
// A new trajectory written to a temporary file in the same folder and renamed over `path`, so
// that a failure never destroys an existing file. Returns the warnings of the constraint export.
CalcResult<std::vector<std::string>> write_trajectory_file(const std::string& path, std::span<const TrajFrame> frames);
// Appends frames to an existing trajectory (a missing or empty file is started afresh).
CalcResult<std::vector<std::string>> append_trajectory_file(const std::string& path, std::span<const TrajFrame> frames);

// A trajectory file held open across the frames of one run (an optimiser's trajectory): the
// container state (offset table, header scan) stays in memory, so every frame costs its own size
// instead of a read of the whole file. Each written frame is committed (item, table entry, count)
// before write returns, so the file reads back whole between frames.
class TrajectoryFileWriter {
 public:
  // `append` false starts the file afresh (truncating it); true continues the trajectory already
  // there, read once (a missing or empty file is started afresh).
  static CalcResult<TrajectoryFileWriter> open(const std::string& path, bool append);
  TrajectoryFileWriter(TrajectoryFileWriter&& o) noexcept;
  TrajectoryFileWriter& operator=(TrajectoryFileWriter&&) = delete;
  ~TrajectoryFileWriter();
  // Returns the warnings of the constraint export.
  CalcResult<std::vector<std::string>> write(std::span<const TrajFrame> frames);
  std::uint64_t frame_count() const { return writer_.item_count(); }

 private:
  TrajectoryFileWriter(int fd, UlmWriter writer, TrajWriterState state)
      : fd_(fd), writer_(std::move(writer)), state_(std::move(state)) {}
  int fd_;
  UlmWriter writer_;
  TrajWriterState state_;
};
// Writes a text file: replaced through a temporary file and rename, or appended to.
// Failure: "cannot write {path}: {system text}".
CalcResult<void> write_text_file(const std::string& path, std::string_view text, bool append);
// Reads a UTF-8 text file. Failure: "cannot read {path}: {system text}".
CalcResult<std::string> read_text_file(const std::string& path);

}  // namespace zephra::io
