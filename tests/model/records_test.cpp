/*
 * Pins the JSON text of the stored records and the way it is read back. Most tests encode a
 * record, compare the exact string, since key order and escaping are part of the format, and
 * decode it again to compare by value. Others feed hand-written JSON to the decoder to fix how it
 * treats key case, unknown keys and wrong types.
 */
#include "model/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

TEST(Records, CookieEncodesTypeThenValueCompactly) {
  EXPECT_EQ((Cookie{"device_c", "abc"}).String(), R"({"Type":"device_c","Value":"abc"})");
  EXPECT_EQ(Cookie{}.String(), R"({"Type":"","Value":""})");
}

TEST(Records, DeviceAndUserEncodeInFieldOrderAndReadBack) {
  const RegDevice dev{"dev-1", 1700000000123, {"device_c", "ctrl"}, {"proxy_c", "p&x"}};
  EXPECT_EQ(dev.String(),
            R"({"DeviceId":"dev-1","RegTime":1700000000123,)"
            R"("CtrlCookie":{"Type":"device_c","Value":"ctrl"},)"
            R"("ProxyCookie":{"Type":"proxy_c","Value":"p\u0026x"}})");
  EXPECT_EQ(DecodeJson<RegDevice>(dev.String()), dev);

  const RegUser user{"ann", "dev-1", "REF42", -1, {"user_c", "c"}, {"user_c", "p"}};
  EXPECT_EQ(user.String(),
            R"({"Username":"ann","DeviceId":"dev-1","RefCode":"REF42","RegTime":-1,)"
            R"("CtrlCookie":{"Type":"user_c","Value":"c"},"ProxyCookie":{"Type":"user_c","Value":"p"}})");
  EXPECT_EQ(DecodeJson<RegUser>(user.String()), user);
}

TEST(Records, LowerCaseKeysFillTheDevice) {
  // Keys match whatever their case, in nested objects too: "deviceid" and "TYPE" both find their
  // fields. The time needs more than 32 bits.
  auto dev = DecodeJson<RegDevice>(
      R"({"deviceid":"d-9","regtime":1234567890123,"ctrlcookie":{"type":"device_c","value":"v"},)"
      R"("proxycookie":{"TYPE":"x","VALUE":"y"}})");
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ(dev->DeviceId, "d-9");
  EXPECT_EQ(dev->RegTime, 1234567890123);
  EXPECT_EQ(dev->CtrlCookie, (Cookie{std::string(kDeviceCookieType), "v"}));
  EXPECT_EQ(dev->ProxyCookie, (Cookie{"x", "y"}));
}

TEST(Records, ProxyListTellsUnsetFromEmpty) {
  // Unknown keys are skipped without an error, and a missing list stays unset; Items lets callers
  // loop over it as if it were empty.
  auto list = DecodeJson<ProxyList>(R"({"Unknown":[1,2],"other":"x"})");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_FALSE(list->Proxies);
  EXPECT_TRUE(Items(list->Proxies).empty());
  EXPECT_EQ(list->At, 0);
  EXPECT_EQ(list->String(), R"({"Proxies":null,"At":0})");

  // An engaged but empty list is written as [], where an unset one gives null, and the difference
  // survives decoding.
  list->Proxies.emplace();
  EXPECT_EQ(list->String(), R"({"Proxies":[],"At":0})");
  EXPECT_EQ(DecodeJson<ProxyList>(list->String()), *list);
}

TEST(Records, ProxyListKeepsServerOrderAndArgText) {
  const ProxyInfo ss{"203.0.113.5:8388", R"({"method":"aes-256-gcm","password":"p<w>"})", "jp",
                     "shadowsocks", "paid"};
  const ProxyInfo meek{"front.example", "{}", "us", "meek", "free-backup"};
  const ProxyList list{std::vector<ProxyInfo>{ss, meek}, 1700000000};
  EXPECT_EQ(ss.String(),
            R"({"Addr":"203.0.113.5:8388",)"
            R"("Arg":"{\"method\":\"aes-256-gcm\",\"password\":\"p\u003cw\u003e\"}",)"
            R"("Region":"jp","Type":"shadowsocks","Category":"paid"})");
  auto back = DecodeJson<ProxyList>(list.String());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, list);
  ASSERT_EQ(Items(back->Proxies).size(), 2u);
  EXPECT_EQ(Items(back->Proxies)[1].Type, "meek");
}

TEST(Records, BackupCategories) {
  // The match is exact and minds case, so "Free-Backup" is not a backup.
  const std::pair<const char*, bool> cases[] = {
      {"free-backup", true}, {"paid-backup", true}, {"free", false},
      {"paid", false},       {"", false},           {"Free-Backup", false},
  };
  for (const auto& [category, backup] : cases)
    EXPECT_EQ((ProxyInfo{.Category = category}).IsBackup(), backup) << category;
}

TEST(Records, WrongTypesNameTheField) {
  // The message gives the path from the outer record down to the field, without the array index.
  EXPECT_EQ(DecodeJson<ProxyList>(R"({"Proxies":[{"Addr":5}]})").error().message,
            "json: cannot unmarshal number into field ProxyList.Proxies.Addr of type string");
  EXPECT_EQ(DecodeJson<RegUser>(R"({"RegTime":"now"})").error().message,
            "json: cannot unmarshal string into field RegUser.RegTime of type int64");
}

}  // namespace
}  // namespace mv
