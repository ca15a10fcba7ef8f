/*
 * Keeps each namespace's eviction order as a doubly linked list threaded through ns.lru_nodes by
 * slot index. Head is the oldest entry, tail the newest, and kNoSlot ends the list. Only ready,
 * unleased slots are put on the list. Touching a linked slot moves it to the tail.
 */
#include "mem/cache_state.h"

namespace parvelin::mem {

void lru_unlink(Namespace& ns, uint64_t slot) {
  LruNode& node = ns.lru_nodes[slot];
  if (!node.linked) return;
  if (node.prev != kNoSlot) {
    ns.lru_nodes[node.prev].next = node.next;
  } else {
    ns.lru_head = node.next;
  }
  if (node.next != kNoSlot) {
    ns.lru_nodes[node.next].prev = node.prev;
  } else {
    ns.lru_tail = node.prev;
  }
  // Resetting the node clears |linked|, so unlinking the same slot again does nothing.
  node = LruNode{};
}

static void lru_append(Namespace& ns, uint64_t slot) {
  LruNode& node = ns.lru_nodes[slot];
  node.prev = ns.lru_tail;
  node.next = kNoSlot;
  node.linked = true;
  if (ns.lru_tail != kNoSlot) {
    ns.lru_nodes[ns.lru_tail].next = slot;
  } else {
    ns.lru_head = slot;
  }
  ns.lru_tail = slot;
}

void lru_insert_evictable(Namespace& ns, uint64_t slot) {
  const Slot& s = ns.slots[slot];
  // Slots that are loading, leased or already linked are left off. This keeps the list free of
  // duplicates and of slots that must not be evicted.
  if (s.state != SlotState::Ready || s.lease_count != 0 || ns.lru_nodes[slot].linked) return;
  lru_append(ns, slot);
}

void lru_touch(Namespace& ns, uint64_t slot) {
  if (!ns.lru_nodes[slot].linked) return;
  lru_unlink(ns, slot);
  lru_append(ns, slot);
}

}  // namespace parvelin::mem
