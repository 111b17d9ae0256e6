/*
 * Plays streaming speech servers on the loopback address, each with its Qt objects on a QtThread
 * of its own. Test calls reach those objects through QtThread::run(), which blocks until the work
 * is done, while signal handlers run on that thread by themselves. What both sides touch, such as
 * recorded connections, counters and scripted answers, sits behind the mutex in each Impl; socket
 * lists belong to the thread and need no lock. A connection is known by its index in order of
 * arrival, which stays valid after it closes because entries are not removed.
 */
#include "support/fake_deepgram.h"

#include "core/thread_order.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <thread>

#include <sys/socket.h>

namespace dorlix::test {

QtThread::QtThread() : thread_(std::make_unique<QThread>()) {
  // Made on the caller's thread, then moved, so that work queued to it runs in the new thread's
  // event loop. It is also the parent that owns the servers, timers and sockets made there.
  context_ = new QObject;
  context_->moveToThread(thread_.get());
  thread_->start();
}

QtThread::~QtThread() {
  // Sockets and timers have to be deleted on the thread they live on, and that takes a running
  // event loop, so this comes before quit().
  run([this] {
    // Children made on the thread go with it.
    delete context_;
    context_ = nullptr;
  });
  thread_->quit();
  thread_->wait();
}

// Blocks the caller until `work` has returned, which is why `work` may capture the caller's locals
// by reference. Calling it from the thread itself would deadlock, as the thread would wait for its
// own queue.
void QtThread::run(const std::function<void()>& work) {
  // Qt's wait for the answer is as invisible to ThreadSanitizer as its queue.
  const char done = 0;
  // Only the address of `done` matters: it pairs the mark set after `work` with the one taken
  // below, once the wait is over.
  QMetaObject::invokeMethod(context_,
                            Handoff(thread_.get(),
                                    [&] {
                                      work();
                                      happens_before(&done);
                                    }),
                            Qt::BlockingQueuedConnection);
  happens_after(&done);
}

void QtThread::post(std::function<void()> work) { post_queued(context_, std::move(work)); }

struct FakeDeepgram::Impl {
  // Declared first, so destroyed last, when the mutex and the lists below are already gone. The
  // destructor therefore silences the sockets beforehand.
  QtThread thread;
  QWebSocketServer* server = nullptr;
  mutable std::mutex mutex;
  std::vector<Connection> connections;
  std::vector<QWebSocket*> sockets;  // the thread's only
  bool keep_audio = false;
  bool close_on_connect = false;
  bool close_on_close_stream = true;
  // Keyed by connection index and used once: an entry may be set before its connection exists, and
  // is erased when a Finalize takes it.
  std::map<std::size_t, std::pair<std::vector<std::string>, std::chrono::milliseconds>> finalize_answers;
  std::map<std::size_t, std::chrono::milliseconds> answer_delay;  // of the last Finalize answered

  // Records the frame and picks the answer under the lock, then sends from timers with the lock
  // released. The request is recognised by its quoted word anywhere in the text, so the spacing of
  // the JSON does not matter.
  void on_text(QWebSocket* socket, std::size_t index, const QString& text) {
    std::vector<std::string> frames;
    std::chrono::milliseconds delay{0};
    bool close = false;
    {
      std::lock_guard lock(mutex);
      connections[index].texts.push_back(text.toStdString());
      if (text.contains("\"Finalize\"")) {
        auto it = finalize_answers.find(index);
        if (it != finalize_answers.end()) {
          frames = std::move(it->second.first);
          delay = it->second.second;
          // Kept after the entry is erased, so that a CloseStream following at once can wait for
          // the frames. With a delay of 300 ms the close comes 320 ms after the CloseStream,
          // behind frames due 300 ms after the earlier Finalize. A connection without an answer
          // gets zero here, hence 20 ms.
          answer_delay[index] = delay;
          finalize_answers.erase(it);
        }
      } else if (text.contains("\"CloseStream\"") && close_on_close_stream) {
        close = true;
        delay = answer_delay[index];
      }
    }
    if (!frames.empty()) {
      // With the socket as context, the timer's work is dropped if the socket is destroyed first.
      // The frames are captured by copy because they outlive this call.
      QTimer::singleShot(delay, socket, [socket, frames] {
        for (const std::string& frame : frames) socket->sendTextMessage(QString::fromStdString(frame));
      });
    }
    if (close) {
      // After whatever the Finalize answer still has to send, as the service closes last.
      QTimer::singleShot(delay + std::chrono::milliseconds(20), socket, [socket] {
        socket->sendTextMessage(R"({"type": "Metadata", "duration": 1.0})");
        socket->close();
      });
    }
  }

  void accept() {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      socket->setParent(thread.context());
      Connection c;
      c.path = socket->requestUrl().path().toStdString();
      // Fully encoded, so percent escapes stay visible to a test instead of being decoded.
      c.query = socket->requestUrl().query(QUrl::FullyEncoded).toStdString();
      // On the server side Qt 6.4 carries the handshake's headers in request().
      c.authorization = socket->request().rawHeader("Authorization").toStdString();
      std::size_t index = 0;
      bool close_now = false;
      {
        std::lock_guard lock(mutex);
        // The same index serves `connections` and `sockets`, as only this function appends to
        // them, one each per pass. A test may see the count rise before the socket is listed, but
        // its send() queues behind this call and finds it.
        index = connections.size();
        connections.push_back(std::move(c));
        close_now = close_on_connect;
      }
      sockets.push_back(socket);
      // The handlers hold the index, not a reference, since a later push_back may move the
      // elements.
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, index](const QByteArray& data) {
        std::lock_guard lock(mutex);
        connections[index].binary_bytes += static_cast<std::size_t>(data.size());
        if (keep_audio) connections[index].audio.append(data.constData(), static_cast<std::size_t>(data.size()));
      });
      QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                       [this, socket, index](const QString& text) { on_text(socket, index, text); });
      QObject::connect(socket, &QWebSocket::disconnected, socket, [this, index] {
        std::lock_guard lock(mutex);
        connections[index].open = false;
      });
      // Closed only after the lock is released: closing can emit disconnected at once, and that
      // handler takes the same non-recursive mutex.
      if (close_now) socket->close();
    }
  }
};

FakeDeepgram::FakeDeepgram(bool keep_audio) : impl_(std::make_unique<Impl>()) {
  impl_->keep_audio = keep_audio;
  // The server must be created on the thread that will run it. Because run() waits, `port_` holds
  // the port the system picked by the time the constructor returns.
  impl_->thread.run([this] {
    impl_->server = new QWebSocketServer("fake-deepgram", QWebSocketServer::NonSecureMode, impl_->thread.context());
    impl_->server->listen(QHostAddress::LocalHost, 0);
    port_ = impl_->server->serverPort();
    QObject::connect(impl_->server, &QWebSocketServer::newConnection, impl_->server, [this] { impl_->accept(); });
  });
}

FakeDeepgram::~FakeDeepgram() {
  // Aborting here lets the disconnected handlers run while the mutex and the records still exist.
  impl_->thread.run([this] {
    impl_->server->close();
    for (QWebSocket* socket : impl_->sockets) socket->abort();
  });
}

std::vector<FakeDeepgram::Connection> FakeDeepgram::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeDeepgram::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

// Polls every 5 ms and is satisfied by `n` or more, closed connections included. The count is
// checked before the clock, so a count already reached succeeds even with a zero limit.
bool FakeDeepgram::wait_count(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int FakeDeepgram::newest_at_rate(int rate) const {
  // The trailing "&" keeps 8000 from matching 80000; it also means the parameter is found only
  // when another one follows it.
  const std::string needle = "sample_rate=" + std::to_string(rate) + "&";
  std::lock_guard lock(impl_->mutex);
  for (int i = static_cast<int>(impl_->connections.size()) - 1; i >= 0; --i) {
    if (impl_->connections[static_cast<std::size_t>(i)].query.find(needle) != std::string::npos) return i;
  }
  return -1;
}

void FakeDeepgram::send(std::size_t index, const std::string& text) {
  impl_->thread.run([&] {
    // The bound is checked on the thread, which owns `sockets`. An index that has not arrived yet
    // is ignored silently.
    if (index < impl_->sockets.size()) impl_->sockets[index]->sendTextMessage(QString::fromStdString(text));
  });
}

void FakeDeepgram::send_binary(std::size_t index, const std::string& bytes) {
  impl_->thread.run([&] {
    if (index < impl_->sockets.size()) {
      impl_->sockets[index]->sendBinaryMessage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
  });
}

void FakeDeepgram::drop(std::size_t index) {
  impl_->thread.run([&] {
    // Ends the TCP connection without a WebSocket close frame, as a lost network would. The entry
    // stays listed, so the other indexes do not shift.
    if (index < impl_->sockets.size()) impl_->sockets[index]->abort();
  });
}

void FakeDeepgram::drop_all() {
  impl_->thread.run([&] {
    for (QWebSocket* socket : impl_->sockets) socket->abort();
  });
}

void FakeDeepgram::set_close_on_connect(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->close_on_connect = close;
}

void FakeDeepgram::answer_finalize(std::size_t index, std::vector<std::string> frames,
                                   std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an answer still waiting for this connection. It has to be in place before the
  // Finalize arrives, as nothing is sent for one that already passed.
  impl_->finalize_answers[index] = {std::move(frames), delay};
}

void FakeDeepgram::set_close_on_close_stream(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->close_on_close_stream = close;
}

// Speaks the handshake by hand over plain TCP, because a QWebSocket would drain its socket by
// itself and leave no control over the pace.
struct SlowDeepgram::Impl {
  struct Peer {
    QTcpSocket* socket = nullptr;
    QByteArray request;  // the handshake, until answered
    bool upgraded = false;
  };
  QtThread thread;
  QTcpServer* server = nullptr;
  QTimer* reader = nullptr;
  int bytes_per_tick = 0;
  std::vector<Peer> peers;  // the thread's only
  mutable std::mutex mutex;
  std::size_t upgraded = 0;
  std::size_t read = 0;

  // Answers the handshake once its request is whole; reads nothing more then.
  void handshake(Peer& peer) {
    // The request may arrive in pieces, so they are gathered until the blank line that ends the
    // headers.
    peer.request += peer.socket->read(4096);
    const qsizetype end = peer.request.indexOf("\r\n\r\n");
    if (end < 0) return;
    QByteArray key;
    for (const QByteArray& line : peer.request.left(end).split('\n')) {
      // Header names ignore case but the key does not, so only the comparison is lowered. The name
      // with its colon is 18 characters long, and trimmed() also drops the "\r" left by the split.
      if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
    }
    // The proof RFC 6455 asks of a server: a client refuses the upgrade when this does not match
    // the key it sent.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    peer.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       accept + "\r\n\r\n");
    // Hands the socket from the readyRead handler over to tick(), which does the reading from now
    // on.
    peer.upgraded = true;
    std::lock_guard lock(mutex);
    ++upgraded;
  }

  void tick() {
    for (Peer& peer : peers) {
      if (!peer.upgraded) continue;
      // Takes at most one tick's share per connection. These are raw bytes, so the total includes
      // WebSocket frame headers as well as the payload.
      const QByteArray got = peer.socket->read(bytes_per_tick);
      std::lock_guard lock(mutex);
      read += static_cast<std::size_t>(got.size());
    }
  }
};

SlowDeepgram::SlowDeepgram(int bytes_per_second) : impl_(std::make_unique<Impl>()) {
  constexpr int TICKS = 20;
  // At 32000 bytes per second each tick of 50 ms reads 1600 bytes. The division rounds down, so a
  // rate below 20 reads nothing.
  impl_->bytes_per_tick = bytes_per_second / TICKS;
  impl_->thread.run([this] {
    impl_->server = new QTcpServer(impl_->thread.context());
    impl_->server->listen(QHostAddress::LocalHost, 0);
    port_ = impl_->server->serverPort();
    // Accepted sockets inherit it; a large window would let the kernel swallow minutes of audio.
    const int buffer = 8192;
    ::setsockopt(static_cast<int>(impl_->server->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    QObject::connect(impl_->server, &QTcpServer::newConnection, impl_->server, [this] {
      while (QTcpSocket* socket = impl_->server->nextPendingConnection()) {
        // Without a limit Qt would move whatever arrives into its own memory, and the sender would
        // never feel the slow reading.
        socket->setReadBufferSize(4096);
        impl_->peers.push_back({socket, {}, false});
        const std::size_t index = impl_->peers.size() - 1;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, index] {
          Impl::Peer& peer = impl_->peers[index];
          if (!peer.upgraded) impl_->handshake(peer);
        });
      }
    });
    impl_->reader = new QTimer(impl_->thread.context());
    QObject::connect(impl_->reader, &QTimer::timeout, impl_->reader, [this] { impl_->tick(); });
    impl_->reader->start(1000 / TICKS);
  });
}

SlowDeepgram::~SlowDeepgram() {
  impl_->thread.run([this] {
    // The timer stops first, so no tick reads from sockets being torn down.
    impl_->reader->stop();
    impl_->server->close();
    for (Impl::Peer& peer : impl_->peers) peer.socket->abort();
  });
}

std::size_t SlowDeepgram::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgraded;
}

std::size_t SlowDeepgram::read_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->read;
}

// Counts answered handshakes, not accepted sockets, so success means tick() already serves those
// connections.
bool SlowDeepgram::wait_count(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct SilentHandshakeServer::Impl {
  QtThread thread;
  QTcpServer* server = nullptr;
  std::string reply;
  mutable std::mutex mutex;
  std::size_t accepted = 0;
};

SilentHandshakeServer::SilentHandshakeServer(std::string reply) : impl_(std::make_unique<Impl>()) {
  // Set before the listener exists and left unchanged afterwards, so the handlers read it without
  // the lock.
  impl_->reply = std::move(reply);
  impl_->thread.run([this] {
    impl_->server = new QTcpServer(impl_->thread.context());
    impl_->server->listen(QHostAddress::LocalHost, 0);
    port_ = impl_->server->serverPort();
    QObject::connect(impl_->server, &QTcpServer::newConnection, impl_->server, [this] {
      while (QTcpSocket* socket = impl_->server->nextPendingConnection()) {
        {
          std::lock_guard lock(impl_->mutex);
          // Counted as soon as the TCP connection is accepted, before any request byte is read.
          ++impl_->accepted;
        }
        if (impl_->reply.empty()) continue;
        // Answers once the request has arrived, as a server refusing the key would.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          socket->write(impl_->reply.data(), static_cast<qint64>(impl_->reply.size()));
          // Closes only after the pending reply has been written out.
          socket->disconnectFromHost();
        });
      }
    });
  });
}

SilentHandshakeServer::~SilentHandshakeServer() {
  impl_->thread.run([this] { impl_->server->close(); });
}

std::size_t SilentHandshakeServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

int closed_port() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  // Read before close(), after which the server reports port 0. No event loop is needed, as
  // nothing is accepted here.
  const int port = server.serverPort();
  server.close();
  return port;
}

}  // namespace dorlix::test
