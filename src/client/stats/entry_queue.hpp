/*
 * A growable ring buffer that keeps elements in insertion order: element i lives at (head_ + i) %
 * capacity, push_back writes just past the last element, and pop_front advances head_.
 */
#pragma once
// EntryQueue: a double-ended queue on one ring buffer, so a reserved queue
// appends without allocating and drops its oldest element in constant time.

#include <cstddef>
#include <utility>
#include <vector>

namespace kavlo::stats {

template <class T>
class EntryQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return ring_.size(); }

  void reserve(size_t n) {
    if (n > ring_.size()) regrow(n);
  }
  void push_back(T v) {
    // Capacity grows to 8, then doubles; regrow copies the elements in order and resets head_ to
    // 0.
    if (size_ == ring_.size()) regrow(ring_.empty() ? 8 : ring_.size() * 2);
    ring_[(head_ + size_) % ring_.size()] = std::move(v);
    ++size_;
  }
  void pop_front() {
    if (size_ == 0) return;
    // The slot is reset to T{} so the dropped entry's contents are released now rather than when
    // the slot is overwritten.
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    --size_;
  }
  // i must be below size(); there is no bounds check.
  T& operator[](size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const T& operator[](size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  bool operator==(const EntryQueue& o) const {
    if (size_ != o.size_) return false;
    for (size_t i = 0; i < size_; ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

 private:
  void regrow(size_t n) {
    std::vector<T> next(n);
    for (size_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    ring_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace kavlo::stats
