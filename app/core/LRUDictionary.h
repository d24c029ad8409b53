// A hash dictionary that remembers the order in which keys were last written (a read does not
// count), so that its owner can drop the oldest entries first with delete_until and an age
// test. Writes cost O(1): the order is a linked list and each entry keeps its place in it.
// It has no lock: its owner guards every use with its own Mutex.
#pragma once

#include <QHashFunctions>

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class LRUDictionary final
{
    struct Entry {
        V value;
        typename std::list<K>::iterator place;
    };
    using Dict = std::unordered_map<K, Entry, Hash, Equal>;

public:
    // Iteration yields every entry once, in the dictionary's hash order (not the write order).
    struct Element {
        const K &key;
        V &value;
    };
    class iterator
    {
    public:
        explicit iterator(typename Dict::iterator it) : m_it(it) {}
        Element operator*() const { return Element{m_it->first, m_it->second.value}; }
        iterator &operator++()
        {
            ++m_it;
            return *this;
        }
        bool operator==(const iterator &o) const { return m_it == o.m_it; }
        bool operator!=(const iterator &o) const { return m_it != o.m_it; }

    private:
        typename Dict::iterator m_it;
    };

    LRUDictionary() = default;

    // The value stored under the key, or none. The order is not changed.
    std::optional<V> get(const K &key) const
    {
        auto it = m_dict.find(key);
        if (it == m_dict.end()) {
            return std::nullopt;
        }
        return it->second.value;
    }
    // The same without a copy; null when absent. The pointer lives until the next write.
    V *find(const K &key)
    {
        auto it = m_dict.find(key);
        return it == m_dict.end() ? nullptr : &it->second.value;
    }
    bool contains(const K &key) const { return m_dict.find(key) != m_dict.end(); }

    // Stores the value and makes the key the newest.
    void set(const K &key, V value)
    {
        auto it = m_dict.find(key);
        if (it != m_dict.end()) {
            it->second.value = std::move(value);
            m_lru.splice(m_lru.end(), m_lru, it->second.place);
            return;
        }
        m_lru.push_back(key);
        auto place = std::prev(m_lru.end());
        try {
            m_dict.emplace(key, Entry{std::move(value), place});
        } catch (...) {
            m_lru.erase(place);
            throw;
        }
    }
    // A write of nothing: removes the entry; an absent key changes nothing.
    void set(const K &key, std::nullopt_t) { remove(key); }
    void set(const K &key, std::optional<V> value)
    {
        if (value) {
            set(key, std::move(*value));
        } else {
            remove(key);
        }
    }
    void remove(const K &key)
    {
        auto it = m_dict.find(key);
        if (it == m_dict.end()) {
            return;
        }
        m_lru.erase(it->second.place);
        m_dict.erase(it);
    }

    // Walks from the oldest entry: while `action(key, value)` answers false the entry is removed
    // and the walk goes on; it stops at the first true or when the container is empty. The
    // action must not change the container.
    template <class F> void delete_until(F &&action)
    {
        while (!m_lru.empty()) {
            auto it = m_dict.find(m_lru.front());
            if (action(static_cast<const K &>(it->first),
                       static_cast<const V &>(it->second.value))) {
                return;
            }
            m_lru.pop_front();
            m_dict.erase(it);
        }
    }

    size_t count() const { return m_dict.size(); }
    size_t size() const { return m_dict.size(); }
    bool isEmpty() const { return m_dict.empty(); }
    void clear()
    {
        m_dict.clear();
        m_lru.clear();
    }

    // The keys in write order, oldest first.
    std::vector<K> keysInWriteOrder() const { return std::vector<K>(m_lru.begin(), m_lru.end()); }
    // The oldest key, or none.
    std::optional<K> oldest() const
    {
        return m_lru.empty() ? std::nullopt : std::optional<K>(m_lru.front());
    }

    iterator begin() { return iterator(m_dict.begin()); }
    iterator end() { return iterator(m_dict.end()); }

private:
    Dict m_dict;
    std::list<K> m_lru; // keys by last write, oldest first; exactly the keys of m_dict
};
