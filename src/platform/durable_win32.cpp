#include "dwx/platform/durable.h"

#include <windows.h>

namespace dwx::platform {

std::error_code flush_to_storage(const std::filesystem::path& file) {
  // Flushing needs write access; sharing everything keeps other readers and writers going.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {static_cast<int>(::GetLastError()), std::system_category()};
  std::error_code result;
  if (!::FlushFileBuffers(h)) result = {static_cast<int>(::GetLastError()), std::system_category()};
  ::CloseHandle(h);
  return result;
}

}  // namespace dwx::platform
