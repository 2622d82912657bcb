// zavo-desktop: the desktop program, in the build flavour its build settings give.
#include <cstdlib>

#include "app/config.hpp"
#include "base/allocator.hpp"
#include "base/scratch_file.hpp"
#include "shell/shell.hpp"

int main() {
  zavo::base::limit_heap_arenas();
#ifdef ZAVO_DEVELOPMENT
  // For the end-to-end test: scratch files named, as on a file system without unnamed files.
  if (std::getenv("ZAVO_TEST_NAMED_SCRATCH_FILES") != nullptr) zavo::base::force_named_scratch_files(true);
#endif
  zavo::shell::run(zavo::app::built_flavour());
}
