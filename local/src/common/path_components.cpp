#include "local/src/common/path_components.h"

#include "platform/src/invariant.h"

namespace zarp::local {

std::vector<std::string_view> path_component_views(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  for (const std::filesystem::path& part : path) {
    const std::string& name = part.native();
    // A trailing separator shows as an empty last element.
    if (name.empty()) continue;
    if (name == "." && !out.empty()) continue;
    // "//" and "///" come as one element; every run of separators at the
    // start is the root.
    if (out.empty() && name.find_first_not_of('/') == std::string::npos) {
      out.emplace_back("/");
      continue;
    }
    out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string_view> views = path_component_views(path);
  return std::vector<std::string>(views.begin(), views.end());
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

std::string same_path_key(const std::filesystem::path& path) {
  // A plain name (as nearly every asset path is) is its only component.
  const std::string& text = path.native();
  if (!text.empty() && text != "." && text.find('/') == std::string::npos) return text + '\0';
  std::string out;
  for (const std::string& component : path_components(path)) {
    out += component;
    out += '\0';
  }
  return out;
}

namespace {

std::filesystem::path rebuild(const std::vector<std::string>& components) {
  std::filesystem::path out;
  for (const std::string& c : components) out /= c;
  return out;
}

}  // namespace

std::filesystem::path normalize_separators(std::filesystem::path path) {
  std::vector<std::string> components = path_components(path);
  for (const std::string& c : components)
    if (c == "." || c == "..") throw BrokenInvariant("invalid path component");
  return rebuild(components);
}

std::filesystem::path join_by_components(std::filesystem::path folder, std::filesystem::path path) {
  std::vector<std::string> components = path_components(folder);
  std::vector<std::string> tail = path_components(path);
  // Joining a rooted path keeps only it, as joining does everywhere.
  if (!tail.empty() && tail.front() == "/") components.clear();
  // A "." that led the second path is not leading any more.
  for (const std::string& c : tail)
    if (!(c == "." && !components.empty())) components.push_back(c);
  return rebuild(components);
}

}  // namespace zarp::local
