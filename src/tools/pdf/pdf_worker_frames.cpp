/*
 * Packs and unpacks the 13-byte frame header: kind in byte 0, page in bytes 1 to 4, length in
 * bytes 5 to 12.
 */
#include "tools/pdf/pdf_worker_frames.h"

namespace pennorak::tools {
namespace {

void put(std::string& out, std::uint64_t v, int bytes) {
  // Lowest byte first, whatever the machine's own order: page 258 goes out as 02 01 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t take(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and spoil the
  // higher bits.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::string encode_worker_header(const WorkerFrameHeader& header) {
  std::string out;
  out.reserve(kWorkerHeaderSize);
  out.push_back(static_cast<char>(header.kind));
  put(out, header.page, 4);
  put(out, header.length, 8);
  return out;
}

bool decode_worker_header(std::string_view bytes, WorkerFrameHeader& header) {
  if (bytes.size() < kWorkerHeaderSize) return false;
  const auto kind = static_cast<WorkerFrame>(bytes[0]);
  switch (kind) {
    case WorkerFrame::Start:
    case WorkerFrame::Ended:
    case WorkerFrame::Text:
    case WorkerFrame::Bitmap:
    case WorkerFrame::Failed:
    case WorkerFrame::Done:
      break;
    default:
      return false;
  }
  // Reached only for a known kind, so a refused header leaves the caller's struct unchanged.
  header.kind = kind;
  header.page = static_cast<std::uint32_t>(take(bytes, 1, 4));
  header.length = take(bytes, 5, 8);
  return true;
}

}  // namespace pennorak::tools
