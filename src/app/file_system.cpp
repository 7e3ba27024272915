#include "app/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <system_error>

#include "app/tar_reader.hpp"

namespace mv {

namespace {

// Taken once, when the program's static data is set up.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

Error ReaderError(std::string_view what) { return Error::Other(std::string(what)); }

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Archive names use "/", may come from a Windows tool with "\", and may start with "./" or "/"
// when the archive was made from a directory; keys never do.
std::string KeyOf(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string_view s = name;
  for (;;) {
    if (s.starts_with("./")) {
      s.remove_prefix(2);
    } else if (s.starts_with("/")) {
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  return s == "." ? std::string() : std::string(s);
}

// A cleaned path that would leave the override directory: it is never looked up there.
bool EscapesDir(std::string_view clean) {
  return clean.starts_with("/") || clean == ".." || clean.starts_with("../");
}

// The length of a well-formed UTF-8 sequence at the start of `s`, or 0.
int Utf8Length(std::string_view s, char32_t& ch) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c0 = b(0);
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return 0;
    ch = (c0 & 0x1f) << 6 | (b(1) & 0x3f);
    return 2;
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    // No overlong forms, no surrogates.
    unsigned lo = c0 == 0xe0 ? 0xa0 : 0x80, hi = c0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    ch = (c0 & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    return 3;
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    // Nothing overlong, nothing past U+10FFFF.
    unsigned lo = c0 == 0xf0 ? 0x90 : 0x80, hi = c0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    ch = (c0 & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    return 4;
  }
  return 0;
}

}  // namespace

std::string_view FakeFile::Name() const {
  std::string_view p = Path;
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::chrono::system_clock::time_point FakeFile::ModTime() const { return kProcessStart; }

Result<std::size_t> AssetFile::Read(std::span<std::byte> p) {
  auto s = content_.str();
  if (pos_ >= static_cast<std::int64_t>(s.size())) return Fail(Error::Eof());
  prev_rune_ = -1;
  auto n = std::min(p.size(), s.size() - static_cast<std::size_t>(pos_));
  std::copy_n(content_.bytes().begin() + pos_, n, p.begin());
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

Result<std::size_t> AssetFile::ReadAt(std::span<std::byte> p, std::int64_t off) const {
  if (off < 0) return Fail(ReaderError("ReadAt: negative offset"));
  auto size = static_cast<std::int64_t>(content_.size());
  if (off >= size) return Fail(Error::Eof());
  auto n = std::min(p.size(), static_cast<std::size_t>(size - off));
  std::copy_n(content_.bytes().begin() + off, n, p.begin());
  return n;
}

Result<std::int64_t> AssetFile::Seek(std::int64_t offset, Whence whence) {
  prev_rune_ = -1;
  std::int64_t base = 0;
  switch (whence) {
    case Whence::start:
      base = 0;
      break;
    case Whence::current:
      base = pos_;
      break;
    case Whence::end:
      base = static_cast<std::int64_t>(content_.size());
      break;
    default:
      return Fail(ReaderError("Seek: invalid whence"));
  }
  std::int64_t abs = 0;
  if (__builtin_add_overflow(base, offset, &abs))
    return Fail(ReaderError("Seek: position out of range"));
  if (abs < 0) return Fail(ReaderError("Seek: negative position"));
  pos_ = abs;
  return abs;
}

Result<std::byte> AssetFile::ReadByte() {
  prev_rune_ = -1;
  if (pos_ >= static_cast<std::int64_t>(content_.size())) return Fail(Error::Eof());
  return content_.bytes()[static_cast<std::size_t>(pos_++)];
}

Result<void> AssetFile::UnreadByte() {
  if (pos_ <= 0) return Fail(ReaderError("UnreadByte: at beginning of content"));
  prev_rune_ = -1;
  --pos_;
  return {};
}

Result<RuneRead> AssetFile::ReadRune() {
  auto s = content_.str();
  if (pos_ >= static_cast<std::int64_t>(s.size())) {
    prev_rune_ = -1;
    return Fail(Error::Eof());
  }
  prev_rune_ = pos_;
  auto rest = s.substr(static_cast<std::size_t>(pos_));
  RuneRead r{static_cast<unsigned char>(rest[0]), 1};
  if (r.ch >= 0x80) {
    r.size = Utf8Length(rest, r.ch);
    if (r.size == 0) r = {U'\uFFFD', 1};
  }
  pos_ += r.size;
  return r;
}

Result<void> AssetFile::UnreadRune() {
  if (pos_ <= 0) return Fail(ReaderError("UnreadRune: at beginning of content"));
  if (prev_rune_ < 0) return Fail(ReaderError("UnreadRune: previous operation was not ReadRune"));
  pos_ = prev_rune_;
  prev_rune_ = -1;
  return {};
}

Result<std::int64_t> AssetFile::WriteTo(std::ostream& w) {
  prev_rune_ = -1;
  auto size = static_cast<std::int64_t>(content_.size());
  if (pos_ >= size) return 0;
  auto rest = content_.str().substr(static_cast<std::size_t>(pos_));
  if (!w.write(rest.data(), static_cast<std::streamsize>(rest.size())))
    return Fail(ReaderError("short write"));
  pos_ = size;
  return static_cast<std::int64_t>(rest.size());
}

void AssetFile::Reset(Content content) {
  content_ = std::move(content);
  pos_ = 0;
  prev_rune_ = -1;
}

Result<std::vector<FakeFile>> AssetFile::Readdir(int) const {
  return Fail(ReaderError("not a directory"));
}

Result<std::vector<FakeFile>> AssetDirectory::Readdir(int) const { return std::vector<FakeFile>{}; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out = rooted ? "/" : "";
  // Where ".." can no longer remove an element: the root, or the last ".." kept.
  std::size_t dotdot = out.size();
  std::size_t r = rooted ? 1 : 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        auto w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

Result<FileSystem> FileSystem::New(std::span<const std::byte> data,
                                   const std::filesystem::path& local) {
  FileSystem fs;
  if (!local.empty()) {
    std::error_code ec;
    const auto st = std::filesystem::status(local, ec);
    if (!ec && std::filesystem::exists(st)) fs.local = local;
  }

  const std::string_view archive(reinterpret_cast<const char*>(data.data()), data.size());
  trackingreader tr(archive);
  for (;;) {
    auto hdr = ReadTarHeader(tr);
    if (!hdr) return Fail(hdr.error().Wrap("Unable to read next tar header: "));
    if (!*hdr) break;
    const auto size = (*hdr)->size;
    if (size > tr.remaining()) {
      return Fail(Error::Other("Unable to read next tar header: entry of " + std::to_string(size) +
                               " bytes at offset " + std::to_string(tr.pos()) +
                               " runs past the end of the archive"));
    }
    auto key = KeyOf(std::move((*hdr)->name));
    if (!key.empty()) {
      fs.files.insert_or_assign(std::move(key), archive.substr(static_cast<std::size_t>(tr.pos()),
                                                               static_cast<std::size_t>(size)));
    }
    const auto next = (tr.pos() + size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
    if (auto ok = tr.AdvanceTo(next); !ok)
      return Fail(ok.error().Wrap("Unable to seek to next header: "));
  }
  return fs;
}

Result<std::optional<Content>> FileSystem::readLocal(const std::string& clean) const {
  if (EscapesDir(clean)) return std::optional<Content>{};
  const auto file = local / std::filesystem::path(clean);
  std::error_code ec;
  const auto st = std::filesystem::status(file, ec);
  if (st.type() == std::filesystem::file_type::not_found) return std::optional<Content>{};
  if (ec) return Fail(Error::Other("open " + file.string() + ": " + ec.message()));
  if (std::filesystem::is_directory(st))
    return Fail(Error::Other("read " + file.string() + ": is a directory"));

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<Content>{};  // removed meanwhile
    return Fail(
        Error::Other("open " + file.string() + ": " + std::generic_category().message(err)));
  }
  std::ostringstream body;
  body << in.rdbuf();
  if (in.bad()) return Fail(Error::Other("read " + file.string() + ": input/output error"));
  return std::optional<Content>(Content(std::move(body).str()));
}

Result<Content> FileSystem::get(std::string_view path, bool ignore_local_empty) const {
  const auto clean = CleanPath(path);
  if (!local.empty()) {
    auto found = readLocal(clean);
    if (!found) return Fail(found.error());
    if (*found && !(ignore_local_empty && IsBlank((*found)->str()))) return std::move(**found);
  }
  auto it = files.find(clean);
  if (it == files.end()) return Fail(Error::NotFound());
  return Content(it->second);
}

Result<Content> FileSystem::Get(std::string_view path) const { return get(path, false); }

Result<Content> FileSystem::GetIgnoreLocalEmpty(std::string_view path) const {
  return get(path, true);
}

FileSystem FileSystem::SubDir(std::string_view dir) const {
  FileSystem sub;
  const std::string prefix = std::string(dir) + "/";
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);
       ++it) {
    if (it->first.size() > prefix.size())
      sub.files.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (!local.empty()) sub.local = local / std::filesystem::path(dir);
  return sub;
}

Result<std::unique_ptr<AssetFile>> FileSystem::Open(std::string_view name) const {
  if (name.ends_with("/")) return std::make_unique<AssetDirectory>(std::string(name));
  if (name.starts_with("/")) name.remove_prefix(1);
  auto content = Get(name);
  if (!content) return Fail(content.error());
  const auto len = static_cast<std::int64_t>(content->size());
  return std::make_unique<AssetFile>(std::move(*content), FakeFile{std::string(name), false, len});
}

}  // namespace mv
