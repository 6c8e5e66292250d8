#include "app/ui/settings/folder_browser.h"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/i18n/i18n.h"
#include "app/logger/logger.h"
#include "app/text.h"
#include "app/ui/host/fonts.h"
#include "app/ui/widgets/confirm_alert.h"
#include "util/debug_form.h"
#include "util/folder_reader.h"
#include "util/paths.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::settings {
namespace {

using util::log::Level;
constexpr std::string_view kTarget = "tovalo_app::ui::settings";
using Kind = platform::mac::PickOutcome::Kind;
// Names held while a folder is read, so that a folder of millions of
// entries costs a bounded amount of memory; the count goes on.
constexpr size_t kMaxHeld = 100000;

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Letters without case first, so "docs" sits beside "Docs"; bytes decide
// the rest, so the order is total.
bool name_less(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i])), y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Whether the folder may be chosen after its listing failed: one that is
// there but unreadable may still be excluded; one that is not there may not.
bool choosable_after(const util::Error& e) {
  int code = e.os_code();
  return code != ENOENT && code != ENOTDIR && code != ENAMETOOLONG && code != ELOOP;
}

}  // namespace

util::Result<FolderListing> list_subfolders(const std::string& path, bool show_hidden, size_t limit) {
  auto& disk = util::fs::disk();
  auto folder = disk.open(util::fs::kNoFolder, path, util::fs::Follow::Yes);
  if (!folder) return std::unexpected(std::move(folder.error()));
  FolderListing out;
  std::vector<std::string> names;
  size_t seen = 0;
  util::fs::ListBuffer buffer;
  auto listed = util::fs::list(disk, folder->get(), buffer, [&](const util::fs::FolderItem& item) {
    bool dir = item.type == DT_DIR;
    if (item.type == DT_LNK || item.type == DT_UNKNOWN) {
      // A link to a folder is a way into it, as the user sees it.
      struct stat st {};
      dir = ::fstatat(folder->get(), std::string(item.name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) return true;
    if (item.name.front() == '.') {
      ++out.hidden;
      if (!show_hidden) return true;
    }
    ++seen;
    if (names.size() < kMaxHeld) names.emplace_back(item.name);
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(names.begin(), names.end(), name_less);
  if (names.size() > limit) names.resize(limit);
  out.more = seen - names.size();
  out.names = std::move(names);
  return out;
}

std::string parent_folder(const std::string& path) {
  std::string p = util::paths::normalize(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

struct FolderBrowser::Load {
  std::atomic<bool> wanted{true};
  std::mutex mu;
  bool done = false;
  std::optional<util::Result<FolderListing>> result;
};

FolderBrowser::FolderBrowser(std::function<void()> repaint) : repaint_(std::move(repaint)) {}
FolderBrowser::~FolderBrowser() = default;

void FolderBrowser::open(std::string start_dir) {
  if (start_dir.empty() || !is_folder(start_dir)) {
    const char* home = std::getenv("HOME");
    start_dir = home && *home == '/' && is_folder(home) ? home : "/";
  }
  open_ = true;
  focus_panel_ = true;
  note_.reset();
  go_to(std::move(start_dir));
}

void FolderBrowser::close() {
  open_ = false;
  if (load_) load_->wanted = false;
  load_.reset();
}

bool FolderBrowser::loaded() const {
  if (!load_) return false;
  std::lock_guard lock(load_->mu);
  return load_->done;
}

void FolderBrowser::enter(const std::string& name) { go_to(util::paths::join(current_, name)); }

void FolderBrowser::go_up() { go_to(parent_folder(current_)); }

void FolderBrowser::go_to(std::string path) {
  if (path.empty() || path.front() != '/') {
    note_ = std::string(i18n::pick("请输入以 / 开头的完整路径", "Enter a full path beginning with /"));
    return;
  }
  note_.reset();
  current_ = util::paths::normalize(path);
  field_ = text::printable(current_);
  start_load();
}

void FolderBrowser::set_show_hidden(bool on) {
  if (show_hidden_ == on) return;
  show_hidden_ = on;
  if (open_) start_load();
}

void FolderBrowser::start_load() {
  if (load_) load_->wanted = false;
  auto load = std::make_shared<Load>();
  load_ = load;
  auto body = [load, path = current_, hidden = show_hidden_, repaint = repaint_] {
    auto listing = list_subfolders(path, hidden);
    {
      std::lock_guard lock(load->mu);
      load->result = std::move(listing);
      load->done = true;
    }
    // Nobody waits for a listing the browser has moved on from.
    if (repaint && load->wanted) repaint();
  };
  try {
    // Detached: a folder on a stuck mount holds only this thread.
    std::thread([body] {
      util::set_current_thread_name("folder-browser");
      try {
        body();
      } catch (const std::exception& e) {
        log_to(Level::Error, kTarget, "文件夹浏览线程异常: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    log_to(Level::Warn, kTarget, "文件夹浏览线程启动失败,就地读取: {}", e.what());
    body();
  }
}

namespace {

host::Rect last_item() {
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {a.x, a.y, b.x - a.x, b.y - a.y};
}

// Text through the host's drawing, which also notes the characters a name
// brings, so that the font atlas grows to hold them.
void text_here(std::string_view text, unsigned color) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  float size = ImGui::GetFontSize();
  auto [w, h] = host::measure_text(size, text);
  host::draw_text(ImGui::GetWindowDrawList(), size, at.x, at.y, color, text);
  ImGui::Dummy(ImVec2(w, h));
}

}  // namespace

std::optional<platform::mac::PickOutcome> FolderBrowser::draw(host::Frame& frame) {
  if (!open_) return std::nullopt;
  hits_ = {};
  std::optional<platform::mac::PickOutcome> outcome;
  auto finish = [&](platform::mac::PickOutcome o) {
    outcome = std::move(o);
    close();
  };
  if (frame.take_key(host::Key::Escape)) {
    log_to(Level::Info, kTarget, "文件夹浏览:用户取消");
    finish({.kind = Kind::Cancelled});
    return outcome;
  }

  // What the listing thread has to show, copied out under its lock.
  std::optional<util::Result<FolderListing>> result;
  if (load_) {
    std::lock_guard lock(load_->mu);
    if (load_->done) result = load_->result;
  }
  const bool can_choose = result && (result->has_value() || choosable_after(result->error()));

  ImGuiIO& io = ImGui::GetIO();
  const float s = host::font::scale();
  const unsigned text_color = ImGui::GetColorU32(ImGuiCol_Text);
  const unsigned dim_color = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  const unsigned warn_color = IM_COL32(214, 72, 60, 255);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // Over the window's own content, which takes no input meanwhile.
  if (std::exchange(focus_panel_, false)) ImGui::SetNextWindowFocus();
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.35f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##folder-browser-backdrop", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  // The panel, centred, as large as the window allows up to its own size.
  const ImVec2 size(std::min(io.DisplaySize.x - 24 * s, 560 * s), std::min(io.DisplaySize.y - 24 * s, 460 * s));
  ImGui::SetCursorPos(ImVec2((io.DisplaySize.x - size.x) / 2, (io.DisplaySize.y - size.y) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 12 * s));
  // Field and check box stand out from the panel's fill by their edges.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
  ImGui::BeginChild("##folder-browser", size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleColor();

  text_here(i18n::pick("选择文件夹", "Choose a Folder"), text_color);
  ImGui::Spacing();

  // Up, then the path field; Return in the field goes there.
  ImGui::BeginDisabled(current_ == "/");
  if (ImGui::Button(i18n::pick("上一级", "Up").data())) go_up();
  ImGui::EndDisabled();
  hits_.up = last_item();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  if (ImGui::InputText("##folder-browser-path", &field_, ImGuiInputTextFlags_EnterReturnsTrue)) {
    // Typed text is UTF-8; a field still showing the printable form of a
    // name that is not would name another folder, so it moves only when
    // the text was changed.
    if (field_ != text::printable(current_)) go_to(field_);
  }
  hits_.field = last_item();
  if (note_) text_here(*note_, warn_color);

  // The subfolders; a click goes in.
  const float buttons_h = ImGui::GetFrameHeightWithSpacing() + 8 * s;
  float list_h = std::max(60 * s, ImGui::GetContentRegionAvail().y - buttons_h);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
  ImGui::BeginChild("##folder-browser-list", ImVec2(0, list_h), true);
  ImGui::PopStyleColor();
  std::optional<std::string> go_into;
  if (!result) {
    text_here(i18n::pick("正在读取…", "Loading…"), dim_color);
  } else if (!result->has_value()) {
    std::string why = fmt::format("{}{}", i18n::pick("无法读取此文件夹:", "This folder cannot be read: "),
                                  text::printable(result->error().to_string()));
    float size_px = ImGui::GetFontSize();
    for (const auto& line : platform::mac::wrap_text(why, ImGui::GetContentRegionAvail().x, [&](std::string_view t) {
           return host::measure_text(size_px, t).first;
         }))
      text_here(line, warn_color);
  } else {
    const FolderListing& l = **result;
    if (l.names.empty()) text_here(i18n::pick("没有子文件夹", "No subfolders"), dim_color);
    ImGuiListClipper clipper;
    clipper.Begin(int(l.names.size()));
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const std::string& name = l.names[size_t(i)];
        ImGui::PushID(i);
        ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::Selectable("##row", false)) go_into = name;
        hits_.rows.emplace_back(name, last_item());
        host::draw_text(ImGui::GetWindowDrawList(), ImGui::GetFontSize(), at.x + 4 * s, at.y, text_color,
                        text::printable(name));
        ImGui::PopID();
      }
    if (l.more)
      text_here(fmt::format("{}{}", i18n::pick("另有未列出的子文件夹:", "More subfolders not listed: "), l.more),
                dim_color);
  }
  ImGui::EndChild();
  if (go_into) enter(*go_into);

  // The hidden-folder switch on the left, Cancel and Choose on the right.
  bool hidden = show_hidden_;
  if (ImGui::Checkbox(i18n::pick("显示隐藏文件夹", "Show hidden folders").data(), &hidden)) set_show_hidden(hidden);
  hits_.hidden = last_item();
  const std::string cancel(i18n::pick("取消", "Cancel")), choose(i18n::pick("选择", "Choose"));
  const ImGuiStyle& st = ImGui::GetStyle();
  float cw = ImGui::CalcTextSize(cancel.c_str()).x + 2 * st.FramePadding.x + 16 * s;
  float kw = ImGui::CalcTextSize(choose.c_str()).x + 2 * st.FramePadding.x + 16 * s;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - cw - kw - st.ItemSpacing.x));
  if (ImGui::Button(cancel.c_str(), ImVec2(cw, 0))) {
    log_to(Level::Info, kTarget, "文件夹浏览:用户取消");
    finish({.kind = Kind::Cancelled});
  }
  hits_.cancel = last_item();
  ImGui::SameLine();
  ImGui::BeginDisabled(!can_choose || outcome.has_value());
  if (ImGui::Button(choose.c_str(), ImVec2(kw, 0)) && !outcome) finish({.kind = Kind::Chosen, .path = current_});
  ImGui::EndDisabled();
  hits_.choose = last_item();

  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::End();
  if (outcome && outcome->kind == Kind::Chosen)
    log_to(Level::Info, kTarget, "文件夹浏览:选中 {}", util::debug_str(outcome->path));
  return outcome;
}

}  // namespace tovalo_app::ui::settings
