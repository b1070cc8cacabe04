// The identity texts from which the per-user configuration folders are named,
// together with the application names "zarp-local" (the local store, used by
// both programs) and "zarp-desktop". On Linux the folders are
// ${XDG_CONFIG_HOME:-$HOME/.config}/<application name>; the organization and
// the qualifier take no part in the path but stay the program's identity.
#pragma once

#include <string_view>

namespace zarp {

constexpr std::string_view app_organization() { return "zarp"; }
constexpr std::string_view app_qualifier() { return "io"; }

inline constexpr std::string_view kLocalAppName = "zarp-local";
inline constexpr std::string_view kDesktopAppName = "zarp-desktop";

}  // namespace zarp
