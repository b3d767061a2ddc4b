/*
 * Keeps emitted events and log lines in memory so a test can compare them or wait for them. Both
 * recorders store under a mutex and hand out copies, so a test can go through a result while other
 * threads add more. They wait differently: the event sink wakes its waiters through a condition
 * variable, while the log capture polls.
 */
#pragma once
// Test doubles that record what the code under test emits: events and log lines.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.h"
#include "app/log.h"

namespace ferryhold::testing {

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

class RecordingSink : public EventSink {
 public:
  void emit_event(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json)});
    }
    // Notifies after the lock is released, so a woken waiter doesn't block on it again.
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  // The predicate runs with mutex_ held, so it must look only at the vector it is given: calling
  // events() or named() from it would lock the same mutex twice. It is checked before sleeping, so
  // events recorded earlier count too.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }

  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for(
        [&](const std::vector<Event>& all) {
          for (const auto& e : all)
            if (e.name == name) return true;
          return false;
        },
        timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Captures the app_lib logger's lines as "level|text" while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    app_log()->sinks().push_back(sink_);
    app_log()->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    // Silences the logger and drops all its sinks, not just this one, so two captures must not
    // overlap.
    app_log()->set_level(spdlog::level::off);
    app_log()->sinks().clear();
  }

  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (contains(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    // base_sink calls this with its mutex_ already held, so it must not lock again. The names
    // follow the order of spdlog's level values: info is 2, so "ready" logged at info is stored as
    // "info|ready".
    void sink_it_(const spdlog::details::log_msg& msg) override {
      static const char* const names[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};
      lines_.push_back(std::string(names[msg.level]) + "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace ferryhold::testing
