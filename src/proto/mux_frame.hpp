// Frames of the stream multiplexer: a 7-byte big-endian header (stream id, flag bits, data
// length) followed by up to 65535 data bytes.
#pragma once

#include "proto/pipe.hpp"

#include <cstddef>
#include <cstdint>

namespace mv::mux {

inline constexpr std::uint8_t flagSyn = 1;  // the sender opens the stream (client, first frame)
inline constexpr std::uint8_t flagFin = 2;  // the sender has closed the stream
inline constexpr std::uint8_t flagRst = 4;  // the stream is refused or unknown
inline constexpr std::uint8_t flagPsh = 8;  // the frame carries data

inline constexpr std::size_t kMuxHeaderLen = 7;
inline constexpr std::size_t kMuxMaxData = 65535;

struct muxFrame {
  std::uint32_t sID = 0;
  std::uint8_t flag = 0;
  std::uint16_t dataLen = 0;
  PipeChunk data;  // dataLen bytes
};

inline void PutMuxHeader(std::uint8_t* out, std::uint32_t sID, std::uint8_t flag,
                         std::uint16_t dataLen) {
  out[0] = static_cast<std::uint8_t>(sID >> 24);
  out[1] = static_cast<std::uint8_t>(sID >> 16);
  out[2] = static_cast<std::uint8_t>(sID >> 8);
  out[3] = static_cast<std::uint8_t>(sID);
  out[4] = flag;
  out[5] = static_cast<std::uint8_t>(dataLen >> 8);
  out[6] = static_cast<std::uint8_t>(dataLen);
}

// The header's fields; the data is left to the caller.
inline muxFrame ParseMuxHeader(const std::uint8_t* in) {
  muxFrame f;
  f.sID = std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
          std::uint32_t{in[3]};
  f.flag = in[4];
  f.dataLen = static_cast<std::uint16_t>(in[5] << 8 | in[6]);
  return f;
}

}  // namespace mv::mux
