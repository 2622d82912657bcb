# libXtst (Debian libxtst-dev): only for the end-to-end test's helper that presses keys in the desktop
# program's dialogs as a keyboard would (the XTEST extension). Without it that part of the test is skipped.
pkg_check_modules(XTST IMPORTED_TARGET xtst)
