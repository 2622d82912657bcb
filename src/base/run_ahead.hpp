#pragma once
// Runs a stream on a worker thread of its own, a few batches ahead of the consumer: decoding, the shuffle's
// random reads and the octree placement overlap instead of taking turns. Items come out in exactly the order
// the stream gives them. Without a thread to spare the stream runs on the caller's thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ordered_pool.hpp"

namespace zavo::base {

template <class Item>
class RunAhead {
 public:
  using Stream = std::function<std::optional<Item>()>;

  explicit RunAhead(Stream stream, std::size_t batch_size = 4096, std::size_t depth = 4)
      : stream_(std::move(stream)),
        batch_size_(batch_size == 0 ? 1 : batch_size),
        depth_(depth == 0 ? 1 : depth),
        pool_(1, [] { return Reader{}; }, [this](Reader& reader, Batch& batch) { return fill(reader, batch); }) {}
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  ~RunAhead() { stop(); }

  // The stream's next item; nothing once it ended (or failed, or was stopped).
  std::optional<Item> next() {
    if (position_ < current_.items.size()) return std::move(current_.items[position_++]);
    if (ended_) return std::nullopt;
    if (!started_) {
      started_ = true;
      for (std::size_t i = 0; i < depth_; ++i) pool_.submit(Batch{});
    }
    auto taken = pool_.take();
    if (!taken) {
      failure_ = std::move(taken.error());
      ended_ = true;
      return std::nullopt;
    }
    // The consumed batch's storage goes back to be filled again (fresh batches would fault in page by page).
    Batch spare{std::move(current_.items)};
    current_ = std::move(*taken);
    position_ = 0;
    if (current_.end) {
      ended_ = true;
    } else {
      pool_.submit(std::move(spare));
    }
    return next();
  }

  // Stops the stream's thread and waits for it; later calls of next() give nothing.
  void stop() {
    pool_.stop();
    ended_ = true;
    current_.items.clear();
    position_ = 0;
  }

  // Why the stream ended early, when reading it failed (e.g. out of memory). Read after next() gave nothing.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Batch {
    std::vector<Item> items;
    bool end = false;
  };
  struct Reader {
    bool ended = false;  // the stream said it ended: it is not asked again
  };

  // Fills a batch from the stream, reusing the items the batch already holds.
  Batch fill(Reader& reader, Batch& batch) {
    std::size_t filled = 0;
    while (filled < batch_size_ && !reader.ended) {
      auto item = stream_();
      if (!item) {
        reader.ended = true;
        break;
      }
      if (filled < batch.items.size()) {
        batch.items[filled] = std::move(*item);
      } else {
        batch.items.push_back(std::move(*item));
      }
      ++filled;
    }
    batch.items.erase(batch.items.begin() + static_cast<std::ptrdiff_t>(filled), batch.items.end());
    batch.end = reader.ended;
    return std::move(batch);
  }

  Stream stream_;
  std::size_t batch_size_;
  std::size_t depth_;
  Batch current_;
  std::size_t position_ = 0;
  bool started_ = false;
  bool ended_ = false;
  std::optional<std::string> failure_;
  OrderedPool<Batch, Batch, Reader> pool_;  // last: its worker stops before the rest goes away
};

template <class F>
RunAhead(F, std::size_t = 0, std::size_t = 0) -> RunAhead<typename std::invoke_result_t<F&>::value_type>;

}  // namespace zavo::base
