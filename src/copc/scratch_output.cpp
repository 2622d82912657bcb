#include "copc/scratch_output.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.hpp"
#include "las/file_io.hpp"

namespace zavo::copc {

Result<ScratchOutput> ScratchOutput::create(const std::filesystem::path& output) {
  if (!has_copc_extension(output)) return fail(CopcError::wrong_copc_extension());
  auto target = base::link_target(output);
  if (!target) return fail(CopcError::io(std::move(target.error())));
  // Only a regular file is replaced: a folder, a FIFO or a device stays what it is.
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(CopcError::io(io::os_error(EISDIR).message));
    if (!S_ISREG(st.st_mode)) return fail(CopcError::io(io::not_regular_file().message));
  } else if (errno != ENOENT) {
    return fail(CopcError::io(base::os_error_text(errno)));
  }
  if (!has_copc_extension(*target)) return fail(CopcError::wrong_copc_extension());
  auto file = base::ScratchFile::create(*target, ".tmp.copc.laz");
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
