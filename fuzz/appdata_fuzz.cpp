// Decodes arbitrary bytes as the app-data file's content the way the store reads it when it
// opens: the members that are strings, and in them the records kept as JSON text (device,
// user, proxy lists). Neither may crash or leak; the members that decoded must read back the
// same from the file saved from them, and a record that decoded must read back the same from
// its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app_data.hpp"
#include "model/records.hpp"

namespace {

using namespace mv;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Which record a member holds is up to its key, and a damaged file can put anything under
// any key: every member is tried as every record.
template <class T>
void CheckRecord(std::string_view text) {
  auto record = DecodeJson<T>(text);
  if (!record) return;
  auto again = DecodeJson<T>(EncodeJson(*record));
  Check(again && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  StringMap members;
  (void)DecodeFirstStringMap(content, members);
  StringMap saved;
  Check(DecodeFirstStringMap(EncodeAppData(members), saved) && saved == members);
  for (const auto& [key, value] : members) {
    CheckRecord<RegDevice>(value);
    CheckRecord<RegUser>(value);
    CheckRecord<ProxyList>(value);
  }
  return 0;
}
