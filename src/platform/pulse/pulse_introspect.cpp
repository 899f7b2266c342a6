#include "platform/pulse/pulse_introspect.hpp"

#include <pulse/introspect.h>
#include <pulse/utf8.h>

#include "core/log/guard.hpp"

namespace vantorell::pulse {

namespace {

// The server checks names and descriptions already; an invalid one still
// counts as unreadable rather than reaching the window's JSON.
std::string readable_text(const char* text) {
  if (text == nullptr || pa_utf8_valid(text) == nullptr) {
    return {};
  }
  return text;
}

std::optional<std::string> optional_name(const char* name) {
  if (name == nullptr || *name == '\0' || pa_utf8_valid(name) == nullptr) {
    return std::nullopt;
  }
  return std::string(name);
}

// A failure inside a callback, kept for the caller: the listing fails
// with its text rather than being logged from the loop thread.
struct CallbackFailure {
  bool failed = false;
  std::string text;

  // Inside a catch block.
  void record() noexcept {
    failed = true;
    try {
      text = log::current_exception_text();
    } catch (...) {
      // No memory for the text: the listing still fails.
    }
  }
};

// Filled by the callbacks on the loop thread, read after the request ended.
struct ListReply {
  std::vector<DeviceEntry> entries;
  bool failed = false;
  CallbackFailure callback;
};

struct ServerInfoReply {
  ServerSnapshot* snapshot = nullptr;
  CallbackFailure callback;
};

// An entry that cannot be copied out fails the whole listing rather than
// leaving it short without a word.
template <class Info, class Copy>
void collect(const Info* info, int eol, ListReply* reply, Copy copy) {
  if (eol < 0) {
    reply->failed = true;
  }
  if (eol != 0 || info == nullptr) {
    return;
  }
  try {
    reply->entries.push_back(copy(*info));
  } catch (...) {
    reply->callback.record();
  }
}

void on_server_info(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* reply = static_cast<ServerInfoReply*>(userdata);
  if (info == nullptr) {
    return;
  }
  try {
    reply->snapshot->default_source = optional_name(info->default_source_name);
    reply->snapshot->default_sink = optional_name(info->default_sink_name);
  } catch (...) {
    reply->callback.record();
  }
}

// Why a request failed: the callback's own failure, else the server's text.
std::string failure_text(const CallbackFailure& callback, const Connection& connection) {
  return callback.failed ? callback.text : connection.last_error();
}

void on_source_info(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
  collect(info, eol, static_cast<ListReply*>(userdata),
          [](const pa_source_info& source) {
            DeviceEntry entry;
            entry.name = readable_text(source.name);
            entry.description = readable_text(source.description);
            entry.spec = source.sample_spec;
            entry.channel_map = source.channel_map;
            entry.is_monitor = source.monitor_of_sink != PA_INVALID_INDEX;
            return entry;
          });
}

void on_sink_info(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  collect(info, eol, static_cast<ListReply*>(userdata),
          [](const pa_sink_info& sink) {
            DeviceEntry entry;
            entry.name = readable_text(sink.name);
            entry.description = readable_text(sink.description);
            entry.spec = sink.sample_spec;
            entry.channel_map = sink.channel_map;
            entry.monitor_source = readable_text(sink.monitor_source_name);
            return entry;
          });
}

}  // namespace

Result<ServerSnapshot> read_snapshot(Connection& connection) {
  auto held = connection.lock();
  pa_context* context = connection.context();
  ServerSnapshot snapshot;

  ServerInfoReply server{&snapshot, {}};
  if (!connection.finish(pa_context_get_server_info(context, &on_server_info, &server)) ||
      server.callback.failed) {
    return make_error("cannot read the PulseAudio server information: " + failure_text(server.callback, connection));
  }
  ListReply sources;
  if (!connection.finish(pa_context_get_source_info_list(context, &on_source_info, &sources)) ||
      sources.failed || sources.callback.failed) {
    return make_error("cannot list the PulseAudio sources: " + failure_text(sources.callback, connection));
  }
  ListReply sinks;
  if (!connection.finish(pa_context_get_sink_info_list(context, &on_sink_info, &sinks)) ||
      sinks.failed || sinks.callback.failed) {
    return make_error("cannot list the PulseAudio sinks: " + failure_text(sinks.callback, connection));
  }
  snapshot.sources = std::move(sources.entries);
  snapshot.sinks = std::move(sinks.entries);
  return snapshot;
}

}  // namespace vantorell::pulse
