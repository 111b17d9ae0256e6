#include "platform/microphone_users.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace dorlix {
namespace {
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr auto QUERY_TIMEOUT = std::chrono::seconds(2);
}  // namespace

struct MicrophoneUsers::Impl {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Impl() { disconnect(); }

  // The context uses the loop's API, so it goes first. Nulling both pointers lets this run on a
  // half-built connection and again from the destructor.
  void disconnect() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_mainloop_free(loop);
      loop = nullptr;
    }
  }

  template <typename Done>
  bool run_until(Done done, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // A zero second argument keeps the call from blocking; a silent server could otherwise hold
      // it past the deadline.
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  bool connected() {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    disconnect();
    loop = pa_mainloop_new();
    if (!loop) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Dorlix call detector");
    context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "Dorlix call detector", props);
    pa_proplist_free(props);
    // The server from PULSE_SERVER or the user's own; never start one.
    if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      disconnect();
      return false;
    }
    const bool ok = run_until(
        [this] {
          // A failed or terminated context ends the wait too, so a refused connection does not
          // cost the full two seconds. That is why the state is tested again below.
          const auto state = pa_context_get_state(context);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        CONNECT_TIMEOUT);
    if (!ok || pa_context_get_state(context) != PA_CONTEXT_READY) {
      disconnect();
      return false;
    }
    return true;
  }

  // Takes over the reference to `op`. False for a null operation, a timeout or a loop failure; the
  // caller must then disconnect before its locals go, because a late reply would still write into
  // them.
  bool wait_for(pa_operation* op) {
    if (!op) return false;
    const bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, QUERY_TIMEOUT);
    pa_operation_unref(op);
    return ok;
  }
};

MicrophoneUsers::MicrophoneUsers() : impl_(std::make_unique<Impl>()) {}
MicrophoneUsers::~MicrophoneUsers() = default;

std::vector<std::string> MicrophoneUsers::scan() {
  if (!impl_->connected()) return {};
  std::set<uint32_t> monitors;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) static_cast<std::set<uint32_t>*>(data)->insert(info->index);
  };
  if (!impl_->wait_for(pa_context_get_source_info_list(impl_->context, on_source, &monitors))) {
    impl_->disconnect();
    return {};
  }
  struct Collect {
    const std::set<uint32_t>* monitors;
    std::map<uint32_t, std::string> by_index;
  } collect{&monitors, {}};
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
    if (eol || !info) return;
    auto* c = static_cast<Collect*>(data);
    // Streams without a client are the server's own (a remap source's feed, for one).
    if (info->client == PA_INVALID_INDEX || info->corked || c->monitors->count(info->source)) return;
    const char* binary =
        info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY) : nullptr;
    if (!binary || !*binary) return;
    c->by_index[info->index] = QString::fromUtf8(binary).toLower().toStdString();
  };
  if (!impl_->wait_for(pa_context_get_source_output_info_list(impl_->context, on_output, &collect))) {
    impl_->disconnect();
    return {};
  }
  std::vector<std::string> names;
  for (const auto& [index, name] : collect.by_index)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

}  // namespace dorlix
