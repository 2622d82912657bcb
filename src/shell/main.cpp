// zavo-desktop: the desktop program, in the build flavour its build settings give.
#include "base/allocator.hpp"
#include "app/config.hpp"
#include "shell/shell.hpp"

int main() {
  zavo::base::limit_heap_arenas();
  zavo::shell::run(zavo::app::built_flavour());
}
