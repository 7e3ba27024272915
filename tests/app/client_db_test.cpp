// The client database's keys over a real file: defaults, records kept as JSON text, the
// proxy-all switch and the client ID that survives a restart.
#include "app/client_db.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/posix_regex.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using mv::ClientDB;

using mvtest::TempDir;

ClientDB OpenDB(const fs::path& file) {
  auto store = mv::OpenAppDataFile(file.string());
  EXPECT_TRUE(store.has_value());
  return ClientDB(std::move(*store));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mv::RegDevice SampleDevice() {
  return {"dev-1", 1700000000, {"device_c", "ctrl<&>"}, {"proxy", "pc"}};
}

TEST(ClientDB, EmptyDatabaseDefaults) {
  TempDir dir;
  auto db = OpenDB(dir.path / "db.conf");
  EXPECT_FALSE(db.GetProxyAll());
  EXPECT_FALSE(db.GetLocale());
  for (auto err : {db.GetDeivce().error(), mv::Error(db.GetUser().error()),
                   db.GetDeviceProxyInfo().error(), db.GetUserProxyInfo().error()}) {
    EXPECT_EQ(err.message, "found no value");
  }
}

TEST(ClientDB, RecordsAreStoredAsJsonTextAndComeBackFresh) {
  TempDir dir;
  const fs::path file = dir.path / "db.conf";
  auto db = OpenDB(file);
  const mv::RegDevice device = SampleDevice();
  const mv::RegUser user{"alice", "dev-1", "REF1", 1700000001, {"user_c", "uc"}, {"proxy", "up"}};
  mv::ProxyList devList;
  devList.Proxies = std::vector<mv::ProxyInfo>{{"1.2.3.4:443", "{\"m\":\"x\"}", "us", "shadowsocks", "free"}};
  devList.At = 42;
  mv::ProxyList userList;  // Proxies unset: null in JSON

  ASSERT_TRUE(db.SaveDevice(device));
  ASSERT_TRUE(db.SaveUser(user));
  ASSERT_TRUE(db.SaveDeviceProxyInfo(devList));
  ASSERT_TRUE(db.SaveUserProxyInfo(userList));
  db.Flush();

  // Doubly encoded: the member's value is the string holding the record's JSON.
  auto members = mv::DecodeJson<mv::StringMap>(ReadFile(file));
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ((*members)["device"], device.String());
  EXPECT_EQ((*members)["userProxyList"], "{\"Proxies\":null,\"At\":0}");

  auto got = db.GetDeivce();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, device);
  got->DeviceId = "changed by the caller";
  EXPECT_EQ(db.GetDeivce()->DeviceId, "dev-1");

  // After a restart everything reads back the same.
  auto reopened = OpenDB(file);
  EXPECT_EQ(reopened.GetDeivce(), device);
  EXPECT_EQ(reopened.GetUser(), user);
  EXPECT_EQ(reopened.GetDeviceProxyInfo(), devList);
  EXPECT_EQ(reopened.GetUserProxyInfo(), userList);

  reopened.CleanDevice();
  reopened.CleanUser();
  reopened.CleanDeviceProxyInfo();
  reopened.CleanUserProxyInfo();
  reopened.Flush();
  EXPECT_EQ(ReadFile(file), "{}\n");
}

TEST(ClientDB, AStoredRecordThatNoLongerDecodesIsReportedEachTime) {
  TempDir dir;
  const fs::path file = dir.path / "db.conf";
  std::ofstream(file) << R"({"device":"{not json","proxyAll":"1","user":"{\"Username\":\"bob\"}"})";
  auto db = OpenDB(file);
  for (int i = 0; i < 2; ++i) {
    auto d = db.GetDeivce();
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().message, "found no value");
  }
  EXPECT_TRUE(db.GetProxyAll());
  EXPECT_EQ(db.GetUser()->Username, "bob");
  db.SetLocale("zh_CN");
  db.Flush();
  EXPECT_NE(ReadFile(file).find("\"device\":\"{not json\""), std::string::npos);
}

// HOME pointed at a directory while it lives, so the database opens the file there.
class HomeAt {
 public:
  explicit HomeAt(const fs::path& dir) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", dir.c_str(), 1);
  }
  ~HomeAt() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  HomeAt(const HomeAt&) = delete;
  HomeAt& operator=(const HomeAt&) = delete;

 private:
  std::optional<std::string> old_;
};

// A record member that no longer decodes would be replaced as soon as the client saves a new
// one (a new device registered over a damaged device record): the file as it was is kept
// aside first, and the log names the member.
TEST(ClientDB, ADamagedRecordIsNamedInTheLogAndTheFileKeptAside) {
  const std::string device = SampleDevice().String();
  const std::string user = R"({"Username":"bob"})";
  struct Case {
    const char* member;
    const char* damaged;
  } cases[] = {
      {"device", R"({"DeviceId":"dev-1","RegTi)"},
      {"device", R"(["dev-1"])"},
      {"user", R"({"Username":7})"},
      {"deviceProxyList", R"({"Proxies":"none"})"},
      {"userProxyList", "not json"},
  };
  for (const auto& tc : cases) {
    TempDir home;
    const fs::path file = home.path / ".moravel2.conf";
    mv::StringMap members{{"device", device}, {"user", user}, {"locale", "zh_CN"}};
    members[tc.member] = tc.damaged;
    const std::string content = mv::EncodeAppData(members);
    std::ofstream(file, std::ios::binary) << content;

    HomeAt at(home.path);
    mv::LogCapture log;
    auto db = mv::NewClientDB("moravel2");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db->Flush();

    std::vector<std::string> naming;
    for (const auto& l : log.lines()) {
      if (l.starts_with("decode appdata error: ")) naming.push_back(l);
    }
    ASSERT_EQ(naming.size(), 1u) << tc.member;
    EXPECT_NE(naming[0].find(std::string("\"") + tc.member + "\""), std::string::npos) << naming[0];

    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(home.path)) {
      if (e.path().filename().string().starts_with(".moravel2.conf.damaged-")) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u) << tc.member;
    EXPECT_EQ(ReadFile(copies[0]), content);
    EXPECT_TRUE(log.Contains(copies[0].string())) << tc.member;

    // The rest is usable, and the damaged record stays readable as its error until replaced.
    EXPECT_EQ(db->GetLocale(), "zh_CN");
    const std::string_view member = tc.member;
    if (member != "device") {
      EXPECT_EQ(db->GetDeivce(), SampleDevice());
    }
    if (member != "user") {
      EXPECT_EQ(db->GetUser()->Username, "bob");
    }
    if (member == "device") {
      EXPECT_FALSE(db->GetDeivce().has_value());
      ASSERT_TRUE(db->SaveDevice(SampleDevice()));
      db->Flush();
      EXPECT_EQ(ReadFile(copies[0]), content) << "the copy kept the damaged record";
    }
  }
}

TEST(ClientDB, ProxyAllIsOnOnlyForExactlyOne) {
  struct Case {
    const char* stored;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false}, {"11", false}};
  for (auto tc : cases) {
    TempDir dir;
    const fs::path file = dir.path / "db.conf";
    std::ofstream(file) << "{\"proxyAll\":\"" << tc.stored << "\"}";
    auto db = OpenDB(file);
    EXPECT_EQ(db.GetProxyAll(), tc.on) << tc.stored;
    db.SetProxyAll(true);
    db.Flush();
    EXPECT_EQ(ReadFile(file), "{\"proxyAll\":\"1\"}\n");
    db.SetProxyAll(false);
    db.Flush();
    EXPECT_EQ(ReadFile(file), "{\"proxyAll\":\"0\"}\n");
  }
}

TEST(ClientDB, ClientIDIsMadeOnceAndSurvivesARestart) {
  TempDir dir;
  const fs::path file = dir.path / "db.conf";
  std::string id;
  {
    auto db = OpenDB(file);
    id = db.ClientID();
    EXPECT_TRUE(mv::test::ReMatch(id, "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))
        << id;
    EXPECT_EQ(db.ClientID(), id);
    EXPECT_EQ(db.GetLocale(), std::nullopt);
  }
  auto db = OpenDB(file);
  EXPECT_EQ(db.ClientID(), id);
  db.Flush();
  EXPECT_EQ(ReadFile(file), "{\"uuid\":\"" + id + "\"}\n");
}

TEST(ClientDB, GeneratedIDsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = mv::genUUID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
