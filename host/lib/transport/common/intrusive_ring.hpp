// A circular, doubly linked list threaded through its elements' own next and
// prev pointers: the head is the oldest element, head->prev the newest. An
// element that is not listed has null next and prev. Nothing is allocated;
// the caller keeps the head. The service's retry list of clients and a
// link's receive list of frames are such lists.
#pragma once

namespace ixo { namespace transport { namespace dpdk {

template <typename T>
struct intrusive_ring
{
    static bool listed(const T* e) { return e->next != nullptr; }

    // Appends e (not listed) at the tail.
    static void push_back(T*& head, T* e)
    {
        if (head == nullptr) {
            head    = e;
            e->next = e;
            e->prev = e;
            return;
        }
        T* tail    = head->prev;
        e->prev    = tail;
        e->next    = head;
        tail->next = e;
        head->prev = e;
    }

    // Unlinks e wherever it stands; nothing if it is not listed.
    static void remove(T*& head, T* e)
    {
        if (e->next == nullptr)
            return;
        if (e->next == e) {
            head = nullptr;
        } else {
            e->prev->next = e->next;
            e->next->prev = e->prev;
            if (head == e)
                head = e->next;
        }
        e->next = nullptr;
        e->prev = nullptr;
    }

    // Unlinks and returns the head, or null when the list is empty.
    static T* pop_front(T*& head)
    {
        T* e = head;
        if (e != nullptr)
            remove(head, e);
        return e;
    }
};

}}} // namespace ixo::transport::dpdk
