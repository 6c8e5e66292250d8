// Wire codec speed on the largest search answer: 1,000 hits written to their
// compact JSON and read back. Target: under 1 ms per round trip. The read
// is timed twice in each round, as callers get it (the quick reader, the
// strict one behind it) and through the strict reader alone, so the two
// figures come from the same run.
//
// Usage: protocol_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/measure.h"
#include "common/sample_answer.h"
#include "protocol/json.h"
#include "protocol/json_quick.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

using bench::median;

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const protocol::Response resp = bench::sample_answer(1000);
  const size_t hits = std::get<protocol::response::Query>(resp).entries.size();

  std::vector<double> encode_us, decode_us, strict_us, round_us;
  size_t body_size = 0;
  for (int r = 0; r < rounds + 5; ++r) {
    auto t0 = Clock::now();
    std::string body = protocol::to_json(resp);
    const double enc = us_since(t0);
    auto t1 = Clock::now();
    auto back = protocol::decode_response(body);
    const double dec = us_since(t1);
    auto t2 = Clock::now();
    auto strict = protocol::detail::strict_decode_response(body);
    const double strict_dec = us_since(t2);
    if (!back || *back != resp || !strict || *strict != resp) {
      std::fprintf(stderr, "round trip failed: %s\n",
                   !back ? back.error().to_string().c_str() : !strict ? strict.error().to_string().c_str()
                                                                    : "values differ");
      return 1;
    }
    body_size = body.size();
    if (r < 5) continue;  // warm-up
    encode_us.push_back(enc);
    decode_us.push_back(dec);
    strict_us.push_back(strict_dec);
    round_us.push_back(enc + dec);
  }

  // The best run shows the codec's own cost on a machine shared with other
  // work; the median what a caller can expect.
  fmt::print("protocol: {}-hit query response, body {} bytes, {} rounds\n", hits, body_size, rounds);
  fmt::print("                median      best\n");
  fmt::print("  encode      {:8.1f} us {:8.1f} us\n", median(encode_us), best(encode_us));
  fmt::print("  decode      {:8.1f} us {:8.1f} us\n", median(decode_us), best(decode_us));
  fmt::print("  strict only {:8.1f} us {:8.1f} us\n", median(strict_us), best(strict_us));
  fmt::print("  round trip  {:8.1f} us {:8.1f} us  (target < 1000 us)\n", median(round_us), best(round_us));
  return 0;
}
