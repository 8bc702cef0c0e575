#pragma once
// File names are UTF-8 everywhere. On Windows the narrow name would go through the ANSI code page,
// which changes or refuses what lies outside it (Ω.cap opens as O.cap), so files open by their wide
// name; a name that is not UTF-8 is taken as the code page's.

#include <filesystem>
#include <string>

namespace zudrv::platform {

inline std::filesystem::path filePath(const std::string& utf8) {
#ifdef _WIN32
  try {
    return {std::u8string(utf8.begin(), utf8.end())};
  } catch (const std::exception&) {
    return {utf8};
  }
#else
  return {utf8};
#endif
}

}  // namespace zudrv::platform
