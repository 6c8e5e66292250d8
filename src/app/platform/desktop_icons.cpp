#include "app/platform/desktop_icons.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/platform/picture.h"
#include "util/fs.h"

namespace tovalo_app::platform::mac {
namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;
// index.theme files are a few kilobytes; a larger one is not ours to parse.
constexpr size_t kMaxIndexThemeBytes = 1 << 20;

bool is_regular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string(fallback);
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h && h[0] == '/' ? std::string(h) : std::string();
}

// Folders holding icon themes, in the order the desktop looks in them.
std::vector<std::string> icon_bases() {
  std::vector<std::string> out;
  std::string h = home();
  std::string data_home = env_or("XDG_DATA_HOME", h.empty() ? "" : h + "/.local/share");
  if (!h.empty()) out.push_back(h + "/.icons");
  if (!data_home.empty()) out.push_back(data_home + "/icons");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string d = list.substr(start, end - start);
    if (!d.empty() && d[0] == '/') out.push_back(d + "/icons");
    start = end + 1;
  }
  return out;
}

enum class DirType { Fixed, Scalable, Threshold };
struct ThemeDir {
  std::string path;
  int size = 0, min = 0, max = 0;
  DirType type = DirType::Threshold;
};
struct Theme {
  std::string name;
  std::vector<std::string> roots;  // base/name folders that exist
  std::vector<ThemeDir> dirs;
  std::vector<std::string> inherits;
};

std::optional<Theme> load_theme(const std::string& name, const std::vector<std::string>& bases) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  Theme t;
  t.name = name;
  std::string index;
  for (const auto& b : bases) {
    std::string root = b + "/" + name;
    if (!is_dir(root)) continue;
    t.roots.push_back(root);
    if (index.empty() && is_regular(root + "/index.theme")) index = root + "/index.theme";
  }
  if (index.empty()) return std::nullopt;
  auto text = util::fs::read_file(index, kMaxIndexThemeBytes);
  if (!text) return std::nullopt;
  GKeyFile* kf = g_key_file_new();
  g_key_file_set_list_separator(kf, ',');  // index.theme lists with commas
  if (!g_key_file_load_from_data(kf, text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(kf);
    return std::nullopt;
  }
  auto list = [&](const char* group, const char* key) {
    std::vector<std::string> out;
    gsize n = 0;
    gchar** v = g_key_file_get_string_list(kf, group, key, &n, nullptr);
    for (gsize i = 0; v && i < n; ++i)
      if (v[i][0]) out.emplace_back(v[i]);
    g_strfreev(v);
    return out;
  };
  auto integer = [&](const char* group, const char* key, int dflt) {
    GError* err = nullptr;
    int v = g_key_file_get_integer(kf, group, key, &err);
    if (err) {
      g_error_free(err);
      return dflt;
    }
    return v;
  };
  t.inherits = list("Icon Theme", "Inherits");
  for (const auto& d : list("Icon Theme", "Directories")) {
    if (integer(d.c_str(), "Scale", 1) != 1) continue;
    ThemeDir td;
    td.path = d;
    td.size = integer(d.c_str(), "Size", 0);
    if (td.size <= 0) continue;
    gchar* type = g_key_file_get_string(kf, d.c_str(), "Type", nullptr);
    std::string ty = type ? type : "Threshold";
    g_free(type);
    td.type = ty == "Fixed" ? DirType::Fixed : ty == "Scalable" ? DirType::Scalable : DirType::Threshold;
    td.min = integer(d.c_str(), "MinSize", td.size);
    td.max = integer(d.c_str(), "MaxSize", td.size);
    t.dirs.push_back(std::move(td));
  }
  g_key_file_free(kf);
  return t;
}

struct Themes {
  std::vector<Theme> chain;
};

const Themes& themes() {
  static Themes* t = [] {
    auto* out = new Themes;
    auto bases = icon_bases();
    std::vector<std::string> want;
    std::string h = home();
    std::string cfg = env_or("XDG_CONFIG_HOME", h.empty() ? "" : h + "/.config");
    if (!cfg.empty()) {
      auto ini = util::fs::read_file(cfg + "/gtk-3.0/settings.ini", kMaxSettingsBytes);
      if (ini) {
        std::string name = icon_theme_from_settings(*ini);
        if (!name.empty()) want.push_back(name);
      }
    }
    // The current theme's parents come before the fallbacks; a cycle or a
    // long chain stops at a few themes.
    std::vector<std::string> tail = {"Adwaita", "hicolor"};
    for (size_t i = 0; i < want.size() + tail.size() && out->chain.size() < 8; ++i) {
      std::string name = i < want.size() ? want[i] : tail[i - want.size()];
      if (std::any_of(out->chain.begin(), out->chain.end(), [&](const Theme& x) { return x.name == name; }))
        continue;
      auto th = load_theme(name, bases);
      if (!th) continue;
      if (i < want.size())
        for (const auto& p : th->inherits)
          if (want.size() < 8) want.push_back(p);
      out->chain.push_back(std::move(*th));
    }
    return out;
  }();
  return *t;
}

}  // namespace

std::string icon_theme_from_settings(std::string_view ini) {
  GKeyFile* kf = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_data(kf, ini.data(), ini.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* v = g_key_file_get_string(kf, "Settings", "gtk-icon-theme-name", nullptr);
    if (v) out = g_strstrip(v);
    g_free(v);
  }
  g_key_file_free(kf);
  return out;
}

std::string uti_for(std::optional<std::string_view> extension, bool is_folder) {
  if (is_folder) return "inode/directory";
  const std::string generic = "application/octet-stream";
  if (!extension || extension->empty() || extension->find('\0') != std::string_view::npos) return generic;
  std::string name = "x.";
  name.append(*extension);
  gboolean uncertain = FALSE;
  gchar* ct = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  if (!ct) return generic;
  gchar* mime = g_content_type_get_mime_type(ct);
  g_free(ct);
  std::string out = mime ? mime : generic;
  g_free(mime);
  return out;
}

std::string find_theme_icon(const std::vector<std::string>& names) {
  const auto& th = themes();
  for (const auto& t : th.chain) {
    for (const auto& name : names) {
      if (name.empty() || name.find('/') != std::string::npos) continue;
      std::string larger, scalable, smaller;
      int larger_size = 0, smaller_size = 0;
      for (const auto& d : t.dirs) {
        for (const auto& root : t.roots) {
          if (d.type == DirType::Scalable || d.max > d.size) {
            std::string svg = root + "/" + d.path + "/" + name + ".svg";
            if (scalable.empty() && d.max >= kIconSide && is_regular(svg)) scalable = svg;
          }
          std::string png = root + "/" + d.path + "/" + name + ".png";
          if (d.type == DirType::Scalable || !is_regular(png)) continue;
          if (d.size >= kIconSide && (larger.empty() || d.size < larger_size)) {
            larger = png;
            larger_size = d.size;
          } else if (d.size < kIconSide && d.size > smaller_size) {
            smaller = png;
            smaller_size = d.size;
          }
        }
      }
      if (!larger.empty()) return larger;
      if (!scalable.empty()) return scalable;
      if (!smaller.empty()) return smaller;
    }
  }
  for (const auto& name : names) {
    if (name.empty() || name.find('/') != std::string::npos) continue;
    std::string p = "/usr/share/pixmaps/" + name + ".png";
    if (is_regular(p)) return p;
  }
  return "";
}

std::vector<uint8_t> resample_to_icon(const uint8_t* src, int sw, int sh) {
  std::vector<uint8_t> out(kIconBytes, 0);
  if (!src || sw <= 0 || sh <= 0) return out;
  // Fit the longer side and centre the other: a picture keeps its shape.
  int dw = sw >= sh ? kIconSide : std::max(1, int(std::lround(double(sw) * kIconSide / sh)));
  int dh = sh >= sw ? kIconSide : std::max(1, int(std::lround(double(sh) * kIconSide / sw)));
  int ox = (kIconSide - dw) / 2, oy = (kIconSide - dh) / 2;
  auto lanczos = [](double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3) return 0.0;
    double px = M_PI * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
  };
  // Weights of one axis: for each output sample the input span and weights.
  struct Tap {
    int first = 0;
    std::vector<float> w;
  };
  auto taps = [&](int in, int outn) {
    std::vector<Tap> t(outn);
    double scale = double(in) / outn, fs = std::max(1.0, scale), support = 3 * fs;
    for (int i = 0; i < outn; ++i) {
      double centre = (i + 0.5) * scale;
      int lo = std::max(0, int(std::floor(centre - support))), hi = std::min(in - 1, int(std::ceil(centre + support)));
      double sum = 0;
      t[i].first = lo;
      for (int j = lo; j <= hi; ++j) {
        double w = lanczos((j + 0.5 - centre) / fs);
        t[i].w.push_back(float(w));
        sum += w;
      }
      if (sum != 0)
        for (auto& w : t[i].w) w = float(w / sum);
    }
    return t;
  };
  auto tx = taps(sw, dw), ty = taps(sh, dh);
  std::vector<float> mid(size_t(dw) * sh * 4);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Tap& t = tx[x];
      for (size_t k = 0; k < t.w.size(); ++k) {
        const uint8_t* p = src + (size_t(y) * sw + t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.w[k] * p[c];
      }
      std::copy(acc, acc + 4, &mid[(size_t(y) * dw + x) * 4]);
    }
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Tap& t = ty[y];
      for (size_t k = 0; k < t.w.size(); ++k) {
        const float* p = &mid[((t.first + k) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += t.w[k] * p[c];
      }
      uint8_t* o = &out[(size_t(y + oy) * kIconSide + x + ox) * 4];
      float a = std::clamp(acc[3], 0.0f, 255.0f);
      o[3] = uint8_t(std::lround(a));
      // Lanczos rings: a colour may not exceed its alpha once premultiplied.
      for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::lround(std::clamp(acc[c], 0.0f, float(o[3]))));
    }
  return out;
}

IconPixels image_rgba(const std::string& file) {
  auto bytes = util::fs::read_file(file, kMaxImageFileBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  picture::Limits limits;
  limits.max_side = kMaxImageSide;
  limits.max_pixels = uint64_t(kMaxImageSide) * kMaxImageSide;
  // An icon is small: a decode that takes longer is not worth a row's wait.
  limits.time = kIconDecodeTime;
  if (picture::sniff(*bytes) == picture::Format::Svg) {
    // Drawn at the icon's size, whatever size it claims, so its own
    // dimensions cost nothing.
    auto p = picture::render_svg(std::move(*bytes), kIconSide, true, limits);
    if (!p) return std::nullopt;
    return std::move(p->rgba);
  }
  auto p = picture::decode(std::move(*bytes), limits);
  if (!p) return std::nullopt;
  picture::premultiply(*p);
  if (p->width == kIconSide && p->height == kIconSide) return std::move(p->rgba);
  return resample_to_icon(p->rgba.data(), p->width, p->height);
}

IconPixels type_icon_rgba(std::string_view mime) {
  std::string m(mime);
  if (m.empty() || m.find('\0') != std::string::npos) return std::nullopt;
  gchar* ct = g_content_type_from_mime_type(m.c_str());
  if (!ct) return std::nullopt;
  GIcon* icon = g_content_type_get_icon(ct);
  g_free(ct);
  std::vector<std::string> names;
  if (icon && G_IS_THEMED_ICON(icon)) {
    const gchar* const* v = g_themed_icon_get_names(G_THEMED_ICON(icon));
    for (size_t i = 0; v && v[i]; ++i) names.emplace_back(v[i]);
  }
  if (icon) g_object_unref(icon);
  std::string file = find_theme_icon(names);
  if (file.empty()) return std::nullopt;
  return image_rgba(file);
}

namespace {

// The metadata store is the desktop's own (a daemon behind GIO); without it
// the attribute is never set and asking would only cost a round of calls.
bool metadata_present() {
  static const bool present = [] {
    std::string h = home();
    if (h.empty()) return false;
    GFile* f = g_file_new_for_path(h.c_str());
    GFileAttributeInfoList* l = g_file_query_writable_namespaces(f, nullptr, nullptr);
    bool found = l && g_file_attribute_info_list_lookup(l, "metadata") != nullptr;
    if (l) g_file_attribute_info_list_unref(l);
    g_object_unref(f);
    return found;
  }();
  return present;
}

}  // namespace

IconPixels custom_icon_rgba(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos || !metadata_present()) return std::nullopt;
  GFile* f = g_file_new_for_path(p.c_str());
  GFileInfo* info = g_file_query_info(f, "metadata::custom-icon", G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(f);
  if (!info) return std::nullopt;
  std::string value;
  if (const char* v = g_file_info_get_attribute_string(info, "metadata::custom-icon")) value = v;
  g_object_unref(info);
  if (value.empty()) return std::nullopt;
  std::string local;
  if (value[0] == '/') {
    local = value;
  } else {
    GFile* icon = g_file_new_for_uri(value.c_str());
    if (char* lp = g_file_get_path(icon)) {
      local = lp;
      g_free(lp);
    }
    g_object_unref(icon);
  }
  if (local.empty()) return std::nullopt;
  return image_rgba(local);
}

}  // namespace tovalo_app::platform::mac
