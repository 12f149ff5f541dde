/*
 * Rebuilds messages from a byte stream cut at arbitrary places. Feed moves between header and
 * payload, keeping its progress in members so that a piece may stop anywhere, and hands each
 * finished frame to the sink. After the end marker it only counts bytes. Finish reads the state
 * left behind to tell whether the input stopped inside a message.
 */
#include "FrameDecoder.h"

#include <algorithm>
#include <utility>

namespace ostrelio {

FrameDecoder::FrameDecoder(Sink sink, std::size_t headLimit) : sink_(std::move(sink)), headLimit_(headLimit) {}

void FrameDecoder::Feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    switch (state_) {
      case State::kEnded:
        summary_.trailingBytes += size;
        offset_ += size;
        return;

      case State::kHeader: {
        // Takes no more than the header still lacks: pieces of 3 and 10 bytes give 3, then 5, and
        // the other 5 go on as payload.
        const std::size_t take = std::min(size, sizeof header_ - headerHave_);
        std::copy(data, data + take, header_ + headerHave_);
        headerHave_ += take;
        data += take;
        size -= take;
        offset_ += take;
        if (headerHave_ < sizeof header_) break;
        current_ = Frame();
        // The whole header is already counted in offset_, so its size is taken off to get where it
        // began.
        current_.offset = offset_ - sizeof header_;
        current_.length = Ostrel::Core::DecodeMessageLength(header_);
        headerHave_ = 0;
        payloadHave_ = 0;
        if (current_.length == 0) {
          summary_.endMarker = true;
          state_ = State::kEnded;
          sink_(current_);
        } else {
          state_ = State::kPayload;
        }
        break;
      }

      case State::kPayload: {
        const std::uint64_t missing = current_.length - payloadHave_;
        // Compared in 64 bits, so a huge announced length is not cut down before the minimum is
        // taken.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, missing));
        if (current_.head.size() < headLimit_) {
          const std::size_t keep = std::min(take, headLimit_ - current_.head.size());
          current_.head.insert(current_.head.end(), data, data + keep);
        }
        payloadHave_ += take;
        data += take;
        size -= take;
        offset_ += take;
        if (payloadHave_ == current_.length) {
          ++summary_.messages;
          summary_.payloadBytes += current_.length;
          // State and summary are settled before the sink runs.
          state_ = State::kHeader;
          sink_(current_);
        }
        break;
      }
    }
  }
}

DecodeSummary FrameDecoder::Finish() const {
  DecodeSummary summary = summary_;
  // With no header byte read, the input stopped between two messages, which is no truncation.
  if (state_ == State::kHeader && headerHave_ > 0) {
    summary.truncation = DecodeSummary::Truncation::kHeader;
    summary.truncatedOffset = offset_ - headerHave_;
    summary.present = headerHave_;
    summary.wanted = sizeof header_;
  } else if (state_ == State::kPayload) {
    summary.truncation = DecodeSummary::Truncation::kPayload;
    summary.truncatedOffset = current_.offset;
    summary.present = payloadHave_;
    summary.wanted = current_.length;
  }
  return summary;
}

}  // namespace ostrelio
