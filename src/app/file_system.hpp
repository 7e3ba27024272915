// The resource archive: a read-only map from path to content over the tar bytes linked into the
// program, with an optional directory whose files take precedence, and the same content as an
// open-by-path file tree for the web UI's static file server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mv {

// The bytes of one file. An archive entry is a view into the archive bytes, which outlive every
// FileSystem built over them; a file read from the override directory owns its bytes, so a copy
// of the Content keeps them alive.
class Content {
 public:
  Content() = default;
  explicit Content(std::string_view archived) : view_(archived) {}
  explicit Content(std::string owned)
      : owned_(std::make_shared<const std::string>(std::move(owned))), view_(*owned_) {}

  std::string_view str() const { return view_; }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(view_)); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// The file information of an opened path.
struct FakeFile {
  static constexpr std::uint32_t kModeDir = 1u << 31;

  std::string Path;  // the name as opened
  bool Dir = false;
  std::int64_t Len = 0;

  // The last element of Path; empty for a path that ends in "/".
  std::string_view Name() const;
  std::int64_t Size() const { return Len; }
  std::uint32_t Mode() const { return Dir ? kModeDir | 0644 : 0644; }
  // The moment the process started, the same for every path: the archive carries no times.
  std::chrono::system_clock::time_point ModTime() const;
  bool IsDir() const { return Dir; }
  const void* Sys() const { return nullptr; }
};

enum class Whence { start, current, end };

struct RuneRead {
  char32_t ch;
  int size;  // bytes consumed
};

// An opened file: a reader over the content with its own position.
class AssetFile {
 public:
  AssetFile(Content content, FakeFile info)
      : content_(std::move(content)), info_(std::move(info)) {}
  virtual ~AssetFile() = default;

  // Copies from the position on; at the end of the content fails with kind eof.
  Result<std::size_t> Read(std::span<std::byte> p);
  // Copies from `off` without moving the position. A count below p.size() means the content
  // ended there; an offset at or past the end fails with kind eof.
  Result<std::size_t> ReadAt(std::span<std::byte> p, std::int64_t off) const;
  // The new position; a position past the end is allowed (reads there give eof).
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  Result<std::byte> ReadByte();
  Result<void> UnreadByte();
  // Decodes one UTF-8 character; a malformed sequence gives U+FFFD of size 1.
  Result<RuneRead> ReadRune();
  // Only right after ReadRune.
  Result<void> UnreadRune();
  // Writes the rest of the content and moves to its end; returns the bytes written.
  Result<std::int64_t> WriteTo(std::ostream& w);
  // Reads `content` from its start from now on.
  void Reset(Content content);
  // Releases nothing: the content belongs to the archive.
  Result<void> Close() { return {}; }

  const FakeFile& Stat() const { return info_; }
  virtual Result<std::vector<FakeFile>> Readdir(int n) const;

  // The whole content, for servers that send it in one piece.
  const Content& content() const { return content_; }

 private:
  Content content_;
  FakeFile info_;
  std::int64_t pos_ = 0;
  std::int64_t prev_rune_ = -1;  // start of the last ReadRune, or -1
};

// An opened directory: no content and an empty listing. The archive keeps no directories, so
// any name ending in "/" opens as one.
class AssetDirectory : public AssetFile {
 public:
  explicit AssetDirectory(std::string path)
      : AssetFile(Content{}, FakeFile{std::move(path), true, 0}) {}
  Result<std::vector<FakeFile>> Readdir(int n) const override;
};

// Go-style lexical path cleaning: repeated "/" become one, "." elements go, ".." removes the
// element before it, a trailing "/" goes, a leading "/" stays; the empty path becomes ".".
std::string CleanPath(std::string_view path);

class FileSystem {
 public:
  // An archive with no entries.
  FileSystem() = default;

  // Builds the map from the ustar bytes `data`, which the caller keeps alive for as long as the
  // FileSystem and anything read from it are used. `local` is the optional override directory:
  // empty, or one the system cannot report on, means none.
  static Result<FileSystem> New(std::span<const std::byte> data,
                                const std::filesystem::path& local = {});

  // The content at `path`; a missing path fails with kind not_found, "file does not exist".
  Result<Content> Get(std::string_view path) const;
  // As Get, but an override file that is empty or only white space does not count.
  Result<Content> GetIgnoreLocalEmpty(std::string_view path) const;
  // The entries under `dir`, keyed by the rest of their names; shares the content.
  FileSystem SubDir(std::string_view dir) const;
  // The file-tree operation of the static file server.
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const;

 private:
  Result<Content> get(std::string_view path, bool ignore_local_empty) const;
  Result<std::optional<Content>> readLocal(const std::string& clean) const;

  std::map<std::string, std::string_view, std::less<>> files;
  std::filesystem::path local;
};

}  // namespace mv
