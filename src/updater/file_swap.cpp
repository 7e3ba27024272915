#include "updater/file_swap.hpp"

#include "base/printf.hpp"
#include "platform/file_io.hpp"
#include "platform/hide_file.hpp"
#include "platform/rename_check.hpp"

#include <system_error>

namespace mv::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<ApplyError> Failed(Error err, std::optional<Error> rollback = std::nullopt) {
  return std::unexpected(ApplyError{std::move(err), std::move(rollback)});
}

// "rename /opt/app/app /opt/app/.app.old: permission denied", with the kind of the error.
Error FsError(std::string_view op, const fs::path& a, const fs::path* b,
              const std::error_code& ec) {
  Error e = Error::FromCode(error_code(ec.value(), boost::system::system_category()));
  e.message = b ? Sprintf("%s %s %s: %s", op, a.string(), b->string(), ec.message())
                : Sprintf("%s %s: %s", op, a.string(), ec.message());
  return e;
}

fs::path NewPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".new");
}

}  // namespace

Result<void> CheckSwap(const fs::path& target) {
  if (auto r = platform::CheckRenamable(target); !r) return r;
  const fs::path newPath = NewPath(target);
  std::error_code ec;
  if (fs::remove(newPath, ec); ec) return Fail(FsError("remove", newPath, nullptr, ec));
  // Empty, and writable so that Windows lets it be removed again.
  const auto perms = fs::perms::owner_read | fs::perms::owner_write;
  if (auto w = platform::WriteNewFileSynced(newPath, {}, perms); !w) return Fail(w.error());
  if (fs::remove(newPath, ec); ec) return Fail(FsError("remove", newPath, nullptr, ec));
  return {};
}

std::expected<void, ApplyError> SwapInFile(const fs::path& target, std::string_view content) {
  const fs::path dir = target.parent_path();
  const std::string name = target.filename().string();
  const fs::path newPath = NewPath(target);
  const fs::path oldPath = dir / ("." + name + ".old");
  std::error_code ec;

  const fs::file_status status = fs::status(target, ec);
  if (ec) return Failed(FsError("stat", target, nullptr, ec));
  // A ".new" left by an attempt that died midway is ours to replace.
  if (fs::remove(newPath, ec); ec) return Failed(FsError("remove", newPath, nullptr, ec));
  if (auto w = platform::WriteNewFileSynced(newPath, content, status.permissions()); !w) {
    return Failed(w.error());
  }
  auto dropNew = [&] {
    std::error_code ignored;
    fs::remove(newPath, ignored);
  };

  // The old executable is moved aside rather than overwritten: a running program's file
  // cannot be replaced in place everywhere, but it can be renamed.
  if (fs::remove(oldPath, ec); ec) {
    dropNew();
    return Failed(FsError("remove", oldPath, nullptr, ec));
  }
  if (fs::rename(target, oldPath, ec); ec) {
    dropNew();
    return Failed(FsError("rename", target, &oldPath, ec));
  }
  if (fs::rename(newPath, target, ec); ec) {
    Error err = FsError("rename", newPath, &target, ec);
    std::error_code back;
    fs::rename(oldPath, target, back);
    dropNew();
    if (back) return Failed(std::move(err), FsError("rename", oldPath, &target, back));
    return Failed(std::move(err));
  }

  // The new file is in place from here on, so what follows cannot fail the update. A failed
  // sync only leaves the renames' durability to the system's own schedule.
  (void)platform::SyncDirectory(dir);
  // Where a running executable cannot be deleted, the old one stays until the next update
  // removes it; hidden meanwhile, and harmless if even that fails.
  if (fs::remove(oldPath, ec); ec) (void)platform::HideFile(oldPath);
  return {};
}

}  // namespace mv::update
