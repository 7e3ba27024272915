#include "app/file_system.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace mv {
namespace {

namespace fs = std::filesystem;

// --- A small ustar writer, so that each test states exactly the bytes it reads. ---

void SetChecksum(std::string& block) {
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  char field[9];
  std::snprintf(field, sizeof field, "%06o", sum);
  block.replace(148, 7, field, 7);  // six digits, NUL, and the space stays
}

std::string Header(std::string_view name, std::size_t size, char type = '0',
                   std::string_view prefix = {}) {
  std::string b(512, '\0');
  b.replace(0, name.size(), name);
  b.replace(100, 7, "0000644");
  char field[13];
  std::snprintf(field, sizeof field, "%011zo", size);
  b.replace(124, 11, field);
  b[156] = type;
  b.replace(257, 6, std::string_view("ustar\0", 6));
  b.replace(263, 2, "00");
  b.replace(345, prefix.size(), prefix);
  SetChecksum(b);
  return b;
}

std::string Padded(std::string_view content) {
  std::string out(content);
  out.resize((out.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string Entry(std::string_view name, std::string_view content, char type = '0') {
  return Header(name, content.size(), type) + Padded(content);
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t digits = 1;  // the length counts its own digits
  while (std::to_string(body.size() + digits).size() != digits) ++digits;
  return std::to_string(body.size() + digits) + body;
}

const std::string kEnd(1024, '\0');

Result<FileSystem> Parse(const std::string& tar, const fs::path& local = {}) {
  return FileSystem::New(std::as_bytes(std::span(tar)), local);
}

std::string Str(const Result<Content>& c) {
  return c ? std::string(c->str()) : "<" + c.error().message + ">";
}

// A directory of its own under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mvfs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const fs::path& rel, std::string_view content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Lookups over an archive shaped like the program's own. ---

class FileSystemTest : public ::testing::Test {
 protected:
  const std::string archive = Entry("config.json", R"({"httpAddr":"127.0.0.1:19180"})") +
                              Entry("web/base.html", "<html>{{template \"body\"}}</html>") +
                              Entry("web/static/js/common.js", "function go() {}\n") +
                              Entry("web/static/sb/dist/css/sb.css", "") + kEnd;
  FileSystem files = Parse(archive).value();
};

TEST_F(FileSystemTest, GetCleansThePathLexically) {
  const std::string config = R"({"httpAddr":"127.0.0.1:19180"})";
  for (auto path :
       {"config.json", "./config.json", "web/../config.json", "web//static/../../config.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Str(files.Get(path)), config);
  }
  for (auto path : {"/config.json", "../config.json", "web", "", ".", "web/static/js"}) {
    SCOPED_TRACE(path);
    auto got = files.Get(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::not_found);
    EXPECT_EQ(got.error().message, "file does not exist");
  }
}

TEST_F(FileSystemTest, ContentIsAViewIntoTheArchive) {
  auto got = files.Get("web/static/js/common.js");
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<const void*>(got->str().data()), archive.data() + 512 * 5);
}

TEST(CleanPath, FollowsLexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../../..", ".."},
      {"/../a", "/a"},
      {"../../a/../b", "../../b"},
      {"./", "."},
      {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(FileSystemTest, OpenFileGivesReaderAndInfo) {
  auto f = files.Open("/config.json");
  ASSERT_TRUE(f) << f.error().message;
  const FakeFile& info = (*f)->Stat();
  EXPECT_EQ(info.Name(), "config.json");
  EXPECT_EQ(info.Size(), 30);
  EXPECT_FALSE(info.IsDir());
  EXPECT_EQ(info.Mode(), 0644u);
  EXPECT_EQ(info.Sys(), nullptr);

  auto nested = files.Open("web/static/js/common.js");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)->Stat().Name(), "common.js");
  EXPECT_EQ((*nested)->Stat().ModTime(), info.ModTime());

  auto listing = (*f)->Readdir(0);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "not a directory");
  EXPECT_TRUE((*f)->Close());
}

TEST_F(FileSystemTest, NamesEndingInSlashOpenAsEmptyDirectories) {
  for (auto name : {"/", "web/", "/web/static/", "no/such/dir/"}) {
    SCOPED_TRACE(name);
    auto d = files.Open(name);
    ASSERT_TRUE(d);
    EXPECT_TRUE((*d)->Stat().IsDir());
    EXPECT_EQ((*d)->Stat().Name(), "");
    EXPECT_EQ((*d)->Stat().Size(), 0);
    EXPECT_EQ((*d)->Stat().Mode(), FakeFile::kModeDir | 0644);
    for (int n : {-1, 0, 5}) {
      auto list = (*d)->Readdir(n);
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
    }
    std::byte buf[4];
    EXPECT_EQ((*d)->Read(buf).error().kind, ErrorKind::eof);
  }
}

TEST_F(FileSystemTest, SubDirSeesOnlyItsEntries) {
  auto web = files.SubDir("web/static");
  EXPECT_EQ(Str(web.Get("js/common.js")), "function go() {}\n");
  EXPECT_EQ(Str(web.Get("/js/common.js")), "<file does not exist>");
  EXPECT_EQ(Str(web.Get("web/base.html")), "<file does not exist>");
  EXPECT_EQ(Str(web.Get("../base.html")), "<file does not exist>");
  EXPECT_EQ(Str(web.Get("sb/dist/css/sb.css")), "");

  auto js = web.Open("js");
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().message, "file does not exist");
  auto file = web.Open("/js/common.js");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Stat().Path, "js/common.js");

  EXPECT_EQ(Str(files.SubDir("web").SubDir("static").Get("js/common.js")), "function go() {}\n");
  EXPECT_EQ(Str(files.SubDir("web/stat").Get("ic/js/common.js")), "<file does not exist>");
}

// --- The byte reader of an opened file. ---

class AssetFileTest : public ::testing::Test {
 protected:
  // "a", "é" (2 bytes), "世" (3), "😀" (4), a stray continuation byte, an overlong "/", "z".
  const std::string text = "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\x80\xc0\xafz";
  AssetFile file{Content(std::string_view(text)), FakeFile{"t.txt", false, 14}};

  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    auto got = file.Read(std::as_writable_bytes(std::span(out)));
    if (!got) return "<" + got.error().message + ">";
    out.resize(*got);
    return out;
  }
};

TEST_F(AssetFileTest, ReadAndSeek) {
  EXPECT_EQ(ReadN(3), text.substr(0, 3));
  EXPECT_EQ(file.Seek(-2, Whence::current).value(), 1);
  EXPECT_EQ(ReadN(2), "\xc3\xa9");
  EXPECT_EQ(file.Seek(-1, Whence::end).value(), 13);
  EXPECT_EQ(ReadN(10), "z");
  EXPECT_EQ(ReadN(10), "<EOF>");
  EXPECT_EQ(file.Seek(100, Whence::start).value(), 100);  // past the end is allowed ...
  EXPECT_EQ(ReadN(1), "<EOF>");                           // ... and reads nothing
  auto neg = file.Seek(-1, Whence::start);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message, "Seek: negative position");
  EXPECT_FALSE(file.Seek(INT64_MAX, Whence::current));
}

TEST_F(AssetFileTest, ReadAtLeavesThePositionAlone) {
  std::string buf(4, '\0');
  auto out = std::as_writable_bytes(std::span(buf));
  EXPECT_EQ(file.ReadAt(out, 10).value(), 4u);
  EXPECT_EQ(buf, "\x80\xc0\xafz");
  EXPECT_EQ(file.ReadAt(out, 12).value(), 2u);  // short: the content ended
  EXPECT_EQ(file.ReadAt(out, 14).error().kind, ErrorKind::eof);
  EXPECT_EQ(file.ReadAt(out, -1).error().message, "ReadAt: negative offset");
  EXPECT_EQ(ReadN(1), "a");
}

TEST_F(AssetFileTest, RunesAndBytes) {
  const std::pair<char32_t, int> want[] = {{U'a', 1},      {U'é', 2},      {U'世', 3},
                                           {U'😀', 4},      {U'\uFFFD', 1}, {U'\uFFFD', 1},
                                           {U'\uFFFD', 1}, {U'z', 1}};
  for (auto [ch, size] : want) {
    auto r = file.ReadRune();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ch, ch);
    EXPECT_EQ(r->size, size);
  }
  EXPECT_EQ(file.ReadRune().error().kind, ErrorKind::eof);

  ASSERT_TRUE(file.Seek(3, Whence::start));
  ASSERT_TRUE(file.ReadRune());
  ASSERT_TRUE(file.UnreadRune());
  EXPECT_EQ(file.ReadRune()->ch, U'世');
  ASSERT_TRUE(file.ReadByte());
  EXPECT_EQ(file.UnreadRune().error().message, "UnreadRune: previous operation was not ReadRune");
  ASSERT_TRUE(file.UnreadByte());
  EXPECT_EQ(file.ReadByte().value(), std::byte{0xf0});

  ASSERT_TRUE(file.Seek(0, Whence::start));
  EXPECT_EQ(file.UnreadByte().error().message, "UnreadByte: at beginning of content");
  EXPECT_EQ(file.UnreadRune().error().message, "UnreadRune: at beginning of content");
}

TEST_F(AssetFileTest, WriteToAndReset) {
  ASSERT_TRUE(file.Seek(11, Whence::start));
  std::ostringstream out;
  EXPECT_EQ(file.WriteTo(out).value(), 3);
  EXPECT_EQ(out.str(), "\xc0\xafz");
  EXPECT_EQ(file.WriteTo(out).value(), 0);

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  ASSERT_TRUE(file.Seek(0, Whence::start));
  EXPECT_EQ(file.WriteTo(failed).error().message, "short write");

  file.Reset(Content(std::string("again")));
  EXPECT_EQ(ReadN(10), "again");
}

// --- Archive forms. ---

TEST(FileSystemNew, ReadsTheHeaderForms) {
  const std::string long_name = std::string(90, 'd') + "/" + std::string(90, 'f') + ".txt";

  std::string base256 = Header("big.bin", 0);
  base256.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12));
  SetChecksum(base256);

  std::string gnu = Header("gnu.txt", 2);
  gnu.replace(257, 8, std::string_view("ustar  \0", 8));
  gnu.replace(345, 12, "not a prefix");  // GNU keeps times here
  SetChecksum(gnu);

  std::string v7 = Header("v7.txt", 2);
  v7.replace(257, 8, 8, '\0');
  SetChecksum(v7);

  const std::string tar =
      Header("js/common.js", 3, '0', "web/static") + Padded("js!") +        // ustar prefix
      base256 + Padded("12345") +                                           // base-256 size
      Entry("././LongLink", long_name + '\0', 'L') + Entry("short", "L") +  // GNU long name
      Entry("PaxHeaders/p", PaxRecord("path", "pax/" + long_name) + PaxRecord("mtime", "1.5"),
            'x') +
      Entry("p", "pax") +  // pax path
      Entry("PaxHeaders/s", PaxRecord("size", "4"), 'x') + Header("sized", 0) + Padded("four") +
      Entry("pax_global_header", PaxRecord("comment", "c"), 'g') +  // not a member
      gnu + Padded("gn") + v7 + Padded("v7") + Entry("win\\dir\\file.txt", "backslash") +
      Entry("./dotted", "dot") + Entry("/rooted", "root") + Entry("./", "", '5') +
      Entry("dir/", "", '5') + Header("link", 99, '2') +  // no content for links
      Entry("dup.txt", "first") + Entry("dup.txt", "second") + kEnd;

  auto parsed = Parse(tar);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const std::pair<std::string, std::string> want[] = {
      {"web/static/js/common.js", "js!"},
      {"big.bin", "12345"},
      {long_name, "L"},
      {"pax/" + long_name, "pax"},
      {"sized", "four"},
      {"gnu.txt", "gn"},
      {"v7.txt", "v7"},
      {"win/dir/file.txt", "backslash"},
      {"dotted", "dot"},
      {"rooted", "root"},
      {"link", ""},
      {"dup.txt", "second"},
  };
  for (const auto& [path, content] : want) EXPECT_EQ(Str(parsed->Get(path)), content) << path;
  for (auto gone : {"short", "p", "pax_global_header", "././LongLink", "PaxHeaders/p"})
    EXPECT_EQ(Str(parsed->Get(gone)), "<file does not exist>") << gone;
}

TEST(FileSystemNew, ReadsWhatTheTarToolWrites) {
  TempDir dir;
  const std::string deep =
      std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(70, 'c') + ".js";
  dir.Write("src/config.json", "{}");
  dir.Write("src/" + deep, "deep");
  for (auto format : {"ustar", "gnu", "pax"}) {
    SCOPED_TRACE(format);
    const auto out = dir.path() / (std::string(format) + ".tar");
    const std::string cmd = "tar --format=" + std::string(format) + " -C '" +
                            (dir.path() / "src").string() + "' -cf '" + out.string() + "' . 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string tar = ReadFile(out);
    auto parsed = Parse(tar);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(Str(parsed->Get("config.json")), "{}");
    EXPECT_EQ(Str(parsed->Get(deep)), "deep");
    EXPECT_EQ(Str(parsed->SubDir(std::string(60, 'a')).Get(deep.substr(61))), "deep");
  }
}

TEST(FileSystemNew, EndsAtZeroBlocksOrAtTheEndOfTheData) {
  const std::string one = Entry("a", "1");
  const std::string cases[] = {
      "",         std::string(512, '\0'),
      one,        one + std::string(512, '\0'),
      one + kEnd, one + kEnd + "trailing bytes after the end are not read"};
  for (const auto& tar : cases) {
    auto parsed = Parse(tar);
    ASSERT_TRUE(parsed) << tar.size() << ": " << parsed.error().message;
  }
  EXPECT_EQ(Str(Parse(one)->Get("a")), "1");
}

TEST(FileSystemNew, RefusesDamagedArchives) {
  const std::string good = Entry("config.json", "{}") + kEnd;
  const std::string header_error = "Unable to read next tar header: ";

  std::string bad_sum = good;
  bad_sum[0] = 'C';

  std::string bad_octal = Header("a", 0);
  bad_octal.replace(124, 3, "12x");
  SetChecksum(bad_octal);

  std::string negative = Header("a", 0);
  negative.replace(124, 12, std::string(12, '\xff'));
  SetChecksum(negative);

  std::string garbage(2048, '\0');
  std::mt19937 rng(7);
  for (char& c : garbage) c = static_cast<char>(rng());

  const struct {
    const char* what;
    std::string tar;
    std::string message;
  } cases[] = {
      {"truncated header", good.substr(0, 300), header_error + "unexpected EOF"},
      {"bad checksum", bad_sum, header_error + "invalid tar header: checksum mismatch"},
      {"garbage", garbage, header_error + "invalid tar header: checksum mismatch"},
      {"size past the end", Header("a", 5000) + Padded("abc"),
       header_error + "entry of 5000 bytes at offset 512 runs past the end of the archive"},
      {"padding cut short", Header("a", 3) + "abc",
       "Unable to seek to next header: unexpected EOF"},
      {"bad octal size", bad_octal, header_error + "invalid tar header: bad size field"},
      {"negative size", negative, header_error + "invalid tar header: bad size field"},
      {"data after one zero block", std::string(512, '\0') + good,
       header_error + "invalid tar header: data after a zero block"},
      {"second zero block cut", std::string(700, '\0'), header_error + "unexpected EOF"},
      {"malformed pax record", Entry("x", "99 path=a\n", 'x') + good,
       header_error + "invalid tar header: malformed pax record"},
      {"bad pax size", Entry("x", PaxRecord("size", "-1"), 'x') + good,
       header_error + "invalid tar header: bad pax size"},
      {"pax header with no member", Entry("x", PaxRecord("path", "a"), 'x'),
       header_error + "unexpected EOF"},
      {"pax header before the end", Entry("x", PaxRecord("path", "a"), 'x') + kEnd,
       header_error + "invalid tar header: zero block after extended header"},
      {"long name cut", Header("L", 300, 'L') + std::string(100, 'n'),
       header_error + "unexpected EOF"},
      {"pax size past the end", Entry("x", PaxRecord("size", "9999999"), 'x') + good,
       header_error + "entry of 9999999 bytes at offset 1536 runs past the end of the archive"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.tar);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message, c.message) << c.what;
  }
}

TEST(FileSystemNew, EveryTruncationFailsCleanlyOrEndsAtABoundary) {
  const std::string tar = Entry("PaxHeaders/p", PaxRecord("path", "long/name.txt"), 'x') +
                          Entry("p", "pax") + Entry("L", "gnu/long\0", 'L') + Entry("g", "gnu") +
                          Entry("plain", std::string(700, 'x')) + kEnd;
  for (std::size_t cut = 0; cut < tar.size(); ++cut) {
    auto parsed = Parse(tar.substr(0, cut));
    if (parsed) continue;
    const auto& m = parsed.error().message;
    EXPECT_TRUE(m.starts_with("Unable to read next tar header: ") ||
                m.starts_with("Unable to seek to next header: "))
        << cut << ": " << m;
  }
}

// --- The override directory. ---

class LocalOverrideTest : public ::testing::Test {
 protected:
  const std::string archive = Entry("config.json", "embedded") +
                              Entry("locale/en_US.json", "{\"I_A\":\"a\"}") +
                              Entry("web/static/js/common.js", "embedded js") + kEnd;
  TempDir dir;
};

TEST_F(LocalOverrideTest, LocalFilesComeFirst) {
  dir.Write("config.json", "local");
  dir.Write("locale/en_US.json", " \n\t ");
  dir.Write("web/static/js/common.js", "local js");
  dir.Write("web/static/js/only_local.js", "only local");
  auto files = Parse(archive, dir.path()).value();

  EXPECT_EQ(Str(files.Get("config.json")), "local");
  EXPECT_EQ(Str(files.Get("web/../config.json")), "local");
  EXPECT_EQ(Str(files.Get("locale/en_US.json")), " \n\t ");
  EXPECT_EQ(Str(files.GetIgnoreLocalEmpty("locale/en_US.json")), "{\"I_A\":\"a\"}");
  EXPECT_EQ(Str(files.GetIgnoreLocalEmpty("config.json")), "local");
  EXPECT_EQ(Str(files.Get("web/static/js/only_local.js")), "only local");

  auto web = files.SubDir("web/static");
  EXPECT_EQ(Str(web.Get("js/common.js")), "local js");
  auto opened = web.Open("/js/common.js");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->Stat().Size(), 8);
  EXPECT_EQ((*opened)->content().str(), "local js");
}

TEST_F(LocalOverrideTest, MissingLocalFilesFallBackToTheArchive) {
  dir.Write("unrelated.txt", "x");
  auto files = Parse(archive, dir.path()).value();
  EXPECT_EQ(Str(files.Get("config.json")), "embedded");
  EXPECT_EQ(Str(files.Get("config.json/inside")), "<file does not exist>");
  EXPECT_EQ(Str(files.Get("nowhere.txt")), "<file does not exist>");

  auto no_dir = Parse(archive, dir.path() / "missing").value();  // a directory that is not there
  EXPECT_EQ(Str(no_dir.Get("config.json")), "embedded");
}

TEST_F(LocalOverrideTest, OtherReadErrorsAreReported) {
  dir.Write("web/static/js/x", "");
  auto files = Parse(archive, dir.path()).value();
  auto got = files.Get("web/static/js");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().kind, ErrorKind::not_found);
  EXPECT_TRUE(got.error().message.ends_with(": is a directory")) << got.error().message;
}

TEST_F(LocalOverrideTest, PathsNeverLeaveTheOverrideDirectory) {
  dir.Write("outside.txt", "secret");
  dir.Write("local/config.json", "local");
  auto files = Parse(archive, dir.path() / "local").value();
  EXPECT_EQ(Str(files.Get("config.json")), "local");
  for (auto path : {std::string("../outside.txt"), "/" + (dir.path() / "outside.txt").string(),
                    (dir.path() / "outside.txt").string(), std::string("/config.json")}) {
    EXPECT_EQ(Str(files.Get(path)), "<file does not exist>") << path;
  }
}

}  // namespace
}  // namespace mv
