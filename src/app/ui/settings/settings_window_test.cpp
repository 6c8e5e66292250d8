// The settings window's state and actions without a display: headless
// frames of its viewport against a fake daemon in a temporary home, with
// stand-ins for the desktop (chooser, alert, login item) and, where a test
// wants it, for the worker threads.
#include "app/ui/settings/settings_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/autostart/autostart.h"
#include "app/i18n/i18n.h"
#include "app/ui/host/headless.h"
#include "engine/config/config.h"
#include "testing/fake_daemon.h"

namespace tovalo_app::ui::settings {
namespace {

using namespace std::chrono_literals;
using tvltest::Reply;
using EK = ExcludeError::Kind;
using AK = AutostartError::Kind;
using i18n::Text;
namespace view = settings_view;
namespace mac = platform::mac;

Reply exclude_answer(bool ok, std::vector<std::string> list, std::optional<std::string> message = std::nullopt) {
  return Reply::response(protocol::response::Exclude{ok, std::move(list), std::move(message)});
}
Reply volumes_answer(bool auto_, std::vector<std::string> list, std::optional<std::string> message = std::nullopt) {
  return Reply::response(protocol::response::VolumesPrefs{auto_, std::move(list), std::move(message)});
}
std::string msg_of(const std::string& request) { return nlohmann::json::parse(request).value("msg", ""); }

// A chooser whose outcome the test decides.
struct StandInPick : mac::FolderPick {
  std::shared_ptr<std::optional<mac::PickOutcome>> outcome;
  std::optional<mac::PickOutcome> poll() override { return std::exchange(*outcome, std::nullopt); }
};

struct SettingsWindow : ::testing::Test {
  tvltest::TempHome home;
  std::string dir = home.paths().data_dir;
  host::Headless h{620, 600};
  SharedPtr shared = std::make_shared<std::pair<std::mutex, std::optional<Shared>>>();
  std::unique_ptr<tvltest::FakeDaemon> daemon;
  // The workers run inside the call that starts them unless a test wants
  // real threads.
  bool inline_workers = true;
  int picks_started = 0, confirms = 0, update_checks = 0;
  bool confirm_answer = true;
  std::string confirm_detail;
  std::shared_ptr<std::optional<mac::PickOutcome>> pick_outcome = std::make_shared<std::optional<mac::PickOutcome>>();
  util::Result<int> autostart_answer = 1;
  std::vector<bool> autostart_asked;
  std::expected<void, std::string> download_answer;

  void SetUp() override {
    i18n::set_current(i18n::Lang::En);
    shared->second.emplace(Shared{palette::PaletteState(h.ctx_ptr(), dir, kPaletteViewport, std::nullopt),
                                  results::ResultsState(h.ctx_ptr(), dir),
                                  SettingsState(tovalo_app::settings::SettingsFile{}, dir, hotkey::HotkeySnapshot{}),
                                  update::UpdateState{}, theme::ThemeFollow{}, false});
    shared->second->theme.read = [] { return theme::Theme::Light; };
    Services& s = services();
    auto threaded = Services::product().spawn;
    s.spawn = [this, threaded](std::string_view name, std::function<void()> body) -> util::Status {
      if (!inline_workers) return threaded(name, std::move(body));
      body();
      return {};
    };
    s.call_options.connect_timeout = 2s;
    s.call_options.read_timeout = 20s;
    s.apply_autostart = [this](const std::string&, bool on) -> util::Result<int> {
      autostart_asked.push_back(on);
      return autostart_answer;
    };
    s.autostart_status = [this]() -> util::Result<int> { return autostart_answer; };
    s.open_download_page = [this] { return download_answer; };
    s.preferred_languages = []() -> util::Result<std::vector<std::string>> { return std::vector<std::string>{"en-GB"}; };
    s.start_pick = [this](unsigned long, const std::string&, std::function<void()>) -> std::unique_ptr<mac::FolderPick> {
      ++picks_started;
      auto p = std::make_unique<StandInPick>();
      p->outcome = pick_outcome;
      return p;
    };
    s.confirm = [this](host::Context&, unsigned long, std::string_view m, std::string_view detail,
                       std::string_view label) {
      ++confirms;
      EXPECT_EQ(m, i18n::tr(Text::RestoreDefaultExclusionsQuestion));
      EXPECT_EQ(label, i18n::tr(Text::RestoreDefaultsConfirm));
      if (i18n::current() == i18n::Lang::En) {
        EXPECT_EQ(m, "Restore default excluded folders?");
        EXPECT_EQ(label, "Restore Defaults");
      }
      confirm_detail = std::string(detail);
      return confirm_answer;
    };
    s.volume_names = [] { return std::vector<std::string>{"Backup", "Photos"}; };
    s.update_check = [this](const SharedPtr&, const host::ContextPtr&) { ++update_checks; };
  }
  void TearDown() override {
    daemon.reset();
    services() = Services::product();
    i18n::set_current(i18n::Lang::ZhHans);
    host::font::SCALE_BITS.store(0x3f800000u);
  }

  SettingsState& st() { return shared->second->settings; }
  void frame() {
    h.frame([&](host::Frame& f) { draw(f, shared, h.ctx_ptr()); });
  }
  void act(view::SettingsAction a) { handle_action(std::move(a), shared, h.ctx_ptr()); }
  // The daemon answers every request by its kind.
  void serve(std::function<Reply(const std::string& msg)> by_msg) {
    daemon.reset();  // one listener on the socket at a time
    daemon = std::make_unique<tvltest::FakeDaemon>(home.paths(),
                                                   [by_msg](const std::string& req) { return by_msg(msg_of(req)); });
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    if (daemon)
      for (const auto& r : daemon->requests()) out.push_back(msg_of(r));
    return out;
  }
  // Frames until `done` holds (threads answer in their own time).
  bool frames_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      frame();
      {
        std::lock_guard lock(shared->first);
        if (done()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<host::Command> commands() { return h.ctx().take_commands(kSettingsViewport); }
};

// ---------------------------------------------------------------- texts

TEST(SettingsTexts, ErrorTextsFollowTheLanguageOfTheMoment) {
  struct Case {
    std::variant<ExcludeError, AutostartError> error;
    std::string en, zh;
  };
  const Case cases[] = {
      {ExcludeError{EK::Daemon, "引擎说不"}, "引擎说不", "引擎说不"},
      {ExcludeError{EK::NoReason}, "Excluded folders operation failed (the engine did not provide a reason)",
       "排除目录操作失败(daemon 未给出原因)"},
      {ExcludeError{EK::WorkerExited}, "Excluded folders worker exited unexpectedly (no result)",
       "排除目录工作线程异常退出(无结果)"},
      {ExcludeError{EK::StartFailed}, "Could not start the excluded folders worker", "无法启动排除目录工作线程"},
      {AutostartError{AK::ReadFailed}, "Failed to read Launch at Login status", "读取开机自启状态失败"},
      {AutostartError{AK::SetFailed}, "Failed to set Launch at Login", "开机自启设置失败"},
      // The reason, in the user's words where it is known.
      {AutostartError{AK::SetFailed, 0, std::string(autostart::kNotInstalled)},
       "Failed to set Launch at Login: only an installed copy can start at login; this one runs from its build folder",
       "开机自启设置失败: 只有安装后的程序才能开机自启,这一份从构建目录运行"},
      {AutostartError{AK::SetFailed, 0, "写入自启条目失败: 只读文件系统"}, "Failed to set Launch at Login: 写入自启条目失败: 只读文件系统",
       "开机自启设置失败: 写入自启条目失败: 只读文件系统"},
      {AutostartError{AK::NotEffective, 0}, "Launch at Login did not take effect: Not registered (off)",
       "开机自启未生效: 未注册(已关闭)"},
      {AutostartError{AK::NotEffective, 1}, "Launch at Login did not take effect: Enabled (an entry in ~/.config/autostart)",
       "开机自启未生效: 已启用(~/.config/autostart 中的自启条目)"},
      {AutostartError{AK::NotEffective, 2},
       "Launch at Login did not take effect: Registered. It starts when you log in.",
       "开机自启未生效: 已注册,登录时自动启动"},
      {AutostartError{AK::NotEffective, 3}, "Launch at Login did not take effect: Entry not found (registration not yet effective)",
       "开机自启未生效: 未找到条目(注册尚未生效)"},
  };
  for (const auto& c : cases) {
    auto text = [&] { return std::visit([](const auto& e) { return e.text(); }, c.error); };
    i18n::set_current(i18n::Lang::En);
    EXPECT_EQ(text(), c.en);
    i18n::set_current(i18n::Lang::ZhHans);
    EXPECT_EQ(text(), c.zh);
  }
}

TEST(SettingsTexts, DebugFormsNameTheVariantAndQuoteTheText) {
  EXPECT_EQ((ExcludeError{EK::Daemon, "a \"b\""}.debug()), R"(Daemon("a \"b\""))");
  EXPECT_EQ(ExcludeError{EK::NoReason}.debug(), "NoReason");
  EXPECT_EQ(ExcludeError{EK::WorkerExited}.debug(), "WorkerExited");
  EXPECT_EQ(ExcludeError{EK::StartFailed}.debug(), "StartFailed");
  EXPECT_EQ((ExcludeError{EK::NotUtf8, "\"/x\""}.debug()), R"(NotUtf8("\"/x\""))");
}

// ---------------------------------------------------------------- state

TEST(SettingsStateTest, StartsWithTheEightDefaultExclusions) {
  SettingsState s(tovalo_app::settings::SettingsFile{}, "/d", hotkey::HotkeySnapshot{});
  EXPECT_EQ(s.excluded, engine::config::default_config().excluded);
  EXPECT_EQ(s.excluded.size(), 8u);
  EXPECT_EQ(s.data_dir, "/d");
  EXPECT_FALSE(s.window_open || s.volumes_loaded || s.exclude_busy);
}

TEST(SettingsStateTest, LoginItemReadOnOpening) {
  struct Case {
    SettingsState::AutostartResult result;
    std::optional<bool> page;
    bool awaiting;
    std::optional<AutostartError> error;
  };
  const Case cases[] = {
      {uint8_t(0), false, false, std::nullopt},
      {uint8_t(1), true, false, std::nullopt},
      {uint8_t(2), false, true, std::nullopt},
      {uint8_t(3), false, false, std::nullopt},
      {std::string("读取失败"), std::nullopt, false, AutostartError{AK::ReadFailed}},
  };
  for (const auto& c : cases) {
    SettingsState s;
    s.page_login_item = true;
    s.login_awaiting_approval = true;
    s.autostart_error = AutostartError{AK::SetFailed};
    s.autostart_loaded(c.result);
    EXPECT_EQ(s.page_login_item, c.page);
    EXPECT_EQ(s.login_awaiting_approval, c.awaiting);
    EXPECT_EQ(s.autostart_error, c.error);
  }
}

TEST(SettingsStateTest, LoginItemChangeResult) {
  struct Case {
    bool wanted;
    SettingsState::AutostartResult result;
    std::optional<bool> page_before;
    std::pair<bool, bool> returned;
    std::optional<bool> page_after;
    std::optional<AutostartError> error;
  };
  const Case cases[] = {
      {true, uint8_t(1), std::nullopt, {true, true}, true, std::nullopt},
      {true, uint8_t(2), std::nullopt, {false, true}, false, std::nullopt},
      // On but not registered or not found: the note says so; off never.
      {true, uint8_t(0), true, {false, true}, false, AutostartError{AK::NotEffective, 0}},
      {true, uint8_t(3), true, {false, true}, false, AutostartError{AK::NotEffective, 3}},
      {false, uint8_t(0), true, {false, true}, false, std::nullopt},
      {false, uint8_t(3), true, {false, true}, false, std::nullopt},
      // A failure keeps the last known state.
      {true, std::string("e"), true, {true, false}, true, AutostartError{AK::SetFailed, 0, "e"}},
      {true, std::string("e"), std::nullopt, {false, false}, std::nullopt, AutostartError{AK::SetFailed, 0, "e"}},
  };
  for (const auto& c : cases) {
    SettingsState s;
    s.page_login_item = c.page_before;
    s.login_awaiting_approval = true;
    EXPECT_EQ(s.apply_autostart_result(c.wanted, c.result), c.returned);
    EXPECT_EQ(s.page_login_item, c.page_after);
    EXPECT_EQ(s.autostart_error, c.error);
    EXPECT_EQ(s.login_awaiting_approval, std::holds_alternative<uint8_t>(c.result) && std::get<uint8_t>(c.result) == 2);
  }
}

TEST(SettingsWindowOptions, FixedHiddenUndecoratedAndTitledByLanguage) {
  i18n::set_current(i18n::Lang::En);
  host::ViewportBuilder b = builder();
  EXPECT_EQ(b.title, "Settings");
  EXPECT_EQ(b.width, 620);
  EXPECT_EQ(b.height, 600);
  EXPECT_EQ(b.min_width, 620);
  EXPECT_EQ(b.min_height, 600);
  EXPECT_FALSE(b.resizable || b.visible || b.decorations);
  i18n::set_current(i18n::Lang::ZhHans);
  EXPECT_EQ(builder().title, "设置");
}

TEST(SettingsWorkers, ThreadNamesFitLinux) {
  for (auto name : {kExcludeThread, kVolumesThread, kVolumesReadThread}) EXPECT_LE(name.size(), 15u) << name;
}

TEST(SettingsWorkers, ExcludeOutcomeToResult) {
  auto r = exclude_result(client::ExcludeOutcome{true, {"/a"}, "ignored"});
  EXPECT_EQ(r.list, std::vector<std::string>{"/a"});
  EXPECT_FALSE(r.error);
  // A refusal carries the daemon's list as well.
  auto refused = exclude_result(client::ExcludeOutcome{false, {"/a"}, "不行"});
  EXPECT_EQ(refused.error, (ExcludeError{EK::Daemon, "不行"}));
  EXPECT_EQ(refused.list, std::vector<std::string>{"/a"});
  EXPECT_EQ(exclude_result(client::ExcludeOutcome{false, {}, std::nullopt}).error, ExcludeError{EK::NoReason});
  EXPECT_EQ(exclude_result(client::ExcludeOutcome{false, {}, ""}).error, ExcludeError{EK::NoReason});
  EXPECT_EQ(exclude_result(client::ExcludeOutcome{false, {}, ""}).list, std::vector<std::string>{});
  auto failed = exclude_result(util::fail(util::Error("内层").context("外层")));
  EXPECT_EQ(failed.error, (ExcludeError{EK::Daemon, "外层: 内层"}));
  EXPECT_FALSE(failed.list);
}

// ---------------------------------------------------------------- opening

TEST_F(SettingsWindow, OpeningLoadsExclusionsVolumesAndTheLoginItem) {
  serve([](const std::string& msg) {
    if (msg == "exclude_list") return exclude_answer(true, {"/x", "node_modules"});
    return volumes_answer(false, {"Photos"});
  });
  autostart_answer = 2;
  EXPECT_EQ(st().excluded.size(), 8u);
  h.ctx().set_native(kSettingsViewport, 0x42);
  open_settings(shared, h.ctx_ptr());
  EXPECT_TRUE(st().window_open);
  EXPECT_TRUE(st().centred_once);
  EXPECT_TRUE(st().login_awaiting_approval);
  // Without a display the window is shown by the host's commands.
  auto cmds = commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), host::Command::visible(true)), cmds.end());
  frame();  // starts both (inline here)
  frame();  // picks both up
  EXPECT_EQ(st().excluded, (std::vector<std::string>{"/x", "node_modules"}));
  EXPECT_FALSE(st().exclude_busy || st().exclude_loading || st().exclusions_due);
  EXPECT_TRUE(st().volumes_loaded);
  EXPECT_FALSE(st().volumes_auto);
  EXPECT_EQ(st().volumes_excluded, std::vector<std::string>{"Photos"});
  EXPECT_EQ(st().volumes_mounted, (std::vector<std::string>{"Backup", "Photos"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"volumes_prefs", "exclude_list"}));
  // Open again while open: nothing reloads.
  open_settings(shared, h.ctx_ptr());
  frame();
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(SettingsWindow, AnOpeningBeforeTheWindowExistsLeavesTheCentringToTheNext) {
  open_settings(shared, h.ctx_ptr());
  EXPECT_TRUE(st().window_open);
  EXPECT_FALSE(st().centred_once);
}

TEST_F(SettingsWindow, WithoutADaemonTheDefaultsStayAndTheNotRunningTextShows) {
  open_settings(shared, h.ctx_ptr());
  frame();
  frame();
  EXPECT_EQ(st().excluded, engine::config::default_config().excluded);
  ASSERT_TRUE(st().exclude_error);
  EXPECT_EQ(st().exclude_error->kind, EK::Daemon);
  EXPECT_NE(st().exclude_error->text().find("daemon 未在运行"), std::string::npos);
  EXPECT_FALSE(st().volumes_loaded);
  EXPECT_TRUE(st().volumes_error);
}

TEST_F(SettingsWindow, ADaemonThatNeverAnswersHoldsUpNoFrame) {
  inline_workers = false;
  serve([](const std::string&) { return Reply::silent(); });
  open_settings(shared, h.ctx_ptr());
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    frame();
    // A frame that waited on the daemon would take the whole read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  ASSERT_TRUE(frames_until([&] { return daemon->connections() >= 2; }));
  EXPECT_TRUE(st().volumes_busy);
  EXPECT_FALSE(st().volumes_loaded);
  EXPECT_TRUE(st().exclude_busy && st().exclude_loading);
  frame();
  EXPECT_TRUE(h.drew_text("Loading…"));
  // A second operation meanwhile is refused without a connection.
  EXPECT_FALSE(spawn_exclude(h.ctx_ptr(), shared, "reset", std::nullopt));
  EXPECT_EQ(daemon->connections(), 2u);
  // When the daemon goes away the workers end and the window hears of it.
  daemon.reset();
  ASSERT_TRUE(frames_until([&] { return !st().volumes_busy && !st().exclude_busy; }));
  EXPECT_TRUE(st().exclude_error);
  EXPECT_TRUE(st().volumes_error);
}

TEST_F(SettingsWindow, AVolumeChangeInFlightPutsTheReadOffUntilItAnswers) {
  serve([](const std::string&) { return volumes_answer(true, {"New"}); });
  auto [tx, rx] = util::channel<VolumePrefsResult>();
  st().volumes_busy = true;
  st().volumes_rx = std::move(rx);
  open_settings(shared, h.ctx_ptr());
  st().exclusions_due = false;
  frame();
  frame();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(st().volumes_due);
  tx.send(VolumePrefsResult{{"Old"}, std::nullopt, false});
  frame();  // the change's answer, then the read
  EXPECT_EQ(sent(), std::vector<std::string>{"volumes_prefs"});
  frame();
  EXPECT_EQ(st().volumes_excluded, std::vector<std::string>{"New"});
  EXPECT_TRUE(st().volumes_auto);
  EXPECT_FALSE(st().volumes_due);
}

// ---------------------------------------------------------------- exclusions

TEST_F(SettingsWindow, ExcludedFolderOperationsAndTheirAnswers) {
  struct Case {
    std::string name;
    view::SettingsAction action;
    Reply answer;
    std::string expect_msg;
    std::optional<std::vector<std::string>> list;  // none: unchanged
    std::optional<ExcludeError> error;
  };
  std::vector<Case> cases;
  cases.push_back({"remove", view::RemoveExcludedFolder{"node_modules"}, exclude_answer(true, {".git"}), "exclude_remove",
                   std::vector<std::string>{".git"}, std::nullopt});
  cases.push_back({"reset", view::RestoreDefaultExcludes{}, exclude_answer(true, {"a", "b"}), "exclude_reset",
                   std::vector<std::string>{"a", "b"}, std::nullopt});
  // A refusal names the list the daemon holds, which may have changed
  // since the window last heard it.
  cases.push_back({"refused with a message", view::RemoveExcludedFolder{"/nope"},
                   exclude_answer(false, {"/kept"}, "没有这一项"), "exclude_remove", std::vector<std::string>{"/kept"},
                   ExcludeError{EK::Daemon, "没有这一项"}});
  cases.push_back({"refused without one", view::RemoveExcludedFolder{"/nope"}, exclude_answer(false, {"/kept"}),
                   "exclude_remove", std::vector<std::string>{"/kept"}, ExcludeError{EK::NoReason}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply answer = c.answer;
    serve([answer](const std::string&) { return answer; });
    st().excluded = {"before"};
    st().exclude_error = ExcludeError{EK::WorkerExited};
    act(c.action);
    frame();
    EXPECT_EQ(sent(), std::vector<std::string>{c.expect_msg});
    EXPECT_EQ(st().excluded, c.list.value_or(std::vector<std::string>{"before"}));
    EXPECT_EQ(st().exclude_error, c.error);
    EXPECT_FALSE(st().exclude_busy);
  }
}

// A change the daemon saved but whose rescan did not finish is in the list
// its answer carries. The window shows that list beside the daemon's note, so
// what the user removes or adds next is measured against what is saved.
TEST_F(SettingsWindow, AnExclusionSavedButNotYetAppliedShowsTheSavedListAndTheNote) {
  const std::string note = "排除目录已保存,但重扫未能完成(扫描根不可读),索引仍按变更前的排除;下次重扫完成后生效";
  const std::vector<std::string> defaults = engine::config::default_config().excluded;
  struct Case {
    std::string name;
    view::SettingsAction action;
    std::string expect_msg;
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {"add", view::AddExcludedFolder{}, "exclude_add", {"before", "/home/u/Caches"}},
      {"remove", view::RemoveExcludedFolder{"before"}, "exclude_remove", {}},
      {"reset", view::RestoreDefaultExcludes{}, "exclude_reset", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](const std::string&) { return exclude_answer(false, c.saved, note); });
    st().excluded = {"before"};
    st().exclude_error.reset();
    st().volumes_due = false;
    *pick_outcome = mac::PickOutcome{mac::PickOutcome::Kind::Chosen, "/home/u/Caches"};
    act(c.action);
    frame();  // the chooser's answer, for Add
    frame();
    EXPECT_EQ(sent(), std::vector<std::string>{c.expect_msg});
    EXPECT_FALSE(st().exclude_busy);
    EXPECT_EQ(st().excluded, c.saved);
    EXPECT_EQ(st().exclude_error, (ExcludeError{EK::Daemon, note}));
    // The reset saved the external-disk defaults too.
    EXPECT_EQ(st().volumes_due, c.name == "reset");
    // The daemon's own words, whatever the display language.
    st().window_open = true;
    for (auto lang : {i18n::Lang::En, i18n::Lang::ZhHans}) {
      i18n::set_current(lang);
      frame();
      EXPECT_TRUE(h.drew_text(note)) << i18n::debug_name(lang);
    }
    st().window_open = false;
    i18n::set_current(i18n::Lang::En);
  }
}

// Answers that carry no list of the daemon's leave the list shown as it was;
// one that does is what the daemon holds, whether it was saved or not.
TEST_F(SettingsWindow, AFailedExclusionChangeShowsTheDaemonsListOnlyWhenItSentOne) {
  struct Case {
    std::string name;
    std::optional<Reply> answer;  // none: no engine running
    std::optional<std::vector<std::string>> list;  // none: unchanged
    std::string note;  // a part of the error's text
  };
  const Case cases[] = {
      {"no engine", std::nullopt, std::nullopt, "daemon 未在运行"},
      {"the engine refuses the request",
       Reply::response(protocol::response::Error::of(protocol::ErrorCode::Parse, "请求无法解析")), std::nullopt,
       "请求无法解析"},
      // The change is in force in the engine until it restarts.
      {"not saved", exclude_answer(false, {"before", "/x"}, "配置保存失败(只读文件系统),变更未持久化,重启后将丢失"),
       std::vector<std::string>{"before", "/x"}, "变更未持久化"},
      {"nothing saved", exclude_answer(false, {"before"}, "配置保存失败(只读文件系统),排除目录未改变"),
       std::vector<std::string>{"before"}, "排除目录未改变"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reset();
    if (c.answer) {
      Reply answer = *c.answer;
      serve([answer](const std::string&) { return answer; });
    }
    st().excluded = {"before", "/y"};
    act(view::RemoveExcludedFolder{"/y"});
    frame();
    EXPECT_FALSE(st().exclude_busy);
    EXPECT_EQ(st().excluded, c.list.value_or(std::vector<std::string>{"before", "/y"}));
    ASSERT_TRUE(st().exclude_error);
    EXPECT_EQ(st().exclude_error->kind, EK::Daemon);
    EXPECT_NE(st().exclude_error->text().find(c.note), std::string::npos) << st().exclude_error->text();
  }
}

// The daemon's reset of the exclusions resets the external-disk choices
// too: the card reads them again instead of showing a disk still off.
TEST_F(SettingsWindow, RestoreDefaultsReadsTheVolumePreferencesAgain) {
  std::atomic<bool> reset{false};
  serve([&reset](const std::string& msg) {
    if (msg == "exclude_reset") reset = true;
    if (msg.starts_with("exclude")) return exclude_answer(true, {"a"});
    return reset ? volumes_answer(true, {}) : volumes_answer(true, {"Photos"});
  });
  open_settings(shared, h.ctx_ptr());
  ASSERT_TRUE(frames_until([&] { return st().volumes_loaded && !st().exclude_busy && !st().volumes_busy; }));
  EXPECT_EQ(st().volumes_excluded, std::vector<std::string>{"Photos"});
  act(view::RestoreDefaultExcludes{});
  ASSERT_TRUE(frames_until([&] { return st().volumes_excluded.empty() && !st().volumes_busy; })) << ::testing::PrintToString(sent());
  EXPECT_EQ(sent(), (std::vector<std::string>{"volumes_prefs", "exclude_list", "exclude_reset", "volumes_prefs"}));
  // Another operation on the exclusions leaves the disks alone.
  act(view::RemoveExcludedFolder{"a"});
  frame();
  frame();
  EXPECT_EQ(sent().size(), 5u);
  EXPECT_EQ(sent().back(), "exclude_remove");
}

// The engine's reset turns the external disks back on as well (a disk the
// user turned off is indexed again), so the question says so, in the
// display language, after the folders' own text.
TEST_F(SettingsWindow, RestoreDefaultsSaysItResetsTheExternalDisksToo) {
  serve([](const std::string&) { return exclude_answer(true, {}); });
  confirm_answer = false;
  struct Case {
    i18n::Lang lang;
    std::string folders, disks;
  } cases[] = {
      {i18n::Lang::En,
       "This clears custom exclusions and restores ~/Library, node_modules, .git, and ~/.Trash. This will trigger a "
       "full index rescan.",
       "External disk settings are reset too: Index External Disks Automatically turns on, and disks you turned off "
       "are indexed again."},
      {i18n::Lang::ZhHans, "将清空自定义排除项，恢复 ~/Library、node_modules、.git、~/.Trash。此操作会触发一次索引重扫。",
       "外接磁盘设置也会恢复默认：自动索引外接磁盘将打开，已关闭的磁盘会重新被索引。"},
  };
  for (const auto& c : cases) {
    i18n::set_current(c.lang);
    act(view::RestoreDefaultExcludes{});
    EXPECT_EQ(confirm_detail, c.folders + "\n" + c.disks);
    // It names the switch it turns on as the card labels it.
    EXPECT_NE(confirm_detail.find(i18n::tr(Text::IndexExternalDisksAutomatically)), std::string::npos);
  }
  EXPECT_EQ(confirms, 2);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SettingsWindow, RestoreDefaultsAsksFirstAndACancelChangesNothing) {
  serve([](const std::string&) { return exclude_answer(true, {}); });
  confirm_answer = false;
  act(view::RestoreDefaultExcludes{});
  frame();
  EXPECT_EQ(confirms, 1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(st().excluded.size(), 8u);
}

TEST_F(SettingsWindow, ARequestWhileOneRunsStartsNothing) {
  serve([](const std::string&) { return exclude_answer(true, {}); });
  st().exclude_busy = true;
  st().exclude_loading = true;
  EXPECT_FALSE(spawn_exclude(h.ctx_ptr(), shared, "add", "/a"));
  act(view::RemoveExcludedFolder{"x"});
  EXPECT_EQ(daemon->connections(), 0u);
  EXPECT_TRUE(st().exclude_loading);
  // The due listing waits and is tried again every frame.
  st().window_open = true;
  st().exclusions_due = true;
  frame();
  EXPECT_TRUE(st().exclusions_due);
  st().exclude_busy = false;
  frame();
  EXPECT_FALSE(st().exclusions_due);
  EXPECT_EQ(sent(), std::vector<std::string>{"exclude_list"});
}

TEST_F(SettingsWindow, AWorkerLostOrNotStartedIsReported) {
  struct Case {
    std::string name;
    bool start_fails;
  };
  for (const Case& c : {Case{"lost", false}, Case{"not started", true}}) {
    SCOPED_TRACE(c.name);
    // The body is dropped without running: no answer will ever come.
    services().spawn = [&](std::string_view, std::function<void()>) -> util::Status {
      if (c.start_fails) return util::fail("Resource temporarily unavailable");
      return {};
    };
    st() = SettingsState(tovalo_app::settings::SettingsFile{}, dir, hotkey::HotkeySnapshot{});
    EXPECT_TRUE(spawn_exclude(h.ctx_ptr(), shared, "list", std::nullopt));
    spawn_volumes(h.ctx_ptr(), shared, true, {});
    frame();
    EXPECT_EQ(st().exclude_error, ExcludeError{c.start_fails ? EK::StartFailed : EK::WorkerExited});
    EXPECT_FALSE(st().exclude_busy || st().exclude_loading || st().exclude_rx);
    EXPECT_EQ(st().volumes_error, "Volume preferences worker exited unexpectedly");
    EXPECT_FALSE(st().volumes_busy || st().volumes_rx);
    EXPECT_EQ(st().excluded.size(), 8u);
  }
}

TEST_F(SettingsWindow, AddFolderGoesThroughTheChooserAndRefusesANameThatIsNotUtf8) {
  struct Case {
    std::string name;
    mac::PickOutcome outcome;
    std::vector<std::string> sent;
    std::optional<EK> error;
    bool browsing;
  };
  const Case cases[] = {
      {"chosen", {mac::PickOutcome::Kind::Chosen, "/home/u/Caches"}, {"exclude_add"}, std::nullopt, false},
      {"cancelled", {mac::PickOutcome::Kind::Cancelled}, {}, std::nullopt, false},
      {"not UTF-8", {mac::PickOutcome::Kind::Chosen, "/home/u/caf\xE9"}, {}, EK::NotUtf8, false},
      {"own browser", {mac::PickOutcome::Kind::OwnBrowser}, {}, std::nullopt, true},
      {"no chooser", {mac::PickOutcome::Kind::Failed, "", "no portal"}, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([](const std::string&) { return exclude_answer(true, {"/home/u/Caches"}); });
    st() = SettingsState(tovalo_app::settings::SettingsFile{}, dir, hotkey::HotkeySnapshot{});
    picks_started = 0;
    act(view::AddExcludedFolder{});
    EXPECT_EQ(picks_started, 1);
    EXPECT_TRUE(st().folder_pick);
    frame();  // the user is still choosing
    act(view::AddExcludedFolder{});
    EXPECT_EQ(picks_started, 1) << "one chooser at a time";
    *pick_outcome = c.outcome;
    frame();
    EXPECT_FALSE(st().folder_pick);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(st().exclude_error ? std::optional(st().exclude_error->kind) : std::nullopt, c.error);
    // Our own browser takes over where the desktop has no chooser.
    EXPECT_EQ(st().folder_browser != nullptr, c.browsing);
    if (c.error) {
      EXPECT_EQ(st().exclude_error->text(),
                "Can't exclude \"/home/u/caf\uFFFD\": the folder's name is not valid UTF-8 text; nothing was changed");
      EXPECT_EQ(st().excluded.size(), 8u);
    }
  }
}

// ---------------------------------------------------------------- volumes

TEST_F(SettingsWindow, VolumeSwitchesSendWhatTheUserMeant) {
  struct Case {
    std::string name;
    bool auto_;
    std::vector<std::string> excluded;
    view::SettingsAction action;
    bool sent_auto;
    std::vector<std::string> sent_excluded;
  };
  const Case cases[] = {
      {"a disk that shows on is excluded; auto stays on", true, {"Old"}, view::ToggleVolume{"Photos"}, true, {"Old", "Photos"}},
      {"an excluded disk is let in again", true, {"Photos", "Old"}, view::ToggleVolume{"Photos"}, true, {"Old"}},
      {"with auto off every disk shows off: on turns auto on", false, {"Old"}, view::ToggleVolume{"Photos"}, true, {"Old"}},
      {"every copy of the name goes", false, {"Photos", "Old", "Photos"}, view::ToggleVolume{"Photos"}, true, {"Old"}},
      {"an excluded disk that is not mounted", true, {"Gone"}, view::ToggleVolume{"Gone"}, true, {}},
      {"automatic indexing off keeps the list", true, {"Old"}, view::SetAutoIndexVolumes{false}, false, {"Old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reset();
    daemon = std::make_unique<tvltest::FakeDaemon>(home.paths(), [](const std::string& req) {
      auto j = nlohmann::json::parse(req);
      return volumes_answer(j.value("auto", false), j.value("excluded", std::vector<std::string>{}));
    });
    st().volumes_auto = c.auto_;
    st().volumes_excluded = c.excluded;
    act(c.action);
    ASSERT_EQ(daemon->requests().size(), 1u);
    auto j = nlohmann::json::parse(daemon->requests()[0]);
    EXPECT_EQ(j.value("msg", ""), "volumes_set");
    EXPECT_EQ(j.value("auto", !c.sent_auto), c.sent_auto);
    EXPECT_EQ(j.value("excluded", std::vector<std::string>{"?"}), c.sent_excluded);
    frame();
    EXPECT_EQ(st().volumes_auto, c.sent_auto);
    EXPECT_EQ(st().volumes_excluded, c.sent_excluded);
    EXPECT_TRUE(st().volumes_loaded);
  }
}

TEST_F(SettingsWindow, AVolumeAnswerWithAMessageIsShownAndChangesNothing) {
  serve([](const std::string&) { return volumes_answer(false, {"X"}, "已生效但未保存"); });
  st().volumes_auto = true;
  st().volumes_excluded = {"Old"};
  act(view::SetAutoIndexVolumes{false});
  frame();
  EXPECT_EQ(st().volumes_error, "已生效但未保存");
  EXPECT_TRUE(st().volumes_auto);
  EXPECT_EQ(st().volumes_excluded, std::vector<std::string>{"Old"});
  // And a second change while one runs is ignored.
  st().volumes_busy = true;
  act(view::ToggleVolume{"Old"});
  EXPECT_EQ(daemon->requests().size(), 1u);
}

// ---------------------------------------------------------------- settings

TEST_F(SettingsWindow, LanguageChangeRelabelsTheTrayAndClearsTheNotes) {
  st().recording_note = std::pair{hotkey::HotkeySlot::Palette, std::string("taken")};
  shared->second->results.note = results::StatusNote::query_failed();
  i18n::set_current(i18n::Lang::ZhHans);
  act(view::SetLanguage{i18n::LanguageSetting::En});
  EXPECT_EQ(i18n::current(), i18n::Lang::En);
  EXPECT_TRUE(st().tray_relabel);
  EXPECT_FALSE(st().recording_note);
  EXPECT_FALSE(shared->second->results.note);
  EXPECT_EQ(st().record.language, i18n::LanguageSetting::En);
  EXPECT_FALSE(st().language_save_failed);
  EXPECT_EQ(tovalo_app::settings::load(dir).language, i18n::LanguageSetting::En);
  auto cmds = commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), host::Command::title("Settings")), cmds.end());
  // System follows the preferred languages (English here).
  act(view::SetLanguage{i18n::LanguageSetting::System});
  EXPECT_EQ(i18n::current(), i18n::Lang::En);
  act(view::SetLanguage{i18n::LanguageSetting::ZhHans});
  EXPECT_EQ(i18n::current(), i18n::Lang::ZhHans);
}

TEST_F(SettingsWindow, FailedSavesApplyTheChangeAndNoteIt) {
  // A folder where settings.toml should be: the save fails for every user,
  // root included.
  std::filesystem::create_directories(tovalo_app::settings::file_path(dir));
  act(view::SetFontSize{tovalo_app::settings::FontSize::Large});
  EXPECT_FLOAT_EQ(host::font::scale(), 1.15f);
  EXPECT_TRUE(st().save_failed);
  EXPECT_EQ(st().record.font_size, tovalo_app::settings::FontSize::Large);
  act(view::SetLanguage{i18n::LanguageSetting::En});
  EXPECT_TRUE(st().language_save_failed);
  EXPECT_EQ(i18n::current(), i18n::Lang::En);
  act(view::SetAutoCheckUpdates{false});
  EXPECT_EQ(st().about_note, view::AboutNote::SaveFailed);
  EXPECT_FALSE(st().record.check_updates);
  // A download page that opens leaves the save note alone.
  act(view::OpenDownloadPage{});
  EXPECT_EQ(st().about_note, view::AboutNote::SaveFailed);
  // The next successful save of any of the three clears every note.
  std::filesystem::remove(tovalo_app::settings::file_path(dir));
  act(view::SetFontSize{tovalo_app::settings::FontSize::Small});
  EXPECT_FALSE(st().save_failed || st().language_save_failed);
  EXPECT_FALSE(st().about_note);
  auto saved = tovalo_app::settings::load(dir);
  EXPECT_EQ(saved.font_size, tovalo_app::settings::FontSize::Small);
  EXPECT_EQ(saved.language, i18n::LanguageSetting::En);
  EXPECT_FALSE(saved.check_updates);
}

TEST_F(SettingsWindow, DownloadPageNote) {
  download_answer = std::unexpected(std::string("xdg-open 不可用"));
  act(view::OpenDownloadPage{});
  EXPECT_EQ(st().about_note, view::AboutNote::DownloadPageFailed);
  download_answer = {};
  act(view::OpenDownloadPage{});
  EXPECT_FALSE(st().about_note);
  act(view::CheckForUpdates{});
  EXPECT_EQ(update_checks, 1);
}

TEST_F(SettingsWindow, LoginItemSwitchHandsItsStateToTheTray) {
  struct Case {
    bool on;
    util::Result<int> answer;
    std::optional<bool> tray;
    std::optional<bool> page;
    std::optional<AK> error;
  };
  const Case cases[] = {
      {true, 1, true, true, std::nullopt},
      {true, 0, false, false, AK::NotEffective},
      {false, 0, false, false, std::nullopt},
      {true, util::fail("写入失败"), std::nullopt, true, AK::SetFailed},
  };
  for (const auto& c : cases) {
    st().page_login_item = true;
    st().tray_login_item.reset();
    autostart_answer = c.answer;
    act(view::SetLaunchAtLogin{c.on});
    EXPECT_EQ(autostart_asked.back(), c.on);
    EXPECT_EQ(st().tray_login_item, c.tray);
    EXPECT_EQ(st().page_login_item, c.page);
    EXPECT_EQ(st().autostart_error ? std::optional(st().autostart_error->kind) : std::nullopt, c.error);
  }
}

// ---------------------------------------------------------------- frame

TEST_F(SettingsWindow, CloseButtonAndCtrlWCloseTheWindow) {
  for (bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "Ctrl+W" : "close button");
    st().window_open = true;
    st().window_focused = true;
    commands();
    if (by_key)
      h.press(host::Key::W, 87, {.ctrl = true});
    else
      h.set_info(host::ViewportInfo{.focused = true, .close_requested = true});
    frame();
    h.set_info(host::ViewportInfo{});
    EXPECT_FALSE(st().window_open);
    EXPECT_FALSE(st().window_focused);
    EXPECT_TRUE(std::exchange(st().closed_this_frame, false));
    auto cmds = commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), host::Command::visible(false)), cmds.end());
  }
}

TEST_F(SettingsWindow, ClosingTheWindowClosesItsChooser) {
  st().window_open = true;
  act(view::AddExcludedFolder{});
  ASSERT_TRUE(st().folder_pick);
  h.press(host::Key::W, 87, {.ctrl = true});
  frame();
  EXPECT_FALSE(st().folder_pick);
  // An outcome that comes after all is nobody's.
  *pick_outcome = mac::PickOutcome{mac::PickOutcome::Kind::Chosen, "/late"};
  frame();
  EXPECT_FALSE(st().exclude_busy);
}

TEST_F(SettingsWindow, LosingFocusWhileRecordingCancelsOnce) {
  st().window_open = true;
  st().exclusions_due = st().volumes_due = false;
  st().recording_slot = hotkey::HotkeySlot::Palette;
  // Never reported: nothing.
  frame();
  EXPECT_TRUE(st().hotkey_commands.empty());
  h.set_info(host::ViewportInfo{.focused = true});
  frame();
  h.set_info(host::ViewportInfo{.focused = false});
  frame();
  frame();
  ASSERT_EQ(st().hotkey_commands.size(), 1u);
  EXPECT_EQ(st().hotkey_commands.front().kind, HotkeyCommand::Kind::CancelRecording);
}

TEST_F(SettingsWindow, StartingToRecordTheOtherSlotCancelsFirst) {
  st().recording_slot = hotkey::HotkeySlot::Palette;
  act(view::StartRecording{hotkey::HotkeySlot::Window});
  act(view::StartRecording{hotkey::HotkeySlot::Palette});
  using K = HotkeyCommand::Kind;
  ASSERT_EQ(st().hotkey_commands.size(), 3u);
  EXPECT_EQ(st().hotkey_commands[0], HotkeyCommand{K::CancelRecording});
  EXPECT_EQ(st().hotkey_commands[1], (HotkeyCommand{K::StartRecording, hotkey::HotkeySlot::Window}));
  EXPECT_EQ(st().hotkey_commands[2], (HotkeyCommand{K::StartRecording, hotkey::HotkeySlot::Palette}));
  act(view::SetRecordingNote{hotkey::HotkeySlot::Window, "need a modifier"});
  EXPECT_EQ(st().recording_note, (std::pair{hotkey::HotkeySlot::Window, std::string("need a modifier")}));
}

TEST_F(SettingsWindow, DrawsItsTitleAndRepaintsEveryTwoSecondsWhileOpen) {
  frame();
  EXPECT_TRUE(h.drew_text("Settings"));
  h.ctx().take_due(host::Clock::now() + 1h);
  frame();
  EXPECT_TRUE(h.ctx().take_due(host::Clock::now() + 1h).empty()) << "closed: no heartbeat";
  st().window_open = true;
  st().exclusions_due = st().volumes_due = false;
  frame();
  h.ctx().take_due(host::Clock::now());
  frame();
  h.ctx().take_due(host::Clock::now());
  EXPECT_TRUE(h.ctx().take_due(host::Clock::now() + 1500ms).empty());
  auto due = h.ctx().take_due(host::Clock::now() + 2500ms);
  EXPECT_NE(std::find(due.begin(), due.end(), kSettingsViewport), due.end());
}

}  // namespace
}  // namespace tovalo_app::ui::settings
