// One state table: text keys in plain byte order to text values, as an
// immutable-node balanced tree.
//
// A copy costs one pointer and shares every node; a change (set, erase)
// builds new nodes along one path from the root, O(log n), and leaves every
// other copy as it was. So a session's state can be replaced whole on every
// change while a page-load row keeps the state it saw, and a change costs
// about the same at any table size.
//
// A value is one thread's to change; copies may be read from any thread, and
// nodes are never changed once made. Iterators, like a std::map's, stay
// valid only while the table they came from is alive and unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

class StateTable {
  struct Node;
  using NodePtr = std::shared_ptr<const Node>;
  friend struct StateTableTree;

 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<const std::string, std::string>;
  using size_type = std::size_t;

  // In-order traversal over a stack of the nodes still to visit. A tree of
  // any size that fits in memory is far lower than the stack is deep.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StateTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const;

   private:
    friend class StateTable;
    static constexpr int kMaxDepth = 96;
    void pushLeftmost(const Node* node);
    const Node* path_[kMaxDepth] = {};
    int depth_ = 0;
  };
  using iterator = const_iterator;

  StateTable() = default;
  // As a std::map is made from the same list: the first of equal keys counts.
  StateTable(std::initializer_list<value_type> entries);
  // The same entries, in time linear in the map's size; not explicit, so a
  // printed map read back (a std::map) serves where a table is wanted.
  StateTable(const std::map<std::string, std::string>& entries);

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const;
  const_iterator end() const { return const_iterator(); }
  const_iterator find(const std::string& key) const;
  size_type count(const std::string& key) const { return lookup(key) ? 1 : 0; }
  // The value of `key`; std::out_of_range when it is not there.
  const std::string& at(const std::string& key) const;
  // The value of `key`, or null; valid while this table is alive and unchanged.
  const std::string* lookup(const std::string& key) const;

  // Sets `key` to `value`, adding it or replacing its value.
  void set(const std::string& key, const std::string& value);
  // Removes `key`; returns how many entries went (0 or 1).
  size_type erase(const std::string& key);

  // The entries whose key `keep` accepts, sharing them with this table.
  StateTable filtered(const std::function<bool(const std::string& key)>& keep) const;

  bool operator==(const StateTable& other) const;

 private:
  NodePtr root_;
  size_type size_ = 0;
};

// The printed map: fromList [("key","value"),...] in key order.
std::string show(const StateTable& table);

}  // namespace quorvel
