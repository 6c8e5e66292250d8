#include "app/ui/settings/folder_browser.h"

#include <imgui.h>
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
#include "app/ui/settings/settings_controls.h"
#include "app/ui/widgets/confirm_alert.h"
#include "app/ui/widgets/text_field.h"
#include "app/ui/widgets/window_look.h"
#include "util/debug_form.h"
#include "util/folder_reader.h"
#include "util/paths.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::settings {
namespace {

using i18n::Text;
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
    note_ = std::string(i18n::tr(Text::EnterFullPath));
    return;
  }
  note_.reset();
  selected_.reset();
  field_active_ = false;
  current_ = util::paths::normalize(path);
  field_ = text::printable(current_);
  start_load();
}

void FolderBrowser::set_show_hidden(bool on) {
  if (show_hidden_ == on) return;
  show_hidden_ = on;
  selected_.reset();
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
  const std::vector<std::string>* names = result && result->has_value() ? &(*result)->names : nullptr;

  // The list's keys while the path field does not have the keyboard:
  // arrows move the selection, Return opens the selected folder.
  std::optional<std::string> go_into;
  if (!field_active_ && names && !names->empty()) {
    auto at = selected_ ? std::find(names->begin(), names->end(), *selected_) : names->end();
    bool down = frame.take_key_exact(host::Key::Down), up = !down && frame.take_key_exact(host::Key::Up);
    if (down || up) {
      size_t i = at == names->end() ? (down ? 0 : names->size() - 1)
                 : down              ? std::min(size_t(at - names->begin()) + 1, names->size() - 1)
                                     : size_t(at - names->begin()) - (at != names->begin());
      selected_ = (*names)[i];
      scroll_to_selected_ = true;
    }
    if (at != names->end() && (frame.take_key_exact(host::Key::Enter) || frame.take_key_exact(host::Key::KeypadEnter)))
      go_into = *selected_;
  }

  // The settings window's own colours: its controls, its accent, the
  // result list's selection.
  const bool dark = settings_view::style_is_dark();
  const auto c = settings_view::SettingsColors::make(dark);
  const auto list_look = look::colors(dark);
  using settings_view::im;
  using settings_view::scaled;
  ImGuiIO& io = ImGui::GetIO();
  const float s = host::font::scale();
  const unsigned text_color = im(c.label);
  const unsigned dim_color = im(c.secondary);
  const unsigned warn_color = im(c.error);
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

  const std::pair<ImGuiCol, unsigned> colours[] = {
      {ImGuiCol_Text, text_color},
      {ImGuiCol_TextDisabled, dim_color},
      {ImGuiCol_ChildBg, dark ? IM_COL32(44, 48, 56, 255) : IM_COL32(255, 255, 255, 255)},
      {ImGuiCol_Border, im(dark ? settings_view::Rgba{41, 41, 41, 41} : settings_view::Rgba{0, 0, 0, 31})},
      {ImGuiCol_FrameBg, im(c.control_fill)},
      {ImGuiCol_FrameBgHovered, im(scaled(c.control_fill, 1.5f))},
      {ImGuiCol_FrameBgActive, im(scaled(c.control_fill, 2))},
      {ImGuiCol_CheckMark, im(c.accent)},
      {ImGuiCol_TextSelectedBg, im(scaled(c.accent, 0.35f))},
      {ImGuiCol_NavHighlight, im(c.accent)},
      {ImGuiCol_Button, im(c.button_fill)},
      {ImGuiCol_ButtonHovered, im(scaled(c.button_fill, 1.5f))},
      {ImGuiCol_ButtonActive, im(scaled(c.button_fill, 2))},
      {ImGuiCol_Header, list_look.row_selected},
      {ImGuiCol_HeaderHovered, list_look.row_hover},
      {ImGuiCol_HeaderActive, list_look.row_selected},
      {ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0)},
      {ImGuiCol_ScrollbarGrab, im(scaled(c.secondary, 0.5f))},
      {ImGuiCol_ScrollbarGrabHovered, im(scaled(c.secondary, 0.7f))},
      {ImGuiCol_ScrollbarGrabActive, im(c.secondary)},
  };
  for (const auto& [col, value] : colours) ImGui::PushStyleColor(col, value);
  // A button in the body's look; the one that decides in the accent.
  auto button = [&](const char* label, ImVec2 size, bool primary) {
    if (primary) {
      ImGui::PushStyleColor(ImGuiCol_Button, im(c.accent));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im(scaled(c.accent, 1.15f)));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, im(scaled(c.accent, 0.85f)));
      ImGui::PushStyleColor(ImGuiCol_Text, im(c.on_accent));
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, im(c.button_text));
    }
    bool pressed = ImGui::Button(label, size);
    ImGui::PopStyleColor(primary ? 4 : 1);
    return pressed;
  };

  // The panel, centred, as large as the window allows up to its own size.
  const ImVec2 size(std::min(io.DisplaySize.x - 24 * s, 560 * s), std::min(io.DisplaySize.y - 24 * s, 460 * s));
  ImGui::SetCursorPos(ImVec2((io.DisplaySize.x - size.x) / 2, (io.DisplaySize.y - size.y) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 12 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  // Field and check box stand out from the panel's fill by their edges.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::BeginChild("##folder-browser", size, true, ImGuiWindowFlags_AlwaysUseWindowPadding);

  text_here(i18n::tr(Text::ChooseAFolder), text_color);
  ImGui::Spacing();

  // Up, then the path field; Return in the field goes there.
  ImGui::BeginDisabled(current_ == "/");
  if (button(i18n::tr(Text::FolderUp).data(), ImVec2(0, 0), false)) go_up();
  ImGui::EndDisabled();
  hits_.up = last_item();
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  if (text_field("##folder-browser-path", &field_, ImGuiInputTextFlags_EnterReturnsTrue)) {
    // Typed text is UTF-8; a field still showing the printable form of a
    // name that is not would name another folder, so it moves only when
    // the text was changed.
    if (field_ != text::printable(current_)) go_to(field_);
  }
  field_active_ = ImGui::IsItemActive();
  hits_.field = last_item();
  if (note_) text_here(*note_, warn_color);

  // The subfolders: a click selects one, a double click (or Return) goes
  // in, as in any file chooser; a single click going in would take the
  // second click of a double one into the folder below.
  const float buttons_h = ImGui::GetFrameHeightWithSpacing() + 8 * s;
  float list_h = std::max(60 * s, ImGui::GetContentRegionAvail().y - buttons_h);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im(c.control_fill));
  ImGui::BeginChild("##folder-browser-list", ImVec2(0, list_h), true);
  ImGui::PopStyleColor();
  if (!result) {
    text_here(i18n::tr(Text::FolderLoading), dim_color);
  } else if (!result->has_value()) {
    std::string why = i18n::fill(i18n::tr(Text::FolderCannotBeRead),
                                 {{"reason", i18n::system_errors_shown(text::printable(result->error().to_string()))}});
    float size_px = ImGui::GetFontSize();
    for (const auto& line : platform::mac::wrap_text(why, ImGui::GetContentRegionAvail().x, [&](std::string_view t) {
           return host::measure_text(size_px, t).first;
         }))
      text_here(line, warn_color);
  } else {
    const FolderListing& l = **result;
    if (l.names.empty()) text_here(i18n::tr(Text::NoSubfolders), dim_color);
    ImGuiListClipper clipper;
    clipper.Begin(int(l.names.size()));
    if (std::exchange(scroll_to_selected_, false) && selected_) {
      auto at = std::find(l.names.begin(), l.names.end(), *selected_);
      if (at != l.names.end()) {
        float row_h = ImGui::GetTextLineHeightWithSpacing(), y = float(at - l.names.begin()) * row_h;
        float top = ImGui::GetScrollY(), view = ImGui::GetWindowHeight() - 2 * ImGui::GetStyle().WindowPadding.y;
        if (y < top) ImGui::SetScrollY(y);
        else if (y + row_h > top + view) ImGui::SetScrollY(y + row_h - view);
      }
    }
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const std::string& name = l.names[size_t(i)];
        ImGui::PushID(i);
        ImVec2 at = ImGui::GetCursorScreenPos();
        if (ImGui::Selectable("##row", selected_ == name, ImGuiSelectableFlags_AllowDoubleClick)) {
          selected_ = name;
          if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) go_into = name;
        }
        hits_.rows.emplace_back(name, last_item());
        host::draw_text(ImGui::GetWindowDrawList(), ImGui::GetFontSize(), at.x + 4 * s, at.y, text_color,
                        text::printable(name));
        ImGui::PopID();
      }
    if (l.more)
      text_here(i18n::fill(i18n::tr(Text::MoreSubfoldersNotListed), {{"n", std::to_string(l.more)}}), dim_color);
  }
  ImGui::EndChild();
  if (go_into) enter(*go_into);

  // The hidden-folder switch on the left, Cancel and Choose on the right.
  bool hidden = show_hidden_;
  if (ImGui::Checkbox(i18n::tr(Text::ShowHiddenFolders).data(), &hidden)) set_show_hidden(hidden);
  hits_.hidden = last_item();
  const std::string cancel(i18n::tr(Text::FolderBrowserCancel)), choose(i18n::tr(Text::FolderBrowserChoose));
  const ImGuiStyle& st = ImGui::GetStyle();
  float cw = ImGui::CalcTextSize(cancel.c_str()).x + 2 * st.FramePadding.x + 16 * s;
  float kw = ImGui::CalcTextSize(choose.c_str()).x + 2 * st.FramePadding.x + 16 * s;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - cw - kw - st.ItemSpacing.x));
  if (button(cancel.c_str(), ImVec2(cw, 0), false)) {
    log_to(Level::Info, kTarget, "文件夹浏览:用户取消");
    finish({.kind = Kind::Cancelled});
  }
  hits_.cancel = last_item();
  ImGui::SameLine();
  ImGui::BeginDisabled(!can_choose || outcome.has_value());
  // The selected subfolder when there is one, as a chooser's list has it;
  // else the folder shown.
  if (button(choose.c_str(), ImVec2(kw, 0), true) && !outcome)
    finish({.kind = Kind::Chosen, .path = selected_ ? util::paths::join(current_, *selected_) : current_});
  ImGui::EndDisabled();
  hits_.choose = last_item();

  ImGui::EndChild();
  ImGui::PopStyleVar(4);
  ImGui::PopStyleColor(int(std::size(colours)));
  ImGui::End();
  if (outcome && outcome->kind == Kind::Chosen)
    log_to(Level::Info, kTarget, "文件夹浏览:选中 {}", util::debug_str(outcome->path));
  return outcome;
}

}  // namespace tovalo_app::ui::settings
