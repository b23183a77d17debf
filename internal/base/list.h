// A list that remembers whether it was ever filled: a list never filled is written to JSON as
// null, a filled one (even if empty) as an array. Any change marks it filled.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tamberlow::base {

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  // A list never filled (null).
  List() = default;
  // A filled list holding the items (an empty vector gives a filled, empty list).
  List(std::vector<T> items) : items_(std::move(items)), filled_(true) {}  // NOLINT
  List(std::initializer_list<T> items) : items_(items), filled_(true) {}

  // A filled, empty list.
  static List filledEmpty() { return List(std::vector<T>{}); }

  bool isNull() const { return !filled_; }
  // Makes a never-filled list an empty filled one; keeps the items of a filled one.
  void markFilled() { filled_ = true; }
  // Back to never filled.
  void reset() {
    items_.clear();
    filled_ = false;
  }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& front() { return items_.front(); }
  const T& front() const { return items_.front(); }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  void push_back(T item) {
    filled_ = true;
    items_.push_back(std::move(item));
  }
  template <class... A>
  T& emplace_back(A&&... args) {
    filled_ = true;
    return items_.emplace_back(std::forward<A>(args)...);
  }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() {
    filled_ = true;
    items_.clear();
  }
  void resize(size_t n) {
    filled_ = true;
    items_.resize(n);
  }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  iterator insert(const_iterator pos, T item) {
    filled_ = true;
    return items_.insert(pos, std::move(item));
  }

  const std::vector<T>& items() const { return items_; }
  std::vector<T>& items() {
    filled_ = true;
    return items_;
  }

  friend bool operator==(const List& a, const List& b) {
    return a.filled_ == b.filled_ && a.items_ == b.items_;
  }

 private:
  std::vector<T> items_;
  bool filled_ = false;
};

}  // namespace tamberlow::base
