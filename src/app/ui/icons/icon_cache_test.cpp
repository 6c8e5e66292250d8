#include "app/ui/icons/icon_cache.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/platform/picture.h"
#include "testing/hostile_pictures.h"
#include "testing/poll.h"
#include "testing/proc.h"
#include "testing/temp_dir.h"

namespace tovalo_app::ui::icons {
namespace {

using namespace std::chrono_literals;
namespace pm = platform::mac;

TEST(IconTypeKey, Table) {
  struct Case {
    std::string_view name;
    bool folder;
    std::string_view key;
  } cases[] = {
      {"report.PDF", false, "ext:pdf"},   {"a.tar.GZ", false, "ext:gz"},      {"README", false, "type:noext"},
      {".profile", false, "type:noext"},  {"archive.", false, "type:noext"},  {"Photos.app", true, "type:folder"},
      {"x.ÄBC", false, "ext:\xc3\x84" "bc"}, {"..", false, "type:noext"},  {"a..b", false, "ext:b"},
      {"", false, "type:noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_key(c.name, c.folder), c.key) << c.name;
}

TEST(IconUti, FromNameAlone) {
  struct Case {
    std::optional<std::string_view> ext;
    bool folder;
    std::string_view mime;
  } cases[] = {
      {"txt", false, "text/plain"},     {"PNG", false, "image/png"},   {std::nullopt, true, "inode/directory"},
      {"txt", true, "inode/directory"}, {std::nullopt, false, "application/octet-stream"},
      {"zzqqxx", false, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::uti_for(c.ext, c.folder), c.mime) << c.ext.value_or("(none)");
}

// A fake desktop whose answers the test controls and whose callers it sees.
struct FakeDesktop {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::thread::id> threads;
  size_t answer_bytes = pm::kIconBytes;
  bool hold = false;
  std::condition_variable cv;
  bool throw_all = false;

  Native native(std::shared_ptr<FakeDesktop> self) {
    Native n;
    auto answer = [self](std::string_view key) -> Pixels {
      std::unique_lock lock(self->mu);
      self->asked.emplace_back(key);
      self->threads.push_back(std::this_thread::get_id());
      if (self->throw_all) throw std::runtime_error("boom");
      self->cv.wait(lock, [&] { return !self->hold; });
      if (self->answer_bytes == 0 || key.starts_with("/")) return std::nullopt;
      return std::vector<uint8_t>(self->answer_bytes, 200);
    };
    n.type_icon = answer;
    n.custom_icon = answer;
    n.uti_for = [](std::optional<std::string_view> ext, bool folder) {
      return folder ? "inode/directory" : ext ? "application/x-" + std::string(*ext) : "application/octet-stream";
    };
    return n;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

struct CacheFixture : ::testing::Test {
  host::ContextPtr ctx = std::make_shared<host::Context>();
  std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
  std::unique_ptr<IconCache> cache;

  void make() { cache = std::make_unique<IconCache>(ctx, fake->native(fake)); }
  // Frames until nothing is pending; the loader answers on its own threads.
  void settle() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (cache->pending() > 0 && std::chrono::steady_clock::now() < until) {
      cache->begin_frame(*ctx);
      std::this_thread::yield();
    }
    cache->begin_frame(*ctx);
  }
  void* row(std::string name, bool folder = false) { return cache->icon(*ctx, name, "/d/" + name, folder); }
};

TEST_F(CacheFixture, LoaderAnswersOffTheMainThreadAndTexturesAreShared) {
  make();
  EXPECT_EQ(row("a.txt"), nullptr);  // never waits: the outline first
  EXPECT_EQ(row("b.TXT"), nullptr);
  settle();
  void* tex = row("a.txt");
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(row("b.TXT"), tex);  // one type, one texture
  EXPECT_EQ(cache->type_texture_count(), 1u);
  std::lock_guard lock(fake->mu);
  ASSERT_FALSE(fake->threads.empty());
  for (auto id : fake->threads) EXPECT_NE(id, std::this_thread::get_id());
  // The type was asked once although two rows showed it before the answer.
  EXPECT_EQ(std::count(fake->asked.begin(), fake->asked.end(), "application/x-txt"), 1);
}

TEST_F(CacheFixture, FailedAndMisSizedTypesAreNeverAskedAgain) {
  fake->answer_bytes = 100;  // not 64 × 64 × 4
  make();
  row("x.bin");
  settle();
  EXPECT_EQ(row("x.bin"), nullptr);
  EXPECT_TRUE(cache->type_failed("application/x-bin"));
  settle();
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(std::count(fake->asked.begin(), fake->asked.end(), "application/x-bin"), 1);
}

TEST_F(CacheFixture, TypeKeysAreCappedAndTexturesKeyedByType) {
  make();
  // Any number of distinct extensions of one content type: the memo stays
  // capped and there is still one texture.
  Native n = fake->native(fake);
  n.uti_for = [](std::optional<std::string_view>, bool) { return std::string("text/plain"); };
  cache = std::make_unique<IconCache>(ctx, n);
  for (int i = 0; i < 5000; ++i) row("f." + std::to_string(i));
  settle();
  EXPECT_LE(cache->type_key_count(), IconCache::kMaxTypeKeys);
  EXPECT_EQ(cache->type_texture_count(), 1u);
  EXPECT_NE(row("f.1"), nullptr);  // evicted from the memo, still drawn
}

TEST_F(CacheFixture, PathIconsEvictOldestFirstAndResetForgetsOnlyNegatives) {
  make();
  void* custom = ctx->create_texture(std::vector<uint8_t>(pm::kIconBytes).data(), 64, 64, "t");
  cache->store_path_icon("/keep", custom);
  for (size_t i = 0; i < IconCache::kMaxPathIcons; ++i) cache->store_path_icon("/p" + std::to_string(i), nullptr);
  EXPECT_EQ(cache->path_icon_count(), IconCache::kMaxPathIcons);
  EXPECT_FALSE(cache->has_path_entry("/keep"));  // the oldest went, its texture with it
  EXPECT_TRUE(cache->has_path_entry("/p0"));
  EXPECT_EQ(ctx->live_textures(), 0u);
  // Storing a known path again keeps its place in the order.
  cache->store_path_icon("/p0", nullptr);
  cache->store_path_icon("/new", nullptr);
  EXPECT_FALSE(cache->has_path_entry("/p0"));
  EXPECT_TRUE(cache->has_path_entry("/p1"));

  void* t2 = ctx->create_texture(std::vector<uint8_t>(pm::kIconBytes).data(), 64, 64, "t");
  cache->store_path_icon("/custom", t2);
  cache->on_reset();
  EXPECT_EQ(cache->path_icon_count(), 1u);
  EXPECT_TRUE(cache->has_path_entry("/custom"));
  EXPECT_EQ(cache->path_order().size(), 1u);
  EXPECT_EQ(cache->icon(*ctx, "custom", "/custom", false), t2);
}

TEST_F(CacheFixture, StalledLoaderFailsPendingButKeepsRunning) {
  fake->hold = true;
  make();
  row("s.stall");
  auto t0 = host::Clock::now();
  cache->begin_frame(*ctx, t0);
  EXPECT_GT(cache->pending(), 0u);
  cache->begin_frame(*ctx, t0 + IconCache::kStallLimit + 1s);
  EXPECT_EQ(cache->pending(), 0u);
  EXPECT_TRUE(cache->type_failed("application/x-stall"));
  EXPECT_TRUE(cache->loader_running());
  fake->release();
}

TEST_F(CacheFixture, GoneLoaderFailsEverythingAtOnce) {
  fake->throw_all = true;
  make();
  row("g.one");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (cache->loader_running() && std::chrono::steady_clock::now() < until) {
    cache->begin_frame(*ctx);
    std::this_thread::yield();
  }
  EXPECT_FALSE(cache->loader_running());
  EXPECT_EQ(cache->pending(), 0u);
  EXPECT_EQ(row("g.two"), nullptr);
  EXPECT_TRUE(cache->type_failed("application/x-two"));
  EXPECT_EQ(cache->pending(), 0u);
}

// ---- pictures ----

struct ImageFixture : ::testing::Test {
  tvltest::TempDir dir{"icons"};
  std::string png(const std::string& name, int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = 255, px[i + 1] = 0, px[i + 2] = 0, px[i + 3] = 128;
    std::string p = dir.path() + "/" + name;
    EXPECT_NE(stbi_write_png(p.c_str(), w, h, 4, px.data(), w * 4), 0);
    return p;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(ImageFixture, Bounds) {
  auto exact = pm::image_rgba(png("a.png", 64, 64));
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), pm::kIconBytes);
  EXPECT_EQ((*exact)[0], 128);  // premultiplied: 255 × 128/255
  EXPECT_EQ((*exact)[3], 128);
  auto big = pm::image_rgba(png("b.png", 256, 256));
  ASSERT_TRUE(big);
  // A flat picture stays flat through the filter (no ringing inside).
  EXPECT_EQ((*big)[(32 * 64 + 32) * 4 + 3], 128);
  EXPECT_EQ((*big)[(32 * 64 + 32) * 4 + 0], 128);
  EXPECT_FALSE(pm::image_rgba(png("wide.png", pm::kMaxImageSide + 1, 1)));
  EXPECT_TRUE(pm::image_rgba(png("edge.png", pm::kMaxImageSide, 1)));
  // A picture that is only wide keeps its shape: transparent above and below.
  auto strip = pm::image_rgba(png("strip.png", 128, 32));
  ASSERT_TRUE(strip);
  EXPECT_EQ((*strip)[3], 0);
  EXPECT_GT((*strip)[(32 * 64 + 32) * 4 + 3], 100);
  EXPECT_FALSE(pm::image_rgba(file("huge.bin", std::string(pm::kMaxImageFileBytes + 1, 'x'))));
  EXPECT_FALSE(pm::image_rgba(file("junk.png", "not a picture")));
  EXPECT_FALSE(pm::image_rgba(dir.path() + "/missing.png"));
  EXPECT_FALSE(pm::image_rgba(dir.path()));
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(pm::image_rgba(fifo));  // refused, not waited on
  auto svg = pm::image_rgba(file("i.svg",
                                 "<svg xmlns='http://www.w3.org/2000/svg' width='100000' height='100000' "
                                 "viewBox='0 0 10 10'><rect width='10' height='10' fill='#00f'/></svg>"));
  ASSERT_TRUE(svg);
  EXPECT_EQ((*svg)[(32 * 64 + 32) * 4 + 2], 255);
}

// An icon file that hangs a decoder must not stop the loader: the icons
// asked after it still come.
TEST_F(ImageFixture, TheLoaderGoesOnAfterAHostileIconFile) {
  std::string hostile = file("hostile.png", tvltest::cut_rle_hdr());
  std::string good = png("good.png", 64, 64);
  auto [rtx, rrx] = util::channel<IconRequest>();
  auto [atx, arx] = util::channel<IconResponse>();
  Native n;
  n.type_icon = [](std::string_view f) { return pm::image_rgba(std::string(f)); };
  std::thread loader(worker_loop, std::move(rrx), std::move(atx), std::make_shared<std::atomic<bool>>(false), n);
  ASSERT_TRUE(rtx.send(IconRequest{Kind::Type, hostile}));
  ASSERT_TRUE(rtx.send(IconRequest{Kind::Type, good}));
  rtx.reset();
  auto first = arx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, hostile);
  EXPECT_FALSE(first->rgba);
  auto second = arx.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, good);
  ASSERT_TRUE(second->rgba);
  EXPECT_EQ(second->rgba->size(), pm::kIconBytes);
  loader.join();
  EXPECT_EQ(platform::picture::helpers_running(), 0);
}

// The loader's picture helper killed while the loader waits for work (as
// the out-of-memory killer does): it is reaped at once, not left a zombie
// until the loader asks again (it may never), and the next icon is decoded
// in a new helper.
TEST_F(ImageFixture, AKilledIdleHelperIsReapedAndTheNextIconDecodes) {
  std::string first = png("first.png", 64, 64), second = png("second.png", 32, 32);
  auto [rtx, rrx] = util::channel<IconRequest>();
  auto [atx, arx] = util::channel<IconResponse>();
  Native n;
  n.type_icon = [](std::string_view f) { return pm::image_rgba(std::string(f)); };
  const std::vector<int> before = tvltest::children_named("tovalo_picture");
  const int helpers_before = platform::picture::helpers_running();
  std::thread loader(worker_loop, std::move(rrx), std::move(atx), std::make_shared<std::atomic<bool>>(false), n);
  ASSERT_TRUE(rtx.send(IconRequest{Kind::Type, first}));
  auto a = arx.recv();
  std::vector<int> mine;
  for (int pid : tvltest::children_named("tovalo_picture"))
    if (std::find(before.begin(), before.end(), pid) == before.end()) mine.push_back(pid);
  if (a && a->rgba && mine.size() == 1 && ::kill(mine[0], SIGKILL) == 0) {
    EXPECT_TRUE(tvltest::eventually([&] { return tvltest::proc_stat(mine[0]).state == 0; }, 20s))
        << "state " << tvltest::proc_stat(mine[0]).state;
    ASSERT_TRUE(rtx.send(IconRequest{Kind::Type, second}));
    auto b = arx.recv();
    EXPECT_TRUE(b && b->key == second && b->rgba && b->rgba->size() == pm::kIconBytes);
  } else {
    ADD_FAILURE() << "first icon " << (a && a->rgba) << ", new helpers " << mine.size();
  }
  rtx.reset();
  loader.join();
  EXPECT_EQ(platform::picture::helpers_running(), helpers_before);
}

TEST(IconTheme, SettingsName) {
  EXPECT_EQ(pm::icon_theme_from_settings("[Settings]\ngtk-icon-theme-name = Papirus \n"), "Papirus");
  EXPECT_EQ(pm::icon_theme_from_settings("[Settings]\ngtk-theme-name=Adwaita\n"), "");
  EXPECT_EQ(pm::icon_theme_from_settings("garbage"), "");
}

TEST(IconTheme, RealTypeIcons) {
  for (std::string_view mime : {"text/plain", "inode/directory", "image/png", "application/octet-stream"}) {
    auto px = pm::type_icon_rgba(mime);
    ASSERT_TRUE(px) << mime;
    EXPECT_EQ(px->size(), pm::kIconBytes);
    EXPECT_GT(std::count_if(px->begin() + 3, px->end(), [](uint8_t) { return true; }), 0);
  }
  EXPECT_FALSE(pm::type_icon_rgba(""));
  EXPECT_FALSE(pm::custom_icon_rgba("relative/path"));
}

}  // namespace
}  // namespace tovalo_app::ui::icons
