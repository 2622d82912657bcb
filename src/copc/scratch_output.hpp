#pragma once
// Where a job writes a COPC file until the file is complete, and the one rule for where an output may go.
// The output appears whole or not at all, an existing file at the output path survives every failure and
// cancel, and a process that dies leaves nothing behind (see base::ScratchFile).
#include <expected>
#include <filesystem>
#include <string>

#include "base/destination.hpp"
#include "base/scratch_file.hpp"
#include "copc/error.hpp"
#include "copc/writer.hpp"
#include "las/header.hpp"

namespace zavo::copc {

class ScratchOutput {
 public:
  // Whether `output`, whose destination the job decided when it started (its links followed to their end,
  // see base::Destination), may be written now: the rule create() applies, for a job to refuse an output
  // before it works. Refused, with what was there left as it was: a name, of the path given or of the file
  // the links lead to, that the writer would not write (WrongCopcExtension, see has_copc_extension), a
  // folder this process may not write (Io with the message of base::Destination::folder_writable:
  // "Permission denied (os error 13)", ...), or a file there that may not be replaced (Io with the message
  // of base::Destination::replaceable: "Is a directory (os error 21)", "not a regular file", ...).
  static Result<void> check(const std::filesystem::path& output, const base::Destination& destination);
  // A scratch file for `output`, once check() allows it. The file there is replaced at commit() and a link
  // stays a link. Other failures give Io.
  static Result<ScratchOutput> create(const std::filesystem::path& output,
                                      const base::Destination& destination);

  // The COPC writer on the scratch file, as CopcWriter::from_path would make it on the output.
  Result<CopcWriter> writer(las::LasHeader header) const;
  // Where the written file is read back before it is committed.
  const std::filesystem::path& path() const { return file_.path(); }
  // Moves the complete file onto the output (base::ScratchFile::commit).
  std::expected<void, std::string> commit() { return file_.commit(); }

 private:
  explicit ScratchOutput(base::ScratchFile file) : file_(std::move(file)) {}
  base::ScratchFile file_;
};

}  // namespace zavo::copc
