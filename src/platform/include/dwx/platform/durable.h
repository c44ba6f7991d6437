// Making a written file durable before it replaces another.
#pragma once

#include <filesystem>
#include <system_error>

namespace dwx::platform {

/// Asks the system to put the file's contents on the storage device now (fsync /
/// FlushFileBuffers). A file about to replace another by a rename must be on disk first:
/// otherwise a crash can leave the new name pointing at an empty file.
std::error_code flush_to_storage(const std::filesystem::path& file);

}  // namespace dwx::platform
