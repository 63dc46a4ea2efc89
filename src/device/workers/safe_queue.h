#pragma once
// A small thread-safe first-in first-out queue for the requests handed to a worker: any thread
// pushes, the worker's thread pops in its step. Unbounded; never blocks beyond the short lock.

#include <QMutex>
#include <QMutexLocker>
#include <deque>
#include <optional>
#include <utility>

template <typename T>
class SafeQueue {
public:
    void push(T item) {
        QMutexLocker lock(&_mutex);
        _items.push_back(std::move(item));
    }

    // The oldest item, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        QMutexLocker lock(&_mutex);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    bool empty() const {
        QMutexLocker lock(&_mutex);
        return _items.empty();
    }

    qsizetype size() const {
        QMutexLocker lock(&_mutex);
        return qsizetype(_items.size());
    }

    // Drops every queued item; returns how many were dropped.
    qsizetype clear() {
        QMutexLocker lock(&_mutex);
        const qsizetype dropped = qsizetype(_items.size());
        _items.clear();
        return dropped;
    }

private:
    mutable QMutex _mutex;
    std::deque<T> _items;
};
