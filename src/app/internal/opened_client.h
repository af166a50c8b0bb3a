// An opened shared client and the duty to close it. The client may be shared
// by many objects of the graph; closing it is not left to whichever of them
// lets go last but happens when its OpenedClient is destroyed, so the graph
// decides the order by the order of its members.
//
// Thread safety: owned by the object graph on the main thread; not shared.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "src/logger/logger.h"

namespace sms::app::internal {

template <class Client>
class OpenedClient {
 public:
  OpenedClient() = default;
  // `close` may be empty (nothing was opened); `what` names the client in the
  // debug line "{what}已关闭" written once it is closed.
  OpenedClient(std::shared_ptr<Client> client, std::function<void()> close, std::string_view what)
      : client_(std::move(client)), close_(std::move(close)), what_(what) {}
  OpenedClient(OpenedClient&& other) noexcept
      : client_(std::move(other.client_)), close_(std::exchange(other.close_, nullptr)), what_(other.what_) {}
  OpenedClient& operator=(OpenedClient&& other) noexcept {
    if (this != &other) {
      Close();
      client_ = std::move(other.client_);
      close_ = std::exchange(other.close_, nullptr);
      what_ = other.what_;
    }
    return *this;
  }
  OpenedClient(const OpenedClient&) = delete;
  OpenedClient& operator=(const OpenedClient&) = delete;
  ~OpenedClient() { Close(); }

  // Null when opening failed.
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  void Close() {
    if (!close_) return;
    std::exchange(close_, nullptr)();
    logger::Debugf("{}已关闭", what_);
  }

  std::shared_ptr<Client> client_;
  std::function<void()> close_;
  std::string_view what_;
};

}  // namespace sms::app::internal
