# GLib (Debian libglib2.0-dev): the user's directories (XDG user dirs) for the framework's path commands.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
