/*
 * Fixes the wire format of the client's requests and answers. Requests are built in memory and
 * compared with the exact JSON, where unset fields still appear as empty text, 0, [] or null;
 * answers are decoded from literal JSON and compared field by field or as whole records. Two
 * further groups cover the mapping between status codes and errors, and the choice of network
 * adapters reported for a device.
 */
#include "model/device_records.hpp"
#include "model/error_status.hpp"
#include "model/payment_records.hpp"
#include "model/update_records.hpp"
#include "model/user_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

TEST(ErrorStatus, TextsAndKind) {
  // Six codes have texts of their own; any other number, even a negative one or a success code
  // such as 204, falls back to "status: N".
  const std::vector<std::pair<int, std::string>> cases = {
      {460, "Invalid Cookie"},       {461, "Expired Cookie"},
      {470, "Invalid Device"},       {471, "Expired Device"},
      {480, "I_ERR_USER_EXIST"},     {481, "I_ERR_WRONG_USER_PWD"},
      {500, "status: 500"},          {999, "status: 999"},
      {204, "status: 204"},          {-1, "status: -1"},
  };
  for (const auto& [code, text] : cases) {
    const ErrorStatus s{code};
    EXPECT_EQ(s.Error(), text);
    EXPECT_TRUE(s.Recoverable());
    // The conversion keeps the code in the error's status field, so Of can rebuild the ErrorStatus
    // from a plain Error.
    const Error e = s;
    EXPECT_EQ(e.kind, ErrorKind::status);
    EXPECT_EQ(e.status, code);
    EXPECT_EQ(e.message, text);
    ASSERT_TRUE(ErrorStatus::Of(e));
    EXPECT_EQ(ErrorStatus::Of(e)->code, code);
  }
  // Of goes by the kind of the error, not its text, so a message that reads like a status gives
  // nothing.
  EXPECT_FALSE(ErrorStatus::Of(Error::Other("status: 460")));
}

TEST(DeviceRecords, DevInfoKeysInOrderWithThirteenProcessorKeys) {
  CpuInfo cpu;
  cpu.CPU = 0;
  cpu.VendorID = "GenuineIntel";
  cpu.Family = "6";
  cpu.Cores = 8;
  cpu.ModelName = "Intel(R) Core(TM) i7 <x>";
  cpu.Mhz = 2904;
  // Fields left unset above, such as the model, stepping and flags, must still be written, which
  // gives the thirteen keys of the test's name.
  DevInfo dev{std::vector<CpuInfo>{cpu}, std::vector<NicInfo>{{"00:1a:2b:3c:4d:5e"}}};
  EXPECT_EQ(dev.String(),
            R"({"Cpu":[{"cpu":0,"vendorId":"GenuineIntel","family":"6","model":"","stepping":0,)"
            R"("physicalId":"","coreId":"","cores":8,"modelName":"Intel(R) Core(TM) i7 \u003cx\u003e",)"
            R"("mhz":2904,"cacheSize":0,"flags":[],"microcode":""}],)"
            R"("Nic":[{"Mac":"00:1a:2b:3c:4d:5e"}]})");
  // An unset adapter list is written as null, not as [].
  dev.Nic.reset();
  EXPECT_NE(dev.String().find(R"("Nic":null)"), std::string::npos);
  // A whole Mhz is written without a fraction (2904), while 2904.5 keeps its own.
  cpu.Mhz = 2904.5;
  EXPECT_NE(EncodeJson(cpu).find(R"("mhz":2904.5)"), std::string::npos);
}

TEST(DeviceRecords, NicsKeepAdaptersOnlySortedAsText) {
  using B = std::vector<std::uint8_t>;
  // The two flags are loopback and point-to-point, and either one rules an interface out, as does
  // an empty address. Three of the six remain, written as lower-case hex and sorted, so 00:1a
  // comes before both 52:54 entries.
  const std::vector<NetInterface> ifs = {
      {B{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}, false, false},
      {B{0, 0, 0, 0, 0, 0}, true, false},                  // loopback
      {B{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, false, false},
      {B{}, false, false},                                 // no hardware address
      {B{0x02, 0, 0, 0, 0, 1}, false, true},               // point-to-point
      {B{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}, false, false},  // a duplicate stays
  };
  auto nics = NicsOf(ifs);
  ASSERT_TRUE(nics);
  const std::vector<NicInfo> want = {
      {"00:1a:2b:3c:4d:5e"}, {"52:54:00:ab:cd:ef"}, {"52:54:00:ab:cd:ef"}};
  EXPECT_EQ(*nics, want);

  // When nothing qualifies the result is unset rather than an empty list, so DevInfo would encode
  // it as null.
  EXPECT_FALSE(NicsOf({{B{0, 0, 0, 0, 0, 0}, true, false}, {B{1, 2}, false, true}}));
  EXPECT_FALSE(NicsOf({}));
}

TEST(RequestRecords, WireForms) {
  EXPECT_EQ((UserAuthInfo{"ann", "p&w"}).String(), R"({"Username":"ann","Password":"p\u0026w"})");
  EXPECT_EQ((UserResetPwdInfo{"ann", "a", "b"}).String(),
            R"({"Username":"ann","Oldpwd":"a","Newpwd":"b"})");
  // An empty Device is still written, with both of its lists as null.
  const UserRegInfo reg{"ann", "pw", "", {}};
  EXPECT_EQ(reg.String(),
            R"({"Username":"ann","Password":"pw","Referee":"","Device":{"Cpu":null,"Nic":null}})");
  const PurchaseInfo buy{"month", 2592000, 999, "usd", "src_1", "sec", "http://r/", "ann"};
  EXPECT_EQ(buy.String(),
            R"({"SubscriptionPlan":"month","SubscriptionTime":2592000,"Price":999,)"
            R"("Currency":"usd","PurchaseID":"src_1","PurchaseSecret":"sec",)"
            R"("ReturnUrl":"http://r/","Username":"ann"})");
  // These keys are lower case with underscores, unlike the other requests here. The version and
  // tags are not set, so they appear as 0 and null.
  autoupdate::Params params;
  params.AppVersion = "0.9.6";
  params.OS = "linux";
  params.Arch = "amd64";
  params.Checksum = "ab";
  EXPECT_EQ(params.String(),
            R"({"version":0,"app_version":"0.9.6","os":"linux","arch":"amd64",)"
            R"("checksum":"ab","tags":null})");
}

TEST(RequestRecords, AnswersDecodeWithAnyCase) {
  // "name" and "TIME" both find their fields and "extra" is ignored. Price maps a currency to an
  // amount, and at() throws if the currency is missing.
  auto plans = DecodeJson<std::vector<Plan>>(
      R"([{"name":"month","TIME":2592000,"price":{"usd":999,"cny":6800},"extra":1}])");
  ASSERT_TRUE(plans) << plans.error().message;
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].Name, "month");
  EXPECT_EQ((*plans)[0].Time, 2592000);
  EXPECT_EQ((*plans)[0].Price.at("cny"), 6800);

  auto hist = DecodeJson<std::vector<PurchaseRecord>>(
      R"([{"when":1700000000,"id":"p1","username":"ann","plan":"month","time":60,)"
      R"("price":999,"currency":"usd","status":"I_STATUS_SUCCEEDED","note":""}])");
  ASSERT_TRUE(hist) << hist.error().message;
  // Comparing the whole record also catches a value that landed in the wrong field.
  EXPECT_EQ((*hist)[0], (PurchaseRecord{1700000000, "p1", "ann", "month", 60, 999, "usd",
                                        "I_STATUS_SUCCEEDED", ""}));

  auto alipay = DecodeJson<AlipayRedirect>(
      R"({"failure_reason":"","return_url":"r","status":"pending","url":"https://pay/x"})");
  ASSERT_TRUE(alipay);
  EXPECT_EQ(alipay->Url, "https://pay/x");

  auto result = DecodeJson<autoupdate::Result>(
      R"({"Initiative":"auto","URL":"u","patch_url":"p","patch_type":"bsdiff",)"
      R"("version":"1.0","checksum":"c","signature":"s"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (autoupdate::Result{"auto", "u", "p", "bsdiff", "1.0", "c", "s"}));
}

}  // namespace
}  // namespace mv
