// The framework's collections the system uses: CObArray (a growable array of object pointers, not
// owning them) and CList (a doubly linked list of values walked by POSITION).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "ui/mfc/afxwin.h"

// Gives the framework an indexed array of object pointers and a linked list whose positions are
// node addresses cast to an opaque pointer type. The array throws std::out_of_range for a bad
// index, partly through its vector; the list does so for a null position or an empty end. The
// array does not delete the objects it points to. The list owns its nodes, so a position is good
// only until its element is removed.
struct ZhkPosition;
using POSITION = ZhkPosition*;

class CObArray : public CObject {
 public:
  int GetSize() const { return int(items_.size()); }
  int GetCount() const { return GetSize(); }
  // -1 for an empty array, so a loop up to and including this bound does not run.
  int GetUpperBound() const { return GetSize() - 1; }
  bool IsEmpty() const { return items_.empty(); }
  // Growing fills with nullptr, shrinking drops the tail, and a negative size counts as 0.
  void SetSize(int size) { items_.resize(std::size_t(size < 0 ? 0 : size), nullptr); }
  // A negative index turns into a huge std::size_t, so at() throws for it just as for one past the
  // end.
  CObject* GetAt(int i) const { return items_.at(std::size_t(i)); }
  void SetAt(int i, CObject* o) { items_.at(std::size_t(i)) = o; }
  // The reference points into the vector, so it must not be kept across calls that add or remove
  // elements.
  CObject*& ElementAt(int i) { return items_.at(std::size_t(i)); }
  CObject* operator[](int i) const { return GetAt(i); }
  CObject*& operator[](int i) { return ElementAt(i); }
  // Answers the new element's index.
  int Add(CObject* o) {
    items_.push_back(o);
    return GetUpperBound();
  }
  void InsertAt(int i, CObject* o, int count = 1) {
    // An index equal to the size is allowed and appends.
    if (i < 0 || i > GetSize()) throw std::out_of_range("CObArray::InsertAt");
    items_.insert(items_.begin() + i, std::size_t(count), o);
  }
  void RemoveAt(int i, int count = 1) {
    // The range may end exactly at the size: with five elements, i = 3 takes count 2 but throws
    // for 3.
    if (i < 0 || count < 0 || i + count > GetSize()) throw std::out_of_range("CObArray::RemoveAt");
    items_.erase(items_.begin() + i, items_.begin() + i + count);
  }
  void RemoveAll() { items_.clear(); }

 private:
  std::vector<CObject*> items_;
};

template <class TYPE, class ARG_TYPE = const TYPE&>
class CList : public CObject {
 public:
  CList() = default;
  // A member-wise copy would leave two lists deleting the same nodes.
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;
  ~CList() override { RemoveAll(); }

  int GetCount() const { return count_; }
  int GetSize() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

  TYPE& GetHead() { return Checked(head_)->data; }
  const TYPE& GetHead() const { return Checked(head_)->data; }
  TYPE& GetTail() { return Checked(tail_)->data; }
  const TYPE& GetTail() const { return Checked(tail_)->data; }

  POSITION AddHead(ARG_TYPE value) { return InsertBefore(Pos(head_), value); }
  POSITION AddTail(ARG_TYPE value) { return InsertAfter(Pos(tail_), value); }
  TYPE RemoveHead() {
    // The value is copied out before RemoveAt deletes its node. An empty list throws here, before
    // anything changes.
    TYPE value = GetHead();
    RemoveAt(Pos(head_));
    return value;
  }
  TYPE RemoveTail() {
    TYPE value = GetTail();
    RemoveAt(Pos(tail_));
    return value;
  }
  void RemoveAll() {
    while (head_ != nullptr) RemoveAt(Pos(head_));
  }

  POSITION GetHeadPosition() const { return Pos(head_); }
  POSITION GetTailPosition() const { return Pos(tail_); }
  // The element at `pos`; `pos` moves to the next (nullptr after the tail) or previous one.
  TYPE& GetNext(POSITION& pos) {
    Node* n = Checked(NodeOf(pos));
    // `pos` moves on before the element is handed back, so the caller can remove that element by
    // its old position and continue the walk.
    pos = Pos(n->next);
    return n->data;
  }
  const TYPE& GetNext(POSITION& pos) const { return const_cast<CList*>(this)->GetNext(pos); }
  TYPE& GetPrev(POSITION& pos) {
    Node* n = Checked(NodeOf(pos));
    pos = Pos(n->prev);
    return n->data;
  }
  TYPE& GetAt(POSITION pos) { return Checked(NodeOf(pos))->data; }
  const TYPE& GetAt(POSITION pos) const { return Checked(NodeOf(pos))->data; }
  void SetAt(POSITION pos, ARG_TYPE value) { Checked(NodeOf(pos))->data = value; }
  void RemoveAt(POSITION pos) {
    // A missing neighbour means an end of the list, so head_ or tail_ is written in its place.
    // Removing A from A-B-C sets head_ to B and B's prev to null.
    Node* n = Checked(NodeOf(pos));
    (n->prev != nullptr ? n->prev->next : head_) = n->next;
    (n->next != nullptr ? n->next->prev : tail_) = n->prev;
    delete n;
    --count_;
  }
  // At the head for a null `pos`.
  POSITION InsertBefore(POSITION pos, ARG_TYPE value) {
    Node* at = NodeOf(pos);
    // AddHead on an empty list arrives here with null; `at` then stays null and the new node
    // becomes both head and tail.
    if (at == nullptr) at = head_;
    Node* n = new Node{value, at != nullptr ? at->prev : tail_, at};
    (n->prev != nullptr ? n->prev->next : head_) = n;
    (at != nullptr ? at->prev : tail_) = n;
    ++count_;
    return Pos(n);
  }
  // At the tail for a null `pos`.
  POSITION InsertAfter(POSITION pos, ARG_TYPE value) {
    Node* at = NodeOf(pos);
    // The mirror of InsertBefore: a null position means the tail, and in an empty list the node
    // becomes both ends.
    if (at == nullptr) at = tail_;
    Node* n = new Node{value, at, at != nullptr ? at->next : nullptr};
    (n->next != nullptr ? n->next->prev : tail_) = n;
    (at != nullptr ? at->next : head_) = n;
    ++count_;
    return Pos(n);
  }
  // The first element equal to `value` after `start` (from the head when null), or nullptr.
  POSITION Find(ARG_TYPE value, POSITION start = nullptr) const {
    // `start` itself is skipped, so passing the last result back finds the next equal element.
    for (Node* n = start != nullptr ? NodeOf(start)->next : head_; n != nullptr; n = n->next) {
      if (n->data == value) return Pos(n);
    }
    return nullptr;
  }
  POSITION FindIndex(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    // Walks from the head, so the cost grows with the index.
    Node* n = head_;
    while (index-- > 0) n = n->next;
    return Pos(n);
  }

 private:
  struct Node {
    TYPE data;
    Node* prev;
    Node* next;
  };
  static POSITION Pos(Node* n) { return reinterpret_cast<POSITION>(n); }
  static Node* NodeOf(POSITION p) { return reinterpret_cast<Node*>(p); }
  static Node* Checked(Node* n) {
    if (n == nullptr) throw std::out_of_range("CList: no element");
    return n;
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int count_ = 0;
};
