#pragma once
// What the page worker and its caller say to each other: one JSON request
// from the caller, then frames from the worker, each a fixed header (kind,
// page, payload length) and its payload.
#include <cstdint>
#include <string>
#include <string_view>

namespace pennorak::tools {

enum class WorkerFrame : std::uint8_t {
  Start = 'S',   // a page is begun: its time runs
  Ended = 'X',   // a page's text was read, or its reading failed
  Text = 'P',    // a page's text, once all are read
  Bitmap = 'B',  // a page's pixels, which end its drawing: width, height,
                 // stride (int32 each), rows
  Failed = 'F',  // the run's failure text
  Done = 'E',    // the run ended well
};

struct WorkerFrameHeader {
  WorkerFrame kind = WorkerFrame::Done;
  std::uint32_t page = 0;
  std::uint64_t length = 0;
};

inline constexpr std::size_t kWorkerHeaderSize = 13;
// The largest payload a caller takes: a bitmap at the drawing bound
// (512 MiB) with room to spare.
inline constexpr std::uint64_t kMaxWorkerPayload = 640ull << 20;

std::string encode_worker_header(const WorkerFrameHeader& header);
// False when the bytes are no header (an unknown kind).
bool decode_worker_header(std::string_view bytes, WorkerFrameHeader& header);

}  // namespace pennorak::tools
