// Lower-case hexadecimal text of bytes, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

std::string HexEncode(std::span<const std::uint8_t> bytes);
// Empty when `text` is not an even number of hexadecimal digits.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace mv
