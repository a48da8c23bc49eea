// orva_core/indexed_map.hpp: the object container behind orva_core::Json. Members stay in insertion order
// in one array; an object of more than a few members also keeps a hash index of its names, so reading or
// building an object of n distinct names takes time linear in n.
//   orva_core::Json j = orva_core::parse_json(R"({"b": 1, "a": 2})");   // members b, a, in that order
// A duplicate name keeps its first place; an assignment through [] or a repeated name in parsed text
// replaces the value (the last one wins), emplace and insert keep the first. Thread safety is a vector's:
// const members never write, so concurrent readers of one value are safe.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orva_core/keyed_hash.hpp"

namespace orva_core {

// The interface is what nlohmann::basic_json asks of its object type (the one of nlohmann::ordered_map),
// with iterators that are plain pointers into the member array.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
  static_assert(std::is_same_v<Key, std::string>, "member names are std::string");

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = value_type*;
  using const_pointer = const value_type*;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using key_compare = std::equal_to<>;
  using allocator_type = std::allocator<value_type>;

  // Objects of up to this many members are searched in order, without an index.
  static constexpr size_type kLinearMembers = 16;

  IndexedMap() noexcept = default;
  explicit IndexedMap(const Allocator& /*unused*/) noexcept {}
  // Like nlohmann::ordered_map, a range or list is taken as it is: a repeated name stays (find sees the first).
  template <class It>
  IndexedMap(It first, It last, const Allocator& /*unused*/ = Allocator()) : IndexedMap() {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) append(*first);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : IndexedMap(init.begin(), init.end(), alloc) {}

  IndexedMap(const IndexedMap& other) : IndexedMap() {
    if (other.size_ == 0) return;
    data_ = allocate(other.size_);
    capacity_ = other.size_;
    for (const auto& member : other) append_unchecked(member);
    if (other.index_ != nullptr) {
      // Positions are the same in the copy: the index is copied as it is.
      const std::size_t words = other.index_[0] + kIndexHeader;
      index_ = new std::uint32_t[words];
      std::memcpy(index_, other.index_, words * sizeof(std::uint32_t));
    }
  }
  IndexedMap(IndexedMap&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        index_(std::exchange(other.index_, nullptr)) {}
  IndexedMap& operator=(const IndexedMap& other) {
    if (this != &other) IndexedMap(other).swap(*this);
    return *this;
  }
  IndexedMap& operator=(IndexedMap&& other) noexcept {
    IndexedMap(std::move(other)).swap(*this);
    return *this;
  }
  ~IndexedMap() { release(); }

  void swap(IndexedMap& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(index_, other.index_);
  }
  friend void swap(IndexedMap& a, IndexedMap& b) noexcept { a.swap(b); }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
  [[nodiscard]] static constexpr size_type max_size() noexcept { return kMaxMembers; }

  void reserve(size_type n) {
    if (n > capacity_) regrow(n);
  }

  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
    drop_index();
  }

  // Finds by any text a std::string_view can view (std::string, a literal, a view).
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> iterator find(const K& key) {
    return data_ + position(key);
  }
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> const_iterator find(const K& key)
  const { return data_ + position(key); }
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> size_type count(const K& key)
  const { return position(key) == size_ ? 0 : 1; }

  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> T& at(const K& key) {
    const size_type at = position(key);
    if (at == size_) throw std::out_of_range("key not found");
    return data_[at].second;
  }
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view>
  const T& at(const K& key) const {
    const size_type at = position(key);
    if (at == size_) throw std::out_of_range("key not found");
    return data_[at].second;
  }

  // The member named `key`, added with a null value at the end when absent.
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  requires std::is_convertible_v<const K&, std::string_view>
  const T& operator[](const K& key) const { return at(key); }

  // Adds a member built from `args` at the end unless `key` is held already (which keeps its value).
  template <class K, class... Args>
  requires std::is_convertible_v<const K&, std::string_view> std::pair<iterator, bool> emplace(K&& key,
                                                                                               Args&&... args) {
    const std::string_view name(key);
    const std::uint64_t hash = hash_for_lookup(name);
    const size_type held = position(name, hash);
    if (held != size_) return {data_ + held, false};
    const auto make = [&](value_type* at) {
      std::construct_at(at, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    };
    if (size_ == capacity_) {
      regrow(grown_capacity(), 0, 0, make);
    } else {
      make(data_ + size_);
      ++size_;
    }
    index_added(hash);
    return {data_ + size_ - 1, true};
  }

  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  requires std::is_convertible_v<const K&, std::string_view> size_type erase(const K& key) {
    const size_type at = position(key);
    if (at == size_) return 0;
    erase(data_ + at);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  // Removes [first, last); the members after them keep their order.
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<size_type>(first - data_);
    const auto to = static_cast<size_type>(last - data_);
    if (from == to) return data_ + from;
    if (to == size_) {
      // Members taken off the end leave the others where they are: only their own slots go.
      if (index_ != nullptr && from > kLinearMembers) {
        for (size_type at = to; at-- > from;) unindex(static_cast<std::uint32_t>(at));
      } else {
        drop_index();
      }
      std::destroy(data_ + from, data_ + to);
      size_ = static_cast<std::uint32_t>(from);
    } else {
      regrow(capacity_, from, to);
      rebuild_index();
    }
    return data_ + from;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Far above anything a bounded text holds; keeps four slots a member within 32 bits.
  static constexpr size_type kMaxMembers = size_type{1} << 29;
  // The index's words before its slots: the slot count and the four words of its key.
  static constexpr std::size_t kIndexHeader = 5;
  using Traits = std::allocator_traits<allocator_type>;

  static value_type* allocate(size_type n) {
    allocator_type alloc;
    return Traits::allocate(alloc, n);
  }
  static void deallocate(value_type* p, size_type n) noexcept {
    allocator_type alloc;
    Traits::deallocate(alloc, p, n);
  }

  void release() noexcept {
    if (data_ != nullptr) {
      std::destroy(begin(), end());
      deallocate(data_, capacity_);
    }
    delete[] index_;
  }

  [[nodiscard]] size_type grown_capacity() const {
    if (size_ >= kMaxMembers) throw std::length_error("an object holds too many members");
    return size_ == 0 ? 1 : std::min<size_type>(size_type{2} * size_, kMaxMembers);
  }

  struct NothingMore {
    void operator()(value_type* /*unused*/) const noexcept {}
  };

  // Moves the members into a new array of `capacity`, leaving out [skip_from, skip_to), and makes one more
  // member after them with `make_more` first (its arguments may be members of this map). A member's name
  // is const, so it is copied; its value is moved, never copied (a value may be a large tree). When
  // anything fails the values go back and the map is as it was.
  template <class MakeMore = NothingMore>
  void regrow(size_type capacity, size_type skip_from = 0, size_type skip_to = 0,
              const MakeMore& make_more = NothingMore{}) {
    constexpr bool kMore = !std::is_same_v<MakeMore, NothingMore>;
    if (capacity > kMaxMembers) throw std::length_error("an object holds too many members");
    value_type* fresh = allocate(capacity);
    const size_type keep = size_ - (skip_to - skip_from);
    const auto source_of = [&](size_type i) { return i < skip_from ? i : i + (skip_to - skip_from); };
    size_type made = 0;
    try {
      if constexpr (kMore) make_more(fresh + keep);
    } catch (...) {
      deallocate(fresh, capacity);
      throw;
    }
    try {
      for (; made < keep; ++made) {
        value_type& old = data_[source_of(made)];
        std::construct_at(fresh + made, old.first, std::move(old.second));
      }
    } catch (...) {
      for (size_type i = 0; i < made; ++i) data_[source_of(i)].second = std::move(fresh[i].second);
      std::destroy(fresh, fresh + made);
      if constexpr (kMore) std::destroy_at(fresh + keep);
      deallocate(fresh, capacity);
      throw;
    }
    if (data_ != nullptr) {
      std::destroy(begin(), end());
      deallocate(data_, capacity_);
    }
    data_ = fresh;
    size_ = static_cast<std::uint32_t>(keep + (kMore ? 1 : 0));
    capacity_ = static_cast<std::uint32_t>(capacity);
  }

  template <class Member>
  void append(Member&& member) {
    const auto make = [&](value_type* at) { std::construct_at(at, std::forward<Member>(member)); };
    if (size_ == capacity_) {
      regrow(grown_capacity(), 0, 0, make);
    } else {
      make(data_ + size_);
      ++size_;
    }
    index_added(index_ == nullptr ? 0 : hash_of(data_[size_ - 1].first));
  }
  template <class Member>
  void append_unchecked(Member&& member) {
    std::construct_at(data_ + size_, std::forward<Member>(member));
    ++size_;
  }

  // The key the index hashes names with, which it carries: an object whose index was built in one binary
  // (a host, a library) is read in any other, whatever key that binary would draw.
  [[nodiscard]] TextHashKey index_key() const noexcept {
    return {(std::uint64_t{index_[1]} << 32) | index_[2], (std::uint64_t{index_[3]} << 32) | index_[4]};
  }
  [[nodiscard]] std::uint64_t hash_of(std::string_view name) const noexcept {
    return keyed_text_hash(name, index_key());
  }
  // The hash a lookup needs: none while the members are searched in order.
  [[nodiscard]] std::uint64_t hash_for_lookup(std::string_view name) const noexcept {
    return index_ == nullptr ? 0 : hash_of(name);
  }
  [[nodiscard]] std::uint32_t& slot(std::uint32_t at) noexcept { return index_[kIndexHeader + at]; }
  [[nodiscard]] std::uint32_t slot(std::uint32_t at) const noexcept { return index_[kIndexHeader + at]; }

  // The position of the first member named `name`, or size() when none is.
  [[nodiscard]] size_type position(std::string_view name) const noexcept {
    return position(name, hash_for_lookup(name));
  }
  [[nodiscard]] size_type position(std::string_view name, std::uint64_t hash) const noexcept {
    if (index_ == nullptr) {
      for (size_type i = 0; i < size_; ++i) {
        if (std::string_view(data_[i].first) == name) return i;
      }
      return size_;
    }
    const std::uint32_t mask = index_[0] - 1;
    for (std::uint32_t slot = static_cast<std::uint32_t>(hash) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t held = this->slot(slot);
      if (held == 0) return size_;
      if (std::string_view(data_[held - 1].first) == name) return held - 1;
    }
  }

  // The index: index_[0] is the slot count (a power of two, at least twice the members), index_[1..4] the
  // hash key; each slot after them holds a member's position + 1, or 0 when free (open addressing, linear
  // probing). The first member of a name is entered; a repeated one (a list taken as it is) stays out, as a
  // search in order would miss it.
  void index_added(std::uint64_t hash) {
    if (size_ <= kLinearMembers) return;
    if (index_ == nullptr || size_type{2} * size_ > index_[0]) {
      rebuild_index();
      return;
    }
    enter(size_ - 1, hash);
  }

  void enter(std::uint32_t at, std::uint64_t hash) noexcept {
    const std::uint32_t mask = index_[0] - 1;
    const std::string_view name(data_[at].first);
    for (std::uint32_t slot = static_cast<std::uint32_t>(hash) & mask;; slot = (slot + 1) & mask) {
      std::uint32_t& held = this->slot(slot);
      if (held == 0) {
        held = at + 1;
        return;
      }
      if (std::string_view(data_[held - 1].first) == name) return;
    }
  }

  // Takes member `at` out of the index, moving back the slots after it that probed past it (backward-shift
  // deletion), so every other member stays reachable from its home slot.
  void unindex(std::uint32_t at) noexcept {
    const std::uint32_t mask = index_[0] - 1;
    const auto home = [&](std::uint32_t member) {
      return static_cast<std::uint32_t>(hash_of(data_[member].first)) & mask;
    };
    std::uint32_t hole = home(at);
    while (slot(hole) != at + 1) {
      if (slot(hole) == 0) return;  // a repeated name, never entered
      hole = (hole + 1) & mask;
    }
    for (std::uint32_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
      const std::uint32_t held = slot(next);
      if (held == 0) break;
      // The member at `next` may fill the hole unless its home lies cyclically in (hole, next].
      const std::uint32_t from_home = (next - home(held - 1)) & mask;
      if (from_home >= ((next - hole) & mask)) {
        slot(hole) = held;
        hole = next;
      }
    }
    slot(hole) = 0;
  }

  void rebuild_index() {
    if (size_ <= kLinearMembers) {
      drop_index();
      return;
    }
    const auto slots = static_cast<std::uint32_t>(std::bit_ceil(size_type{4} * size_));
    auto* fresh = new std::uint32_t[std::size_t{slots} + kIndexHeader]();
    fresh[0] = slots;
    const TextHashKey& key = this_binary_key();
    fresh[1] = static_cast<std::uint32_t>(key.k0 >> 32);
    fresh[2] = static_cast<std::uint32_t>(key.k0);
    fresh[3] = static_cast<std::uint32_t>(key.k1 >> 32);
    fresh[4] = static_cast<std::uint32_t>(key.k1);
    delete[] index_;
    index_ = fresh;
    for (std::uint32_t i = 0; i < size_; ++i) enter(i, hash_of(data_[i].first));
  }

  // The key of the indexes built in this binary, drawn once without a call into orva_core; the host and each
  // library may hold a copy of their own, and an index carries the key it was built with.
  static const TextHashKey& this_binary_key() noexcept {
    static const TextHashKey key = draw_text_hash_key();
    return key;
  }

  void drop_index() noexcept {
    delete[] index_;
    index_ = nullptr;
  }

  value_type* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t* index_ = nullptr;
};

}  // namespace orva_core
