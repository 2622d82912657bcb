# libpsl (Debian libpsl-dev): the registrable domain of a host by the Public Suffix List. At run time it reads
# the newer of its built-in list and the packaged one (Debian publicsuffix, /usr/share/publicsuffix).
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
