#pragma once
// Opening a path beneath a directory without following a symbolic link out of it, free of races between a
// check and the open: the path is resolved from the directory's descriptor, by the kernel (openat2 with
// RESOLVE_BENEATH) where it has openat2, else one component at a time, each opened with O_NOFOLLOW from the
// descriptor of the one before, so that there every symbolic link is refused, also one that stays inside.
#include <expected>
#include <string_view>

#include "base/posix.hpp"

namespace zavo::base {

// Opens `relative` beneath the directory `directory` with the open(2) `flags` (O_CLOEXEC is added; O_CREAT
// is not supported). `relative` is made of components separated by "/"; empty and "." components are
// skipped, so "" names the directory itself. Fails with the system's error code: EXDEV for an absolute
// path, a ".." component or a link that leads out of the directory, ELOOP for a link the walk will not
// follow, else what open(2) gives (ENOENT, ENOTDIR, EACCES, ...).
std::expected<UniqueFd, int> open_beneath(int directory, std::string_view relative, int flags);

enum class BeneathResolver { Kernel, Walk };

// The resolver open_beneath uses: the kernel's when openat2 answers (tried once per process), else the walk.
BeneathResolver beneath_resolver();

// Makes open_beneath walk even where the kernel has openat2, so that tests cover older kernels.
void force_beneath_walk(bool on);

}  // namespace zavo::base
