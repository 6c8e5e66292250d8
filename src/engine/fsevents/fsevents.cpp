#include "engine/fsevents/fsevents.h"

#include <exception>
#include <system_error>
#include <vector>

#include "util/debug_form.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/utf8.h"

namespace engine::fsevents {
namespace {

constexpr std::string_view kTarget = "engine::fsevents";
constexpr std::string_view kThreadName = "fsevents-runloop";
// The longest path an event carries; a longer one is delivered empty.
constexpr size_t kMaxEventPath = 4095;

void log_at(util::log::Level level, std::string_view message) {
  if (util::log::enabled(level, kTarget)) util::log::write(level, kTarget, message);
}

// The run-loop thread. It owns the stream from here on: schedules, starts,
// stops, invalidates and releases it.
void run_loop_body(util::Sender<Handshake> handshake, std::unique_ptr<inotify::Stream> stream) {
  std::shared_ptr<inotify::RunLoop> loop = inotify::RunLoop::create();
  if (!loop) {
    stream.reset();
    handshake.send(std::string("FSEventStreamStart 返回 0"));
    return;
  }
  stream->schedule_with_run_loop(*loop);
  if (!stream->start()) {
    stream->invalidate();
    stream.reset();
    handshake.send(std::string("FSEventStreamStart 返回 0"));
    return;
  }
  // A starter that stopped waiting would never stop us: end at once.
  if (!handshake.send(SendPtr{loop})) loop->stop();
  handshake.reset();
  loop->run();
  stream->stop();
  stream->invalidate();
  stream.reset();
}

}  // namespace

std::string StreamStartError::to_string() const { return "FSEventStream 启动失败:" + message; }

FseStream::FseStream(std::shared_ptr<inotify::RunLoop> run_loop, inotify::Stream* stream,
                     std::unique_ptr<StreamContext> context, std::thread thread)
    : run_loop_(std::move(run_loop)), stream_(stream), context_(std::move(context)), thread_(std::move(thread)) {}

FseStream::FseStream(FseStream&& o) noexcept
    : run_loop_(std::move(o.run_loop_)),
      stream_(std::exchange(o.stream_, nullptr)),
      context_(std::move(o.context_)),
      thread_(std::exchange(o.thread_, std::nullopt)),
      coverage_(std::move(o.coverage_)) {}

FseStream& FseStream::operator=(FseStream&& o) noexcept {
  if (this != &o) {
    stop();
    run_loop_ = std::move(o.run_loop_);
    stream_ = std::exchange(o.stream_, nullptr);
    context_ = std::move(o.context_);
    thread_ = std::exchange(o.thread_, std::nullopt);
    coverage_ = std::move(o.coverage_);
  }
  return *this;
}

void FseStream::stop() {
  if (!thread_) return;
  std::thread thread = std::move(*thread_);
  thread_.reset();
  run_loop_->stop();
  if (thread.joinable()) thread.join();
  if (context_ && context_->thread_panicked.load())
    log_at(util::log::Level::Error, "fsevents-runloop 线程 panic,stream 可能未完整释放");
  // Only now, with the thread gone, can no callback reach the context.
  // Dropping it drops the channel's only sender.
  context_.reset();
  run_loop_.reset();
  stream_ = nullptr;
}

namespace {

// `placer`, when given, gets the placer of a stream whose watches the
// caller places.
std::expected<Started, StreamStartError> start(std::span<const std::string> paths, uint64_t since, uint32_t flags,
                                               double latency, std::shared_ptr<inotify::Placer>* placer) {
  auto [tx, rx] = util::channel<FseEvent>();

  std::vector<std::string> owned;
  owned.reserve(paths.size());
  for (const std::string& p : paths) {
    if (p.find('\0') != std::string::npos)
      return std::unexpected(StreamStartError{"监视路径含 NUL 字节: " + util::debug_str(p)});
    owned.push_back(p);
  }

  auto context = std::make_unique<StreamContext>();
  context->events = std::move(tx);

  std::unique_ptr<inotify::Stream> stream = inotify::Stream::create(
      &on_events, context.get(), std::move(owned), since, latency, flags | kFSEventStreamCreateFlagUseCFTypes);
  if (!stream) return std::unexpected(StreamStartError{"FSEventStreamCreate 返回空句柄"});
  if (placer) *placer = stream->place_watches_outside();
  inotify::Stream* stream_ref = stream.get();
  std::shared_ptr<const inotify::Coverage> coverage = stream->coverage();

  auto [hs_tx, hs_rx] = util::channel<Handshake>();

  std::thread thread;
  try {
    StreamContext* ctx = context.get();
    thread = std::thread([hs = std::move(hs_tx), s = std::move(stream), ctx]() mutable {
      util::set_current_thread_name(kThreadName);
      try {
        run_loop_body(std::move(hs), std::move(s));
      } catch (const std::exception& e) {
        ctx->thread_panicked.store(true);
        log_at(util::log::Level::Error, fmt::format("fsevents-runloop 线程异常: {}", e.what()));
      } catch (...) {
        ctx->thread_panicked.store(true);
        log_at(util::log::Level::Error, "fsevents-runloop 线程异常: 未知异常");
      }
      // However the run loop ended (a stop, a stream that lost its
      // instance, an exception), no event can come any more: the channel
      // closes now, so the consumer learns of it rather than waiting for
      // events forever. A stop touches the context only after the join.
      ctx->events.reset();
    });
  } catch (const std::system_error& e) {
    // The lambda, and with it the stream, is gone with the exception.
    log_at(util::log::Level::Warn, fmt::format("启动 fsevents-runloop 线程失败: {}", e.what()));
    return std::unexpected(StreamStartError{"启动 fsevents-runloop 线程失败"});
  }

  auto reply = hs_rx.recv();
  if (reply && std::holds_alternative<SendPtr>(*reply)) {
    FseStream handle(std::move(std::get<SendPtr>(*reply).run_loop), stream_ref, std::move(context),
                     std::move(thread));
    handle.set_coverage(std::move(coverage));
    return Started(std::move(handle), std::move(rx));
  }
  thread.join();
  if (reply) {
    // The thread has released the stream itself.
    return std::unexpected(StreamStartError{std::move(std::get<std::string>(*reply))});
  }
  if (context->thread_panicked.load()) log_at(util::log::Level::Warn, "fsevents-runloop 线程在回报就绪前 panic");
  // The stream went with the thread that owned it.
  return std::unexpected(StreamStartError{"fsevents-runloop 线程在回报就绪前退出"});
}

}  // namespace

std::expected<Started, StreamStartError> start_stream(std::span<const std::string> paths, uint64_t since,
                                                      uint32_t flags, double latency) {
  return start(paths, since, flags, latency, nullptr);
}

std::expected<CrawlStarted, StreamStartError> start_stream_for_crawl(std::span<const std::string> paths,
                                                                     uint32_t flags, double latency) {
  std::shared_ptr<inotify::Placer> placer;
  auto started = start(paths, kFSEventStreamEventIdSinceNow, flags, latency, &placer);
  if (!started) return std::unexpected(std::move(started.error()));
  return CrawlStarted{std::move(*started), std::move(placer)};
}

uint64_t current_event_id() { return inotify::next_event_id(); }

void on_events(const inotify::Stream& /*stream*/, void* info, std::span<const inotify::RawEvent> events) {
  auto* context = static_cast<StreamContext*>(info);
  for (const inotify::RawEvent& e : events) {
    std::string path = util::to_lossy_utf8(e.path);
    std::string raw = e.path;
    // Too long to show, but not to follow: the bytes still name the folder,
    // which is opened piece by piece.
    if (path.size() > kMaxEventPath) path.clear();
    // A receiver that is gone drops the event; the stream keeps running.
    context->events.send(FseEvent{std::move(path), e.id, e.flags, std::move(raw)});
  }
}

}  // namespace engine::fsevents
