// The answer to a question the worker asks its owner: a decision that
// belongs to the user (replace a file, trust a server). The worker raises
// the question as an event and waits; the owner answers once, from any
// thread. Stop, a Disconnect or the worker's end ends the wait without an
// answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace wendmark {

template <typename T>
class TAnswer {
 public:
  // The first answer counts; later ones are ignored.
  void Give(T answer) {
    std::function<void(const T&)> heard;
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;
      answer_ = std::move(answer);
      heard = heard_;
    }
    given_.notify_all();
    if (heard) heard(*answer_);
  }

  // Told the answer once it is given, on the thread that gives it (at once
  // when it has been given already). For a go-between that passes the
  // question on and must know what was answered.
  void OnGiven(std::function<void(const T&)> heard) {
    {
      std::lock_guard lock(mutex_);
      if (!answer_) {
        heard_ = std::move(heard);
        return;
      }
    }
    heard(*answer_);
  }

  // For the worker: the answer, or nothing once `giveUp` says so (asked
  // every `poll`).
  std::optional<T> Wait(const std::function<bool()>& giveUp,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    std::unique_lock lock(mutex_);
    while (!answer_) {
      if (giveUp && giveUp()) return std::nullopt;
      given_.wait_for(lock, poll);
    }
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<T> answer_;
  std::function<void(const T&)> heard_;
};

}  // namespace wendmark
