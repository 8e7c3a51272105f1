/*
 * Implements a sorted text map as an AVL tree whose const nodes are shared between copies. A table
 * holds a root pointer and a count; set and erase have StateTableTree build a new root, recursing
 * down to the key and rebalancing on the way back, and then store it. Construction from a map and
 * filtered skip the rotations and build a balanced tree from a sorted vector. Iterators keep raw
 * node pointers on a fixed stack, so they own nothing.
 */
#include "persistence/state_table.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/printed_value.h"

namespace quorvel {

// An AVL node. The entry sits behind a pointer of its own, so the nodes that
// a change copies along its path share the texts instead of copying them.
struct StateTable::Node {
  std::shared_ptr<const value_type> entry;
  NodePtr left, right;
  int height;

  Node(std::shared_ptr<const value_type> e, NodePtr l, NodePtr r, int h)
      : entry(std::move(e)), left(std::move(l)), right(std::move(r)), height(h) {}
};

namespace {

using Entry = std::shared_ptr<const StateTable::value_type>;

}  // namespace

// The tree operations. Each returns the root of the changed tree and makes
// new nodes only along the path it walked.
struct StateTableTree {
  using Node = StateTable::Node;
  using NodePtr = StateTable::NodePtr;

  // An empty subtree counts 0 and a leaf 1, which spares the callers a null check.
  static int height(const NodePtr& n) { return n ? n->height : 0; }

  static NodePtr make(Entry entry, NodePtr left, NodePtr right) {
    const int h = 1 + std::max(height(left), height(right));
    return std::make_shared<const Node>(std::move(entry), std::move(left), std::move(right), h);
  }

  // A node over `left` and `right`, whose heights differ by at most two,
  // rotated so that they differ by at most one.
  static NodePtr balance(Entry entry, NodePtr left, NodePtr right) {
    // Callers pass subtrees that are balanced themselves and that one insertion or removal has put
    // at most two apart.
    const int hl = height(left), hr = height(right);
    if (hl > hr + 1) {
      // A tie, which a removal can cause, needs the single rotation: with right at height 1 and
      // both children of left at 2, it gives subtrees of 2 and 3. A double rotation could leave
      // two subtrees differing by two.
      if (height(left->left) >= height(left->right))
        return make(left->entry, left->left, make(std::move(entry), left->right, std::move(right)));
      // The inner child is the taller one here, so it is not null, and it becomes the root: 30
      // over 10, with 20 to the right of 10, turns into 20 over 10 and 30.
      const Node& lr = *left->right;
      return make(lr.entry, make(left->entry, left->left, lr.left), make(std::move(entry), lr.right, std::move(right)));
    }
    // Mirror image of the case above, with the same choice on a tie.
    if (hr > hl + 1) {
      if (height(right->right) >= height(right->left))
        return make(right->entry, make(std::move(entry), std::move(left), right->left), right->right);
      const Node& rl = *right->left;
      return make(rl.entry, make(std::move(entry), std::move(left), rl.left), make(right->entry, rl.right, right->right));
    }
    return make(std::move(entry), std::move(left), std::move(right));
  }

  // Sets added only when a new node is created and never clears it, so the caller passes it in as
  // false.
  static NodePtr insert(const NodePtr& n, const std::string& key, const std::string& value, bool& added) {
    if (!n) {
      added = true;
      return make(std::make_shared<const StateTable::value_type>(key, value), nullptr, nullptr);
    }
    const int c = key.compare(n->entry->first);
    if (c < 0) return balance(n->entry, insert(n->left, key, value, added), n->right);
    if (c > 0) return balance(n->entry, n->left, insert(n->right, key, value, added));
    // An equal value keeps this subtree as it is, but the nodes above it are still made anew, so
    // the root pointer can change while the contents do not.
    if (n->entry->second == value) return n;
    // Replacing a value leaves the heights alone, so no rebalancing is needed.
    return make(std::make_shared<const StateTable::value_type>(key, value), n->left, n->right);
  }

  // Needs a non-empty subtree. The smallest entry goes out through min, and its node's right child
  // takes its place.
  static NodePtr removeMin(const NodePtr& n, Entry& min) {
    if (!n->left) {
      min = n->entry;
      return n->right;
    }
    return balance(n->entry, removeMin(n->left, min), n->right);
  }

  static NodePtr remove(const NodePtr& n, const std::string& key, bool& removed) {
    if (!n) return n;
    const int c = key.compare(n->entry->first);
    if (c < 0) {
      NodePtr left = remove(n->left, key, removed);
      // If the key was not found, the original node is returned and the whole tree stays shared.
      return removed ? balance(n->entry, std::move(left), n->right) : n;
    }
    if (c > 0) {
      NodePtr right = remove(n->right, key, removed);
      return removed ? balance(n->entry, n->left, std::move(right)) : n;
    }
    removed = true;
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    // With two children, the next larger entry moves up: removing 20 from between 10 and a right
    // subtree of 25 and 30 puts 25 here. removeMin runs as its own statement because min must be
    // filled before it is moved into balance.
    Entry min;
    NodePtr right = removeMin(n->right, min);
    return balance(std::move(min), n->left, std::move(right));
  }

  // A perfectly balanced tree over entries [begin, end) in ascending order.
  static NodePtr build(const std::vector<Entry>& entries, std::size_t begin, std::size_t end) {
    if (begin == end) return nullptr;
    // The two halves differ by at most one entry, so the tree meets the AVL rule without
    // rotations: five entries split into 2, the middle and 2, four into 2, the middle and 1.
    const std::size_t mid = begin + (end - begin) / 2;
    return make(entries[mid], build(entries, begin, mid), build(entries, mid + 1, end));
  }

  static void collect(const NodePtr& n, const std::function<bool(const std::string&)>& keep,
                      std::vector<Entry>& out) {
    if (!n) return;
    // Left, node, right gives ascending keys, the order that build relies on.
    collect(n->left, keep, out);
    if (keep(n->entry->first)) out.push_back(n->entry);
    collect(n->right, keep, out);
  }
};

StateTable::StateTable(std::initializer_list<value_type> entries)
    : StateTable(std::map<std::string, std::string>(entries.begin(), entries.end())) {}

StateTable::StateTable(const std::map<std::string, std::string>& entries) {
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  // The map already iterates in the byte order that key.compare uses, so no sorting is needed.
  // Each text is copied once here and shared from then on.
  for (const auto& entry : entries) sorted.push_back(std::make_shared<const value_type>(entry));
  root_ = StateTableTree::build(sorted, 0, sorted.size());
  size_ = sorted.size();
}

// Must not be called on end(), whose stack is empty.
const StateTable::value_type& StateTable::const_iterator::operator*() const { return *path_[depth_ - 1]->entry; }

void StateTable::const_iterator::pushLeftmost(const Node* node) {
  for (; node; node = node->left.get()) {
    // An AVL tree of 97 levels would need more than 10^20 entries, so this guards the array bound
    // rather than a size to expect.
    if (depth_ == kMaxDepth) throw std::length_error("state table deeper than its iterator");
    path_[depth_++] = node;
  }
}

StateTable::const_iterator& StateTable::const_iterator::operator++() {
  // The top node's left side is already done, so its right subtree comes next, then the ancestors
  // still below it on the stack. For 20 over 10 and 30, begin holds 20, 10; the steps leave 20,
  // then 30, then nothing, which equals end().
  const Node* done = path_[--depth_];
  pushLeftmost(done->right.get());
  return *this;
}

bool StateTable::const_iterator::operator==(const const_iterator& other) const {
  if (depth_ == 0 || other.depth_ == 0) return depth_ == other.depth_;
  // The top node alone decides, as it fixes the position within a table.
  return path_[depth_ - 1] == other.path_[other.depth_ - 1];
}

StateTable::const_iterator StateTable::begin() const {
  const_iterator it;
  it.pushLeftmost(root_.get());
  return it;
}

StateTable::const_iterator StateTable::find(const std::string& key) const {
  // The path keeps the nodes at which the search went left: they come after
  // the found one in order.
  const_iterator it;
  for (const Node* n = root_.get(); n;) {
    const int c = key.compare(n->entry->first);
    if (c == 0) {
      it.path_[it.depth_++] = n;
      return it;
    }
    if (c < 0) {
      if (it.depth_ == const_iterator::kMaxDepth) throw std::length_error("state table deeper than its iterator");
      it.path_[it.depth_++] = n;
      n = n->left.get();
    } else {
      n = n->right.get();
    }
  }
  // After a miss the stack may still hold larger keys and would look like a valid position, so a
  // fresh end() is returned instead.
  return end();
}

// Same descent as find but without filling an iterator's stack, which is why count and at go
// through here.
const std::string* StateTable::lookup(const std::string& key) const {
  for (const Node* n = root_.get(); n;) {
    const int c = key.compare(n->entry->first);
    if (c == 0) return &n->entry->second;
    n = c < 0 ? n->left.get() : n->right.get();
  }
  return nullptr;
}

const std::string& StateTable::at(const std::string& key) const {
  const std::string* value = lookup(key);
  if (!value) throw std::out_of_range("StateTable::at: no such key");
  return *value;
}

void StateTable::set(const std::string& key, const std::string& value) {
  bool added = false;
  // The new tree is complete before root_ is assigned, so an exception while building leaves the
  // table unchanged, and other copies keep the old root.
  root_ = StateTableTree::insert(root_, key, value, added);
  if (added) ++size_;
}

StateTable::size_type StateTable::erase(const std::string& key) {
  bool removed = false;
  root_ = StateTableTree::remove(root_, key, removed);
  if (!removed) return 0;
  --size_;
  return 1;
}

StateTable StateTable::filtered(const std::function<bool(const std::string& key)>& keep) const {
  std::vector<Entry> kept;
  StateTableTree::collect(root_, keep, kept);
  StateTable out;
  out.root_ = StateTableTree::build(kept, 0, kept.size());
  out.size_ = kept.size();
  return out;
}

bool StateTable::operator==(const StateTable& other) const {
  // Copies that have not changed since they were made share a root and compare equal in one step.
  if (root_ == other.root_) return true;
  // The size test has to come first: std::equal reads as many entries from other as this table
  // has.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

std::string show(const StateTable& table) { return showTextPairs(table); }

}  // namespace quorvel
