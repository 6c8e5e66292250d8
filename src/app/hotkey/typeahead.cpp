#include "app/hotkey/typeahead.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalo_app::hotkey::typeahead {
namespace {

struct State {
  std::mutex mu;
  std::vector<uint32_t> kept;
  std::optional<std::chrono::steady_clock::time_point> since;  // holding since
  bool taken = false;
  bool escaped = false;
};

State& state() {
  static State s;
  return s;
}

std::atomic<bool> g_wanted{true};
std::atomic<uint32_t> g_summon{0};

}  // namespace

void set_summon_id(uint32_t id) { g_summon.store(id, std::memory_order_relaxed); }
uint32_t summon_id() { return g_summon.load(std::memory_order_relaxed); }

void set_wanted(bool w) { g_wanted.store(w, std::memory_order_relaxed); }
bool wanted() { return g_wanted.load(std::memory_order_relaxed); }

void begin(std::chrono::steady_clock::time_point now) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.kept.clear();
  s.since = now;
  s.taken = false;
  s.escaped = false;
}

void escape() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Also once the palette has taken the keys: until the keyboard is given
  // back, an Escape still comes here rather than to the palette.
  s.kept.clear();
  s.taken = true;
  s.escaped = true;
}

void key(uint32_t cp) {
  if (cp == 0) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (cp == 8) {
    if (!s.kept.empty()) s.kept.pop_back();
    return;
  }
  if (s.kept.size() < kMaxKept) s.kept.push_back(cp);
}

bool holding(std::chrono::steady_clock::time_point now) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.since) return false;
  if (s.taken || now - *s.since >= kHoldLimit) {
    s.since.reset();
    return false;
  }
  return true;
}

std::vector<uint32_t> take() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.since) s.taken = true;
  return std::exchange(s.kept, {});
}

bool take_escape() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return std::exchange(s.escaped, false);
}

uint32_t code_point_of_keysym(uint32_t keysym) {
  if (keysym == 0xff08) return 8;  // BackSpace
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return keysym;
  if ((keysym & 0xff000000u) == 0x01000000u) {
    uint32_t cp = keysym & 0x00ffffffu;
    return cp >= 0x20 && cp <= 0x10ffff && !(cp >= 0x7f && cp < 0xa0) ? cp : 0;
  }
  // The keypad's digits and signs type too.
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return '0' + (keysym - 0xffb0);
  switch (keysym) {
    case 0xff80: return ' ';
    case 0xffaa: return '*';
    case 0xffab: return '+';
    case 0xffad: return '-';
    case 0xffae: return '.';
    case 0xffaf: return '/';
    default: return 0;
  }
}

void reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.kept.clear();
  s.since.reset();
  s.taken = false;
  s.escaped = false;
  g_wanted.store(true, std::memory_order_relaxed);
}

}  // namespace tovalo_app::hotkey::typeahead
