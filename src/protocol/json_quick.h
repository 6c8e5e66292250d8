// The quick reader of frame bodies: one pass straight into the records,
// for bodies shaped the way our own writer writes them ("msg" first, every
// field of the right type, no duplicates, strings without surrogate
// escapes, numbers that fit). It answers nothing for anything else, valid
// or not, and the caller then takes the strict reader, which alone words
// every failure. So whatever the quick reader returns, the strict reader
// returns too.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/messages.h"
#include "util/error.h"

namespace protocol::detail {

std::optional<Request> quick_decode_request(std::string_view body);
std::optional<Response> quick_decode_response(std::string_view body);

// The strict reader alone, as decode_request and decode_response fall
// back to it.
util::Result<Request> strict_decode_request(std::string_view body);
util::Result<Response> strict_decode_response(std::string_view body);

}  // namespace protocol::detail
