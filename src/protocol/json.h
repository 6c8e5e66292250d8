// The JSON text of requests and responses: compact, "msg" first, fields in
// declared order; and the strict readers for frame bodies.
//
// Reader errors are util::Error values with one message. Failures about the
// JSON text itself or about the "msg" tag end with " at line L column C"
// (where reading stopped: L counts from 1, C is the number of bytes read on
// that line); failures about the fields of a message carry no position.
// The precedence is: syntax errors and tag failures in document order, then
// a missing "msg", then field failures in document order (then missing
// fields in declared order), then "trailing characters".
#pragma once

#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "util/error.h"

namespace protocol {

// Arrays and objects may nest this deep, the message object counting as the
// first level; one level more fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// ----------------------------------------------------------------- writing

// Appends the compact JSON of a request. Writing itself cannot fail; use
// check_request first (protocol::encode does) to refuse texts the daemon
// could not use.
void write_json(std::string& out, const Request& req);

// Appends the compact JSON of a response. Texts that are not valid UTF-8
// are written with U+FFFD in place of each invalid sequence, so the body is
// always JSON a client can read.
void write_json(std::string& out, const Response& resp);

// The compact JSON alone, in a buffer that starts with room for 128 bytes.
std::string to_json(const Request& req);
std::string to_json(const Response& resp);

// Refuses a request the daemon could not use as meant: a text that is not
// valid UTF-8 (the body would not be JSON), and a path or volume name with
// a NUL byte (C calls would cut it short).
util::Status check_request(const Request& req);

// The JSON number form of a duration: shortest text that reads back to the
// same double; whole numbers keep ".0"; plain notation from 1e-5 up to but
// excluding 1e16, otherwise exponent form (9e-6, 1.5e-7, 1e+16); not finite
// becomes null.
void append_json_f64(std::string& out, double value);

// ----------------------------------------------------------------- reading

// Strict reading of one frame body: white space may surround the object,
// nothing else may follow it. A body shaped as our own writer writes it is
// read in one quick pass (protocol/json_quick.h) with the same result;
// anything else, and every failure, goes through the full reader.
util::Result<Request> decode_request(std::string_view body);
util::Result<Response> decode_response(std::string_view body);

}  // namespace protocol
