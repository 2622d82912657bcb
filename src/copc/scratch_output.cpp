#include "copc/scratch_output.hpp"

#include "copc/writer.hpp"

namespace zavo::copc {

Result<base::ScratchFile> scratch_output(const std::filesystem::path& output) {
  if (!has_copc_extension(output)) return fail(CopcError::wrong_copc_extension());
  auto scratch = base::ScratchFile::create(output, ".tmp.copc.laz");
  if (!scratch) return fail(CopcError::io(std::move(scratch.error())));
  return std::move(*scratch);
}

}  // namespace zavo::copc
