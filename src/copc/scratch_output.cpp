#include "copc/scratch_output.hpp"

#include "las/file_io.hpp"

namespace zavo::copc {

Result<void> ScratchOutput::check(const std::filesystem::path& output, const base::Destination& destination) {
  if (!has_copc_extension(output)) return fail(CopcError::wrong_copc_extension());
  // The file is made in the folder and takes its name there.
  if (auto writable = destination.folder_writable(); !writable)
    return fail(CopcError::io(std::move(writable.error())));
  // Only a regular file is replaced: a folder, a FIFO or a device stays what it is.
  if (auto held = destination.replaceable(); !held) return fail(CopcError::io(std::move(held.error())));
  if (!has_copc_extension(destination.path())) return fail(CopcError::wrong_copc_extension());
  return {};
}

Result<ScratchOutput> ScratchOutput::create(const std::filesystem::path& output,
                                            const base::Destination& destination) {
  if (auto allowed = check(output, destination); !allowed) return std::unexpected(std::move(allowed.error()));
  auto file = base::ScratchFile::create(destination, ".tmp.copc.laz");
  if (!file) return fail(CopcError::io(std::move(file.error())));
  return ScratchOutput(std::move(*file));
}

Result<CopcWriter> ScratchOutput::writer(las::LasHeader header) const {
  // The same file, buffer and node sizes as from_path; the name was checked when the scratch file was made.
  auto out = io::FileWriter::create(file_.path(), 8192);
  if (!out) return fail(CopcError::io(out.error().message));
  return CopcWriter::create(std::move(*out), header, -1, -1);
}

}  // namespace zavo::copc
