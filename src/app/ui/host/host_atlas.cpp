// The font atlas on the host's side: built on a thread of its own, swapped
// in between frames, grown by parts as texts need more characters, and
// uploaded as the one texture every window draws its text from.
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "app/ui/host/host_glfw.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tovalo_app::ui::host {
namespace {

// Texture swizzles are core from GL 3.3; the software renderer offers
// more than the 3.2 asked for.
bool swizzle_supported() {
  const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (!v || std::sscanf(v, "%d.%d", &major, &minor) != 2) return false;
  return major > 3 || (major == 3 && minor >= 3);
}

}  // namespace

// Builds an atlas, or a part of one with `chars`, on the "font-atlas"
// thread; the loop installs it between frames.
void GlfwHost::build_fonts_async(FontOptions options, std::vector<CodePoint> chars, bool part) {
  pending_fonts_->building = true;
  pending_fonts_->asked = Clock::now();
  int width = fonts_ ? fonts_->tex_w : 0;
  std::thread([ctx = ctx_, pending = pending_fonts_, options = std::move(options), chars = std::move(chars), part,
               width] {
    util::set_current_thread_name("font-atlas");
    std::unique_ptr<Fonts> built;
    try {
      built = part ? Fonts::build_part(options, chars, width) : Fonts::build(options);
    } catch (const std::exception& e) {
      util::log::write(util::log::Level::Error, kTarget, fmt::format("字体图集构建异常: {}", e.what()));
    }
    {
      std::lock_guard lock(pending->mu);
      pending->fonts = std::move(built);
      pending->part = part;
      pending->done = true;
    }
    ctx->post_main([] {});
  }).detach();
}

// Characters drawn that the atlas lacks: a part of them, one at a time.
void GlfwHost::grow_fonts() {
  if (pending_fonts_->building) return;
  // The faces for the scripts the two families lack are fontconfig's to
  // find: an atlas built without it is built again once it answers.
  if (fonts_->without_fontconfig && !rebuilt_for_fontconfig_ && fontconfig_answered()) {
    rebuilt_for_fontconfig_ = true;
    util::log::write(util::log::Level::Info, kTarget, "字体图集重建:fontconfig 已应答,按其字体重建");
    build_fonts_async(fonts_->options, {}, false);
    return;
  }
  if (auto next = take_growth()) {
    auto chars = fonts_->part_chars(*next);
    util::log::write(util::log::Level::Info, kTarget, fmt::format("字体图集扩充:新增 {} 个字符,后台烘焙", chars.size()));
    build_fonts_async(std::move(*next), std::move(chars), true);
  }
}

void GlfwHost::swap_fonts_if_ready() {
  std::unique_ptr<Fonts> ready;
  bool part = false;
  {
    std::lock_guard lock(pending_fonts_->mu);
    if (!pending_fonts_->done) return;
    // A part goes below the texture's rows: it waits for the texture,
    // which the first window made uploads.
    if (pending_fonts_->part && pending_fonts_->fonts && !font_texture_) return;
    pending_fonts_->done = false;
    pending_fonts_->building = false;
    ready = std::move(pending_fonts_->fonts);
    part = pending_fonts_->part;
  }
  if (!ready) {
    ctx_->set_fonts_ready(true);  // a failed build: go on with what there is
    return;
  }
  if (part) {
    append_fonts(std::move(ready));
  } else {
    for (auto& [id, vp] : viewports_) {
      ImGui::SetCurrentContext(vp->imgui);
      ImGui::GetIO().Fonts = ready->atlas.get();
    }
    install_fonts(ready.get());
    fonts_ = std::move(ready);
    // Without a window yet the first one made uploads it (warm).
    if (GLFWwindow* anchor = gl_anchor()) {
      glfwMakeContextCurrent(anchor);
      if (font_texture_) glDeleteTextures(1, &font_texture_);
      font_texture_ = 0;
      upload_fonts();
    }
  }
  for (auto& [id, vp] : viewports_)
    vp->dirty = vp->dirty || (vp->window && glfwGetWindowAttrib(vp->window, GLFW_VISIBLE));
  // The old atlas and the build's scratch are gone; hand their pages back
  // instead of keeping them in the allocator's free lists.
  malloc_trim(0);
  // A summons held for the first atlas is taken up in the root's frame.
  root_->dirty = true;
  if (!first_atlas_in_) {
    first_atlas_in_ = true;
    ctx_->set_fonts_ready(true);
    util::log::write(util::log::Level::Info, kTarget, "字体图集就绪:界面文字已齐");
    // A wake for the loop when fontconfig answers, to build the atlas again.
    if (fonts_->without_fontconfig) when_fontconfig_answers([ctx = ctx_] { ctx->post_main([] {}); });
  } else {
    util::log::write(
        util::log::Level::Info, kTarget,
        fmt::format("字体图集已扩充:{} 个补充字符,纹理 {}×{},请求至换入 {:.1f}ms", fonts_->options.extra.size(),
                    fonts_->tex_w, fonts_->tex_h,
                    std::chrono::duration<double, std::milli>(Clock::now() - pending_fonts_->asked).count()));
  }
  // The common ideographs, next to the first atlas.
  if (!fonts_->options.common_ideographs && options_.system_fonts) {
    FontOptions next = fonts_->options;
    next.common_ideographs = true;
    build_fonts_async(next, fonts_->part_chars(next), true);
  }
}

// A part's glyphs go below the installed atlas and its pixels below the
// texture's rows: what is baked already is neither baked nor uploaded from
// the CPU again. An atlas that would outgrow the renderer's textures is
// built anew instead, from the same options.
void GlfwHost::append_fonts(std::unique_ptr<Fonts> part) {
  GLFWwindow* anchor = gl_anchor();
  if (anchor) glfwMakeContextCurrent(anchor);
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  const int w = fonts_->tex_w, old_h = fonts_->tex_h;
  if (!font_texture_ || old_h + part->tex_h > max_size || !fonts_->append(*part)) {
    util::log::write(util::log::Level::Info, kTarget, "字体图集重建:补充部分无法并入");
    build_fonts_async(part->options, {}, false);
    return;
  }
  const bool r8 = swizzle_supported();
  const size_t bpp = r8 ? 1 : 4;
  unsigned char* below = nullptr;
  int pw = 0, ph = 0;
  if (r8) part->atlas->GetTexDataAsAlpha8(&below, &pw, &ph);
  else part->atlas->GetTexDataAsRGBA32(&below, &pw, &ph);
  std::vector<unsigned char> px(size_t(w) * size_t(fonts_->tex_h) * bpp);
  glBindTexture(GL_TEXTURE_2D, font_texture_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  std::memcpy(px.data() + size_t(w) * size_t(old_h) * bpp, below, size_t(pw) * size_t(ph) * bpp);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, r8 ? GL_R8 : GL_RGBA, w, fonts_->tex_h, 0, r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE,
               px.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  texture_changes_++;
  install_fonts(fonts_.get());
}

// Every window draws its text from one texture: their GL contexts share
// objects with the root's, and the atlas is one. The atlas is white with
// the coverage in alpha, so a one-channel texture read as (1, 1, 1, r)
// draws the same pixels as the RGBA one in a quarter of the renderer's
// memory. The CPU's copies of the atlas are not needed after that.
void GlfwHost::upload_fonts() {
  ImFontAtlas& atlas = *fonts_->atlas;
  glGenTextures(1, &font_texture_);
  glBindTexture(GL_TEXTURE_2D, font_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  int w = 0, h = 0;
  if (swizzle_supported()) {
    unsigned char* alpha = nullptr;
    atlas.GetTexDataAsAlpha8(&alpha, &w, &h);
    const GLint ones_then_red[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, ones_then_red);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
  } else {
    unsigned char* rgba = nullptr;
    atlas.GetTexDataAsRGBA32(&rgba, &w, &h);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  texture_changes_++;
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(font_texture_)));
  // The texture is the atlas's only copy of its pixels, and a part
  // appended goes below them there. Nothing asks the atlas for them again
  // (a window's backend uploads a stand-in atlas instead).
  IM_FREE(atlas.TexPixelsRGBA32);
  atlas.TexPixelsRGBA32 = nullptr;
  IM_FREE(atlas.TexPixelsAlpha8);
  atlas.TexPixelsAlpha8 = nullptr;
  // Nor are the font files, which the atlas keeps per face and size: an
  // atlas the windows draw from is never built again; it grows by parts.
  // The glyphs stay.
  atlas.ClearInputData();
  util::log::write(util::log::Level::Debug, kTarget, fmt::format("字体纹理:{}×{}", w, h));
}

// What the backend uploads while it makes its shaders: ImGui's own small
// font, built once.
ImFontAtlas* GlfwHost::stand_in_atlas() {
  if (!stand_in_) {
    stand_in_ = std::make_unique<ImFontAtlas>();
    stand_in_->Flags |= ImFontAtlasFlags_NoMouseCursors;
    stand_in_->AddFontDefault();
  }
  return stand_in_.get();
}

}  // namespace tovalo_app::ui::host
