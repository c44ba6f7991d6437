// Replacing a file whole.
#include "dwx/store_files.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "dwx/paths.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/platform/durable.h"
#include "dwx/platform/files.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

// Writes a temporary file beside the target, then renames it over the target, so readers see the
// old contents or the new. The directory must already exist.
std::expected<void, std::error_code> replace_whole(const fs::path& target, std::string_view contents, TempName temp,
                                                   FileAccess access, Flush flush) {
  fs::path tmp;
  const fs::path name = target.filename();
  std::string suffix = ".tmp";
  if (temp == TempName::Unique) {
    // The process and a count of its writes: no two writers, here or elsewhere, share a name.
    static std::atomic<std::uint64_t> writes{0};
    // In process 812 the first write to settings.json uses settings.json.812-0.tmp and the next
    // settings.json.812-1.tmp.
    suffix = fmt::format(".{}-{}.tmp", platform::current_process_id(), writes.fetch_add(1));
  }
  if (name.empty()) {
    tmp = target / ("epoch" + suffix);
  } else {
    tmp = target.parent_path() / path_from_text(path_unicode(name).value_or("epoch") + suffix);
  }
  // Only a unique name is removed, since no later write would reuse it; the plain ".tmp" file is
  // truncated by the next write.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (temp == TempName::Unique) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
    }
    return std::unexpected(ec);
  };
  // Cleared so that a stale value is not reported for a stream failure; if errno stays zero, EIO
  // stands in.
  errno = 0;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
    // Narrowed while the file is still empty, so the contents are not written under looser
    // permissions.
    if (access == FileAccess::OwnerOnly) {
      if (auto ec = platform::make_private(tmp)) return fail(ec);
    }
    if (access == FileAccess::AsBefore) {
      std::error_code ec;
      // The rename brings the temporary file's mode with it, so the target's mode is copied over
      // first. A target that is absent or cannot be queried leaves the default mode.
      if (const auto before = fs::status(target, ec); !ec && fs::exists(before)) {
        fs::permissions(tmp, before.permissions(), ec);
        if (ec) return fail(ec);
      }
    }
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closed explicitly because buffered bytes may fail only now, and the destructor would hide
    // that. The handle is also gone before the rename.
    out.close();
    if (!out) return fail(std::error_code(errno ? errno : EIO, std::system_category()));
  }
  // On disk before it takes the name: after a crash the target then holds the old or the new
  // contents, never an empty file (which would read as the defaults, sync switched off).
  if (flush == Flush::ToStorage) {
    if (auto flushed = platform::flush_to_storage(tmp)) return fail(flushed);
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace

Outcome<void> write_atomic(const fs::path& target, std::string_view contents, TempName temp, FileAccess access,
                           Flush flush) {
  auto replaced = replace_whole(target, contents, temp, access, flush);
  if (!replaced) return std::unexpected(io_failure("write " + display_path(target), replaced.error()));
  return {};
}

// Best effort: a directory or log that cannot be opened loses the line without a report. Resolving
// the home can still throw.
void append_to_sync_log(std::string_view line) {
  std::error_code ec;
  const fs::path log = sync_log_path();
  fs::create_directories(log.parent_path(), ec);
  std::ofstream(log, std::ios::binary | std::ios::app) << now_text() << " " << one_line(line) << "\n";
}

// Counts brackets outside strings in one pass, without recursion or validation: {"a":[1,"]"]}
// gives 2. It returns once the depth passes stop_after, so [[[[ with a limit of 2 gives 3, enough
// for a caller testing "greater than".
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // An escape covers one character, so in "\\" the second backslash ends it and the next
        // quote closes the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_after) return deepest;
        }
        break;
      case ']':
      case '}':
        // The depth is unsigned: without this guard a stray closing bracket would wrap it to a
        // huge value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

class StoreFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "dwx store file"; }
  std::string message(int value) const override {
    switch (static_cast<StoreFileError>(value)) {
      case StoreFileError::NestedTooDeep: return fmt::format("nested deeper than {} levels", kMaxJsonDepth);
      case StoreFileError::WouldBeTooLarge: return "written out, larger than the store reads";
    }
    return "store file error";
  }
};

}  // namespace

// Error categories compare by address, so all codes must share this one object.
const std::error_category& store_file_category() {
  static const StoreFileCategory category;
  return category;
}

std::error_code make_error_code(StoreFileError e) { return {static_cast<int>(e), store_file_category()}; }

// Follows links to the file itself, because renaming onto a link would replace the link and leave
// its destination unchanged.
fs::path write_target(fs::path path) {
  // Bounds a cycle of links; after 40 hops the path reached so far is returned.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative link counts from its own directory: /a/s.json pointing to ../b/s.json gives
    // /a/../b/s.json.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace dwx
