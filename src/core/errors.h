#pragma once

#include <stdexcept>
#include <string>

namespace dorlix {

// A failure whose text is already the Ukrainian message meant for the user.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server answered with a status outside 2xx.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, std::string body, const std::string& message)
      : std::runtime_error(message), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// No answer: connection refused, DNS failure, TLS failure or a time-out.
class NetworkError : public std::runtime_error {
 public:
  NetworkError(const std::string& message, bool timed_out = false)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

}  // namespace dorlix
