#pragma once
// Where a job writes a COPC file until the file is complete, so that the output appears whole or not at
// all, and an existing file at the output path survives every failure and cancel.
#include <filesystem>

#include "base/scratch_file.hpp"
#include "copc/error.hpp"

namespace zavo::copc {

// A scratch file beside `output` whose name ends in ".tmp.copc.laz", for CopcWriter::from_path; commit()
// moves it onto `output`. Fails with WrongCopcExtension when `output` itself has no name the writer would
// write (see has_copc_extension), or with Io.
Result<base::ScratchFile> scratch_output(const std::filesystem::path& output);

}  // namespace zavo::copc
