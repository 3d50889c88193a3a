// The figures of a running transfer, without Qt: the file moving now, its
// share done, the speed over the last seconds, the time left, which file of
// how many, and the bytes of all files. Fed with the worker's reports and a
// clock in milliseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace wendmark::ui {

class TransferFigures {
 public:
  struct Shown {
    std::string name;  // empty before the first file is named
    int64_t done = 0;
    int64_t total = -1;           // of this file; -1 when not known
    int percent = -1;             // of this file; -1 when not known
    int64_t bytesPerSecond = -1;  // -1 until there is a measure
    int64_t secondsLeft = -1;     // of the whole transfer where its size is known
    int32_t index = 0;            // 1 for the first file; 0 before any
    int32_t count = 0;            // 0 when not known
    int64_t allDone = 0;
    int64_t allTotal = -1;  // -1 when not known
  };

  // A transfer begins; `allTotal` is the size of all its files when the
  // owner knows it (-1 otherwise).
  void Begin(int64_t allTotal, int64_t nowMs);
  // The next file begins: the one before counts as done.
  void Item(const std::string& name, int32_t index, int32_t count, int64_t size, int64_t nowMs);
  // Progress of the current file: `done` of `total` bytes.
  void Progress(int64_t done, int64_t total, int64_t nowMs);
  Shown Now() const;

 private:
  void Sample(int64_t nowMs);

  Shown shown_;
  int64_t finished_ = 0;  // bytes of the files before the current one
  int64_t itemSize_ = -1;
  // Bytes moved by this transfer, for the speed. The first report of a
  // transfer brings the bytes of a resumed file that were already there,
  // which did not move now.
  int64_t moved_ = 0;
  bool reported_ = false;
  // (time, bytes moved) over the last few seconds, for the speed.
  std::deque<std::pair<int64_t, int64_t>> samples_;
};

}  // namespace wendmark::ui
