// zavo-desktop: the desktop program, in the build flavour its build settings give.
#include "app/config.hpp"
#include "shell/shell.hpp"

int main() {
  zavo::shell::run(zavo::app::built_flavour());
}
