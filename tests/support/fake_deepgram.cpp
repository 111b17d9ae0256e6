#include "support/fake_deepgram.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <thread>

namespace dorlix::test {

QtThread::QtThread() : thread_(std::make_unique<QThread>()) {
  context_ = new QObject;
  context_->moveToThread(thread_.get());
  thread_->start();
}

QtThread::~QtThread() {
  run([this] {
    // Children made on the thread go with it.
    delete context_;
    context_ = nullptr;
  });
  thread_->quit();
  thread_->wait();
}

void QtThread::run(const std::function<void()>& work) {
  QMetaObject::invokeMethod(context_, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void QtThread::post(std::function<void()> work) {
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

struct FakeDeepgram::Impl {
  QtThread thread;
  QWebSocketServer* server = nullptr;
  mutable std::mutex mutex;
  std::vector<Connection> connections;
  std::vector<QWebSocket*> sockets;  // the thread's only
  bool keep_audio = false;
  bool close_on_connect = false;

  void accept() {
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      socket->setParent(thread.context());
      Connection c;
      c.path = socket->requestUrl().path().toStdString();
      c.query = socket->requestUrl().query(QUrl::FullyEncoded).toStdString();
      // On the server side Qt 6.4 carries the handshake's headers in request().
      c.authorization = socket->request().rawHeader("Authorization").toStdString();
      std::size_t index = 0;
      bool close_now = false;
      {
        std::lock_guard lock(mutex);
        index = connections.size();
        connections.push_back(std::move(c));
        close_now = close_on_connect;
      }
      sockets.push_back(socket);
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, index](const QByteArray& data) {
        std::lock_guard lock(mutex);
        connections[index].binary_bytes += static_cast<std::size_t>(data.size());
        if (keep_audio) connections[index].audio.append(data.constData(), static_cast<std::size_t>(data.size()));
      });
      QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this, index](const QString& text) {
        std::lock_guard lock(mutex);
        connections[index].texts.push_back(text.toStdString());
      });
      QObject::connect(socket, &QWebSocket::disconnected, socket, [this, index] {
        std::lock_guard lock(mutex);
        connections[index].open = false;
      });
      if (close_now) socket->close();
    }
  }
};

FakeDeepgram::FakeDeepgram(bool keep_audio) : impl_(std::make_unique<Impl>()) {
  impl_->keep_audio = keep_audio;
  impl_->thread.run([this] {
    impl_->server = new QWebSocketServer("fake-deepgram", QWebSocketServer::NonSecureMode, impl_->thread.context());
    impl_->server->listen(QHostAddress::LocalHost, 0);
    port_ = impl_->server->serverPort();
    QObject::connect(impl_->server, &QWebSocketServer::newConnection, impl_->server, [this] { impl_->accept(); });
  });
}

FakeDeepgram::~FakeDeepgram() {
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

bool FakeDeepgram::wait_count(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int FakeDeepgram::newest_at_rate(int rate) const {
  const std::string needle = "sample_rate=" + std::to_string(rate) + "&";
  std::lock_guard lock(impl_->mutex);
  for (int i = static_cast<int>(impl_->connections.size()) - 1; i >= 0; --i) {
    if (impl_->connections[static_cast<std::size_t>(i)].query.find(needle) != std::string::npos) return i;
  }
  return -1;
}

void FakeDeepgram::send(std::size_t index, const std::string& text) {
  impl_->thread.run([&] {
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

struct SilentHandshakeServer::Impl {
  QtThread thread;
  QTcpServer* server = nullptr;
  std::string reply;
  mutable std::mutex mutex;
  std::size_t accepted = 0;
};

SilentHandshakeServer::SilentHandshakeServer(std::string reply) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  impl_->thread.run([this] {
    impl_->server = new QTcpServer(impl_->thread.context());
    impl_->server->listen(QHostAddress::LocalHost, 0);
    port_ = impl_->server->serverPort();
    QObject::connect(impl_->server, &QTcpServer::newConnection, impl_->server, [this] {
      while (QTcpSocket* socket = impl_->server->nextPendingConnection()) {
        {
          std::lock_guard lock(impl_->mutex);
          ++impl_->accepted;
        }
        if (impl_->reply.empty()) continue;
        // Answers once the request has arrived, as a server refusing the key would.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          socket->write(impl_->reply.data(), static_cast<qint64>(impl_->reply.size()));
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
  const int port = server.serverPort();
  server.close();
  return port;
}

}  // namespace dorlix::test
