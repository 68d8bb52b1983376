// Loading a system library by name at run time and looking up one export.
#pragma once

#include <memory>
#include <string>

namespace platform {

class DynamicLibrary {
 public:
  // Empty when the library cannot be found or loaded. Windows-only libraries
  // ("dnsapi.dll") are not found on Linux.
  static std::unique_ptr<DynamicLibrary> Load(const std::string& name);

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Unloads the library; pointers from Symbol() are invalid afterwards.
  ~DynamicLibrary();

  // The export's address, or nullptr when the library has none of that name.
  void* Symbol(const std::string& name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  void* handle_;
};

}  // namespace platform
