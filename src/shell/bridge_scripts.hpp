#pragma once
// The scripts injected into every frame: the page's window.zavo and its native half in an isolated world.

namespace zavo::shell {

inline constexpr const char* kIsolatedWorld = "zavo-bridge";
extern const char* const kPageScript;
extern const char* const kIsolatedScript;

}  // namespace zavo::shell
