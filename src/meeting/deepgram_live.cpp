// One file on purpose: the socket worker and the facade share the link's state and its hand-over
// rules (who may touch the socket, when a retired link is joined), which read best side by side.
#include "meeting/deepgram_live.h"

#include "core/console.h"
#include "core/thread_order.h"
#include "core/threads.h"
#include "meeting/crosstalk.h"
#include "meeting/live_phrase.h"
#include "speech/deepgram.h"
#include "speech/openai_stt.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <bit>
#include <chrono>
#include <cmath>
#include <deque>

namespace dorlix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long close waits for a connection thread beyond its wait for the last results.
constexpr auto JOIN_SLACK = std::chrono::seconds(2);
// How long a closing socket may wait for the service to answer the close.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(1000);
// Written like the other control frames.
constexpr const char* FINALIZE = "{\"type\": \"Finalize\"}";

std::chrono::milliseconds ms_of(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

std::string seconds_text(double seconds) {
  const double whole = std::round(seconds);
  if (std::abs(seconds - whole) < 1e-9) return std::to_string(static_cast<long long>(whole));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Only the base address: a connection needs nothing else of the configuration.
Json service_json(const Config& cfg) {
  Json out = Json::object();
  if (cfg.contains("deepgram_base_url")) out["deepgram_base_url"] = cfg.get("deepgram_base_url");
  return out;
}

QByteArray frame_of(std::span<const std::int16_t> block) {
  QByteArray frame(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size_bytes()));
  if constexpr (std::endian::native == std::endian::big) {
    for (qsizetype i = 0; i + 1 < frame.size(); i += 2) std::swap(frame[i], frame[i + 1]);
  }
  return frame;
}

}  // namespace

// What a role's connection shares with the threads that feed or close it.
struct RoleState {
  RoleState(std::string r, int rt) : role(std::move(r)), rate(rt) {}
  const std::string role;
  const int rate;
  std::mutex mutex;  // the phrase and the flags: the connection thread and the stopping thread
  LivePhrase phrase;
  bool reopened = false;
  bool closed = false;

  // Marks the role closed and hands its committed text on, once; the caller holds `mutex`.
  void close_and_emit(const LiveCallbacks& cb) {
    if (closed) return;
    closed = true;
    auto [time, text] = phrase.take_pending();
    if (!text.empty() && cb.on_final) cb.on_final(role, time, text);
  }
};

class LinkWorker;

class LinkThread : public QThread {
 public:
  LinkThread(DeepgramLink& link, std::string name) : link_(link), name_(std::move(name)) {}

 protected:
  void run() override;

 private:
  DeepgramLink& link_;
  std::string name_;
};

// Lives on the connection's thread; the socket, the timers and the waiting blocks are its own.
class LinkWorker : public QObject {
 public:
  enum class Attempt { first, reconnect, language };

  LinkWorker(DeepgramLive& live, std::shared_ptr<RoleState> state) : live_(live), state_(std::move(state)) {}

  void connect_socket(Attempt attempt, std::string cause = {});
  void write_audio(const QByteArray& frame);
  void switch_language();
  // Asks the service to finish and reads its last results until it closes or time runs out.
  void finish();
  void shut();

 private:
  void make_timers();
  void on_connected();
  void on_text(const QString& message);
  void on_lost(const std::string& reason);
  void drop_socket();
  void fatal(const std::string& reason);
  void too_slow(double unsent_s);
  void end_finish();
  void send_frame(const QByteArray& frame);
  // Asks the service to finish and closes, keeping the socket for the close handshake.
  QWebSocket* release_socket();

  DeepgramLive& live_;
  std::shared_ptr<RoleState> state_;
  QWebSocket* socket_ = nullptr;
  bool connected_ = false;
  bool finishing_ = false;
  Attempt attempt_ = Attempt::first;
  std::string cause_;  // the drop that led to a reconnection
  QTimer* connect_timer_ = nullptr;
  QTimer* receive_timer_ = nullptr;
  QTimer* keepalive_timer_ = nullptr;
  SteadyClock::time_point last_send_{};
  // Blocks sent while the handshake runs, at most a connect time-out's worth.
  std::deque<QByteArray> waiting_;
  qsizetype waiting_bytes_ = 0;
};

struct DeepgramLink {
  DeepgramLink(DeepgramLive& live, const std::string& role, int rate)
      : state(std::make_shared<RoleState>(role, rate)), thread(*this, "dg-read-" + role) {
    worker = new LinkWorker(live, state);
    worker->moveToThread(&thread);
  }
  ~DeepgramLink() {
    // A thread still running here is one close gave up on; it only ever has to drop a socket.
    thread.quit();
    thread.wait();
    happens_after(&thread);
    delete worker;
  }

  // Queues work on the connection's thread; false when the thread is gone.
  template <class F>
  bool post(F work) {
    std::lock_guard lock(post_mutex);
    if (!worker) return false;
    post_queued(worker, [w = worker, work = std::move(work)]() mutable { work(*w); });
    return true;
  }
  bool join(std::chrono::milliseconds limit) {
    const bool ended = thread.wait(QDeadlineTimer(limit.count()));
    if (ended) happens_after(&thread);
    return ended;
  }

  std::shared_ptr<RoleState> state;
  LinkThread thread;
  std::mutex post_mutex;
  LinkWorker* worker = nullptr;  // null once the thread has ended
};

void LinkThread::run() {
  set_thread_name(name_);
  exec();
  LinkWorker* worker = nullptr;
  {
    std::lock_guard lock(link_.post_mutex);
    std::swap(worker, link_.worker);
  }
  // Made elsewhere but moved here: its socket and timers are destroyed on the thread they served.
  delete worker;
  // For whoever waits for this thread (join, the link's destructor).
  happens_before(this);
}

void LinkWorker::make_timers() {
  if (connect_timer_) return;
  const auto& t = live_._timeouts();
  connect_timer_ = new QTimer(this);
  connect_timer_->setSingleShot(true);
  connect_timer_->setInterval(ms_of(t.connect_s));
  QObject::connect(connect_timer_, &QTimer::timeout, this, [this] {
    on_lost("час підключення вичерпано (" + seconds_text(live_._timeouts().connect_s) + " с)");
  });
  receive_timer_ = new QTimer(this);
  receive_timer_->setSingleShot(true);
  receive_timer_->setInterval(ms_of(t.receive_s));
  QObject::connect(receive_timer_, &QTimer::timeout, this,
                   [this] { on_lost("сервіс мовчить " + seconds_text(live_._timeouts().receive_s) + " с"); });
  // Precise, because a coarse timer may fire early and send a keep-alive between audio blocks.
  keepalive_timer_ = new QTimer(this);
  keepalive_timer_->setTimerType(Qt::PreciseTimer);
  keepalive_timer_->setInterval(ms_of(t.keepalive_s));
  QObject::connect(keepalive_timer_, &QTimer::timeout, this, [this] {
    if (!connected_) return;
    if (SteadyClock::now() - last_send_ >= ms_of(live_._timeouts().keepalive_s)) {
      socket_->sendTextMessage(QString::fromUtf8(DEEPGRAM_KEEPALIVE));
      last_send_ = SteadyClock::now();
    }
  });
}

void LinkWorker::connect_socket(Attempt attempt, std::string cause) {
  make_timers();
  attempt_ = attempt;
  cause_ = std::move(cause);
  std::string url;
  try {
    url = live_._listen_url(state_->rate);
  } catch (const std::exception& e) {
    on_lost(e.what());
    return;
  }
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  const auto [name, value] = deepgram_auth_header(trim_copy(live_._api_key()));
  request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  connected_ = false;
  QWebSocket* socket = socket_;
  QObject::connect(socket, &QWebSocket::connected, this, [this] { on_connected(); });
  QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& m) { on_text(m); });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this] { receive_timer_->start(); });
  // Qt 6.4 has no errorOccurred; `error` is overloaded with the getter.
  QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                   [this, socket] { on_lost(socket->errorString().toStdString()); });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
    std::string reason = socket->closeReason().toStdString();
    if (reason.empty()) reason = "сервіс закрив з'єднання";
    on_lost(reason);
  });
  connect_timer_->start();
  socket->open(request);
}

void LinkWorker::on_connected() {
  connect_timer_->stop();
  connected_ = true;
  receive_timer_->start();
  keepalive_timer_->start();
  last_send_ = SteadyClock::now();
  if (attempt_ == Attempt::reconnect) live_._say("[i] Deepgram (" + state_->role + "): перепідключено");
  while (!waiting_.empty()) {
    send_frame(waiting_.front());
    waiting_.pop_front();
  }
  waiting_bytes_ = 0;
}

void LinkWorker::send_frame(const QByteArray& frame) {
  socket_->sendBinaryMessage(frame);
  last_send_ = SteadyClock::now();
}

void LinkWorker::write_audio(const QByteArray& frame) {
  if (finishing_) return;
  if (connected_) {
    send_frame(frame);
    // A slow uplink would otherwise queue audio without end, and the live text would lag further
    // behind for the rest of the meeting.
    const auto unsent_s = [this] { return static_cast<double>(socket_->bytesToWrite()) / (2.0 * state_->rate); };
    if (unsent_s() <= live_._timeouts().backlog_s) return;
    // Blocks handled in a burst (after the handshake, or a thread that waited for the CPU) are
    // only queued until the event loop writes them; what the kernel takes now is no lag.
    socket_->flush();
    if (const double lag = unsent_s(); lag > live_._timeouts().backlog_s) too_slow(lag);
    return;
  }
  if (!socket_) return;  // the connection is gone for good: the chunk pipeline has this audio
  waiting_.push_back(frame);
  waiting_bytes_ += frame.size();
  const auto cap = static_cast<qsizetype>(state_->rate * 2 * live_._timeouts().connect_s);
  while (waiting_bytes_ > cap && waiting_.size() > 1) {
    waiting_bytes_ -= waiting_.front().size();
    waiting_.pop_front();
  }
}

void LinkWorker::on_text(const QString& message) {
  receive_timer_->start();
  const std::string frame = message.toStdString();
  const LiveCallbacks& cb = live_._callbacks();
  const std::string& role = state_->role;
  std::lock_guard lock(state_->mutex);
  // A role being closed has emitted its phrase already; later results are not read.
  if (state_->closed) return;
  state_->phrase.take(
      frame, wall_clock_seconds(),
      [&](double time, const std::string& text) {
        if (cb.on_partial) cb.on_partial(role, time, text);
      },
      [&](double time, const std::string& text) {
        if (cb.on_final) cb.on_final(role, time, text);
      });
}

void LinkWorker::drop_socket() {
  if (connect_timer_) {
    connect_timer_->stop();
    receive_timer_->stop();
    keepalive_timer_->stop();
  }
  if (socket_) {
    socket_->disconnect();
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
  }
  connected_ = false;
}

void LinkWorker::on_lost(const std::string& reason) {
  if (finishing_) {
    // The service closes once it has sent its last results.
    end_finish();
    return;
  }
  const bool was_connected = connected_;
  drop_socket();
  const std::string& role = state_->role;
  bool reconnect = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || live_._closing()) {
      QThread::currentThread()->quit();
      return;
    }
    if (was_connected && !state_->reopened) {
      state_->reopened = true;
      // The new connection starts a new phrase: what the old one committed is said now.
      auto [time, text] = state_->phrase.take_pending();
      const LiveCallbacks& cb = live_._callbacks();
      if (!text.empty() && cb.on_final) cb.on_final(role, time, text);
      reconnect = true;
    }
  }
  if (reconnect) {
    connect_socket(Attempt::reconnect, reason);
    return;
  }
  if (!was_connected) {
    live_._say("[!] Deepgram не підключився (" + role + "): " + reason);
    if (attempt_ != Attempt::reconnect) {
      fatal("не вдалося підключитись");
      return;
    }
  }
  const std::string& cause = was_connected ? reason : cause_;
  live_._say("[!] Deepgram (" + role + ") відпав: " + cause);
  fatal(cause);
}

void LinkWorker::fatal(const std::string& reason) {
  waiting_.clear();
  waiting_bytes_ = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->close_and_emit(live_._callbacks());
  }
  live_._unregister(state_.get());
  const LiveCallbacks& cb = live_._callbacks();
  if (cb.on_fatal) cb.on_fatal(state_->role, reason);
  QThread::currentThread()->quit();
}

void LinkWorker::too_slow(double unsent_s) {
  const std::string& role = state_->role;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", unsent_s);
  live_._say("[!] Deepgram (" + role + "): з'єднання не встигає, " + seconds + " с аудіо не відправлено");
  // Dropped at once: the queued audio is what must not keep growing.
  drop_socket();
  const LiveCallbacks& cb = live_._callbacks();
  if (cb.on_slow) cb.on_slow(role, unsent_s);
  fatal("з'єднання надто повільне");
}

void LinkWorker::switch_language() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    auto [time, text] = state_->phrase.take_pending();
    const LiveCallbacks& cb = live_._callbacks();
    if (!text.empty() && cb.on_final) cb.on_final(state_->role, time, text);
    // A fresh connection may reconnect once again.
    state_->reopened = false;
  }
  if (connected_) {
    QTimer::singleShot(CLOSE_GRACE, release_socket(), &QObject::deleteLater);
  } else {
    drop_socket();
  }
  connect_socket(Attempt::language);
}

void LinkWorker::finish() {
  waiting_.clear();
  waiting_bytes_ = 0;
  if (!connected_) {
    end_finish();
    return;
  }
  finishing_ = true;
  receive_timer_->stop();
  keepalive_timer_->stop();
  // Finalize makes the service commit the words it still holds; CloseStream makes it send them
  // and close, which ends the wait early.
  socket_->sendTextMessage(QString::fromUtf8(FINALIZE));
  socket_->sendTextMessage(QString::fromUtf8(DEEPGRAM_CLOSE_STREAM));
  socket_->flush();
  QTimer::singleShot(ms_of(live_._timeouts().finish_s), this, [this] { end_finish(); });
}

void LinkWorker::end_finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->close_and_emit(live_._callbacks());
  }
  finishing_ = false;
  if (socket_ && connected_) {
    socket_->disconnect();
    socket_->close();
    socket_->flush();
  }
  drop_socket();
  QThread::currentThread()->quit();
}

void LinkWorker::shut() {
  waiting_.clear();
  if (!connected_) {
    drop_socket();
    QThread::currentThread()->quit();
    return;
  }
  QWebSocket* socket = release_socket();
  // An abort right after the close request could reset the connection before the service has
  // read it; the thread ends when the service closes, or after a short grace.
  QObject::connect(socket, &QWebSocket::disconnected, this, [] { QThread::currentThread()->quit(); });
  QTimer::singleShot(CLOSE_GRACE, this, [] { QThread::currentThread()->quit(); });
}

QWebSocket* LinkWorker::release_socket() {
  QWebSocket* socket = socket_;
  socket_ = nullptr;
  connected_ = false;
  connect_timer_->stop();
  receive_timer_->stop();
  keepalive_timer_->stop();
  socket->disconnect();
  socket->sendTextMessage(QString::fromUtf8(DEEPGRAM_CLOSE_STREAM));
  socket->flush();
  socket->close();
  return socket;
}

DeepgramLive::DeepgramLive(const Config& cfg, const std::string& api_key, std::string language, LiveCallbacks callbacks,
                           Timeouts timeouts, Console console)
    : service_(service_json(cfg)),
      api_key_(trim_copy(api_key)),
      callbacks_(std::move(callbacks)),
      timeouts_(timeouts),
      console_(console ? std::move(console) : Console(console_line)),
      language_(language.empty() ? "multi" : std::move(language)) {}

DeepgramLive::~DeepgramLive() { close(); }

std::string DeepgramLive::language() const {
  std::lock_guard lock(language_mutex_);
  return language_;
}

std::string DeepgramLive::_listen_url(int rate) const {
  return deepgram_listen_url(Config(service_), language(), rate);
}

void DeepgramLive::_say(const std::string& line) const { console_(line); }

std::chrono::milliseconds DeepgramLive::join_wait() const { return ms_of(timeouts_.finish_s) + JOIN_SLACK; }

bool DeepgramLive::open(const std::string& role, int rate) {
  if (closing_.load()) return false;
  try {
    // Refused here, before any thread starts, so a key never travels to a plain remote host.
    (void)_listen_url(rate);
  } catch (const std::exception& e) {
    _say("[!] Deepgram не підключився (" + role + "): " + e.what());
    return false;
  }
  auto link = std::make_shared<DeepgramLink>(*this, role, rate);
  std::shared_ptr<DeepgramLink> replaced;
  {
    std::lock_guard lock(roles_mutex_);
    if (closing_.load()) return false;
    auto it = roles_.find(role);
    if (it != roles_.end()) {
      replaced = it->second;
      retired_.push_back(replaced);
    }
    roles_[role] = link;
    // Started under the lock, so that a registered connection always has a running thread.
    link->post([](LinkWorker& w) { w.connect_socket(LinkWorker::Attempt::first); });
    link->thread.start();
  }
  if (replaced) {
    {
      std::lock_guard lock(replaced->state->mutex);
      replaced->state->closed = true;
    }
    replaced->post([](LinkWorker& w) { w.shut(); });
  }
  return true;
}

void DeepgramLive::send(const std::string& role, std::span<const std::int16_t> block) {
  std::shared_ptr<DeepgramLink> link;
  {
    std::lock_guard lock(roles_mutex_);
    auto it = roles_.find(role);
    if (it == roles_.end()) return;
    link = it->second;
  }
  // Copied here: the caller's buffer is the audio device's and is reused after we return.
  link->post([frame = frame_of(block)](LinkWorker& w) { w.write_audio(frame); });
}

void DeepgramLive::set_language(const std::string& code) {
  {
    std::lock_guard lock(language_mutex_);
    language_ = code.empty() ? "multi" : code;
  }
  std::lock_guard lock(roles_mutex_);
  for (auto& [role, link] : roles_) link->post([](LinkWorker& w) { w.switch_language(); });
}

void DeepgramLive::_unregister(const RoleState* state) {
  std::lock_guard lock(roles_mutex_);
  auto it = roles_.find(state->role);
  // A newer connection of the role may have replaced this one meanwhile.
  if (it == roles_.end() || it->second->state.get() != state) return;
  retired_.push_back(it->second);
  roles_.erase(it);
}

void DeepgramLive::finish(const std::shared_ptr<DeepgramLink>& link) {
  if (!link->post([](LinkWorker& w) { w.finish(); })) settle(link);
}

void DeepgramLive::settle(const std::shared_ptr<DeepgramLink>& link) {
  std::lock_guard lock(link->state->mutex);
  link->state->close_and_emit(callbacks_);
}

void DeepgramLive::close_role(const std::string& role) {
  std::shared_ptr<DeepgramLink> link;
  {
    std::lock_guard lock(roles_mutex_);
    auto it = roles_.find(role);
    if (it == roles_.end()) return;
    link = it->second;
    roles_.erase(it);
    retired_.push_back(link);
  }
  finish(link);
  link->join(join_wait());
  settle(link);
}

void DeepgramLive::close() {
  closing_ = true;
  std::vector<std::shared_ptr<DeepgramLink>> links;
  {
    std::lock_guard lock(roles_mutex_);
    for (auto& [role, link] : roles_) {
      links.push_back(link);
      retired_.push_back(link);
    }
    roles_.clear();
  }
  for (const auto& link : links) finish(link);
  join_retired();
  for (const auto& link : links) settle(link);
}

void DeepgramLive::join_retired() {
  std::vector<std::shared_ptr<DeepgramLink>> links;
  {
    std::lock_guard lock(roles_mutex_);
    links = retired_;
  }
  const auto deadline = SteadyClock::now() + join_wait();
  for (const auto& link : links) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    link->join(std::max(left, std::chrono::milliseconds(0)));
  }
  std::lock_guard lock(roles_mutex_);
  std::erase_if(retired_, [](const auto& link) { return link->thread.isFinished() || !link->thread.isRunning(); });
}

LiveClientFactory deepgram_live_factory(const Config& cfg, DeepgramLive::Timeouts timeouts,
                                        const DeepgramLive::Console& console) {
  return [service = service_json(cfg), timeouts, console](const std::string& key, const std::string& language,
                                                          LiveCallbacks callbacks) -> std::unique_ptr<LiveClient> {
    return std::make_unique<DeepgramLive>(Config(service), key, language, std::move(callbacks), timeouts, console);
  };
}

}  // namespace dorlix
